-- Step 9 of the extension schema: the pending rows of one paired club in one round trip.
-- In one transaction: the leader's claim fenced as in step 8 (the claim row updated only while
-- its owner's lease runs), and one row in hld_realtion_club for each member of p_members that
-- has none for this leader and partner club. After the commit, the relation rows of the
-- members marked to be read again. p_members is a JSON array of [olduserid, oldclubid, again]
-- (again: 1 to read his row back). The answer is one result set: a first row 'written' or
-- 'lost' (nothing written), then a 'member' row (olduserid, userid, joinflag,
-- joined_leaderid, sync_club_id) for each member read back that has a relation row (the list
-- drives the join, so each is one lookup by the unique key). An error
-- rolls the transaction back and is returned as is. Callers of a database without this step
-- write the rows one by one.
DELIMITER $$
CREATE OR REPLACE PROCEDURE qv_insert_pending(
  p_channel VARCHAR(64), p_olduserid BIGINT, p_owner VARCHAR(191), p_outcome VARCHAR(16),
  p_causal TINYINT, p_app_id BIGINT, p_channel_id BIGINT, p_newclubid BIGINT,
  p_members LONGTEXT)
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
     SET updated_at = GREATEST(NOW(3), updated_at + INTERVAL 1000 MICROSECOND)
   WHERE channelname = p_channel AND olduserid = p_olduserid AND owner = p_owner
     AND lease_until > NOW(3);
  IF ROW_COUNT() <> 1 THEN
    ROLLBACK;
    SELECT 'lost' AS kind, 0 AS olduserid, 0 AS userid, 0 AS joinflag, '' AS joined_leaderid,
           '' AS sync_club_id;
  ELSE
    INSERT INTO hld_realtion_club(app_id,channel_id,newclubid,olduserid,group_leader,oldclubid,
                                  channelname)
    SELECT p_app_id, p_channel_id, p_newclubid, j.olduserid, p_olduserid, j.oldclubid, p_channel
      FROM JSON_TABLE(p_members, '$[*]' COLUMNS (olduserid BIGINT PATH '$[0]',
                                                 oldclubid BIGINT PATH '$[1]')) AS j
     WHERE NOT EXISTS (SELECT 1 FROM hld_realtion_club r
                        WHERE r.channelname = p_channel AND r.olduserid = j.olduserid
                          AND r.group_leader = p_olduserid AND r.oldclubid = j.oldclubid);
    COMMIT;
    IF p_causal THEN SET SESSION wsrep_sync_wait = 1; END IF;
    SELECT 'written' AS kind, 0 AS olduserid, 0 AS userid, 0 AS joinflag, '' AS joined_leaderid,
           '' AS sync_club_id
    UNION ALL
    SELECT 'member', m.olduserid, m.userid, m.joinflag, m.joined_leaderid, m.sync_club_id
      FROM JSON_TABLE(p_members, '$[*]' COLUMNS (olduserid BIGINT PATH '$[0]',
                                                 again TINYINT PATH '$[2]')) AS j
      STRAIGHT_JOIN hld_realtion_member m ON m.channelname = p_channel AND m.olduserid = j.olduserid
     WHERE j.again = 1;
    IF p_causal THEN SET SESSION wsrep_sync_wait = DEFAULT; END IF;
  END IF;
END$$
DELIMITER ;
