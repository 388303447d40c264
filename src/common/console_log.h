#pragma once
// The console log: standard error, every line prefixed with "2024/03/05 14:07:09 ".
#include <fmt/core.h>

#include <string_view>

namespace procurat::console {

void WriteLine(std::string_view text);
// Writes the line, runs the exit hook, exits with status 1.
[[noreturn]] void FatalLine(std::string_view text);
// Run by FatalLine before the process ends (the service log drains its queue there);
// nullptr removes it.
void SetExitHook(void (*hook)());

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  WriteLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace procurat::console
