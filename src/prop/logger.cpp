/*
 * Holds the process-wide logger behind an atomic shared pointer, with a standard error logger as
 * the default.
 */
#include "prop/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "io/console_log.h"

namespace procurat::prop {
namespace {

class StderrLogger : public Logger {
 public:
  void Log(LogLevel level, std::string_view line) override {
    // Indexed by the LogLevel value, so the order must follow the enum.
    static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string out =
        fmt::format("{} [prop] {} {}\n", stamp, kNames[static_cast<int>(level)], line);
    console::Err(out);
  }
};

std::shared_ptr<Logger> Default() {
  static auto logger = std::make_shared<StderrLogger>();
  return logger;
}

// Built on first use, so logging works during static initialisation too. A caller keeps its loaded
// logger alive through the shared pointer even if another thread replaces it.
std::atomic<std::shared_ptr<Logger>>& Current() {
  static std::atomic<std::shared_ptr<Logger>> current{Default()};
  return current;
}

}  // namespace

std::shared_ptr<Logger> GetLogger() { return Current().load(); }
void SetLogger(std::shared_ptr<Logger> logger) { Current().store(logger ? logger : Default()); }

}  // namespace procurat::prop
