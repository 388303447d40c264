#pragma once
// The service log: one line per entry, "%s%-26s [%s] %s(%d): %s\n" (prefix, local time,
// level name, calling function, line, message), to standard output or through a bounded
// queue of 100 lines into one file per day.
#include <fmt/core.h>

#include <chrono>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace procurat::slog {

// Applies settings; with savefile on, starts the single writer on first use.
void Init(const std::string& dir, const std::string& file, int level, bool savefile,
          std::optional<std::string> prefix = std::nullopt);

// Writes one entry at the given level (0 = ERR) if the configured level allows it.
void Write(int level, std::string_view message, const std::source_location& where);

// Blocks until every queued line has been written (tests and orderly stop).
void Flush();
// Flush for at most `limit`; false when lines were still waiting then.
bool Drain(std::chrono::milliseconds limit);

}  // namespace procurat::slog

// Error-level entry points. SLOG_ERRORF uses fmt syntax: SLOG_ERRORF("prop InitClient err:{}", e).
#define SLOG_ERRORF(...) \
  ::procurat::slog::Write(0, ::fmt::format(__VA_ARGS__), ::std::source_location::current())
#define SLOG_ERROR(text) ::procurat::slog::Write(0, (text), ::std::source_location::current())
