#include "db/pool.h"

#include <errmsg.h>
#include <fmt/core.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <variant>

#include "io/coro.h"
#include "obs/service_metrics.h"

namespace procurat::db {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 5;
// Result buffers start at the column's declared width within these bounds; longer values
// are fetched again at their full length.
constexpr unsigned long kMinColumnBuffer = 32;
constexpr unsigned long kMaxColumnBuffer = 4096;

Error FormatError(unsigned no, const char* state, const char* msg) {
  return Error(fmt::format("Error {} ({}): {}", no, state, msg));
}

bool ConnectionLost(unsigned no) {
  switch (no) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

unsigned ErrorNumber(const Error& e) {
  constexpr std::string_view kPrefix = "Error ";
  const std::string& t = e.Text();
  if (!e || t.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  unsigned no = 0;
  for (size_t i = kPrefix.size(); i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]));
       ++i) {
    no = no * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return no;
}

bool OutcomeUnknown(const Error& e) { return ConnectionLost(ErrorNumber(e)); }

bool DuplicateKey(const Error& e) { return ErrorNumber(e) == ER_DUP_ENTRY; }

// The client library's calls that talk to the server. Inside a request coroutine they run
// through the library's non-blocking variants and the coroutine waits for the socket;
// elsewhere they block.
class Io {
 public:
  Io(MYSQL* my, std::unique_ptr<co::FdWatch>& watch) : my_(my), watch_(watch) {}

  int Prepare(MYSQL_STMT* st, std::string_view sql) {
    if (!co::InCoroutine()) return mysql_stmt_prepare(st, sql.data(), sql.size());
    int ret = 0;
    Await(mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size()),
          [&](int ev) { return mysql_stmt_prepare_cont(&ret, st, ev); });
    return ret;
  }
  int Execute(MYSQL_STMT* st) {
    if (!co::InCoroutine()) return mysql_stmt_execute(st);
    int ret = 0;
    Await(mysql_stmt_execute_start(&ret, st),
          [&](int ev) { return mysql_stmt_execute_cont(&ret, st, ev); });
    return ret;
  }
  int Fetch(MYSQL_STMT* st) {
    if (!co::InCoroutine()) return mysql_stmt_fetch(st);
    int ret = 0;
    Await(mysql_stmt_fetch_start(&ret, st),
          [&](int ev) { return mysql_stmt_fetch_cont(&ret, st, ev); });
    return ret;
  }
  void FreeResult(MYSQL_STMT* st) {
    if (!co::InCoroutine()) {
      mysql_stmt_free_result(st);
      return;
    }
    my_bool ret = 0;
    Await(mysql_stmt_free_result_start(&ret, st),
          [&](int ev) { return mysql_stmt_free_result_cont(&ret, st, ev); });
  }
  int NextResult(MYSQL_STMT* st) {
    if (!co::InCoroutine()) return mysql_stmt_next_result(st);
    int ret = 0;
    Await(mysql_stmt_next_result_start(&ret, st),
          [&](int ev) { return mysql_stmt_next_result_cont(&ret, st, ev); });
    return ret;
  }
  int Ping() {
    if (!co::InCoroutine()) return mysql_ping(my_);
    int ret = 0;
    Await(mysql_ping_start(&ret, my_), [&](int ev) { return mysql_ping_cont(&ret, my_, ev); });
    return ret;
  }
  bool Connect(const char* host, const char* user, const char* password, const char* db,
               unsigned port) {
    if (!co::InCoroutine())
      return mysql_real_connect(my_, host, user, password, db, port, nullptr, 0) != nullptr;
    MYSQL* ret = nullptr;
    // The socket may change while connecting: no watch is kept across the waits.
    Await(
        mysql_real_connect_start(&ret, my_, host, user, password, db, port, nullptr, 0),
        [&](int ev) { return mysql_real_connect_cont(&ret, my_, ev); }, false);
    return ret != nullptr;
  }

 private:
  // Waits for what each step of a non-blocking call asks, until the call is done.
  template <typename Cont>
  void Await(int status, Cont&& cont, bool keepWatch = true) {
    // While no watch can be set up (no descriptor left for its duplicate) the call is retried
    // after short pauses, until the time-out the library asked for ends it.
    // When the set-up began to fail; min() while it does not. (Not a std::optional: GCC 12
    // takes its engaged value for uninitialized once this is inlined, GCC bug 80635.)
    co::Clock::time_point failingSince = co::Clock::time_point::min();
    // Inside a request no step waits past the request's deadline: the library then sees a
    // time-out, fails the statement (outcome unknown for a write) and the connection goes.
    const co::Clock::time_point requestDeadline = co::RequestDeadline();
    while (status != 0) {
      std::chrono::milliseconds timeout(-1);
      if (status & MYSQL_WAIT_TIMEOUT)
        timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(my_));
      bool cutByRequest = false;
      if (requestDeadline != co::Clock::time_point::max()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(requestDeadline - co::Clock::now());
        left = std::max(left, std::chrono::milliseconds(0));
        if (timeout.count() < 0 || left < timeout) {
          timeout = left;
          cutByRequest = true;
        }
      }
      const bool write = status & MYSQL_WAIT_WRITE;
      const bool read = status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
      const int fd = mysql_get_socket(my_);
      co::FdWatch::Ready r;
      if (keepWatch) {
        if (!watch_ || watch_->Fd() != fd) watch_ = std::make_unique<co::FdWatch>(fd);
        r = watch_->Wait(read, write, timeout);
      } else {
        co::FdWatch once(fd);
        r = once.Wait(read, write, timeout);
      }
      if (r == co::FdWatch::Ready::Failed) {
        if (failingSince == co::Clock::time_point::min()) failingSince = co::Clock::now();
        if (timeout.count() >= 0 && co::Clock::now() - failingSince >= timeout) {
          r = co::FdWatch::Ready::TimedOut;
        } else {
          co::SleepFor(std::chrono::milliseconds(10));
        }
      } else {
        failingSince = co::Clock::time_point::min();
      }
      if (r == co::FdWatch::Ready::TimedOut && cutByRequest)
        metrics::Service().requestDeadlines.With({"db_statement"}).Inc();
      status = cont(r == co::FdWatch::Ready::TimedOut ? MYSQL_WAIT_TIMEOUT
                                                      : status & ~MYSQL_WAIT_TIMEOUT);
    }
  }

  MYSQL* my_;
  std::unique_ptr<co::FdWatch>& watch_;
};

namespace {

// The first keyword of a statement, upper case.
std::string FirstKeyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
  return word;
}

// A statement that returns rows and changes nothing can be run again after its connection
// died mid-way; a write could already have been applied (INSERT ... RETURNING returns rows).
bool OnlyReads(MYSQL_STMT* stmt, std::string_view sql) {
  if (mysql_stmt_field_count(stmt) == 0) return false;
  std::string kw = FirstKeyword(sql);
  return kw != "INSERT" && kw != "REPLACE" && kw != "UPDATE" && kw != "DELETE" && kw != "CALL";
}

// `unsent`: the statement surely did not run, whatever the error.
Conn::Outcome StatementFailure(MYSQL_STMT* stmt, bool unsent) {
  unsigned no = mysql_stmt_errno(stmt);
  Conn::Outcome out;
  if (no == 0 && stmt->mysql != nullptr && mysql_errno(stmt->mysql) != 0) {
    // An error the server sent while the rows came (a read it ended itself) is kept on the
    // connection, not on the statement.
    MYSQL* my = stmt->mysql;
    no = mysql_errno(my);
    out.err = FormatError(no, mysql_sqlstate(my), mysql_error(my));
  } else {
    out.err = FormatError(no, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  }
  out.lost = ConnectionLost(no);
  // 2006: the command could not be written, so the server never saw it.
  out.retry = out.lost && no != CR_COMMANDS_OUT_OF_SYNC && (unsent || no == CR_SERVER_GONE_ERROR);
  return out;
}

void BindParam(const Param& p, MYSQL_BIND& b, unsigned long& length) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          b.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<V*>(&v);
          b.is_unsigned = std::is_same_v<V, uint64_t>;
        } else if constexpr (std::is_same_v<V, double>) {
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(&v);
        } else {
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.data());
          b.buffer_length = length = v.size();
          b.length = &length;
        }
      },
      p);
}

struct ColumnBuffer {
  std::vector<char> data;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

// Reads every row of an executed statement as text; an error ends the reading.
Conn::Outcome FetchRows(Io& io, MYSQL_STMT* stmt, bool onlyReads, Rows& out) {
  unsigned n = mysql_stmt_field_count(stmt);
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return StatementFailure(stmt, false);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<ColumnBuffer> cols(n);
  std::vector<MYSQL_BIND> binds(n);
  out.columns.clear();
  for (unsigned i = 0; i < n; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    cols[i].data.resize(
        std::clamp<unsigned long>(fields[i].length + 1, kMinColumnBuffer, kMaxColumnBuffer));
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = cols[i].data.data();
    binds[i].buffer_length = cols[i].data.size();
    binds[i].length = &cols[i].length;
    binds[i].is_null = &cols[i].isNull;
    binds[i].error = &cols[i].error;
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, binds.data())) return StatementFailure(stmt, false);

  for (;;) {
    int rc = io.Fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return StatementFailure(stmt, onlyReads);
    auto& row = out.rows.emplace_back(n);
    for (unsigned i = 0; i < n; ++i) {
      const ColumnBuffer& c = cols[i];
      if (c.isNull) continue;
      if (c.length <= binds[i].buffer_length) {
        row[i].emplace(c.data.data(), c.length);
        continue;
      }
      std::string whole(c.length, '\0');
      unsigned long length = 0;
      my_bool isNull = 0, error = 0;
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = whole.size();
      b.length = &length;
      b.is_null = &isNull;
      b.error = &error;
      if (mysql_stmt_fetch_column(stmt, &b, i, 0)) return StatementFailure(stmt, onlyReads);
      whole.resize(std::min<unsigned long>(length, whole.size()));
      row[i] = std::move(whole);
    }
  }
  return {};
}

// Skips the further results a procedure call may leave.
void DrainResults(Io& io, MYSQL_STMT* stmt) {
  io.FreeResult(stmt);
  while (mysql_stmt_more_results(stmt) && io.NextResult(stmt) == 0) io.FreeResult(stmt);
}

}  // namespace

Conn::Conn(MYSQL* my, double readBackstop) : my_(my), readBackstop_(readBackstop) {}

Conn::~Conn() {
  watch_.reset();
  // Closing the connection first detaches the statements, so freeing them sends nothing.
  mysql_close(my_);
  for (auto& c : lru_) mysql_stmt_close(c.stmt);
}

MYSQL_STMT* Conn::Prepare(std::string_view sql, Outcome& out) {
  if (auto it = index_.find(sql); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->stmt;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(my_);
  if (stmt == nullptr) {
    out.err = FormatError(mysql_errno(my_), mysql_sqlstate(my_), mysql_error(my_));
    out.lost = true;
    return nullptr;
  }
  std::string limited;
  if (readBackstop_ > 0 && FirstKeyword(sql) == "SELECT") {
    limited = fmt::format("SET STATEMENT max_statement_time={:.3f} FOR {}", readBackstop_, sql);
  }
  if (Io(my_, watch_).Prepare(stmt, limited.empty() ? sql : std::string_view(limited))) {
    out = StatementFailure(stmt, true);  // preparing runs nothing
    mysql_stmt_close(stmt);
    return nullptr;
  }
  lru_.push_front({std::string(sql), stmt});
  index_.emplace(lru_.front().sql, lru_.begin());
  if (lru_.size() > kStatementCacheSize) {
    index_.erase(lru_.back().sql);
    mysql_stmt_close(lru_.back().stmt);
    lru_.pop_back();
  }
  return stmt;
}

void Conn::Forget(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return;
  auto node = it->second;
  index_.erase(it);
  mysql_stmt_close(node->stmt);
  lru_.erase(node);
}

Conn::Outcome Conn::Run(std::string_view sql, const std::vector<Param>& args, Rows* rows,
                        ExecResult* result) {
  Outcome out;
  MYSQL_STMT* stmt = Prepare(sql, out);
  if (stmt == nullptr) return out;
  unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != args.size()) {
    out.err = Error(fmt::format("sql: expected {} arguments, got {}", expected, args.size()));
    return out;
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) BindParam(args[i], binds[i], lengths[i]);
  const bool onlyReads = OnlyReads(stmt, sql);
  const bool alone = OutsideTransaction();
  Io io(my_, watch_);
  if ((!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) || io.Execute(stmt)) {
    out = StatementFailure(stmt, onlyReads);
    out.conflict = alone && mysql_stmt_errno(stmt) == ER_LOCK_DEADLOCK;
    if (!out.lost) Forget(sql);  // prepared again next time, in case the server dropped it
    return out;
  }
  if (mysql_stmt_field_count(stmt) > 0) {
    Rows read;
    out = FetchRows(io, stmt, onlyReads, read);
    if (!out.err && rows != nullptr) *rows = std::move(read);
  } else if (result != nullptr) {
    result->lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
    result->rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
  }
  if (!out.lost) DrainResults(io, stmt);
  return out;
}

bool Conn::OutsideTransaction() const {
  unsigned status = 0;
  if (mariadb_get_infov(my_, MARIADB_CONNECTION_SERVER_STATUS, &status)) return false;
  return (status & SERVER_STATUS_AUTOCOMMIT) && !(status & SERVER_STATUS_IN_TRANS);
}

Error Conn::Ping() {
  if (Io(my_, watch_).Ping())
    return FormatError(mysql_errno(my_), mysql_sqlstate(my_), mysql_error(my_));
  return Error();
}

bool Conn::Stale() const {
  pollfd p{};
  p.fd = mysql_get_socket(my_);
  if (p.fd < 0) return true;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) != 0;
}

unsigned long Conn::Id() const { return mysql_thread_id(my_); }

Pool::Pool(PoolOptions opts)
    : opts_(std::move(opts)),
      maxIdle_(std::min(opts_.maxIdle > 0 ? opts_.maxIdle : kDefaultMaxIdle,
                        opts_.maxOpen > 0 ? opts_.maxOpen : INT32_MAX)) {}

Pool::~Pool() = default;  // idle connections close with the deque

std::pair<std::unique_ptr<Conn>, Error> Pool::Connect() const {
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* my = mysql_init(nullptr);
  if (my == nullptr) return {nullptr, FormatError(CR_OUT_OF_MEMORY, "HY000", "out of memory")};
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the socket
  unsigned timeout = kConnectTimeoutSeconds;
  unsigned noLocalInfile = 0;
  my_bool noReconnect = 0;  // a silent reconnect would lose the prepared statements
  mysql_options(my, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(my, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(my, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  mysql_options(my, MYSQL_OPT_RECONNECT, &noReconnect);
  if (opts_.readTimeout > 0) mysql_options(my, MYSQL_OPT_READ_TIMEOUT, &opts_.readTimeout);
  if (opts_.writeTimeout > 0) mysql_options(my, MYSQL_OPT_WRITE_TIMEOUT, &opts_.writeTimeout);
  // Either kind of call may come later: one in a request coroutine, one on a thread.
  mysql_options(my, MYSQL_OPT_NONBLOCK, nullptr);
  if (!opts_.charset.empty()) mysql_options(my, MYSQL_SET_CHARSET_NAME, opts_.charset.c_str());
  std::string host = opts_.host.empty() ? "127.0.0.1" : opts_.host;
  // The library resolves a name inside its connect call, on the calling thread: in a request
  // the name is looked up beside it and the library gets the address.
  if (co::InCoroutine()) {
    auto deadline = co::Clamp(co::Clock::now() + std::chrono::seconds(kConnectTimeoutSeconds));
    auto [addrs, lookupErr] = co::ResolveHost(host, deadline);
    if (addrs.empty()) {
      mysql_close(my);
      return {nullptr,
              FormatError(CR_UNKNOWN_HOST, "HY000",
                          fmt::format("Unknown server host '{}' ({})", host, lookupErr).c_str())};
    }
    host = addrs.front();
  }
  std::unique_ptr<co::FdWatch> none;
  if (!Io(my, none).Connect(host.c_str(), opts_.user.c_str(), opts_.password.c_str(),
                            opts_.schema.empty() ? nullptr : opts_.schema.c_str(),
                            opts_.port == 0 ? 3306 : opts_.port)) {
    Error e = FormatError(mysql_errno(my), mysql_sqlstate(my), mysql_error(my));
    mysql_close(my);
    return {nullptr, e};
  }
  // The server ends a long read itself just before the client would give up on it: the
  // read then fails with its own error and the connection stays usable. Only MariaDB knows
  // the per-statement form; other servers keep the client's time-out alone.
  double backstop = 0;
  if (opts_.readTimeout > 0 && mariadb_connection(my)) backstop = opts_.readTimeout - 0.5;
  return {std::make_unique<Conn>(my, backstop), Error()};
}

// One caller in the queue at the open limit. It leaves the queue however the wait ends, a
// coroutine unwound while suspended included; a wake-up it got and did not use goes on to
// the next waiter.
class Pool::Waiter {
 public:
  Waiter(Pool& pool, std::unique_lock<std::mutex>& lock)
      : pool_(pool), lock_(lock), ev_(std::make_shared<co::Event>()) {
    pool_.waiters_.push_back(ev_);
    ++pool_.waiting_;
  }
  ~Waiter() {
    if (left_) return;
    if (!lock_.owns_lock()) lock_.lock();
    if (!Leave()) pool_.WakeOne();
  }
  // Unlocks while waiting and locks again; false when the deadline passed first.
  bool Wait(co::Clock::time_point deadline) {
    lock_.unlock();
    bool woken = ev_->WaitUntil(deadline);
    lock_.lock();
    return woken;
  }
  // Under the lock: out of the queue; true when it was still queued (never woken).
  bool Leave() {
    if (left_) return false;
    left_ = true;
    --pool_.waiting_;
    auto it = std::find(pool_.waiters_.begin(), pool_.waiters_.end(), ev_);
    if (it == pool_.waiters_.end()) return false;
    pool_.waiters_.erase(it);
    return true;
  }

 private:
  Pool& pool_;
  std::unique_lock<std::mutex>& lock_;
  std::shared_ptr<co::Event> ev_;
  bool left_ = false;
};

std::pair<std::unique_ptr<Conn>, Error> Pool::Get(bool fresh) {
  auto deadline = co::Clock::time_point::max();
  auto own = deadline;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!fresh && !idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!c->Stale()) return {std::move(c), Error()};
      c.reset();
      lock.lock();
      --open_;
      continue;
    }
    const bool room = opts_.maxOpen <= 0 || open_ < opts_.maxOpen;
    if (room || (fresh && !idle_.empty())) {
      std::unique_ptr<Conn> replaced;
      if (room) {
        ++open_;
      } else {  // a fresh connection takes the place of an idle one
        replaced = std::move(idle_.front());
        idle_.pop_front();
      }
      lock.unlock();
      replaced.reset();
      auto got = Connect();
      if (got.second) {
        lock.lock();
        --open_;
        WakeOne();
      }
      return got;
    }
    // At the open limit. A request coroutine must not hold its I/O thread while it waits:
    // the connection it waits for may be in the hands of a coroutine of the same thread.
    if (deadline == co::Clock::time_point::max()) {
      own = co::Clock::now() + opts_.waitTimeout;
      deadline = co::Clamp(own);
    }
    metrics::Service().dbPoolWaits.With({opts_.name}).Inc();
    Waiter w(*this, lock);
    bool woken = w.Wait(deadline);
    if (!woken && w.Leave()) {
      metrics::Service().dbPoolWaitTimeouts.With({opts_.name}).Inc();
      if (deadline < own) {
        metrics::Service().requestDeadlines.With({"db_pool"}).Inc();
        return {nullptr, Error(fmt::format("pool {}: no connection free before the request's "
                                           "deadline",
                                           opts_.name))};
      }
      return {nullptr, Error(fmt::format("pool {}: no connection free within {} ms", opts_.name,
                                         opts_.waitTimeout.count()))};
    }
    w.Leave();
  }
}

void Pool::WakeOne() {
  if (waiters_.empty()) return;
  waiters_.front()->Set();
  waiters_.pop_front();
}

void Pool::Put(std::unique_ptr<Conn> conn, bool broken) {
  std::unique_lock lock(mu_);
  const int idle = static_cast<int>(idle_.size());
  // Beyond the idle limit a connection is still handed on when someone is waiting for it.
  if (!broken && (idle < maxIdle_ || idle < waiting_)) {
    idle_.push_back(std::move(conn));
    WakeOne();
    return;
  }
  --open_;
  WakeOne();
  lock.unlock();
  conn.reset();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return {open_, static_cast<int>(idle_.size()), waiting_};
}

}  // namespace procurat::db
