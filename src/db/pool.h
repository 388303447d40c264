#pragma once
// Connection pool internals: one MYSQL handle per connection, each with its own cache of
// prepared statements. Not part of the module's public interface.
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/database.h"

struct st_mysql;
struct st_mysql_stmt;

namespace procurat::co {
class Event;
class FdWatch;
}  // namespace procurat::co

namespace procurat::db {

// Statements kept prepared per connection; the least recently used one is closed beyond.
inline constexpr size_t kStatementCacheSize = 64;

class Conn {
 public:
  // readBackstop: seconds after which the server ends a SELECT itself; 0: never.
  Conn(st_mysql* my, double readBackstop);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The outcome of one statement. `lost` means the connection is unusable; `retry` that the
  // statement cannot have taken effect, so running it again elsewhere is safe; `conflict`
  // that it lost a deadlock or a cluster's certification while running alone in autocommit,
  // so it was rolled back whole and may run again.
  struct Outcome {
    Error err;
    bool lost = false;
    bool retry = false;
    bool conflict = false;
  };
  Outcome Run(std::string_view sql, const std::vector<Param>& args, Rows* rows, ExecResult* result);
  Error Ping();
  // True when the server closed the connection or sent something while it sat idle.
  bool Stale() const;
  unsigned long Id() const;
  size_t CachedStatements() const { return lru_.size(); }

 private:
  struct Cached {
    std::string sql;
    st_mysql_stmt* stmt;
  };
  // Looks the statement up or prepares it; nullptr with the outcome on failure.
  st_mysql_stmt* Prepare(std::string_view sql, Outcome& out);
  void Forget(std::string_view sql);
  // Autocommit on and no transaction open: a statement is a transaction of its own.
  bool OutsideTransaction() const;

  st_mysql* my_;
  double readBackstop_;
  std::unique_ptr<co::FdWatch> watch_;  // the socket, while request coroutines use it
  std::list<Cached> lru_;               // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> index_;
};

class Pool {
 public:
  explicit Pool(PoolOptions opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one within the open limit (waiting for one to come back
  // when at the limit, at most the pool's wait time-out). `fresh` skips the idle ones.
  std::pair<std::unique_ptr<Conn>, Error> Get(bool fresh = false);
  // Returns a connection; a broken one, or one beyond the idle limit, is closed.
  void Put(std::unique_ptr<Conn> conn, bool broken);
  PoolStats Stats() const;
  const PoolOptions& Options() const { return opts_; }

 private:
  std::pair<std::unique_ptr<Conn>, Error> Connect() const;
  // Under mu_: lets the longest waiter look again.
  void WakeOne();
  class Waiter;

  const PoolOptions opts_;
  const int maxIdle_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<co::Event>> waiters_;
  std::deque<std::unique_ptr<Conn>> idle_;  // most recently returned last
  int open_ = 0;
  int waiting_ = 0;
};

}  // namespace procurat::db
