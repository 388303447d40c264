-- Who resolved a migration claim of unknown outcome, why, and when: the columns added to a
-- claims table created before they existed. Safe to run again.
ALTER TABLE procurat_ext.qv_migration_claim
  ADD COLUMN IF NOT EXISTS resolved_by VARCHAR(191) NOT NULL DEFAULT '' AFTER updated_at,
  ADD COLUMN IF NOT EXISTS resolved_note VARCHAR(1024) NOT NULL DEFAULT '' AFTER resolved_by,
  ADD COLUMN IF NOT EXISTS resolved_at DATETIME(3) NULL AFTER resolved_note;
