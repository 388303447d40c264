/*
 * Parses JSON text into Dynamic trees and reduces Dynamic scalars to integers or text. Parse
 * drives a Boost parser whose handler, Builder, keeps the open containers on a stack and passes
 * each finished value to its parent. A flag decides whether integers stay integers, as record
 * decoding needs, or become doubles, as the untyped decoders at the end ask.
 */
#include "json/json_value.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/strings.h"
#include "io/console_log.h"

namespace procurat {
namespace {

// Casting a double outside the int64 range is undefined, so the limits are tested first. 2^63 is
// already too large, hence >=, while -2^63 still fits, hence <. 3.9 gives 3 and -3.9 gives -3.
int64_t truncateSaturating(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Correctly rounded; out of range is an error, underflow gives zero.
bool parseDouble(const std::string& text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && end == text.data() + text.size()) return true;
  // from_chars reports the same code for 1e400 and 1e-400 without setting out. strtod tells them
  // apart: the first becomes infinity and is refused, the second becomes 0 and is accepted.
  if (ec != std::errc::result_out_of_range) return false;
  out = std::strtod(text.c_str(), nullptr);
  return !std::isinf(out);
}

using boost::json::error_code;
using boost::json::string_view;

// Builds a value from parser events. Numbers are re-read from their text because the
// parser's own float conversion is not exact in this Boost version.
class Builder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit Builder(bool numbersAsDouble) : asDouble_(numbersAsDouble) {}

  Dynamic result;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    stack_.emplace_back(boost::json::object_kind);
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_array_begin(error_code&) {
    stack_.emplace_back(boost::json::array_kind);
    return true;
  }
  bool on_array_end(std::size_t, error_code& ec) { return close(ec); }
  // The parser may deliver a key or string in pieces; text_ gathers them until the closing event,
  // and must be empty again before the next one starts.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    keys_.push_back(std::move(text_));
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    text_.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    text_.append(s.data(), s.size());
    Dynamic v(boost::json::string(text_.data(), text_.size()));
    text_.clear();
    return put(std::move(v), ec);
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The parser's value is used only when integers are kept; otherwise the digits are read again as
  // a double.
  bool on_int64(int64_t i, string_view s, error_code& ec) {
    return asDouble_ ? onFloat(s, ec) : numberDone(Dynamic(i), ec);
  }
  bool on_uint64(uint64_t u, string_view s, error_code& ec) {
    return asDouble_ ? onFloat(s, ec) : numberDone(Dynamic(u), ec);
  }
  bool on_double(double, string_view s, error_code& ec) { return onFloat(s, ec); }
  bool on_bool(bool b, error_code& ec) { return put(Dynamic(b), ec); }
  bool on_null(error_code& ec) { return put(Dynamic(nullptr), ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool onFloat(string_view s, error_code& ec) {
    // s is only the last piece of the number; earlier ones are already in number_.
    number_.append(s.data(), s.size());
    double d = 0;
    if (!parseDouble(number_, d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    return numberDone(Dynamic(d), ec);
  }
  bool numberDone(Dynamic v, error_code& ec) {
    number_.clear();
    return put(std::move(v), ec);
  }
  // Places a finished value: as the result when no container is open, else in the innermost one.
  // In {"a":{"b":1}} keys_ holds a and b; storing 1 removes b, so a is on top when the inner
  // object closes.
  bool put(Dynamic v, error_code&) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().get_array().push_back(std::move(v));
    } else {
      // A repeated key keeps the last value.
      stack_.back().get_object().insert_or_assign(keys_.back(), std::move(v));
      keys_.pop_back();
    }
    return true;
  }
  bool close(error_code& ec) {
    Dynamic v = std::move(stack_.back());
    // The container must leave the stack before put, which would otherwise take it for its own
    // parent.
    stack_.pop_back();
    return put(std::move(v), ec);
  }

  bool asDouble_;
  std::vector<Dynamic> stack_;
  std::vector<std::string> keys_;
  std::string text_;
  std::string number_;
};

}  // namespace

int64_t ToInt(const Dynamic& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return static_cast<int64_t>(v.get_uint64());
    case boost::json::kind::double_:
      return truncateSaturating(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return ParseIntSaturating(std::string_view(s.data(), s.size()));
    }
    default:
      return 0;
  }
}

int64_t ToInt(const Dynamic* v) { return v ? ToInt(*v) : 0; }

// Doubles lose their fraction, so 12.7 gives "12"; booleans, null, lists and objects give empty
// text.
std::string Tostring(const Dynamic& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::double_:
      return std::to_string(truncateSaturating(v.get_double()));
    default:
      return {};
  }
}

std::string Tostring(const Dynamic* v) { return v ? Tostring(*v) : std::string(); }

namespace json {

std::pair<Dynamic, Error> Parse(std::string_view text, bool numbersAsDouble) {
  boost::json::parse_options opt;
  // Deeper nesting is a parse error, which also bounds the recursion of NumbersToDouble on parsed
  // values.
  opt.max_depth = 1000;
  // Invalid UTF-8 is kept; the writer replaces it on the way out.
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> p(opt, numbersAsDouble);
  error_code ec;
  // The false says no more input follows, so a text cut off midway is an error instead of a wait
  // for the rest.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value; in "{} x" the x is left unread and makes the text
  // invalid.
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    return {Dynamic(), Error(fmt::format("{} at offset {}", ec.message(), n))};
  }
  return {std::move(p.handler().result), Error()};
}

// Converts in place through all nested lists and objects. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
void NumbersToDouble(Dynamic& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) NumbersToDouble(e);
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) NumbersToDouble(kv.value());
      break;
    default:
      break;
  }
}

}  // namespace json

std::pair<Dynamic, Error> JsonDecodeWithError(std::string_view text) {
  return json::Parse(text, true);
}

// nullopt means the text failed to parse; the valid text null gives an engaged optional holding a
// null value.
std::optional<Dynamic> JsonDecode(std::string_view text) {
  auto [v, err] = JsonDecodeWithError(text);
  if (err) {
    console::Printf("Json Decode[{}] Error:{}", text, err.Text());
    return std::nullopt;
  }
  // v is a structured binding, not a local variable, so without the move the whole tree would be
  // copied.
  return std::move(v);
}

}  // namespace procurat
