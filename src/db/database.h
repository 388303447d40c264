#pragma once
// MySQL pools on MariaDB Connector/C. Every value from outside is a bound parameter of a
// prepared statement; statements are prepared once per pooled connection and reused.
// Errors of the server or the client library read "Error <number> (<sqlstate>): <message>".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace procurat::config {
class Settings;
}

namespace procurat::db {

// A statement parameter.
using Param = std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string>;

template <typename V>
Param ToParam(V&& v) {
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, std::nullptr_t>)
    return nullptr;
  else if constexpr (std::is_same_v<D, bool>)
    return int64_t{v ? 1 : 0};
  else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>)
    return int64_t{v};
  else if constexpr (std::is_integral_v<D>)
    return uint64_t{v};
  else if constexpr (std::is_floating_point_v<D>)
    return double{v};
  else
    return std::string(std::forward<V>(v));
}

struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t rowsAffected = 0;
};

// A result as text: NULL is std::nullopt; every other value is the text the server sends.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// Column-to-field conversion rules of mapped queries.
namespace mapping {
void Assign(bool& f, const std::optional<std::string>& v);  // NULL false; "false" false; else true
void Assign(int8_t& f, const std::optional<std::string>& v);  // decimal int64 kept in width; junk 0
void Assign(int16_t& f, const std::optional<std::string>& v);
void Assign(int32_t& f, const std::optional<std::string>& v);
void Assign(int64_t& f, const std::optional<std::string>& v);
void Assign(long long& f, const std::optional<std::string>& v);
void Assign(float& f, const std::optional<std::string>& v);
void Assign(double& f, const std::optional<std::string>& v);
void Assign(std::string& f, const std::optional<std::string>& v);           // NULL empty
void Assign(std::vector<uint8_t>& f, const std::optional<std::string>& v);  // NULL unchanged
// Unsigned integers and other types are never filled.
template <typename F>
void Assign(F&, const std::optional<std::string>&) {}
}  // namespace mapping

// A record type mapped by Query2 declares its columns next to its definition:
//   static constexpr auto kColumns = std::make_tuple(db::Col("club_id", &GroupData::ClubId), ...);
template <typename T, typename M>
struct Column {
  std::string_view name;
  M T::*member;
};
template <typename T, typename M>
constexpr Column<T, M> Col(std::string_view name, M T::*member) {
  return {name, member};
}

// Default of a statement's read and write time-outs, in seconds, when none is configured.
inline constexpr unsigned kDefaultStatementTimeout = 10;

// Default of a pool wait: as long as opening a connection may take.
inline constexpr std::chrono::milliseconds kDefaultWaitTimeout{5000};

struct PoolOptions {
  std::string user, password, host, schema, charset;  // host "" is 127.0.0.1; always TCP
  unsigned port = 3306;
  int maxOpen = 0;  // 0 or less: no limit
  int maxIdle = 0;  // 0 or less: kDefaultMaxIdle; never more than maxOpen when that is set
  // Seconds a statement may wait for the server's answer (read) and to send (write); 0: no
  // limit. Past it the statement fails with 2013 (outcome unknown for a write). On a MariaDB
  // server a read is also ended by the server itself half a second earlier
  // (max_statement_time), so that it fails cleanly and the connection stays.
  unsigned readTimeout = kDefaultStatementTimeout;
  unsigned writeTimeout = kDefaultStatementTimeout;
  // Longest wait for a free connection at the open limit; past it the statement fails.
  std::chrono::milliseconds waitTimeout{kDefaultWaitTimeout};
  // The configuration section, for the metrics.
  std::string name;
};

// Idle connections kept when no idle limit is configured (the usual driver default).
inline constexpr int kDefaultMaxIdle = 2;

// Why the pool's idle limit is too small for the statements it will run at once (its open
// limit, or no limit at all), or empty. Such a pool closes connections after every burst and
// opens them again, preparing every statement anew.
std::string IdleLimitWarning(const PoolOptions& opts);

struct PoolStats {
  int open = 0;  // connections open, idle or in use
  int idle = 0;
  int waiting = 0;  // callers blocked on the open limit
};

class Pool;  // connections, prepared-statement caches
struct StatementMetrics;

class Database {
 public:
  std::string Type;

  explicit Database(std::shared_ptr<Pool> pool);
  // The pool's options as it was opened with them (connection settings, limits, name).
  const PoolOptions& Options() const;
  ~Database();  // idle connections close now, connections in use when their user is done

  // Opens a pool and pings it (one connection, then kept idle); nullptr with the error.
  static std::pair<std::shared_ptr<Database>, Error> Open(const PoolOptions& opts);

  // A statement whose connection turns out broken is run once more on a fresh connection
  // when it cannot have taken effect: it failed before running, or it only reads. One that
  // lost a deadlock or a cluster's certification conflict (1213) was rolled back whole and
  // runs again, a few times after short pauses; inside a Session it is not re-run.

  Error ExecParams(std::string_view sql, const std::vector<Param>& args, ExecResult* out = nullptr);
  Error QueryParams(std::string_view sql, const std::vector<Param>& args, Rows& out);

  template <typename... A>
  Error Exec(std::string_view sql, A&&... args) {
    return ExecParams(sql, {ToParam(std::forward<A>(args))...});
  }
  // Last insert id, or -1 with the error.
  template <typename... A>
  std::pair<int64_t, Error> Insert(std::string_view sql, A&&... args) {
    ExecResult r;
    Error e = ExecParams(sql, {ToParam(std::forward<A>(args))...}, &r);
    if (e) return {-1, e};
    return {r.lastInsertId, Error()};
  }
  // Rows affected, or -1 with the error.
  template <typename... A>
  std::pair<int64_t, Error> Update(std::string_view sql, A&&... args) {
    ExecResult r;
    Error e = ExecParams(sql, {ToParam(std::forward<A>(args))...}, &r);
    if (e) return {-1, e};
    return {r.rowsAffected, Error()};
  }
  template <typename... A>
  Error Query(std::string_view sql, Rows& out, A&&... args) {
    return QueryParams(sql, {ToParam(std::forward<A>(args))...}, out);
  }

  // Replaces `out` with one record per row; on error `out` is left unchanged.
  template <typename T, typename... A>
  Error Query2(std::string_view sql, std::vector<T>& out, A&&... args) {
    Rows rows;
    Error e = QueryParams(sql, {ToParam(std::forward<A>(args))...}, rows);
    if (e) return e;
    out = MapRows<T>(rows);
    return Error();
  }

  template <typename T>
  static std::vector<T> MapRows(const Rows& rows) {
    std::vector<T> list;
    list.reserve(rows.rows.size() < 50 ? 50 : rows.rows.size());
    for (const auto& row : rows.rows) {
      T rec{};
      for (size_t c = 0; c < rows.columns.size() && c < row.size(); ++c) {
        std::apply(
            [&](const auto&... col) {
              ((col.name == rows.columns[c] ? mapping::Assign(rec.*(col.member), row[c]) : void()),
               ...);
            },
            T::kColumns);
      }
      list.push_back(std::move(rec));
    }
    return list;
  }

  // A connection held for a sequence of statements on the same session (session variables are
  // per session). Blocks while the pool is at its open limit. No retry inside a session:
  // a lost connection loses the session's state, so the error is returned.
  class Session {
   public:
    virtual ~Session() = default;
    virtual Error ExecParams(std::string_view sql, const std::vector<Param>& args,
                             ExecResult* out = nullptr) = 0;
    virtual Error QueryParams(std::string_view sql, const std::vector<Param>& args, Rows& out) = 0;
  };
  std::pair<std::unique_ptr<Session>, Error> Acquire();

  PoolStats Stats() const;

 private:
  Error timed(std::string_view sql, const std::vector<Param>& args, Rows* rows, ExecResult* result);

  std::shared_ptr<Pool> pool_;
  const StatementMetrics* metrics_;
};

// The error number of the server or the client library in an error of this module; 0 when
// it carries none.
unsigned ErrorNumber(const Error& e);
// The kind of a statement's failure for the metrics: connection, timeout, conflict, duplicate,
// schema, other.
const char* ErrorKind(const Error& e);
// Whether a write that failed with `e` may have been applied all the same: the connection
// went away after the statement was sent (2013 and its kin). Read back before deciding.
bool OutcomeUnknown(const Error& e);
// A unique key refused the row (1062).
bool DuplicateKey(const Error& e);

// Opens a pool from the configuration section `tag` ("%s.username", ".password", ".addr",
// ".db", ".charset", ".maxopen", ".maxidle", ".readtimeout", ".writetimeout" and ".waittimeout"
// in seconds).
// Logs "Initializing Mysql
// %s... %v" without the password. On failure: console "connsql err:%v" and exit status 1.
std::shared_ptr<Database> Register(std::string_view tag);
// The same without ending the process: the pool, or nullptr and why it could not be opened.
std::pair<std::shared_ptr<Database>, Error> TryRegister(std::string_view tag);
// The options Register opens section `tag` with; the error names an address it cannot use.
std::pair<PoolOptions, Error> PoolOptionsFor(std::string_view tag);

// Process-wide handles, swapped atomically at a reload; nullptr when not open.
enum class Handle { Ext, Club, Log };
std::shared_ptr<Database> Get(Handle h);
void Set(Handle h, std::shared_ptr<Database> db);
inline std::shared_ptr<Database> MySQLExt() { return Get(Handle::Ext); }
inline std::shared_ptr<Database> MySQLClub() { return Get(Handle::Club); }
inline std::shared_ptr<Database> MySQL() { return Get(Handle::Log); }

// Region pools by exact channel name ("huludao", "jinzhou", "panjin", "yixian", "anshan",
// "diaobingshan", "faku", "hejibao"); nullptr for any other name or a closed region.
std::shared_ptr<Database> RegionByChannel(std::string_view channelName);
void SetRegion(std::string_view channelName, std::shared_ptr<Database> db);
// The channel names above, in this order.
const std::vector<std::string>& RegionChannels();
// Whether the configuration has database section `tag` (a section, or its address or
// database name set alone, as the environment can): only such region sections are opened.
bool SectionPresent(const config::Settings& s, const std::string& tag);

// The hook run at every Start: opens "mysqlext", "mysqlclub", "mysqllog" and each present
// "mysql_<channel>" section, then swaps the handles.
void OpenAll();
// The same at a reload: a section that cannot be opened keeps its pool in force and the others
// are replaced; the error names each section kept and why. Never ends the process.
Error ReopenAll();

}  // namespace procurat::db
