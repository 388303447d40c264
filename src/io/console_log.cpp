#include "io/console_log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "obs/service_metrics.h"

namespace procurat::console {

namespace {

constexpr size_t kQueueLines = 1024;
constexpr size_t kQueueBytes = 1 << 20;

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(stamp, n);
}

std::array<std::atomic<uint64_t>, 3> dropped{};

// Once a second, while lines are being dropped, says how many on standard error. Its own
// thread: the report may block on a stalled stream without holding anyone.
void StartReporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      std::array<uint64_t, 3> seen{};
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::array<uint64_t, 3> now{};
        uint64_t delta = 0;
        for (size_t i = 0; i < now.size(); ++i) {
          now[i] = dropped[i].load();
          delta += now[i] - seen[i];
        }
        if (delta == 0) continue;
        WriteAll(
            STDERR_FILENO,
            Stamp() + fmt::format("console: {} lines dropped in the last second (stdout {}, "
                                  "stderr {}, service log {})\n",
                                  delta, now[0] - seen[0], now[1] - seen[1], now[2] - seen[2]));
        seen = now;
      }
    }).detach();
  });
}

// One standard stream. The descriptor is looked at anew for every line: tests and
// operators may point it elsewhere (dup2) at any time.
class Stream {
 public:
  Stream(int fd, Sink sink) : fd_(fd), sink_(sink) {}

  void Put(std::string text) {
    std::unique_lock lock(mu_);
    // Written here only when nothing is queued (order) and the write cannot wait.
    if (queue_.empty() && !busy_ && WritableNow(text.size())) {
      WriteAll(fd_, text);
      return;
    }
    if (queue_.size() >= kQueueLines || bytes_ + text.size() > kQueueBytes) {
      lock.unlock();
      CountDropped(sink_);
      return;
    }
    bytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    more_.notify_one();
  }

  bool Drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
  }

 private:
  // A pipe or socket that reports room takes a write of up to PIPE_BUF bytes without
  // waiting; files and terminals take any.
  bool WritableNow(size_t size) const {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;  // fails at once
    if (size <= PIPE_BUF) return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return true;
    return !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode);
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      more_.wait(lock, [&] { return !queue_.empty(); });
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= text.size();
      busy_ = true;
      lock.unlock();
      WriteAll(fd_, text);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  const int fd_;
  const Sink sink_;
  std::mutex mu_;
  std::condition_variable more_, idle_;
  std::deque<std::string> queue_;
  size_t bytes_ = 0;
  bool busy_ = false;
  bool started_ = false;
};

// Never destroyed: their writers may still run while the process exits.
Stream& Streams(Sink s) {
  static Stream* out = [] {
    // What is still queued at an orderly exit gets a moment to reach its reader.
    std::atexit([] { Drain(std::chrono::seconds(2)); });
    return new Stream(STDOUT_FILENO, Sink::Stdout);
  }();
  static Stream* err = new Stream(STDERR_FILENO, Sink::Stderr);
  return s == Sink::Stdout ? *out : *err;
}

}  // namespace

void WriteLine(std::string_view text) {
  std::string line = Stamp();
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  Streams(Sink::Stderr).Put(std::move(line));
}

void Out(std::string_view text) { Streams(Sink::Stdout).Put(std::string(text)); }

void Err(std::string_view text) { Streams(Sink::Stderr).Put(std::string(text)); }

bool Drain(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  bool out = Streams(Sink::Stdout).Drain(limit);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return Streams(Sink::Stderr).Drain(std::max(left, std::chrono::milliseconds(0))) && out;
}

void CountDropped(Sink sink) {
  static constexpr const char* kNames[] = {"stdout", "stderr", "logfile"};
  auto i = static_cast<size_t>(sink);
  dropped[i].fetch_add(1);
  metrics::Service().linesDropped.With({kNames[i]}).Inc();
  StartReporter();
}

uint64_t Dropped(Sink sink) { return dropped[static_cast<size_t>(sink)].load(); }

namespace {
std::atomic<void (*)()> exitHook{nullptr};
}  // namespace

void SetExitHook(void (*hook)()) { exitHook.store(hook); }

void FatalLine(std::string_view text) {
  WriteLine(text);
  if (auto hook = exitHook.load()) hook();
  std::exit(1);
}

void WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

}  // namespace procurat::console
