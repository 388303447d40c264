-- Step 8 of the extension schema: the relation row of a fresh migration in one round trip.
-- In one transaction: the claim's fence (the claim row updated only while its owner's lease
-- runs, so that on a cluster a take-over committed elsewhere fails this one in
-- certification), the grant's outcome recorded by the same update, and the relation row;
-- after the commit, with p_reads, the member's pending clubs and his identity row. The answer
-- is one result set: a first row 'written' or 'lost' (nothing written), then 'pending' rows
-- (newclubid, group_leader) and at most one 'identity' row (olduserid, username, avatarurl).
-- An error rolls the transaction back and is returned as is (1062: the row exists). Callers
-- of a database without this step make the same writes in separate statements.
DELIMITER $$
CREATE OR REPLACE PROCEDURE qv_insert_relation(
  p_channel VARCHAR(64), p_olduserid BIGINT, p_owner VARCHAR(191), p_outcome VARCHAR(16),
  p_causal TINYINT, p_reads TINYINT, p_app_id BIGINT, p_channel_id BIGINT, p_userid BIGINT,
  p_joinflag BIGINT, p_username TEXT, p_avatarurl TEXT)
  SQL SECURITY INVOKER
BEGIN
  DECLARE EXIT HANDLER FOR SQLEXCEPTION
  BEGIN
    ROLLBACK;
    IF p_causal THEN SET SESSION wsrep_sync_wait = DEFAULT; END IF;
    RESIGNAL;
  END;
  START TRANSACTION;
  UPDATE qv_migration_claim
     SET state = IF(p_outcome <> '' AND state = 'grant_sent', p_outcome, state),
         updated_at = GREATEST(NOW(3), updated_at + INTERVAL 1000 MICROSECOND)
   WHERE channelname = p_channel AND olduserid = p_olduserid AND owner = p_owner
     AND lease_until > NOW(3);
  IF ROW_COUNT() <> 1 THEN
    ROLLBACK;
    SELECT 'lost' AS kind, 0 AS a, 0 AS b, '' AS c, '' AS d;
  ELSE
    INSERT INTO hld_realtion_member(app_id,channel_id,olduserid,userid,joinflag,channelname,
                                    username,avatarurl)
    VALUES (p_app_id,p_channel_id,p_olduserid,p_userid,p_joinflag,p_channel,p_username,
            p_avatarurl);
    COMMIT;
    IF p_causal THEN SET SESSION wsrep_sync_wait = 1; END IF;
    SELECT 'written' AS kind, 0 AS a, 0 AS b, '' AS c, '' AS d
    UNION ALL
    SELECT 'pending', newclubid, group_leader, '', '' FROM hld_realtion_club
     WHERE p_reads AND channelname = p_channel AND olduserid = p_olduserid
    UNION ALL
    (SELECT 'identity', olduserid, 0, username, avatarurl FROM hld_realtion_member
      WHERE p_reads AND channelname = p_channel AND userid = p_userid LIMIT 1);
    IF p_causal THEN SET SESSION wsrep_sync_wait = DEFAULT; END IF;
  END IF;
END$$
DELIMITER ;
