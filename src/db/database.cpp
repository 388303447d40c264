#include "db/database.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "db/pool.h"
#include "io/coro.h"
#include "obs/service_metrics.h"

namespace procurat::db {
namespace {

class PooledSession : public Database::Session {
 public:
  PooledSession(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~PooledSession() override { pool_->Put(std::move(conn_), broken_); }

  Error ExecParams(std::string_view sql, const std::vector<Param>& args, ExecResult* out) override {
    return Run(sql, args, nullptr, out);
  }
  Error QueryParams(std::string_view sql, const std::vector<Param>& args, Rows& out) override {
    return Run(sql, args, &out, nullptr);
  }

 private:
  Error Run(std::string_view sql, const std::vector<Param>& args, Rows* rows, ExecResult* result) {
    if (broken_) return Error("sql: connection is already closed");
    Conn::Outcome o = conn_->Run(sql, args, rows, result);
    broken_ = o.lost;
    return o.err;
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool broken_ = false;
};

// Re-runs of a statement that lost a deadlock or a certification conflict; the contender
// usually commits within milliseconds, so short pauses with jitter suffice.
constexpr int kConflictReruns = 3;
constexpr std::chrono::milliseconds kConflictPause{5};

void PauseAfterConflict(int rerun) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto base = kConflictPause * (1 << (rerun - 1));
  std::uniform_int_distribution<int64_t> jitter(0, base.count());
  // In a request coroutine the pause must not hold the I/O thread.
  co::SleepFor(base + std::chrono::milliseconds(jitter(random)));
}

// Runs one statement on a pooled connection; a broken connection is dropped and the
// statement tried once more on a new one when that cannot apply it twice. A statement rolled
// back by a lost conflict runs again, a few times.
Error RunPooled(Pool& pool, std::string_view sql, const std::vector<Param>& args, Rows* rows,
                ExecResult* result) {
  bool reconnected = false, fresh = false;
  for (int reruns = 0;;) {
    auto [conn, err] = pool.Get(std::exchange(fresh, false));
    if (err) return err;
    Conn::Outcome o = conn->Run(sql, args, rows, result);
    pool.Put(std::move(conn), o.lost);
    if (o.conflict && reruns < kConflictReruns) {
      PauseAfterConflict(++reruns);
      continue;
    }
    if (!o.retry || reconnected) return o.err;
    reconnected = fresh = true;
  }
}

}  // namespace

// The pool's metric children, looked up once so that a statement only adds to atomics.
struct StatementMetrics {
  metrics::Histogram* duration;
  std::vector<std::pair<std::string_view, metrics::Counter*>> errors;

  explicit StatementMetrics(const std::string& pool) {
    auto& m = metrics::Service();
    duration = &m.dbStatementDuration.With({pool});
    for (const char* kind : metrics::kStatementErrorKinds) {
      errors.emplace_back(kind, &m.dbStatementErrors.With({pool, kind}));
    }
  }
  void Count(const Error& e) const {
    const std::string_view kind = ErrorKind(e);
    for (const auto& [k, counter] : errors) {
      if (k == kind) counter->Inc();
    }
  }
};

namespace {

// Pools of one name share their children: a reload opens a new pool under the old name.
const StatementMetrics* MetricsFor(const std::string& pool) {
  static std::mutex mu;
  static auto* byPool = new std::map<std::string, std::unique_ptr<StatementMetrics>>();
  std::lock_guard lock(mu);
  auto& slot = (*byPool)[pool.empty() ? "unnamed" : pool];
  if (!slot) slot = std::make_unique<StatementMetrics>(pool.empty() ? "unnamed" : pool);
  return slot.get();
}

}  // namespace

const char* ErrorKind(const Error& e) {
  if (OutcomeUnknown(e)) return "connection";
  switch (ErrorNumber(e)) {
    case CR_UNKNOWN_HOST:
    case ER_CON_COUNT_ERROR:
    case ER_ACCESS_DENIED_ERROR:
      return "connection";
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_STATEMENT_TIMEOUT:
      return "timeout";
    case ER_LOCK_DEADLOCK:
      return "conflict";
    case ER_DUP_ENTRY:
      return "duplicate";
    case ER_NO_SUCH_TABLE:
    case ER_BAD_FIELD_ERROR:
    case ER_BAD_DB_ERROR:
      return "schema";
    default:
      return "other";
  }
}

Database::Database(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)), metrics_(MetricsFor(pool_->Options().name)) {}
Database::~Database() = default;

const PoolOptions& Database::Options() const { return pool_->Options(); }

Error Database::timed(std::string_view sql, const std::vector<Param>& args, Rows* rows,
                      ExecResult* result) {
  const auto started = std::chrono::steady_clock::now();
  Error e = RunPooled(*pool_, sql, args, rows, result);
  metrics_->duration->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (e) metrics_->Count(e);
  return e;
}

std::pair<std::shared_ptr<Database>, Error> Database::Open(const PoolOptions& opts) {
  auto pool = std::make_shared<Pool>(opts);
  auto [conn, err] = pool->Get();
  if (err) return {nullptr, err};
  err = conn->Ping();
  pool->Put(std::move(conn), static_cast<bool>(err));
  if (err) return {nullptr, err};
  return {std::make_shared<Database>(std::move(pool)), Error()};
}

Error Database::ExecParams(std::string_view sql, const std::vector<Param>& args, ExecResult* out) {
  ExecResult r;
  Error e = timed(sql, args, nullptr, &r);
  if (!e && out != nullptr) *out = r;
  return e;
}

Error Database::QueryParams(std::string_view sql, const std::vector<Param>& args, Rows& out) {
  return timed(sql, args, &out, nullptr);
}

std::pair<std::unique_ptr<Database::Session>, Error> Database::Acquire() {
  auto [conn, err] = pool_->Get();
  if (err) return {nullptr, err};
  return {std::make_unique<PooledSession>(pool_, std::move(conn)), Error()};
}

PoolStats Database::Stats() const { return pool_->Stats(); }

}  // namespace procurat::db
