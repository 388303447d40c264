// Forced into every unit of the fuzzing build. clang 14 lacks the builtin that libstdc++ 12
// builds std::source_location on; the service log names the calling function through it.
#pragma once
#include <cstdint>
#include <source_location>

#ifndef __cpp_lib_source_location
namespace std {
struct source_location {
  static constexpr source_location current(const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE()) noexcept {
    source_location here;
    here.function_ = function;
    here.line_ = line;
    return here;
  }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }

  const char* function_ = "";
  uint_least32_t line_ = 0;
};
}  // namespace std
#endif
