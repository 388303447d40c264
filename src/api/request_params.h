#pragma once
// Typed reads of one request's path parameters, body form fields and query parameters.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace procurat::web {
class Context;
}

namespace procurat::api {

inline const Error errKeyNotFound{"can not find specified key"};

// Decimal integer with an optional leading "+" or "-" in 64 bits. Empty text gives
// errKeyNotFound, anything else that is not such an integer a conversion error; the
// value is 0 on every error.
std::pair<int64_t, Error> ParseInt64(std::string_view text);

class RequestParams {
 public:
  explicit RequestParams(const web::Context& c) : c_(c) {}

  // As text, "" when absent.
  std::string Param(std::string_view key) const;
  std::string PostForm(std::string_view key) const;
  std::string Query(std::string_view key) const;

  // Parsed as 64-bit decimal integers; the 32-bit forms keep the low 32 bits, so "-1"
  // reads as 4294967295 unsigned and "4294967296" as 0.
  std::pair<int64_t, Error> ParamInt(std::string_view key) const;
  std::pair<int32_t, Error> ParamInt32(std::string_view key) const;
  std::pair<int32_t, Error> PostFormInt32(std::string_view key) const;
  std::pair<uint32_t, Error> PostFormUInt32(std::string_view key) const;

 private:
  const web::Context& c_;
};

}  // namespace procurat::api
