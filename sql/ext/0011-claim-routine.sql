-- Step 11 of the extension schema: a fresh migration's claim, inserted with its grant
-- recorded, only while the partner user has no relation row, in one round trip without a
-- locking read. (The same as one INSERT ... SELECT ... WHERE NOT EXISTS, whose read of the
-- relation rows takes a shared gap lock: concurrent inserts of relation rows into that gap
-- wait for it, and on a cluster a replicated insert aborts the statement that holds it.) The
-- read here is a plain consistent read: a relation row written under a claim means that
-- claim's row exists and this insert fails on its key; an older row, from before claims, was
-- committed long ago. The answer is one row: inserted 1, or 0 when a relation row exists
-- (nothing written). An error (1062: a claim row exists) is returned as is.
DELIMITER $$
CREATE OR REPLACE PROCEDURE qv_claim_fresh(
  p_channel VARCHAR(64), p_olduserid BIGINT, p_userid BIGINT, p_owner VARCHAR(191),
  p_lease_us BIGINT, p_award VARCHAR(1024), p_guid VARCHAR(64), p_quiet_ms BIGINT)
  SQL SECURITY INVOKER
BEGIN
  IF EXISTS (SELECT 1 FROM hld_realtion_member
              WHERE channelname = p_channel AND olduserid = p_olduserid) THEN
    SELECT 0 AS inserted;
  ELSE
    INSERT INTO qv_migration_claim(channelname,olduserid,userid,state,owner,lease_until,award,
                                   prop_guid,created_at,updated_at,grant_quiet_ms)
    VALUES (p_channel,p_olduserid,p_userid,'grant_sent',p_owner,
            NOW(3) + INTERVAL p_lease_us MICROSECOND,p_award,p_guid,NOW(3),NOW(3),p_quiet_ms);
    SELECT 1 AS inserted;
  END IF;
END$$
DELIMITER ;
