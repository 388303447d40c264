#pragma once
// The console: standard error, every line prefixed with "2024/03/05 14:07:09 ", and the
// diagnostic lines of standard output. Neither ever holds the calling thread: a line is
// written at once when the stream can take it without waiting, and otherwise queued for a
// writer thread of that stream; a line that finds the queue full is dropped and counted
// (procurat_log_lines_dropped_total, and a report on standard error once a second).
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace procurat::console {

void WriteLine(std::string_view text);
// Writes the line, runs the exit hook, exits with status 1.
[[noreturn]] void FatalLine(std::string_view text);
// Run by FatalLine before the process ends (the service log drains its queue there);
// nullptr removes it.
void SetExitHook(void (*hook)());

// Standard output / standard error, the text as given (a line brings its own "\n").
void Out(std::string_view text);
void Err(std::string_view text);

// Waits at most `limit` until both streams have written what was queued; false when
// something was still waiting then.
bool Drain(std::chrono::milliseconds limit);

// Where a dropped line was headed; the service log counts its own drops here too.
enum class Sink { Stdout, Stderr, LogFile };
void CountDropped(Sink sink);
// Writes all of `data` to `fd` (again after a signal), as one write call where the system
// allows it, so lines never interleave; stops at the first failure.
void WriteAll(int fd, std::string_view data);
uint64_t Dropped(Sink sink);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  WriteLine(fmt::format(f, std::forward<Args>(args)...));
}

// One line on standard output; the "\n" is added.
template <typename... Args>
void Outf(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  Out(line);
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace procurat::console
