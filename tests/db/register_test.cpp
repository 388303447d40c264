// Opening pools from configuration sections, and the process-wide handles they feed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "config/settings.h"
#include "db/database.h"
#include "support/support.h"

namespace procurat::db {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a schema and a temporary directory, and skips it when no test database is set
// up. Tests build YAML with Section, load it into the global configuration with UseConfig, and
// then open pools from it.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = testsupport::TestDbOptions("procurat_dbtest_pool");
    if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    opts_ = *opts;
    ASSERT_FALSE(testsupport::EnsureSchema(opts_));
    dir_ = testsupport::MakeTempDir("procurat-dbtest");
  }

  // Builds one top-level YAML section. `extra` is appended as it stands, so its lines need the
  // two-space indent and a final newline, or the next section joined to it would not parse. An
  // empty `schema` means the fixture's own.
  std::string Section(const std::string& name, const std::string& extra = "",
                      const std::string& schema = "") const {
    return name + ":\n  username: " + opts_.user + "\n  password: \"" + opts_.password +
           "\"\n  addr: " + Addr() + "\n  db: " + (schema.empty() ? opts_.schema : schema) +
           "\n  charset: utf8mb4\n" + extra;
  }
  std::string Addr() const { return opts_.host + ":" + std::to_string(opts_.port); }

  // Each call overwrites the same file and reads it into the process-wide settings, so one test
  // can load several configurations in turn, as a reload does.
  void UseConfig(const std::string& yaml) {
    const std::string path = dir_ + "/procurat.yaml";
    ASSERT_TRUE(testsupport::WriteFile(path, yaml));
    Error e = config::Global().ReadFile(path);
    ASSERT_FALSE(e) << e.Text();
  }

  PoolOptions opts_;
  std::string dir_;
};

// A statement never waits without limit unless told to: unset time-outs are 10 s.
TEST_F(RegisterTest, StatementTimeoutsDefaultToTenSeconds) {
  // An explicit 0 must stay 0 and not turn into the default of 10, so a key that is set to zero is
  // told apart from one that is absent.
  struct Case {
    const char* extra;
    unsigned read, write;
  } cases[] = {
      {"", 10, 10},
      {"  readtimeout: 3\n", 3, 10},
      {"  readtimeout: 0\n  writetimeout: 4\n", 0, 4},
  };
  for (const Case& c : cases) {
    UseConfig(Section("mysqlext", c.extra));
    auto [o, err] = PoolOptionsFor("mysqlext");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(o.readTimeout, c.read) << c.extra;
    EXPECT_EQ(o.writeTimeout, c.write) << c.extra;
  }
}

TEST_F(RegisterTest, OpensWithinLimitsAndLogsSectionWithoutPassword) {
  UseConfig(Section("mysqlclub", "  maxopen: 20\n  maxidle: 0\n"));
  ::testing::internal::CaptureStderr();
  auto db = Register("mysqlclub");
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(db, nullptr);
  // The keys are expected in alphabetical order, with the values as configured: maxidle is logged
  // as 0 although the pool goes on to use its default.
  EXPECT_THAT(console, HasSubstr("Initializing Mysql mysqlclub... map[addr:" + Addr() +
                                 " charset:utf8mb4 db:procurat_dbtest_pool maxidle:0 "
                                 "maxopen:20 username:" +
                                 opts_.user + "] \n"));
  EXPECT_THAT(console, Not(HasSubstr("password")));
  EXPECT_TRUE(db->Type.empty());

  // Holding all 20 sessions at once uses up maxopen, so the next Acquire has to wait.
  std::vector<std::unique_ptr<Database::Session>> held;
  for (int i = 0; i < 20; ++i) {
    auto [s, e] = db->Acquire();
    ASSERT_FALSE(e) << e.Text();
    held.push_back(std::move(s));
  }
  // The probe is a pool of its own, because the full one has no connection left to count with. Its
  // connection uses the same schema, so the query leaves out its own id.
  auto [probe, pe] = Database::Open(opts_);
  ASSERT_FALSE(pe);
  Rows rows;
  ASSERT_FALSE(
      probe->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? "
                   "AND ID <> CONNECTION_ID()",
                   rows, opts_.schema));
  EXPECT_EQ(rows.rows.at(0).at(0), "20");

  // Acquire blocks until a session comes back, so it runs on another thread. Waiting for the
  // waiter to show up in Stats before releasing one ensures that the session goes to a caller that
  // was really queued.
  auto late = std::async(std::launch::async, [&db = db] { return db->Acquire(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db->Stats().waiting == 1; }));
  held.pop_back();
  auto [s21, e21] = late.get();
  ASSERT_FALSE(e21);
  // Still 20: the waiter got a place within the limit, not a 21st connection.
  EXPECT_EQ(db->Stats().open, 20);

  // s21 is held apart from the other 19, so both must go before the pool can shrink. Of the 20
  // connections, only the default idle number stays open.
  s21.reset();
  held.clear();
  EXPECT_EQ(db->Stats().open, kDefaultMaxIdle);
  EXPECT_EQ(db->Stats().idle, kDefaultMaxIdle);
}

TEST_F(RegisterTest, FailureEndsProcessWithoutShowingPassword) {
  // This style runs the test binary anew for each child instead of continuing from a bare fork,
  // which matters when the parent may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::string addr, password, schema, want;
  };
  // The first three fail on connecting: nothing is expected to listen on port 1, the password is
  // wrong, or the schema does not exist. The last already fails on reading the address. Only the
  // credentials case carries the "s3cret" text that must stay out of the output.
  const Case cases[] = {
      {"refused", "127.0.0.1:1", opts_.password, opts_.schema, "connsql err:Error 2002 (HY000)"},
      {"credentials", Addr(), "s3cret-wrong", opts_.schema, "connsql err:Error 1045 (28000)"},
      {"schema", Addr(), opts_.password, "procurat_no_such_db", "connsql err:Error 1049 (42000)"},
      {"port", "127.0.0.1:x", opts_.password, opts_.schema,
       "connsql err:address 127.0.0.1:x: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& cfg = config::Global();
    // Overrides live in the global settings and are not removed here, so they go under a section
    // name that the other tests do not use.
    cfg.SetOverride("mysqlbad.username", opts_.user);
    cfg.SetOverride("mysqlbad.password", c.password);
    cfg.SetOverride("mysqlbad.addr", c.addr);
    cfg.SetOverride("mysqlbad.db", c.schema);
    EXPECT_EXIT(Register("mysqlbad"), ::testing::ExitedWithCode(1),
                AllOf(HasSubstr("Initializing Mysql mysqlbad... "), HasSubstr(c.want),
                      Not(HasSubstr("s3cret"))));
  }
}

TEST_F(RegisterTest, OpenAllOpensConfiguredRegionsAndSwapsEveryHandle) {
  // Another schema than the pool-limit test, which counts the connections on its own.
  const std::string schema = "procurat_dbtest";
  PoolOptions server = opts_;
  server.schema = schema;
  ASSERT_FALSE(testsupport::EnsureSchema(server));
  const std::string common = Section("mysqlext", "", schema) + Section("mysqlclub", "", schema) +
                             Section("mysqllog", "", schema);
  // The section mysql_faku is what RegionByChannel finds as "faku". A region without a section is
  // not opened or logged, and its lookup gives null.
  UseConfig(common + Section("mysql_faku", "", schema));
  ::testing::internal::CaptureStderr();
  OpenAll();
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, AllOf(HasSubstr("Initializing Mysql mysqlext..."),
                             HasSubstr("Initializing Mysql mysql_faku..."),
                             Not(HasSubstr("mysql_huludao"))));
  auto ext = MySQLExt();
  ASSERT_NE(ext, nullptr);
  ASSERT_NE(MySQLClub(), nullptr);
  ASSERT_NE(MySQL(), nullptr);
  ASSERT_NE(RegionByChannel("faku"), nullptr);
  EXPECT_EQ(RegionByChannel("huludao"), nullptr);
  Rows rows;
  ASSERT_FALSE(RegionByChannel("faku")->Query("SELECT 1", rows));

  // A reload without the region closes it and replaces the others.
  UseConfig(common);
  ::testing::internal::CaptureStderr();
  OpenAll();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(RegionByChannel("faku"), nullptr);
  // `ext` still holds the old pool, so the new one cannot reuse its address and the comparison is
  // reliable.
  EXPECT_NE(MySQLExt(), ext);
  ASSERT_FALSE(ext->Query("SELECT 1", rows)) << "a handle in use stays usable";
}

TEST_F(RegisterTest, WarnsOncePerPoolWhoseIdleLimitIsBelowItsConcurrency) {
  // An idle limit that is 0 or unset counts as 2, so it is too low for 20 or 3 open connections
  // but fits 2. Without maxopen there is no upper bound, and the default warns as well.
  struct Case {
    const char* limits;
    bool warns;
    const char* says;
  } cases[] = {
      {"  maxopen: 20\n  maxidle: 0\n", true,
       "maxidle 2 is below the concurrency it will see "
       "(its open limit 20)"},
      {"  maxopen: 20\n  maxidle: 5\n", true, "maxidle 5 is below"},
      {"", true, "maxidle 2 is below the concurrency it will see (no open limit)"},
      {"  maxopen: 20\n  maxidle: 20\n", false, ""},
      {"  maxopen: 2\n", false, ""},  // the default idle limit fits a pool of two
      {"  maxopen: 3\n", true, "maxidle 2 is below the concurrency it will see (its open limit 3)"},
  };
  for (const Case& c : cases) {
    UseConfig(Section("mysqlext", c.limits) + Section("mysqlclub", "  maxopen: 4\n  maxidle: 4\n") +
              Section("mysqllog", c.limits));
    // The second pass opens everything again with the same settings and must warn again: once
    // means once per OpenAll, not once per process.
    for (const char* when : {"start", "reload"}) {
      ::testing::internal::CaptureStderr();
      OpenAll();
      const std::string console = ::testing::internal::GetCapturedStderr();
      SCOPED_TRACE(std::string(when) + " with \"" + c.limits + "\"");
      // One line for mysqlext at most; the unused log pool and the fitting club pool never.
      size_t lines = 0;
      // Counts the warnings of all pools, so an extra one for mysqlclub or mysqllog would make the
      // total 2 and fail the check.
      for (size_t at = console.find("warning: mysql"); at != std::string::npos;
           at = console.find("warning: mysql", at + 1))
        ++lines;
      EXPECT_EQ(lines, c.warns ? 1u : 0u) << console;
      if (c.warns) {
        EXPECT_THAT(console, HasSubstr("warning: mysql mysqlext: " + std::string(c.says)));
      }
    }
  }
}

}  // namespace
}  // namespace procurat::db
