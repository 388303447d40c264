-- Step 5 of the extension schema: one relation row per partner user of a channel. Where a
-- table holds several rows for one partner user, adding the key fails with error 1062 naming
-- one of them and nothing changes; an operator merges them (README, "Relation rows") and
-- runs the upgrade again.
ALTER TABLE hld_realtion_member ADD UNIQUE KEY IF NOT EXISTS uk_channel_old (channelname, olduserid);
ALTER TABLE hld_realtion_member DROP KEY IF EXISTS idx_channel_old;
