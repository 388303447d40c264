-- Step 7 of the extension schema: the club API call a claim's owner recorded as started and
-- did not see end ("join MEMBER CLUB"; NULL: none), so that a take-over checks its outcome
-- before making it again; and the quiet period (lease, prop time-out and margin, in ms) of the
-- request that sent the grant, which an operator's verdict waits at least.
ALTER TABLE qv_migration_claim ADD COLUMN IF NOT EXISTS club_call VARCHAR(191) NULL AFTER sync_counted;
ALTER TABLE qv_migration_claim ADD COLUMN IF NOT EXISTS grant_quiet_ms BIGINT NULL AFTER club_call;
