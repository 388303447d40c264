-- Step 6 of the extension schema: whether the leader's partner clubs were added to his sync
-- counter under this claim (NULL: not yet), so that a retry never adds them again.
ALTER TABLE qv_migration_claim ADD COLUMN IF NOT EXISTS sync_counted TINYINT NULL AFTER clubs_sent;
