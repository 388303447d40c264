-- Step 10 of the extension schema: a leader's sync counter added to in one round trip, once
-- per claim. In one transaction: the claim marked counted while its owner's lease runs and it
-- was not counted before (the fence, as in step 8), and the counter of (p_channel, p_userid)
-- created with p_count or added to. The answer is one row: 'written', or 'lost' when nothing
-- was written (counted before, or the claim not held: the caller reads the claim to tell).
-- An error rolls the transaction back and is returned as is. Callers of a database without
-- this step make the same writes in separate statements.
DELIMITER $$
CREATE OR REPLACE PROCEDURE qv_add_sync_count(
  p_channel VARCHAR(64), p_olduserid BIGINT, p_owner VARCHAR(191), p_outcome VARCHAR(16),
  p_causal TINYINT, p_userid BIGINT, p_count BIGINT)
  SQL SECURITY INVOKER
BEGIN
  DECLARE EXIT HANDLER FOR SQLEXCEPTION
  BEGIN
    ROLLBACK;
    RESIGNAL;
  END;
  START TRANSACTION;
  UPDATE qv_migration_claim
     SET sync_counted = 1,
         updated_at = GREATEST(NOW(3), updated_at + INTERVAL 1000 MICROSECOND)
   WHERE channelname = p_channel AND olduserid = p_olduserid AND owner = p_owner
     AND lease_until > NOW(3) AND sync_counted IS NULL;
  IF ROW_COUNT() <> 1 THEN
    ROLLBACK;
    SELECT 'lost' AS kind;
  ELSE
    INSERT INTO hld_realtion_count(channelname,userid,synccount) VALUES (p_channel,p_userid,p_count)
      ON DUPLICATE KEY UPDATE synccount = synccount + p_count;
    COMMIT;
    SELECT 'written' AS kind;
  END IF;
END$$
DELIMITER ;
