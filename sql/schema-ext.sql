-- Extension database: migration bookkeeping and device documents.
CREATE DATABASE IF NOT EXISTS procurat_ext CHARACTER SET utf8mb4;

-- Migration bookkeeping: which partner user became which operator user.
-- joined_leaderid and sync_club_id are comma-separated id lists appended to by the club
-- migration; they start empty because the insert of a new member does not name them.
-- One row per partner user of a channel: a second insert (a retry, or a lost answer that
-- committed late) fails with a duplicate key and reads the row written.
CREATE TABLE IF NOT EXISTS procurat_ext.hld_realtion_member (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  app_id BIGINT NOT NULL DEFAULT 0,
  channel_id BIGINT NOT NULL DEFAULT 0,
  olduserid BIGINT NOT NULL DEFAULT 0,
  userid BIGINT NOT NULL DEFAULT 0,
  joinflag INT NOT NULL DEFAULT 0,
  joined_leaderid TEXT NOT NULL DEFAULT '',
  sync_club_id TEXT NOT NULL DEFAULT '',
  channelname VARCHAR(64) NOT NULL DEFAULT '',
  username VARCHAR(255) NOT NULL DEFAULT '',
  avatarurl VARCHAR(1024) NOT NULL DEFAULT '',
  UNIQUE KEY uk_channel_old (channelname, olduserid),
  KEY idx_user_channel (userid, channelname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Members of a migrated partner club still waiting to be joined when they migrate.
CREATE TABLE IF NOT EXISTS procurat_ext.hld_realtion_club (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  app_id BIGINT NOT NULL DEFAULT 0,
  channel_id BIGINT NOT NULL DEFAULT 0,
  newclubid BIGINT NOT NULL DEFAULT 0,
  olduserid BIGINT NOT NULL DEFAULT 0,
  group_leader BIGINT NOT NULL DEFAULT 0,
  oldclubid BIGINT NOT NULL DEFAULT 0,
  channelname VARCHAR(64) NOT NULL DEFAULT '',
  KEY idx_channel_member (channelname, olduserid, group_leader, oldclubid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Club sync counters of a leader; the unique key makes the insert-or-add accumulate.
CREATE TABLE IF NOT EXISTS procurat_ext.hld_realtion_count (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  channelname VARCHAR(64) NOT NULL DEFAULT '',
  userid BIGINT NOT NULL DEFAULT 0,
  synccount BIGINT NOT NULL DEFAULT 0,
  syncedcount BIGINT NOT NULL DEFAULT 0,
  UNIQUE KEY uk_channel_user (channelname, userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Upgrade relations of partner accounts to operator users, per app index.
CREATE TABLE IF NOT EXISTS procurat_ext.pomo_user_relation (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  old_userid BIGINT NOT NULL DEFAULT 0,
  userid BIGINT NOT NULL DEFAULT 0,
  app_index INT NOT NULL DEFAULT 0,
  platform TINYINT NOT NULL DEFAULT 0,
  KEY idx_user (userid, app_index)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Device documents of the game clients, one per user; the unique key makes a store an
-- insert-or-replace. MEDIUMTEXT because a document arrives in a request header of up to 1 MB.
CREATE TABLE IF NOT EXISTS procurat_ext.apple_realtion_data (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userid BIGINT NOT NULL,
  jsonStr MEDIUMTEXT,
  UNIQUE KEY uk_userid (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Migration claims: one row per partner user of a channel says which request runs its prop
-- migration (owner, lease) and how far the grant got, so that no two instances grant and a
-- crash with a grant in flight is never granted again. state is one of in_progress,
-- grant_sent, granted, refused, unknown, done. Times are the database's. An operator's
-- verdict on an unknown outcome records who gave it (operating-system user), why, and when.
-- clubs_sent: the managed clubs of the leader when a request asked the club API for new ones
-- (NULL while none did); no later request asks again.
CREATE TABLE IF NOT EXISTS procurat_ext.qv_migration_claim (
  channelname VARCHAR(64) NOT NULL,
  olduserid BIGINT NOT NULL,
  userid BIGINT NOT NULL DEFAULT 0,
  state VARCHAR(16) NOT NULL,
  owner VARCHAR(191) NOT NULL DEFAULT '',
  lease_until DATETIME(3) NOT NULL,
  award VARCHAR(1024) NOT NULL DEFAULT '',
  prop_guid VARCHAR(64) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  resolved_by VARCHAR(191) NOT NULL DEFAULT '',
  resolved_note VARCHAR(1024) NOT NULL DEFAULT '',
  resolved_at DATETIME(3) NULL,
  clubs_sent INT NULL,
  PRIMARY KEY (channelname, olduserid),
  KEY idx_state (state, updated_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
