#include "io/writer_first_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace procurat {
namespace {

// Waits for a state the test cannot be told about; fails after ten seconds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 10000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(WriterFirstMutexTest, WaitingWriterHoldsBackNewReaders) {
  WriterFirstMutex mu;
  std::shared_lock first(mu);
  EXPECT_TRUE(mu.try_lock_shared()) << "readers share while no writer waits";
  mu.unlock_shared();

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });
  ASSERT_TRUE(Eventually([&] { return mu.WritersWaiting() == 1; }));
  bool entered = mu.try_lock_shared();
  EXPECT_FALSE(entered) << "a reader arriving after the writer waits for it";
  if (entered) mu.unlock_shared();
  EXPECT_FALSE(mu.try_lock());

  // A reader blocked behind the writer gets in once the writer is done.
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    std::shared_lock lock(mu);
    readerIn = true;
    EXPECT_TRUE(wrote.load());
  });
  first.unlock();
  writer.join();
  reader.join();
  EXPECT_TRUE(readerIn.load());
  EXPECT_EQ(mu.WritersWaiting(), 0u);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Writers and readers at once: a writer is alone, readers see only whole updates.
TEST(WriterFirstMutexTest, ExclusionUnderLoad) {
  WriterFirstMutex mu;
  int a = 0, b = 0;  // written together, unprotected otherwise
  std::atomic<int> torn{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(mu);
        if (a != b) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::unique_lock lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(a, 1000);
}

}  // namespace
}  // namespace procurat
