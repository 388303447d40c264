-- Step 2 of the extension schema: the migration claims, which replaced a named lock.

-- Migration claims: one row per partner user of a channel says which request runs its prop
-- migration (owner, lease) and how far the grant got, so that no two instances grant and a
-- crash with a grant in flight is never granted again. state is one of in_progress,
-- grant_sent, granted, refused, unknown, done. Times are the database's.
CREATE TABLE IF NOT EXISTS qv_migration_claim (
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
  PRIMARY KEY (channelname, olduserid),
  KEY idx_state (state, updated_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
