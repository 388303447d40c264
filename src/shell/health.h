#pragma once
// Readiness of this instance and the state of its dependencies. Each check runs on a thread
// of its own, again and again, so that /readyz and the metrics scrape only read the last
// results: a check may block (a name lookup, a connection, a slow database) without holding
// an I/O thread, and a check that hangs turns its dependency down once its result is stale.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace procurat::shell {

// Runs a job on a thread of its own, at once and then every `every`, until destroyed.
class Periodic {
 public:
  Periodic(std::chrono::milliseconds every, std::function<void()> job);
  ~Periodic();  // waits for a job under way
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class Health {
 public:
  struct Check {
    std::string name;             // as /readyz and procurat_dependency_up name it
    std::function<bool()> probe;  // true: usable; runs on the check's thread
    bool gatesReadiness = false;  // the instance is not ready while this is down
  };
  struct State {
    std::string name;
    bool up = false;
    bool gatesReadiness = false;
  };

  // A check's result counts for `every` plus twice `deadline` after it was taken; older, its
  // dependency counts as down (the check hangs beyond its deadline).
  Health(std::vector<Check> checks, std::chrono::milliseconds every,
         std::chrono::milliseconds deadline);
  ~Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // From now on the instance is not ready: a stop has begun.
  void BeginStop() { stopping_ = true; }
  bool Stopping() const { return stopping_; }
  // Ends the checks and waits for one under way. Pending handlers of the process's I/O
  // context may keep this object alive past the program's end; the checks must not outlive
  // the database handles they read.
  void StopChecks();
  // Every check in the order given; one without a result yet is down.
  std::vector<State> States() const;
  // Not stopping, and every check that gates readiness is up.
  bool Ready() const;

 private:
  struct Slot;
  std::chrono::milliseconds fresh_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<bool> stopping_{false};
};

}  // namespace procurat::shell
