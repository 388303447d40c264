-- The point of no return of a leader's club creation, added to a claims table created before
-- it. Requests need it: apply before starting this version. Safe to run again.
ALTER TABLE procurat_ext.qv_migration_claim
  ADD COLUMN IF NOT EXISTS clubs_sent INT NULL AFTER resolved_at;
