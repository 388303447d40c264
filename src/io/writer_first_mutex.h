#pragma once
// A reader/writer lock that lets a waiting writer in before any reader that arrives after
// it. std::shared_mutex leaves the order to the platform, and glibc keeps admitting readers,
// so under steady calls a reconnection waiting for the exclusive side could wait forever.
// Meets the SharedMutex requirements (std::shared_lock, std::unique_lock); not recursive.
// A request coroutine waits for it suspended, not holding its I/O thread: the holder may be
// another coroutine that needs that thread to go on.
#include <cstddef>
#include <mutex>
#include <shared_mutex>  // std::shared_lock

#include "io/coro.h"

namespace procurat {

class WriterFirstMutex {
 public:
  WriterFirstMutex() = default;
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() { (void)try_lock_until(co::Clock::time_point::max()); }
  // lock() that gives up at `deadline`.
  bool try_lock_until(co::Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    ++writersWaiting_;
    // Counted out however the wait ends (a coroutine unwound while it waits included).
    struct Waiting {
      WriterFirstMutex& m;
      ~Waiting() {
        if (--m.writersWaiting_ == 0) m.readersQ_.NotifyAll();
      }
    } waiting{*this};
    if (!writers_.WaitUntil(
            lock, [&] { return !writer_ && readers_ == 0; }, deadline)) {
      return false;
    }
    writer_ = true;
    return true;
  }
  bool try_lock() {
    std::lock_guard lock(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard lock(mu_);
    writer_ = false;
    // Another writer goes first; readers are woken too and check again.
    writers_.NotifyAll();
    readersQ_.NotifyAll();
  }

  void lock_shared() {
    std::unique_lock lock(mu_);
    readersQ_.WaitUntil(lock, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard lock(mu_);
    if (writer_ || writersWaiting_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard lock(mu_);
    if (--readers_ == 0) writers_.NotifyAll();
  }

  // Writers blocked in lock() now.
  size_t WritersWaiting() const {
    std::lock_guard lock(mu_);
    return writersWaiting_;
  }

 private:
  mutable std::mutex mu_;
  co::WaitQueue readersQ_;
  co::WaitQueue writers_;
  size_t readers_ = 0;
  size_t writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace procurat
