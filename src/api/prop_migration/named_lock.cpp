/*
 * Holds a name in two stages that share one deadline: first a process-wide gate, then the database
 * server's named lock on a session of its own. Leaving Take without the lock undoes the gate
 * entry. The returned object owns the session, and its destruction undoes the stages in reverse
 * order.
 */
#include "api/prop_migration/named_lock.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "common/md5.h"
#include "config/settings.h"
#include "log/service_log.h"

namespace procurat::api::prop_migration {
namespace {

using Clock = std::chrono::steady_clock;

// Names held (or being taken) by this process, and the connections they occupy.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::string> names;
  int sessions = 0;

  bool enter(const std::string& name, Clock::time_point deadline, int maxSessions) {
    std::unique_lock lock(mu);
    // The result is the predicate's last value, so a free name is taken even when the deadline has
    // already passed.
    bool free = cv.wait_until(lock, deadline, [&] {
      return names.count(name) == 0 && (maxSessions <= 0 || sessions < maxSessions);
    });
    if (!free) return false;
    names.insert(name);
    ++sessions;
    return true;
  }
  void leave(const std::string& name) {
    {
      std::lock_guard lock(mu);
      names.erase(name);
      --sessions;
    }
    // Waiters want different names, so waking just one could pick a request whose own name is
    // still held.
    cv.notify_all();
  }
};

Gate& gate() {
  static Gate* g = new Gate();  // never destroyed: handlers may still run at exit
  return *g;
}

}  // namespace

std::string MigrationLockName(std::string_view channel, int64_t partnerUserId) {
  std::string key(channel);
  // Without a separator, channel "a1" with id 2 and channel "a" with id 12 would both hash "a12".
  key.push_back('\n');
  key += std::to_string(partnerUserId);
  return "procurat.qv." + Md5Sum(key);
}

int ExtLockSessionLimit() {
  int64_t maxOpen = config::Global().GetInt("mysqlext.maxopen");
  if (maxOpen <= 0) return 0;
  // One less would be 0, which Take reads as no bound.
  if (maxOpen == 1) return -1;
  return static_cast<int>(maxOpen - 1);
}

std::pair<std::unique_ptr<NamedLock>, NamedLock::Status> NamedLock::Take(
    db::Database& db, std::string name, std::chrono::milliseconds wait, int maxSessions,
    Error* err) {
  auto fail = [&](Error e) {
    if (err) *err = std::move(e);
    return std::make_pair(std::unique_ptr<NamedLock>(), Status::Failed);
  };
  if (maxSessions < 0) {
    return fail(Error("a pool of one connection cannot hold a lock while statements run"));
  }
  const auto deadline = Clock::now() + wait;
  Gate& g = gate();
  if (!g.enter(name, deadline, maxSessions)) return {nullptr, Status::Busy};

  auto [session, e] = db.Acquire();
  if (e) {
    g.leave(name);
    return fail(e);
  }
  // Whole seconds, rounded up: 1200 ms left asks for 2, so the wait can overrun by less than a
  // second; a spent deadline asks for 0.
  auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  db::Rows rows;
  e = session->QueryParams("SELECT GET_LOCK(?, ?)", {name, int64_t{left > 0 ? left : 0}}, rows);
  if (e || rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) {
    // The session is given up before the gate opens, so the request let in next does not compete
    // with it for a connection.
    session.reset();
    g.leave(name);
    return fail(e ? e : Error("GET_LOCK answered NULL"));
  }
  if (*rows.rows[0][0] != "1") {
    session.reset();
    g.leave(name);
    return {nullptr, Status::Busy};
  }
  return {std::unique_ptr<NamedLock>(new NamedLock(std::move(name), std::move(session))),
          Status::Held};
}

NamedLock::NamedLock(std::string name, std::unique_ptr<db::Database::Session> session)
    : name_(std::move(name)), session_(std::move(session)) {}

NamedLock::~NamedLock() {
  db::Rows rows;
  // A lost connection has dropped the lock with it; only a live one needs the release.
  if (Error e = session_->QueryParams("SELECT RELEASE_LOCK(?)", {name_}, rows)) {
    SLOG_ERRORF("RELEASE_LOCK {} err:{}", name_, e.Text());
  }
  session_.reset();
  gate().leave(name_);
}

}  // namespace procurat::api::prop_migration
