#pragma once
// Pools on the test MariaDB for the migration model: extension, club and two region schemas
// (jinzhou filters club members by role, faku does not), and a "broken" handle on a schema
// without the tables to provoke statement errors. Each test binary keeps to its own id range
// so that binaries may run side by side on one server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "log/service_log.h"
#include "support/support.h"

namespace procurat::api::model::modeltest {

struct Pools {
  db::PoolOptions base;
  std::shared_ptr<db::Database> ext, club, jinzhou, faku, broken;
};

inline std::shared_ptr<db::Database> OpenSchema(const db::PoolOptions& base, std::string schema) {
  db::PoolOptions o = base;
  o.schema = std::move(schema);
  auto [db, err] = db::Database::Open(o);
  EXPECT_FALSE(err) << err.Text();
  return db;
}

// nullptr when there is no test database.
inline std::unique_ptr<Pools> OpenPools() {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) return nullptr;
  auto p = std::make_unique<Pools>();
  p->base = *opts;
  p->ext = OpenSchema(p->base, "procurat_ext");
  p->club = OpenSchema(p->base, "procurat_club");
  p->jinzhou = OpenSchema(p->base, "procurat_region_jinzhou");
  p->faku = OpenSchema(p->base, "procurat_region_faku");
  p->broken = OpenSchema(p->base, "procurat_log");
  return p;
}

// Points the process-wide handles at the test schemas; every other region stays closed.
inline void InstallHandles(const Pools& p) {
  db::Set(db::Handle::Ext, p.ext);
  db::Set(db::Handle::Club, p.club);
  for (const auto& ch : db::RegionChannels()) db::SetRegion(ch, nullptr);
  db::SetRegion("jinzhou", p.jinzhou);
  db::SetRegion("faku", p.faku);
}

// Removes the rows of the id range [lo, hi] from every table the model touches.
inline void ClearRange(const Pools& p, long lo, long hi) {
  std::string r = " BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi);
  for (const char* region : {"procurat_region_jinzhou", "procurat_region_faku"}) {
    std::string s = std::string(region);
    ASSERT_FALSE(testsupport::RunSql(p.base, "DELETE FROM " + s + ".`user` WHERE user_id" + r +
                                                 "; DELETE FROM " + s + ".club WHERE club_id" + r +
                                                 " OR creater" + r + "; DELETE FROM " + s +
                                                 ".club_member WHERE club_id" + r));
  }
  ASSERT_FALSE(testsupport::RunSql(
      p.base, "DELETE FROM procurat_ext.hld_realtion_member WHERE olduserid" + r + " OR userid" +
                  r + "; DELETE FROM procurat_ext.hld_realtion_club WHERE olduserid" + r +
                  " OR group_leader" + r +
                  "; DELETE FROM procurat_ext.hld_realtion_count WHERE userid" + r +
                  "; DELETE FROM procurat_ext.pomo_user_relation WHERE userid" + r +
                  "; DELETE FROM procurat_ext.qv_migration_claim WHERE olduserid" + r +
                  "; DELETE FROM procurat_club.club_member_friends WHERE game_user_id" + r +
                  "; DELETE FROM procurat_club.club_friends WHERE manage_game_user_id" + r));
}

// The messages of the service-log error lines in captured standard output.
inline std::vector<std::string> ErrorMessages(const std::string& out) {
  std::vector<std::string> msgs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    if (auto tag = line.find(" [ERR] "); tag != std::string_view::npos) {
      auto sep = line.find("): ", tag);
      if (sep != std::string_view::npos) msgs.emplace_back(line.substr(sep + 3));
    }
    pos = end + 1;
  }
  return msgs;
}

// Captures standard output around `fn` and returns the service-log error messages.
template <typename Fn>
std::vector<std::string> LoggedErrors(Fn&& fn) {
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  fn();
  slog::Flush();
  fflush(stdout);
  return ErrorMessages(::testing::internal::GetCapturedStdout());
}

// The value of one column of the first row as text; "<none>" without a row.
inline std::string Scalar(const Pools& p, std::string_view sql) {
  db::Rows rows;
  Error e = p.ext->Query(sql, rows);
  EXPECT_FALSE(e) << e.Text();
  if (e || rows.rows.empty()) return "<none>";
  return rows.rows[0][0].value_or("NULL");
}

}  // namespace procurat::api::model::modeltest
