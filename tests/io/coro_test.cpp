// Waits inside request coroutines suspend and leave the thread to others; outside they block.
// Every case runs its coroutines on an io_context with one thread: a wait that held the
// thread would keep the coroutine that ends it from ever running, and the case would hang
// until the guard below gives up.
#include "io/coro.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/coro_spawn.h"
#include "io/writer_first_mutex.h"

namespace procurat::co {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the io_context on one thread until every spawned coroutine has ended; false when they
// have not after ten seconds (a guard against a hang, not a measure of speed).
class OneThread {
 public:
  void Spawn(std::function<void()> fn) {
    ++left_;
    co::Spawn(asio::make_strand(io_), [this, fn = std::move(fn)] {
      fn();
      if (--left_ == 0) done_.set_value();
    });
  }
  bool Run() {
    auto work = asio::make_work_guard(io_);
    std::thread t([&] { io_.run(); });
    bool ok = done_.get_future().wait_for(10s) == std::future_status::ready;
    work.reset();
    io_.stop();
    t.join();
    return ok;
  }

 private:
  asio::io_context io_;
  std::atomic<int> left_{0};
  std::promise<void> done_;
};

TEST(CoroTest, CoroutineWaitsLeaveTheThreadToTheOneThatEndsThem) {
  struct Case {
    const char* name;
    // waiter runs first and must be released by releaser, on the same thread
    std::function<void()> waiter, releaser;
  };
  Event ev;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdWatch watch(fds[0]);
  FdWatch::Ready ready = FdWatch::Ready::Failed;
  bool slept = false;
  const Case cases[] = {
      {"event", [&] { EXPECT_TRUE(ev.WaitFor(20s)); }, [&] { ev.Set(); }},
      {"descriptor", [&] { ready = watch.Wait(true, false, 20000ms); },
       [&] { ASSERT_EQ(write(fds[1], "x", 1), 1); }},
      {"sleep", [&] { SleepFor(20ms); }, [&] { slept = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneThread t;
    bool inside = false;
    t.Spawn([&] {
      inside = InCoroutine();
      c.waiter();
    });
    t.Spawn(c.releaser);
    EXPECT_TRUE(t.Run());
    EXPECT_TRUE(inside);
  }
  EXPECT_EQ(ready, FdWatch::Ready::Yes);
  EXPECT_TRUE(slept);
  EXPECT_FALSE(InCoroutine());
  close(fds[0]);
  close(fds[1]);
}

TEST(CoroTest, DeadlinesAndSignalsFromOtherThreads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (bool coroutine : {false, true}) {
    SCOPED_TRACE(coroutine ? "in a coroutine" : "on a thread");
    Event never, later;
    FdWatch quiet(fds[0]);
    bool timedOut = false, signalled = false;
    FdWatch::Ready quietWait = FdWatch::Ready::Yes;
    auto body = [&] {
      timedOut = !never.WaitFor(10ms);
      quietWait = quiet.Wait(true, false, 10ms);
      signalled = later.WaitFor(20s);
    };
    std::thread setter([&] {
      std::this_thread::sleep_for(30ms);
      later.Set();
    });
    if (coroutine) {
      OneThread t;
      t.Spawn(body);
      EXPECT_TRUE(t.Run());
    } else {
      body();
    }
    setter.join();
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(quietWait, FdWatch::Ready::TimedOut);
    EXPECT_TRUE(signalled);
    EXPECT_TRUE(later.WaitFor(0ms)) << "a set event stays set";
  }
  close(fds[0]);
  close(fds[1]);
}

// A reader suspended while it holds the lock, a writer thread waiting for it, and a second
// reader on the same I/O thread: the second must not block the thread the first needs.
TEST(CoroTest, WriterFirstMutexWaitsWithoutHoldingTheThread) {
  WriterFirstMutex mu;
  Event release, firstIn;
  std::atomic<int> order{0}, writerAt{0}, secondAt{0};
  OneThread t;
  t.Spawn([&] {
    std::shared_lock lock(mu);
    firstIn.Set();
    release.Wait();
  });
  std::thread writer([&] {
    firstIn.Wait();
    std::unique_lock lock(mu);
    writerAt = ++order;
  });
  std::thread releaser([&] {
    for (int i = 0; i < 10000 && mu.WritersWaiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // time for the second reader to come to the lock
    release.Set();
  });
  t.Spawn([&] {
    firstIn.Wait();
    for (int i = 0; i < 10000 && mu.WritersWaiting() == 0 && writerAt == 0; ++i) SleepFor(1ms);
    std::shared_lock lock(mu);
    secondAt = ++order;
  });
  EXPECT_TRUE(t.Run());
  writer.join();
  releaser.join();
  EXPECT_EQ(writerAt.load(), 1) << "the waiting writer still goes first";
  EXPECT_EQ(secondAt.load(), 2);
}

// Waiters woken by events: threads and coroutines at once, each woken when the condition
// they wait for holds, and a deadline that passes first.
TEST(CoroTest, WaitQueueWakesWaitersAndHonoursDeadlines) {
  std::mutex mu;
  WaitQueue q;
  int level = 0;
  std::atomic<int> woken{0};
  auto waitFor = [&](int want) {
    std::unique_lock lock(mu);
    if (q.WaitUntil(
            lock, [&] { return level >= want; }, Clock::now() + 20s))
      ++woken;
  };
  bool late = true;
  OneThread t;
  for (int want = 1; want <= 3; ++want) t.Spawn([&, want] { waitFor(want); });
  t.Spawn([&] {
    std::unique_lock lock(mu);
    late = q.WaitUntil(
        lock, [&] { return level >= 100; }, Clock::now() + 10ms);
  });
  std::vector<std::thread> threads;
  for (int want = 1; want <= 3; ++want) threads.emplace_back([&, want] { waitFor(want); });
  std::thread raiser([&] {
    for (int i = 0; i < 3; ++i) {
      std::lock_guard lock(mu);
      ++level;
      q.NotifyAll();
    }
  });
  EXPECT_TRUE(t.Run());
  raiser.join();
  for (auto& th : threads) th.join();
  EXPECT_EQ(woken.load(), 6);
  EXPECT_FALSE(late);
}

// Coroutines unwound while they wait (their io_context destroyed): no pointer into their
// stacks and no raised counter stays behind.
TEST(CoroTest, UnwoundWaitersLeaveNothingBehind) {
  Event ev;
  WriterFirstMutex rw;
  std::mutex mu;
  WaitQueue q;
  bool ready = false;
  std::shared_lock reader(rw);  // the writer below waits for it
  int started = 0;
  {
    asio::io_context io;
    co::Spawn(asio::make_strand(io), [&] {
      ++started;
      ev.WaitFor(60s);
    });
    co::Spawn(asio::make_strand(io), [&] {
      ++started;
      std::unique_lock lock(mu);
      q.WaitUntil(lock, [&] { return ready; });
    });
    co::Spawn(asio::make_strand(io), [&] {
      ++started;
      std::unique_lock lock(rw);
    });
    io.poll();
    ASSERT_EQ(started, 3);
    EXPECT_EQ(rw.WritersWaiting(), 1u);
  }
  EXPECT_EQ(rw.WritersWaiting(), 0u);
  ev.Set();  // would touch the unwound coroutine's timer
  {
    std::lock_guard lock(mu);
    ready = true;
    q.NotifyAll();  // would set an event nobody waits for any more
  }
  reader.unlock();
  std::unique_lock writer(rw);  // nobody left in its way
  EXPECT_TRUE(writer.owns_lock());
}

}  // namespace
}  // namespace procurat::co
