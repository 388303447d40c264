-- Step 4 of the extension schema: the point of no return of a leader's club creation, the
-- number of managed clubs seen before the club API was asked (NULL: not asked yet).
ALTER TABLE qv_migration_claim ADD COLUMN IF NOT EXISTS clubs_sent INT NULL AFTER resolved_at;
