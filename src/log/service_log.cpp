#include "log/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "io/console_log.h"
#include "io/coro.h"
#include "log/service_log_detail.h"

namespace procurat::slog {

namespace detail {

const char* LevelName(int level) {
  switch (level) {
    case 0:
      return "ERR";
    case 1:
      return "WRN";
    case 2:
      return "INF";
    case 3:
      return "DBG";
    case 4:
      return "TRC";
    default:
      return "unknown";
  }
}

namespace {

std::tm LocalTime(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; take the whole seconds below t.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string FormatTime(TimePoint t) {
  std::tm tm = LocalTime(t);
  auto sinceEpoch = t.time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch) -
                std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  long frac = static_cast<long>(micros.count());
  if (frac < 0) frac += 1000000;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06ld", frac);
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

std::string FormatLine(std::string_view prefix, TimePoint t, int level, std::string_view func,
                       int line, std::string_view msg) {
  return fmt::format("{}{:<26} [{}] {}({}): {}\n", prefix, FormatTime(t), LevelName(level), func,
                     line, msg);
}

std::string FileNameFor(std::string_view dir, std::string_view file, TimePoint t) {
  std::tm tm = LocalTime(t);
  return fmt::format("{}/{}-{:04d}-{:02d}-{:02d}.log", dir, file, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

}  // namespace detail

namespace {

constexpr size_t kQueueCapacity = 100;

struct Logger {
  // Settings, replaced by Init while other threads write.
  std::mutex settingsMu;
  std::string dir = "../log";
  std::string file = "logs";
  std::string prefix;
  std::function<detail::TimePoint()> clock;
  std::atomic<int> level{2};
  std::atomic<bool> savefile{false};

  // Queue to the single file writer.
  std::mutex queueMu;
  std::condition_variable notEmpty, notFull, idle;
  std::deque<std::string> queue;
  bool writing = false;
  bool writerStarted = false;

  // Owned by the writer thread.
  int fd = -1;
  std::string openPath;

  void WriterLoop() {
    while (true) {
      std::string line;
      {
        std::unique_lock lock(queueMu);
        notEmpty.wait(lock, [&] { return !queue.empty(); });
        line = std::move(queue.front());
        queue.pop_front();
        writing = true;
      }
      notFull.notify_one();
      Append(line);
      {
        std::lock_guard lock(queueMu);
        writing = false;
      }
      idle.notify_all();
    }
  }

  // Creates dir and its missing parents, each 0750.
  static void MakeDirs(const std::string& dir) {
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = dir.find('/', pos + 1);
      part = dir.substr(0, pos);
      if (!part.empty()) ::mkdir(part.c_str(), 0750);
    }
  }

  // Opens today's file when none is open or the name changed (a new day, or new settings
  // from a reload), then appends the line. A line that finds no open file is dropped.
  void Append(const std::string& line) {
    std::string path;
    std::string d;
    {
      std::lock_guard lock(settingsMu);
      d = dir;
      auto now = clock ? clock() : std::chrono::system_clock::now();
      path = detail::FileNameFor(dir, file, now);
    }
    if (fd < 0 || path != openPath) {
      if (fd >= 0) ::close(fd);
      if (!d.empty()) MakeDirs(d);  // errors: the open fails
      // Owner writes, group reads, nobody else: the lines name players and peers, and a file
      // anyone may write lets anyone forge them.
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
      openPath = fd >= 0 ? path : std::string();
    }
    if (fd >= 0) console::WriteAll(fd, line);
  }

  // On an I/O thread a full queue drops the line (counted and reported by the console):
  // a wedged disk must not stop the requests, and an error line is not worth holding a
  // request's answer, connection and claims for. Other threads wait for room as before.
  void Enqueue(std::string line) {
    {
      std::unique_lock lock(queueMu);
      if (queue.size() >= kQueueCapacity && co::OnIoThread()) {
        lock.unlock();
        console::CountDropped(console::Sink::LogFile);
        return;
      }
      notFull.wait(lock, [&] { return queue.size() < kQueueCapacity; });
      queue.push_back(std::move(line));
    }
    notEmpty.notify_one();
  }

  void StartWriter() {
    std::lock_guard lock(queueMu);
    if (writerStarted) return;
    writerStarted = true;
    std::thread([this] { WriterLoop(); }).detach();
  }
};

Logger& TheLogger() {
  // Never destroyed: the writer thread runs until the process ends.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace

namespace detail {
void SetClock(std::function<TimePoint()> clock) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.settingsMu);
  l.clock = std::move(clock);
}
}  // namespace detail

void Init(const std::string& dir, const std::string& file, int level, bool savefile,
          std::optional<std::string> prefix) {
  Logger& l = TheLogger();
  {
    std::lock_guard lock(l.settingsMu);
    l.dir = dir;
    l.file = file;
    if (prefix) l.prefix = "[" + *prefix + "] ";
  }
  l.level.store(level);
  l.savefile.store(savefile);
  if (savefile) {
    l.StartWriter();
    // A fatal exit must not lose the lines still queued; a wedged disk must not hold it.
    console::SetExitHook([] { Drain(std::chrono::seconds(5)); });
  }
}

void Write(int level, std::string_view message, const std::source_location& where) {
  Logger& l = TheLogger();
  int configured = l.level.load();
  if (configured < 0 || level < 0 || level > configured) return;
  std::string prefix;
  detail::TimePoint now;
  {
    std::lock_guard lock(l.settingsMu);
    prefix = l.prefix;
    now = l.clock ? l.clock() : std::chrono::system_clock::now();
  }
  std::string line =
      detail::FormatLine(prefix, now, level, detail::FunctionName(where.function_name()),
                         static_cast<int>(where.line()), message);
  if (l.savefile.load()) {
    l.Enqueue(std::move(line));
  } else {
    console::Out(line);
  }
}

void Flush() {
  Logger& l = TheLogger();
  std::unique_lock lock(l.queueMu);
  l.idle.wait(lock, [&] { return l.queue.empty() && !l.writing; });
}

bool Drain(std::chrono::milliseconds limit) {
  Logger& l = TheLogger();
  std::unique_lock lock(l.queueMu);
  return l.idle.wait_for(lock, limit, [&] { return l.queue.empty() && !l.writing; });
}

}  // namespace procurat::slog
