#pragma once
// Serialises the migration of one partner user of one channel across every instance of the
// service that shares the extension database: a MySQL named lock (GET_LOCK) held on one
// connection of that database from before the relation row is read until after the last
// write. Within one process, requests for the same name queue here first, so that waiting
// requests do not each hold a database connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/database.h"

namespace procurat::api::prop_migration {

// "procurat.qv." followed by the MD5 of channel and partner user id: the same for every
// spelling of the same id ("007" and "7" share the relation row), 44 characters whatever
// the channel name's length (MySQL allows 64).
std::string MigrationLockName(std::string_view channel, int64_t partnerUserId);

class NamedLock {
 public:
  enum class Status { Held, Busy, Failed };

  // Waits at most `wait` for the lock. `maxSessions` bounds the connections this process
  // holds for such locks (0: no bound); keep it below the pool's open limit, or the
  // statements run while a lock is held could find no free connection.
  static std::pair<std::unique_ptr<NamedLock>, Status> Take(db::Database& db, std::string name,
                                                            std::chrono::milliseconds wait,
                                                            int maxSessions, Error* err = nullptr);
  ~NamedLock();  // RELEASE_LOCK on the same connection
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  const std::string& Name() const { return name_; }

 private:
  NamedLock(std::string name, std::unique_ptr<db::Database::Session> session);
  std::string name_;
  std::unique_ptr<db::Database::Session> session_;
};

// The session bound for the extension pool: its "mysqlext.maxopen" less one, 0 (no bound)
// when the pool has no open limit; -1 when the limit is 1 and no lock can be held safely.
int ExtLockSessionLimit();

}  // namespace procurat::api::prop_migration
