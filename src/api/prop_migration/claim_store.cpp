// The claim's store: ClaimStore and its database implementation (causal reads on a Galera
// node, fenced steps in one transaction), the claim row as read, state names and the claim's
// settings.
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "api/prop_migration/claim.h"
#include "api/prop_migration/claim_sql.h"
#include "config/settings.h"
#include "fault/failpoint.h"
#include "log/service_log.h"

// GCC 12 at -O2 takes the other alternatives of a db::Param built in place for read
// uninitialized (GCC bug 80635).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace procurat::api::prop_migration {
namespace {

constexpr unsigned kUnknownVariable = 1193;  // a server built without Galera support

constexpr std::string_view kNames[] = {"in_progress", "grant_sent", "granted",
                                       "refused",     "unknown",    "done"};

}  // namespace

int64_t micros(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()) * 1000; }

std::string text(const std::optional<std::string>& v) { return v.value_or(""); }

ClaimRow rowOf(const std::vector<std::optional<std::string>>& r) {
  ClaimRow c;
  auto num = [](const std::optional<std::string>& v) {
    try {
      return v ? std::stoll(*v) : 0LL;
    } catch (...) {
      return 0LL;
    }
  };
  c.channel = text(r[0]);
  c.partnerId = num(r[1]);
  c.userId = num(r[2]);
  c.stateText = text(r[3]);
  // A state this build does not know is treated as the cautious one: no grant.
  c.state = ParseState(c.stateText).value_or(ClaimState::Unknown);
  c.owner = text(r[4]);
  c.leaseUntil = text(r[5]);
  c.leaseOver = text(r[6]) == "1";
  c.award = text(r[7]);
  c.guid = text(r[8]);
  c.created = text(r[9]);
  c.updated = text(r[10]);
  c.clubsSent = num(r[11]);
  c.syncCounted = num(r[12]) != 0;
  c.clubCall = text(r[13]);
  return c;
}

namespace {

std::string defaultInstance() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] ? host : "localhost") + ":" + std::to_string(getpid());
}

// Whether the extension database is a Galera node, asked once per pool. The lock is not held
// while asking: a request coroutine waiting for it would hold an I/O thread that the asking
// one may need. Only an answer is kept: a probe that failed (a node restarting) is asked
// again, and the read that needed it fails, so a cluster's reads are never silently
// non-causal.
std::pair<bool, Error> isCluster(const std::shared_ptr<db::Database>& db) {
  static std::mutex mu;
  static std::weak_ptr<db::Database> known;
  static bool cluster = false;
  {
    std::lock_guard lock(mu);
    if (known.lock() == db) return {cluster, Error()};
  }
  db::Rows rows;
  Error e = failpoint::Hit("claim.wsrep_probe")
                ? Error("Error 2013 (HY000): Lost connection to server during query")
                : db->Query("SELECT @@wsrep_on", rows);
  // A server without Galera support does not know the variable: an answer, not a cluster.
  if (e && db::ErrorNumber(e) != kUnknownVariable) return {false, e};
  bool answer = !e && !rows.rows.empty() && !rows.rows[0].empty() &&
                (text(rows.rows[0][0]) == "1" || text(rows.rows[0][0]) == "ON");
  std::lock_guard lock(mu);
  cluster = answer;
  known = db;
  return {cluster, Error()};
}

}  // namespace

Error ClaimStore::Fenced(std::string_view fence, const std::vector<db::Param>& fenceArgs,
                         std::string_view step, const std::vector<db::Param>& stepArgs,
                         bool* fenced, int64_t* changed) {
  int64_t affected = 0;
  *fenced = false;
  *changed = 0;
  if (Error e = Write(fence, fenceArgs, &affected)) return e;
  if (affected != 1) return Error();
  *fenced = true;
  return Write(step, stepArgs, changed);
}

Error ClaimStore::Call(std::string_view sql, const std::vector<db::Param>& /*args*/,
                       db::Rows& /*rows*/) {
  return Error("Error 1305 (42000): no routine in this store: " + std::string(sql));
}

namespace {

class DatabaseStore final : public ClaimStore {
 public:
  DatabaseStore(std::shared_ptr<db::Database> db, SyncWait mode)
      : db_(std::move(db)), mode_(mode) {}

  Error Write(std::string_view sql, const std::vector<db::Param>& args,
              int64_t* affected) override {
    if (!db_) return Error("extension database not open");
    db::ExecResult r;
    Error e = db_->ExecParams(sql, args, &r);
    if (!e && affected) *affected = r.rowsAffected;
    return e;
  }

  Error Fenced(std::string_view fence, const std::vector<db::Param>& fenceArgs,
               std::string_view step, const std::vector<db::Param>& stepArgs, bool* fenced,
               int64_t* changed) override {
    *fenced = false;
    *changed = 0;
    if (!db_) return Error("extension database not open");
    auto acquired = db_->Acquire();
    if (acquired.second) return acquired.second;
    auto& session = acquired.first;
    if (Error e = session->ExecParams("START TRANSACTION", {})) return e;
    auto rollback = [&] {
      if (Error r = session->ExecParams("ROLLBACK", {})) {
        SLOG_ERRORF("fenced step rollback err:{}", r.Text());
      }
    };
    db::ExecResult r;
    if (Error e = session->ExecParams(fence, fenceArgs, &r)) {
      rollback();
      return e;
    }
    if (r.rowsAffected != 1) {
      rollback();
      return Error();
    }
    db::ExecResult s;
    if (Error e = session->ExecParams(step, stepArgs, &s)) {
      rollback();
      return e;
    }
    *fenced = true;
    *changed = s.rowsAffected;
    return session->ExecParams("COMMIT", {});
  }

  Error Read(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) override {
    if (!db_) return Error("extension database not open");
    auto [causal, err] = Causal();
    if (err) return err;
    if (!causal) return db_->QueryParams(sql, args, rows);
    // A node may not yet have applied what another node committed: this read waits for it,
    // in the same round trip (the session's own setting is left alone).
    return db_->QueryParams("SET STATEMENT wsrep_sync_wait = 1 FOR " + std::string(sql), args,
                            rows);
  }

  Error Call(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) override {
    if (!db_) return Error("extension database not open");
    return db_->QueryParams(sql, args, rows);
  }

  std::pair<bool, Error> Causal() override {
    if (mode_ != SyncWait::Auto) return {mode_ == SyncWait::On, Error()};
    auto [cluster, probe] = isCluster(db_);
    if (probe) return {false, Error("wsrep_on probe: " + probe.Text())};
    return {cluster, Error()};
  }

 private:
  std::shared_ptr<db::Database> db_;
  SyncWait mode_;
};

}  // namespace

std::string_view StateName(ClaimState s) { return kNames[static_cast<int>(s)]; }

std::optional<ClaimState> ParseState(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<ClaimState>(i);
  }
  return std::nullopt;
}

ClaimSettings ReadClaimSettings(const config::Settings& s) {
  ClaimSettings c;
  if (int64_t v = s.GetInt("migration.claim_lease_ms"); v > 0)
    c.lease = std::chrono::milliseconds(v);
  if (int64_t v = s.GetInt("migration.claim_poll_ms"); v > 0) c.poll = std::chrono::milliseconds(v);
  if (s.IsSet("migration.claim_retries"))
    c.retries = static_cast<int>(std::max<int64_t>(0, s.GetInt("migration.claim_retries")));
  std::string mode = s.GetString("migration.sync_wait");
  if (mode == "on" || mode == "true") c.syncWait = SyncWait::On;
  if (mode == "off" || mode == "false") c.syncWait = SyncWait::Off;
  if (int64_t v = s.GetInt("migration.resolve_margin_ms"); v > 0)
    c.resolveMargin = std::chrono::milliseconds(v);
  if (int64_t v = s.GetInt("propServer.timeout"); v > 0) c.propTimeout = std::chrono::seconds(v);
  c.instance = s.GetString("migration.instance");
  if (c.instance.empty()) c.instance = defaultInstance();
  return c;
}

std::shared_ptr<ClaimStore> DatabaseClaimStore(std::shared_ptr<db::Database> db, SyncWait mode) {
  return std::make_shared<DatabaseStore>(std::move(db), mode);
}

std::pair<std::optional<ClaimRow>, Error> ReadClaim(ClaimStore& store, std::string_view channel,
                                                    int64_t partnerId) {
  db::Rows rows;
  std::string sql =
      "SELECT " + std::string(kColumns) + " FROM qv_migration_claim" + std::string(kWhereKey);
  if (Error e = store.Read(sql, {std::string(channel), partnerId}, rows)) return {std::nullopt, e};
  if (rows.rows.empty()) return {std::nullopt, Error()};
  if (rows.rows[0].size() < 13) return {std::nullopt, Error("claim row: too few columns")};
  return {rowOf(rows.rows[0]), Error()};
}

}  // namespace procurat::api::prop_migration
