#pragma once
// Coroutines on an io_context run by one thread: a wait that held the thread would keep the
// coroutine that ends it from ever running. Run gives up after a long guard (against a hang,
// not a measure of speed), calls `unblock` so that a held thread can finish, and says so.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "io/coro_spawn.h"

namespace procurat::testing {

class OneThread {
 public:
  void Spawn(std::function<void()> fn) {
    ++left_;
    co::Spawn(boost::asio::make_strand(io_), [this, fn = std::move(fn)] {
      fn();
      if (--left_ == 0) done_.set_value();
    });
  }
  // True when every spawned coroutine ended.
  bool Run(const std::function<void()>& unblock = {}) {
    auto work = boost::asio::make_work_guard(io_);
    std::thread t([&] { io_.run(); });
    bool ok = done_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ok && unblock) unblock();
    work.reset();
    io_.stop();
    t.join();
    return ok;
  }
  boost::asio::io_context& Io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::atomic<int> left_{0};
  std::promise<void> done_;
};

}  // namespace procurat::testing
