#include "db/database.h"

#include "db/pool.h"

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

// Runs one statement on a pooled connection; a broken connection is dropped and the
// statement tried once more on a new one when that cannot apply it twice.
Error RunPooled(Pool& pool, std::string_view sql, const std::vector<Param>& args, Rows* rows,
                ExecResult* result) {
  for (int attempt = 0;; ++attempt) {
    auto [conn, err] = pool.Get(attempt > 0);
    if (err) return err;
    Conn::Outcome o = conn->Run(sql, args, rows, result);
    pool.Put(std::move(conn), o.lost);
    if (!o.retry || attempt > 0) return o.err;
  }
}

}  // namespace

Database::Database(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Database::~Database() = default;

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
  Error e = RunPooled(*pool_, sql, args, nullptr, &r);
  if (!e && out != nullptr) *out = r;
  return e;
}

Error Database::QueryParams(std::string_view sql, const std::vector<Param>& args, Rows& out) {
  return RunPooled(*pool_, sql, args, &out, nullptr);
}

std::pair<std::unique_ptr<Database::Session>, Error> Database::Acquire() {
  auto [conn, err] = pool_->Get();
  if (err) return {nullptr, err};
  return {std::make_unique<PooledSession>(pool_, std::move(conn)), Error()};
}

PoolStats Database::Stats() const { return pool_->Stats(); }

}  // namespace procurat::db
