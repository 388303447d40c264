#pragma once
// A database connection of its own, outside every pool, for checks made by background
// threads (readiness, counts for the metrics): a saturated or hung request pool cannot hold
// them up, and they take no connection from requests. Calls block the calling thread, each
// within the deadline given to the constructor (connecting, sending and reading alike); never
// call them from an I/O thread.
#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "db/database.h"

namespace procurat::db {

class Probe {
 public:
  explicit Probe(std::chrono::milliseconds deadline);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Runs `sql` (text protocol, no parameters) on the server `opts` names, connecting first
  // when there is no connection yet, the settings changed or the last call failed. A call
  // that took longer than the deadline fails even when an answer came.
  Error Query(const PoolOptions& opts, std::string_view sql, Rows* out = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace procurat::db
