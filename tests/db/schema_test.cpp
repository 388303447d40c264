// The extension schema's steps: what is read from the step files, and what an upgrade does
// to a database (against the test MariaDB).
#include "db/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/support.h"

namespace procurat::db {
namespace {

TEST(SchemaStepsTest, ReadsStatementsAndColumnsFromTheFiles) {
  const std::vector<SchemaFile> files = {
      {"0002-more.sql",
       "-- a comment; with a semicolon\n"
       "ALTER TABLE t ADD COLUMN IF NOT EXISTS note VARCHAR(255) NOT NULL DEFAULT '',\n"
       "  ADD COLUMN IF NOT EXISTS `By` VARCHAR(64) NOT NULL DEFAULT '';\n"
       "CREATE INDEX IF NOT EXISTS idx_note ON t (note);\n"},
      {"0001-base.sql",
       "CREATE TABLE IF NOT EXISTS `T` (\n"
       "  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
       "  `name` VARCHAR(64) NOT NULL DEFAULT '',\n"
       "  PRIMARY KEY (id),\n"
       "  UNIQUE KEY uk_name (name),\n"
       "  KEY idx (name)\n"
       ") ENGINE=InnoDB;\n"
       "\n"
       "CREATE TABLE IF NOT EXISTS u (\n"
       "  v INT\n"
       ");\n"},
      {"0003-routine.sql",
       "DELIMITER $$\n"
       "CREATE OR REPLACE PROCEDURE p(a INT)\n"
       "BEGIN\n"
       "  SELECT a;\n"
       "END$$\n"
       "delimiter ;\n"
       "ALTER TABLE t ADD COLUMN IF NOT EXISTS w INT;\n"},
  };
  auto [steps, err] = ParseSchemaSteps(files);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].version, 1);
  EXPECT_EQ(steps[0].name, "base");
  EXPECT_EQ(steps[0].statements.size(), 2u);
  EXPECT_EQ(steps[0].provides, (std::vector<std::string>{"t.id", "t.name", "u.v"}));
  EXPECT_EQ(steps[1].version, 2);
  EXPECT_EQ(steps[1].name, "more");
  ASSERT_EQ(steps[1].statements.size(), 2u);
  EXPECT_EQ(steps[1].statements[1], "CREATE INDEX IF NOT EXISTS idx_note ON t (note)");
  EXPECT_EQ(steps[1].provides, (std::vector<std::string>{"t.note", "t.by"}));
  // A routine's body keeps its semicolons; the file's own delimiter comes back after it.
  ASSERT_EQ(steps[2].statements.size(), 2u);
  EXPECT_EQ(steps[2].statements[0],
            "CREATE OR REPLACE PROCEDURE p(a INT)\nBEGIN\n  SELECT a;\nEND");
  EXPECT_EQ(steps[2].provides, (std::vector<std::string>{"procedure.p", "t.w"}));
}

TEST(SchemaStepsTest, RefusesNamesWithoutANumberOrWithARepeatedOne) {
  struct Case {
    std::vector<SchemaFile> files;
    const char* error;
  };
  const Case cases[] = {
      {{{"base.sql", ""}}, "schema step base.sql: the name must start with its number"},
      {{{"0000-zero.sql", ""}}, "schema step 0000-zero.sql: the name must start with its number"},
      {{{"0001-a.sql", ""}, {"1-b.sql", ""}}, "schema steps a and b have the same number 1"},
  };
  for (const auto& c : cases) {
    auto [steps, err] = ParseSchemaSteps(c.files);
    EXPECT_EQ(err.Text(), c.error);
  }
}

// The binary carries exactly the files of sql/ext, and each follows the rules a step needs.
TEST(SchemaStepsTest, CompiledStepsAreTheFilesOfTheSourceTree) {
  std::vector<std::string> onDisk;
  for (const auto& e : std::filesystem::directory_iterator(testsupport::SourcePath("sql/ext"))) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".sql") onDisk.push_back(name);
  }
  std::sort(onDisk.begin(), onDisk.end());
  std::vector<std::string> compiled;
  for (const auto& f : SchemaFiles()) {
    compiled.emplace_back(f.name);
    EXPECT_EQ(std::string(f.text),
              testsupport::ReadFile(testsupport::SourcePath("sql/ext/" + std::string(f.name))));
  }
  EXPECT_EQ(compiled, onDisk);
  ASSERT_EQ(ExtSchemaSteps().size(), onDisk.size());
  for (size_t i = 0; i < ExtSchemaSteps().size(); ++i) {
    const auto& s = ExtSchemaSteps()[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.version, static_cast<int>(i) + 1);  // no gaps
    EXPECT_FALSE(s.provides.empty());
    for (const auto& stmt : s.statements) {
      // Each step runs on the configured database: no schema names in it.
      EXPECT_EQ(stmt.find("procurat_ext."), std::string::npos) << stmt;
    }
  }
}

class SchemaUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = testsupport::TestDbOptions("procurat_schema_test");
    if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    opts_ = *opts;
    auto root = *opts;
    root.schema = "";
    ASSERT_FALSE(
        testsupport::RunSql(root,
                            "DROP DATABASE IF EXISTS procurat_schema_test; CREATE DATABASE "
                            "procurat_schema_test CHARACTER SET utf8mb4"));
    auto [db, err] = Database::Open(opts_);
    ASSERT_FALSE(err) << err.Text();
    db_ = db;
  }
  // Runs step files of sql/ext as the set-up scripts do.
  void LoadFiles(size_t upTo) {
    for (size_t i = 0; i < upTo && i < SchemaFiles().size(); ++i) {
      ASSERT_FALSE(testsupport::RunSql(opts_, std::string(SchemaFiles()[i].text)));
    }
  }
  std::vector<std::string> Upgrade() {
    std::vector<std::string> lines;
    Error e =
        UpgradeSchema(*db_, ExtSchemaSteps(), [&](const std::string& l) { lines.push_back(l); });
    EXPECT_FALSE(e) << e.Text();
    return lines;
  }
  SchemaStatus Inspect() {
    auto [st, err] = InspectSchema(*db_, ExtSchemaSteps());
    EXPECT_FALSE(err) << err.Text();
    return st;
  }

  PoolOptions opts_;
  std::shared_ptr<Database> db_;
};

TEST_F(SchemaUpgradeTest, OlderDatabaseIsUpgradedInOrderAndOnlyOnce) {
  const int latest = static_cast<int>(ExtSchemaSteps().size());
  ASSERT_GE(latest, 2);
  LoadFiles(1);  // a database from before the claims table
  SchemaStatus before = Inspect();
  EXPECT_FALSE(before.Current());
  EXPECT_EQ(before.present, 1);
  EXPECT_EQ(before.latest, latest);
  EXPECT_FALSE(before.versionTable);
  EXPECT_NE(std::find(before.missing.begin(), before.missing.end(), "qv_migration_claim.state"),
            before.missing.end());

  std::vector<std::string> first = Upgrade();
  ASSERT_EQ(first.size(), static_cast<size_t>(latest));
  EXPECT_EQ(first[0], "step 1 migration-bookkeeping: already present");
  EXPECT_EQ(first[1], "step 2 migration-claims: applied");
  SchemaStatus after = Inspect();
  EXPECT_TRUE(after.Current());
  EXPECT_EQ(after.present, latest);
  EXPECT_EQ(after.recorded, latest);

  // Again: nothing to do, nothing changes.
  for (const auto& line : Upgrade()) EXPECT_NE(line.find("already present"), std::string::npos);
  Rows rows;
  ASSERT_FALSE(db_->Query("SELECT version FROM procurat_schema_version ORDER BY version", rows));
  ASSERT_EQ(rows.rows.size(), static_cast<size_t>(latest));
  for (int i = 0; i < latest; ++i) EXPECT_EQ(*rows.rows[i][0], std::to_string(i + 1));
}

// A database made from the files (as the set-up scripts make it) is current without the
// version table; an upgrade adopts it without running a step.
TEST_F(SchemaUpgradeTest, DatabaseFromTheFilesIsAdopted) {
  LoadFiles(SchemaFiles().size());
  SchemaStatus st = Inspect();
  EXPECT_TRUE(st.Current());
  EXPECT_FALSE(st.versionTable);
  EXPECT_EQ(st.present, st.latest);
  for (const auto& line : Upgrade()) EXPECT_NE(line.find("already present"), std::string::npos);
  EXPECT_EQ(Inspect().recorded, st.latest);
}

// What decides is the columns, not the version table: a recorded step whose column went
// missing is older. No step can put it back, so the upgrade says so instead of succeeding.
TEST_F(SchemaUpgradeTest, MissingColumnCountsWhateverTheVersionTableSays) {
  LoadFiles(SchemaFiles().size());
  Upgrade();
  ASSERT_FALSE(db_->Exec("ALTER TABLE qv_migration_claim DROP COLUMN prop_guid"));
  SchemaStatus st = Inspect();
  EXPECT_FALSE(st.Current());
  EXPECT_EQ(st.missing, std::vector<std::string>{"qv_migration_claim.prop_guid"});
  EXPECT_EQ(st.recorded, st.latest);
  EXPECT_EQ(st.present, 1);
  Error e = UpgradeSchema(*db_, ExtSchemaSteps(), nullptr);
  EXPECT_EQ(e.Text(), "step 2 migration-claims: ran, but its columns are still not all there");
}

// Two upgrades never interleave: one holding the upgrade lock stops a second at once; a lock
// whose lease ran out (its upgrader died) is taken over; the lock goes with its upgrade.
// A step whose tables stay locked ends at the lock wait, named, instead of queueing.
TEST_F(SchemaUpgradeTest, OneUpgradeAtATimeAndNoStepWaitsLongForItsTables) {
  LoadFiles(1);
  ASSERT_FALSE(testsupport::RunSql(
      opts_,
      "CREATE TABLE procurat_schema_lock (id TINYINT NOT NULL PRIMARY KEY, owner "
      "VARCHAR(191) NOT NULL, lease_until DATETIME(3) NOT NULL); INSERT INTO "
      "procurat_schema_lock VALUES (1, 'ops-host/4242', NOW(3) + INTERVAL 1 HOUR)"));
  Error e = UpgradeSchema(*db_, ExtSchemaSteps(), nullptr);
  EXPECT_EQ(e.Text().rfind("another schema upgrade is running (ops-host/4242, lease until ", 0), 0u)
      << e.Text();
  EXPECT_FALSE(Inspect().Current());  // nothing ran

  ASSERT_FALSE(
      db_->Exec("UPDATE procurat_schema_lock SET lease_until = NOW(3) - INTERVAL 1 SECOND"));
  Upgrade();
  EXPECT_TRUE(Inspect().Current());
  Rows rows;
  ASSERT_FALSE(db_->Query("SELECT COUNT(*) FROM procurat_schema_lock", rows));
  EXPECT_EQ(rows.rows.at(0).at(0), "0");

  // A transaction that has read the table holds its metadata: the step's ALTER gives up.
  ASSERT_FALSE(db_->Exec("ALTER TABLE qv_migration_claim DROP COLUMN sync_counted"));
  auto [held, acquireErr] = db_->Acquire();
  ASSERT_FALSE(acquireErr);
  ASSERT_FALSE(held->ExecParams("START TRANSACTION", {}));
  ASSERT_FALSE(held->QueryParams("SELECT COUNT(*) FROM qv_migration_claim", {}, rows));
  e = UpgradeSchema(*db_, ExtSchemaSteps(), nullptr);
  EXPECT_NE(e.Text().find("Lock wait timeout exceeded"), std::string::npos) << e.Text();
  EXPECT_NE(e.Text().find("its tables are in use"), std::string::npos) << e.Text();
  ASSERT_FALSE(held->ExecParams("ROLLBACK", {}));
  held.reset();
  Upgrade();
  EXPECT_TRUE(Inspect().Current());
}

}  // namespace
}  // namespace procurat::db
