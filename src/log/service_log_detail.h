#pragma once
// Pieces of the service log exposed for tests: line and file-name forming, the calling
// function's name, and a replaceable clock.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace procurat::slog::detail {

using TimePoint = std::chrono::system_clock::time_point;

// "ERR", "WRN", "INF", "DBG", "TRC" for 0..4, "unknown" otherwise.
const char* LevelName(int level);

// Local time as "2024/03/05 14:07:09.123" (fraction up to microseconds, trailing zeros
// dropped, no point when the fraction is zero).
std::string FormatTime(TimePoint t);

// "%s%-26s [%s] %s(%d): %s\n" with prefix, time, level name, function, line, message.
std::string FormatLine(std::string_view prefix, TimePoint t, int level, std::string_view func,
                       int line, std::string_view msg);

// "%s/%s-%04d-%02d-%02d.log" with dir, file and the local date of t.
std::string FileNameFor(std::string_view dir, std::string_view file, TimePoint t);

// Qualified function name from a compiler's function signature:
// "void procurat::api::QvOpenProp(procurat::web::Context&)" -> "procurat::api::QvOpenProp";
// a lambda becomes "<enclosing function>::lambda".
std::string FunctionName(std::string_view signature);

// Replaces the clock used for line times and file names; an empty function restores the
// system clock.
void SetClock(std::function<TimePoint()> clock);

}  // namespace procurat::slog::detail
