#pragma once
// Waiting without blocking the I/O threads. Request handlers run as stackful coroutines on
// the I/O threads (see coro_spawn.h); the waits below suspend the current coroutine there
// and let the thread serve other requests. Called outside a coroutine (start-up,
// sub-commands, tests, threads of their own) they block the calling thread as usual, so
// the code that calls them keeps one sequential shape for both.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace procurat::co {

using Clock = std::chrono::steady_clock;

// True while the calling code runs inside a coroutine started by Spawn.
bool InCoroutine();

// True on a thread that runs an event loop for others (marked by IoThreadScope), or inside a
// coroutine: a wait there would hold everything that loop serves.
bool OnIoThread();

// Marks the calling thread as an event-loop thread for the scope's lifetime.
class IoThreadScope {
 public:
  IoThreadScope();
  ~IoThreadScope();
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;

 private:
  bool was_;
};

void SleepFor(Clock::duration d);

// The deadline of the request the calling coroutine serves (time_point::max() outside a
// coroutine or before one is set). Every wait inside a request ends by then: the waits that
// take a deadline of their own clamp it with Clamp, and their caller answers the failure of
// the step that ran out.
Clock::time_point RequestDeadline();
inline Clock::time_point Clamp(Clock::time_point deadline) {
  auto r = RequestDeadline();
  return deadline < r ? deadline : r;
}
// Time left until the request's deadline, at most `d` (zero once it passed).
Clock::duration ClampFor(Clock::duration d);

// Sets the current coroutine's request deadline for the scope's lifetime (an earlier one in
// force stays). No effect outside a coroutine.
class DeadlineScope {
 public:
  explicit DeadlineScope(Clock::time_point deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Clock::time_point was_;
  bool set_ = false;
};

// Starts fn as a coroutine of its own on the calling coroutine's executor, once the caller
// next suspends or returns. False, and nothing started, outside a coroutine.
bool SpawnBeside(std::function<void()> fn);

// A one-shot signal: any thread sets it, one waiter (a coroutine or a thread) waits for it.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const;
  // True once set; false when the deadline passed first.
  bool WaitUntil(Clock::time_point deadline);
  bool WaitFor(Clock::duration d) { return WaitUntil(Clock::now() + d); }
  void Wait() { WaitUntil(Clock::time_point::max()); }

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Waiters for a condition guarded by the caller's mutex, each woken by an event of its own:
// a coroutine suspends (the work that ends the wait may need its very thread), a thread
// blocks. Whoever changes what the condition reads calls Notify under the same mutex.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Called and returns with `lock` held; false when the deadline passed first.
  template <typename Lock, typename Ready>
  bool WaitUntil(Lock& lock, Ready&& ready, Clock::time_point deadline = Clock::time_point::max()) {
    while (!ready()) {
      if (Clock::now() >= deadline) return false;
      // Destroyed in reverse: the lock is taken again before the entry leaves the list,
      // also when the coroutine is unwound while it waits.
      Entry entry(*this);
      struct Relock {
        Lock& lock;
        ~Relock() { lock.lock(); }
      };
      lock.unlock();
      Relock relock{lock};
      entry.ev->WaitUntil(deadline);
    }
    return true;
  }
  // Under the mutex; every waiter looks again.
  void NotifyAll();

 private:
  struct Entry {
    explicit Entry(WaitQueue& q);
    ~Entry();
    WaitQueue& q;
    std::shared_ptr<Event> ev;
    std::list<std::shared_ptr<Event>>::iterator it;
  };
  std::list<std::shared_ptr<Event>> waiters_;
};

// Name lookups that may run at once; the one of a name that hangs stays counted until the
// system's resolver gives up on it.
inline constexpr size_t kMaxNameLookups = 8;

// Numeric addresses of `host` (a numeric host comes back as it is), or the lookup's error
// text. The lookup runs on a thread of its own, so nothing holds the caller's I/O thread, and
// callers asking for the same name while it runs share it. At the deadline the caller goes
// on with "i/o timeout" and the lookup runs on; asked again meanwhile, the name waits for the
// same lookup. With kMaxNameLookups names under way, another name fails at once with "too many
// name lookups under way".
std::pair<std::vector<std::string>, std::string> ResolveHost(const std::string& host,
                                                             Clock::time_point deadline);
// Names being looked up now.
size_t NameLookupsUnderWay();

// Readiness of one file descriptor that someone else owns and may close at any time. Inside
// a coroutine a duplicate of it is registered with the I/O threads once and stays
// registered while the watch lives; elsewhere poll() waits.
class FdWatch {
 public:
  explicit FdWatch(int fd);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  enum class Ready { Yes, TimedOut, Failed };
  // Waits until the descriptor is readable (read) or writable (write), or the time-out
  // passes (negative: none).
  Ready Wait(bool read, bool write, std::chrono::milliseconds timeout);
  int Fd() const { return fd_; }

 private:
  struct Impl;
  int fd_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace procurat::co
