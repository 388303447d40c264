/*
 * Runs each dependency's probe in a loop on its own thread and stores the outcome with the time it
 * was taken. States and Ready only read these stored values and judge them by age, so they never
 * wait for a probe.
 */
#include "shell/health.h"

namespace procurat::shell {

namespace {
using Clock = std::chrono::steady_clock;
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}
}  // namespace

Periodic::Periodic(std::chrono::milliseconds every, std::function<void()> job) {
  thread_ = std::thread([this, every, job = std::move(job)] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // The lock is released while the job runs, so the destructor can set the stop flag
      // meanwhile; the wait below then returns at once.
      lock.unlock();
      job();
      lock.lock();
      cv_.wait_for(lock, every, [&] { return stop_; });
    }
  });
}

Periodic::~Periodic() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

struct Health::Slot {
  Check check;
  std::atomic<bool> up{false};
  std::atomic<int64_t> takenMs{-1};  // steady clock; -1: no result yet
  std::unique_ptr<Periodic> runner;
};

Health::Health(std::vector<Check> checks, std::chrono::milliseconds every,
               std::chrono::milliseconds deadline)
    : fresh_(every + 2 * deadline) {
  for (auto& c : checks) {
    auto slot = std::make_unique<Slot>();
    slot->check = std::move(c);
    slots_.push_back(std::move(slot));
  }
  // Started once every slot is in place.
  for (auto& s : slots_) {
    Slot* slot = s.get();
    slot->runner = std::make_unique<Periodic>(every, [slot] {
      bool ok = false;
      try {
        // A check without a probe counts as up. Exceptions count as down; one leaving the thread
        // would end the process.
        ok = !slot->check.probe || slot->check.probe();
      } catch (...) {
        ok = false;
      }
      // Stored before its time, and States reads the time first, so a new time is never paired
      // with an older result.
      slot->up = ok;
      slot->takenMs = NowMs();
    });
  }
}

Health::~Health() { StopChecks(); }

void Health::StopChecks() {
  // Destroying a runner joins its thread. A repeated call finds null pointers and does nothing.
  for (auto& s : slots_) s->runner.reset();
}

std::vector<Health::State> Health::States() const {
  const int64_t now = NowMs();
  std::vector<State> out;
  for (const auto& s : slots_) {
    const int64_t taken = s->takenMs.load();
    const bool current = taken >= 0 && now - taken <= fresh_.count();
    out.push_back({s->check.name, current && s->up.load(), s->check.gatesReadiness});
  }
  return out;
}

bool Health::Ready() const {
  if (stopping_) return false;
  for (const auto& s : States()) {
    if (s.gatesReadiness && !s.up) return false;
  }
  return true;
}

}  // namespace procurat::shell
