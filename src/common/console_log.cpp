/*
 * Writes time-stamped lines to standard error and ends the process on fatal ones. FatalLine logs
 * first, then runs the hook, then exits, so the message is out before the hook starts.
 */
#include "common/console_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

namespace procurat::console {

void WriteLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text);
  // Text that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line so concurrent lines never interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

namespace {
std::atomic<void (*)()> exitHook{nullptr};
}  // namespace

void SetExitHook(void (*hook)()) { exitHook.store(hook); }

void FatalLine(std::string_view text) {
  WriteLine(text);
  // One load, so the pointer tested is the pointer called even if SetExitHook runs meanwhile.
  if (auto hook = exitHook.load()) hook();
  std::exit(1);
}

}  // namespace procurat::console
