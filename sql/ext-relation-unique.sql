-- One relation row per partner user of a channel: the unique key added to a table created
-- before it. Rows that would break it are listed first and nothing is changed while any are
-- left: an operator merges them (keep the row with joinflag 1, else the oldest id; carry its
-- joined_leaderid and sync_club_id over; delete the others) and runs this again. Safe to run
-- again.
SELECT channelname, olduserid, COUNT(*) AS row_count, GROUP_CONCAT(id ORDER BY id) AS ids,
       GROUP_CONCAT(userid ORDER BY id) AS userids, GROUP_CONCAT(joinflag ORDER BY id) AS joinflags
  FROM procurat_ext.hld_realtion_member
 GROUP BY channelname, olduserid
HAVING COUNT(*) > 1;

DELIMITER //
BEGIN NOT ATOMIC
  IF EXISTS (SELECT 1 FROM procurat_ext.hld_realtion_member
              GROUP BY channelname, olduserid HAVING COUNT(*) > 1) THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT =
      'hld_realtion_member has several rows for one partner user (listed above): merge them, then run sql/ext-relation-unique.sql again';
  END IF;
  ALTER TABLE procurat_ext.hld_realtion_member
    ADD UNIQUE KEY IF NOT EXISTS uk_channel_old (channelname, olduserid),
    DROP KEY IF EXISTS idx_channel_old;
END //
DELIMITER ;
