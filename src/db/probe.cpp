/*
 * Runs one text statement at a time over a private MySQL connection that is opened on demand, and
 * copies the result into Rows. Query compares the requested settings with those of the open
 * connection, goes through Impl::Connect when they differ, then passes the statement to Impl::Run.
 * An error from either step closes the handle, which makes the next Query connect again. Nothing
 * here locks that state, so calls on one Probe must not overlap.
 */
#include "db/probe.h"

#include <fmt/core.h>
#include <mysql.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

namespace procurat::db {

namespace {

// Pool limits, time-outs and the pool's name are left out: changing only maxOpen, say, keeps the
// connection.
bool SameServer(const PoolOptions& a, const PoolOptions& b) {
  return a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password &&
         a.schema == b.schema && a.charset == b.charset;
}

// Reads the error out of the handle, so it has to run before Close frees it.
Error LastError(MYSQL* my) {
  return Error(
      fmt::format("Error {} ({}): {}", mysql_errno(my), mysql_sqlstate(my), mysql_error(my)));
}

}  // namespace

struct Probe::Impl {
  std::chrono::milliseconds deadline;
  MYSQL* my = nullptr;
  // Set only after a successful login and cleared with the handle; empty makes Query connect
  // first.
  std::optional<PoolOptions> connectedTo;

  ~Impl() { Close(); }

  void Close() {
    if (my != nullptr) mysql_close(my);
    my = nullptr;
    connectedTo.reset();
  }

  Error Connect(const PoolOptions& opts) {
    Close();
    static std::once_flag libraryInit;
    // The library's initialisation is not thread-safe, so probes on several threads go through one
    // call_once.
    std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    my = mysql_init(nullptr);
    if (my == nullptr) return Error("Error 2008 (HY000): out of memory");
    // The client library counts in whole seconds.
    unsigned seconds = static_cast<unsigned>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(deadline).count()));
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    my_bool noReconnect = 0;
    // Without this the client would take the host name "localhost" to mean the Unix socket.
    mysql_options(my, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(my, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    mysql_options(my, MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_options(my, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    mysql_options(my, MYSQL_OPT_RECONNECT, &noReconnect);
    if (!opts.charset.empty()) mysql_options(my, MYSQL_SET_CHARSET_NAME, opts.charset.c_str());
    const std::string host = opts.host.empty() ? "127.0.0.1" : opts.host;
    if (mysql_real_connect(my, host.c_str(), opts.user.c_str(), opts.password.c_str(),
                           opts.schema.empty() ? nullptr : opts.schema.c_str(),
                           opts.port == 0 ? 3306 : opts.port, nullptr, 0) == nullptr) {
      Error e = LastError(my);
      Close();
      return e;
    }
    connectedTo = opts;
    return Error();
  }

  Error Run(std::string_view sql, Rows* out) {
    if (mysql_real_query(my, sql.data(), sql.size()) != 0) return LastError(my);
    MYSQL_RES* res = mysql_store_result(my);
    // A null result is normal for a statement that returns no columns; with columns expected it
    // means fetching them failed.
    if (res == nullptr) return mysql_field_count(my) == 0 ? Error() : LastError(my);
    Rows rows;
    const unsigned n = mysql_num_fields(res);
    for (unsigned i = 0; i < n; ++i)
      rows.columns.emplace_back(mysql_fetch_field_direct(res, i)->name);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      auto& r = rows.rows.emplace_back();
      for (unsigned i = 0; i < n; ++i) {
        if (row[i] == nullptr) {
          r.emplace_back(std::nullopt);
        } else {
          // The explicit length keeps values with embedded zero bytes whole; SQL NULL stays
          // distinct from an empty string.
          r.emplace_back(std::string(row[i], lengths[i]));
        }
      }
    }
    mysql_free_result(res);
    if (out != nullptr) *out = std::move(rows);
    return Error();
  }
};

Probe::Probe(std::chrono::milliseconds deadline) : impl_(std::make_unique<Impl>()) {
  impl_->deadline = deadline;
}

Probe::~Probe() = default;

Error Probe::Query(const PoolOptions& opts, std::string_view sql, Rows* out) {
  const auto started = std::chrono::steady_clock::now();
  Error e;
  if (!impl_->connectedTo || !SameServer(*impl_->connectedTo, opts)) e = impl_->Connect(opts);
  if (!e) e = impl_->Run(sql, out);
  if (e) {
    impl_->Close();  // the next call starts on a fresh connection
    return e;
  }
  // Connecting, sending and reading each have their own time-out, rounded up to whole seconds, so
  // they can outlast the deadline. With 1500 ms each gets 2 s, and an answer after 1.8 s becomes
  // an error here.
  if (std::chrono::steady_clock::now() - started > impl_->deadline) {
    return Error(fmt::format("no answer within {} ms", impl_->deadline.count()));
  }
  return Error();
}

}  // namespace procurat::db
