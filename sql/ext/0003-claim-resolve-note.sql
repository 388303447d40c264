-- Step 3 of the extension schema: who resolved a migration claim of unknown outcome, why,
-- and when (the operating-system user, the operator's note, the database's time).
ALTER TABLE qv_migration_claim ADD COLUMN IF NOT EXISTS resolved_by VARCHAR(191) NOT NULL DEFAULT '' AFTER updated_at;
ALTER TABLE qv_migration_claim ADD COLUMN IF NOT EXISTS resolved_note VARCHAR(1024) NOT NULL DEFAULT '' AFTER resolved_by;
ALTER TABLE qv_migration_claim ADD COLUMN IF NOT EXISTS resolved_at DATETIME(3) NULL AFTER resolved_note;
