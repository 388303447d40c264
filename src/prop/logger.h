#pragma once
// Diagnostic lines of the prop connection; human-readable on standard error by default.
#include <fmt/core.h>

#include <memory>
#include <string_view>

namespace procurat::prop {

enum class LogLevel { Debug, Info, Warn, Error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view line) = 0;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) {
    Log(LogLevel::Debug, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) {
    Log(LogLevel::Info, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) {
    Log(LogLevel::Warn, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) {
    Log(LogLevel::Error, fmt::format(f, std::forward<Args>(a)...));
  }
};

// The logger in use; replaceable at any time (tests capture lines this way).
std::shared_ptr<Logger> GetLogger();
void SetLogger(std::shared_ptr<Logger> logger);  // nullptr restores the default

}  // namespace procurat::prop
