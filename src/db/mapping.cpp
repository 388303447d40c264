#include <charconv>
#include <cmath>
#include <limits>

#include "db/database.h"

namespace procurat::db::mapping {
namespace {

// A whole decimal int64_t, or a double, with an optional sign and nothing else around it;
// 0 otherwise (also when out of range).
template <typename N>
N ParseNumber(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 0;
  const char* first = v->data();
  const char* last = first + v->size();
  if (*first == '+' && ++first != last && *first == '-') return 0;
  N n = 0;
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) return 0;
  return n;
}

template <typename I>
void AssignInt(I& f, const std::optional<std::string>& v) {
  f = static_cast<I>(ParseNumber<int64_t>(v));  // wraps to the field's width
}

}  // namespace

void Assign(bool& f, const std::optional<std::string>& v) { f = v && *v != "false"; }
void Assign(int8_t& f, const std::optional<std::string>& v) { AssignInt(f, v); }
void Assign(int16_t& f, const std::optional<std::string>& v) { AssignInt(f, v); }
void Assign(int32_t& f, const std::optional<std::string>& v) { AssignInt(f, v); }
void Assign(int64_t& f, const std::optional<std::string>& v) { AssignInt(f, v); }
void Assign(long long& f, const std::optional<std::string>& v) { AssignInt(f, v); }
void Assign(float& f, const std::optional<std::string>& v) {
  double d = ParseNumber<double>(v);
  // Beyond float's range the value becomes an infinity rather than undefined behaviour.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
    f = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  else
    f = static_cast<float>(d);
}
void Assign(double& f, const std::optional<std::string>& v) { f = ParseNumber<double>(v); }
void Assign(std::string& f, const std::optional<std::string>& v) { f = v ? *v : std::string(); }
void Assign(std::vector<uint8_t>& f, const std::optional<std::string>& v) {
  if (v) f.assign(v->begin(), v->end());
}

}  // namespace procurat::db::mapping
