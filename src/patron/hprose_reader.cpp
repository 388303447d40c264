/*
 * Parses serialized values by recursive descent: readValue takes one tag octet and hands over to
 * the method for that form, which leaves the position just behind what it consumed. Strings,
 * bytes, GUIDs, times and containers are entered in the reference table in the order they start,
 * and readRef looks them up there by number. Class definitions fill a second table that objects
 * index. Both tables last across calls until Reset, so later values can refer to earlier ones.
 * Malformed input throws inside, and ReadValue turns that into an Error.
 */
#include "patron/hprose_reader.h"

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "patron/hprose_utf8.h"

namespace procurat::patron::hprose {
namespace {

// Thrown inside the reader only; the public entry points turn it into an Error.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Being noreturn, it may end a function or a switch branch that would otherwise have to return a
// value.
[[noreturn]] void fail(const std::string& what) { throw ParseError("hprose: " + what); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits from position at without moving the reader; running past the end of s
// fails like a non-digit.
int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || !isDigit(s[i])) fail("malformed date or time");
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// The sign is taken off first and the rest parsed as an unsigned magnitude, which covers both
// 64-bit ranges. A lone sign, a second sign or trailing characters give nullopt.
std::optional<Value> ParseInteger(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (!neg) return Value(mag);
  // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
  // is allowed and becomes the smallest int64_t. Negating it as unsigned avoids signed overflow.
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  return Value(static_cast<int64_t>(0 - mag));
}

// Forgets references and classes but leaves the position, so reading goes on in the same data with
// numbering from 0 again.
void Reader::Reset() {
  refs_.clear();
  classes_.clear();
}

std::optional<char> Reader::Peek() const {
  if (AtEnd()) return std::nullopt;
  return data_[pos_];
}

bool Reader::TryTag(char t) {
  if (!AtEnd() && data_[pos_] == t) {
    ++pos_;
    return true;
  }
  return false;
}

// Octets behind the value are left unread; a caller that expects none must check AtEnd. After an
// error out is unchanged, but the position stays where parsing stopped, and the tables keep what
// was added.
Error Reader::ReadValue(Value& out) {
  try {
    out = readValue(0);
    return {};
  } catch (const ParseError& e) {
    return Error(e.what());
  }
}

// The value is fully parsed to find its end, which also enters its references and classes in the
// tables. The result is a view into the reader's data, not a copy, and may contain references to
// values read before it.
Error Reader::ReadRaw(std::string_view& out) {
  size_t start = pos_;
  Value ignored;
  if (Error err = ReadValue(ignored)) return err;
  out = data_.substr(start, pos_ - start);
  return {};
}

char Reader::next() {
  if (AtEnd()) fail("unexpected end of data");
  return data_[pos_++];
}

void Reader::expect(char c) {
  char got = next();
  // next has already moved on, so the offending octet is at pos_ - 1.
  if (got != c) fail(fmt::format("expected '{}' at {}, got '{}'", c, pos_ - 1, got));
}

// Returns the text before end and moves past end itself, so callers do not consume the terminator
// again.
std::string Reader::readUntil(char end) {
  size_t at = data_.find(end, pos_);
  if (at == std::string_view::npos) fail("unexpected end of data");
  std::string s(data_.substr(pos_, at - pos_));
  pos_ = at + 1;
  return s;
}

// A count or length before '{' or '"'; left out when 0.
int64_t Reader::readCount(char end) {
  int64_t n = 0;
  size_t start = pos_;
  while (!AtEnd() && isDigit(data_[pos_])) {
    n = n * 10 + (data_[pos_++] - '0');
    // Testing after each digit keeps n far from int64_t overflow, however many digits follow.
    if (n > std::numeric_limits<int32_t>::max()) fail("count out of range");
  }
  if (AtEnd() || data_[pos_] != end) fail(fmt::format("malformed count at {}", start));
  ++pos_;
  return n;
}

// Units are UTF-16 code units, not octets or characters, so the octet length is known only after
// walking the text.
std::string Reader::readText(size_t units) {
  size_t start = pos_;
  size_t seen = 0;
  while (seen < units) {
    if (AtEnd()) fail("unexpected end of data");
    size_t len = WellFormedLength(data_, pos_);
    if (len == 0) fail(fmt::format("invalid UTF-8 at {}", pos_));
    // A four-octet sequence is a surrogate pair in UTF-16 and counts as 2. With 1 unit announced,
    // such a character makes seen 2, and the check below the loop rejects the string.
    seen += len == 4 ? 2 : 1;
    pos_ += len;
  }
  if (seen != units) fail("string length ends inside a character");
  return std::string(data_.substr(start, pos_ - start));
}

// Returns an index because nested values append to refs_, and a pointer or reference to an entry
// could dangle when the vector grows.
size_t Reader::addRef(Value v, bool open) {
  refs_.push_back({std::move(v), open});
  return refs_.size() - 1;
}

Value Reader::readValue(int depth) {
  // Bounds the recursion, so deeply nested input ends in an error instead of exhausting the stack.
  // The outermost value has depth 0.
  if (depth > kMaxDepth) fail("value nested too deeply");
  char tag = next();
  if (isDigit(tag)) return Value(static_cast<int64_t>(tag - '0'));
  switch (tag) {
    case 'i': {
      auto v = ParseInteger(readUntil(';'));
      // ParseInteger accepts 64 bits, but this form is limited to 32. The kind is tested first
      // because a value above the int64_t range is a UInt and has no AsInt.
      if (!v || v->kind() != Kind::Int || v->AsInt() < std::numeric_limits<int32_t>::min() ||
          v->AsInt() > std::numeric_limits<int32_t>::max())
        fail("malformed integer");
      return *v;
    }
    case 'l': {
      auto v = ParseInteger(readUntil(';'));
      if (!v) fail("malformed or out of range long");
      return *v;
    }
    case 'd': {
      std::string text = readUntil(';');
      std::string_view t = text;
      // from_chars does not accept a leading plus sign.
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      double d = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) fail("malformed double");
      return Value(d);
    }
    case 'N':
      return Value(std::numeric_limits<double>::quiet_NaN());
    case 'I': {
      char s = next();
      if (s != '+' && s != '-') fail("malformed infinity");
      return Value(s == '+' ? std::numeric_limits<double>::infinity()
                            : -std::numeric_limits<double>::infinity());
    }
    case 't':
      return Value(true);
    case 'f':
      return Value(false);
    case 'n':
      return Value();
    case 'e':
      return Value(std::string());
    case 'u':
      return readChar();
    case 's':
      return readString();
    case 'b':
      return readBytes();
    case 'g':
      return readGuid();
    case 'D':
    case 'T':
      return readTime(tag);
    case 'a':
      return readList(depth);
    case 'm':
      return readMap(depth);
    case 'c':
      readClass(depth);
      // A definition is not a value by itself, so the object has to follow at once.
      if (!TryTag('o')) fail("class definition not followed by an object");
      return readObject(depth);
    case 'o':
      return readObject(depth);
    case 'r':
      return readRef();
    default:
      fail(fmt::format("unexpected tag '{}' at {}", tag, pos_ - 1));
  }
}

// This form holds a single UTF-16 unit, so a four-octet sequence, which needs two, is refused.
// Unlike readString it makes no reference entry; adding one would shift the numbers of later
// references.
Value Reader::readChar() {
  if (AtEnd()) fail("unexpected end of data");
  size_t len = WellFormedLength(data_, pos_);
  if (len == 0 || len == 4) fail(fmt::format("invalid character at {}", pos_));
  std::string s(data_.substr(pos_, len));
  pos_ += len;
  return Value(std::move(s));
}

Value Reader::readString() {
  int64_t units = readCount('"');
  Value v(readText(static_cast<size_t>(units)));
  expect('"');
  // Entered after the closing quote, which keeps malformed strings out of the table.
  addRef(v, false);
  return v;
}

Value Reader::readBytes() {
  int64_t n = readCount('"');
  // The count is in octets here, unlike for strings. Comparing with what remains avoids an
  // addition and is checked before the copy.
  if (data_.size() - pos_ < static_cast<size_t>(n)) fail("unexpected end of data");
  Value v(Bytes{std::string(data_.substr(pos_, static_cast<size_t>(n)))});
  pos_ += static_cast<size_t>(n);
  expect('"');
  addRef(v, false);
  return v;
}

Value Reader::readGuid() {
  expect('{');
  // 36 characters and the closing brace must remain, so the view below has its full length.
  if (data_.size() - pos_ < 37) fail("unexpected end of data");
  std::string_view g = data_.substr(pos_, 36);
  for (size_t i = 0; i < g.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i])))
      fail("malformed GUID");
  }
  pos_ += 36;
  expect('}');
  Value v = Value::Guid(std::string(g));
  addRef(v, false);
  return v;
}

// Checks the parts but keeps the wire text: the Value holds everything from the tag to the zone
// mark, for example "D20240131;".
Value Reader::readTime(char tag) {
  size_t start = pos_ - 1;
  auto time = [&] {
    int h = digits(data_, pos_, 2), m = digits(data_, pos_ + 2, 2), s = digits(data_, pos_ + 4, 2);
    if (h > 23 || m > 59 || s > 59) fail("malformed time");
    pos_ += 6;
    if (TryTag('.')) {
      size_t n = 0;
      while (pos_ + n < data_.size() && isDigit(data_[pos_ + n])) ++n;
      // A fraction has to be in whole milli-, micro- or nanoseconds, so ".25" is refused and
      // ".250" accepted.
      if (n != 3 && n != 6 && n != 9) fail("malformed time fraction");
      pos_ += n;
    }
  };
  if (tag == 'D') {
    int mo = digits(data_, pos_ + 4, 2), d = digits(data_, pos_ + 6, 2);
    // The year may be any four digits; the call is made for its check alone.
    digits(data_, pos_, 4);
    if (mo < 1 || mo > 12 || d < 1 || d > 31) fail("malformed date");
    pos_ += 8;
    if (TryTag('T')) time();
  } else {
    time();
  }
  char zone = next();
  if (zone != ';' && zone != 'Z') fail("malformed time zone mark");
  Value v = Value::Time(std::string(data_.substr(start, pos_ - start)));
  addRef(v, false);
  return v;
}

Value Reader::readList(int depth) {
  int64_t n = readCount('{');
  // An element takes at least one octet, so a count above what remains cannot be met. Checking
  // before reserve keeps a short input from asking for a huge allocation: "a9{}" has one octet
  // left and fails.
  if (static_cast<size_t>(n) > data_.size() - pos_) fail("list count beyond the data");
  auto list = std::make_shared<List>();
  list->reserve(static_cast<size_t>(n));
  // The list takes its number before its elements do. In a2{s2"ab"r1;} the list is 0 and "ab" is
  // 1, so r1 yields "ab" again. The table shares the vector that the loop goes on filling, and the
  // open mark stops an element from referring to it meanwhile.
  size_t ref = addRef(Value::SharedList(list), true);
  for (int64_t i = 0; i < n; ++i) list->push_back(readValue(depth + 1));
  expect('}');
  refs_[ref].open = false;
  return refs_[ref].value;
}

Value Reader::readMap(int depth) {
  int64_t n = readCount('{');
  if (static_cast<size_t>(n) > data_.size() - pos_) fail("map count beyond the data");
  auto map = std::make_shared<MapEntries>();
  map->reserve(static_cast<size_t>(n));
  // As with lists, the map is numbered ahead of its keys and values, and stays open until its
  // closing brace.
  size_t ref = addRef(Value::SharedMap(map), true);
  for (int64_t i = 0; i < n; ++i) {
    Value k = readValue(depth + 1);
    Value v = readValue(depth + 1);
    map->emplace_back(std::move(k), std::move(v));
  }
  expect('}');
  refs_[ref].open = false;
  return refs_[ref].value;
}

// The class name is read directly and gets no reference number. Field names go through readValue,
// so those in string form are numbered and a name may itself be a reference to an earlier string.
void Reader::readClass(int depth) {
  Class c;
  int64_t len = readCount('"');
  c.name = readText(static_cast<size_t>(len));
  expect('"');
  int64_t n = readCount('{');
  if (static_cast<size_t>(n) > data_.size() - pos_) fail("field count beyond the data");
  for (int64_t i = 0; i < n; ++i) {
    Value f = readValue(depth + 1);
    if (f.kind() != Kind::String) fail("class field name is not a string");
    c.fields.push_back(f.Text());
  }
  expect('}');
  // Added once complete; its position in the table is the index that objects use.
  classes_.push_back(std::move(c));
}

Value Reader::readObject(int depth) {
  int64_t index = readCount('{');
  if (index >= static_cast<int64_t>(classes_.size())) fail("object of an undefined class");
  // A copy: a nested class definition may grow the table while the fields are read.
  const Class c = classes_[static_cast<size_t>(index)];
  auto obj = std::make_shared<Object>();
  obj->className = c.name;
  size_t ref = addRef(Value::SharedObject(obj), true);
  // Values come without names, in the order of the class's fields, so the definition alone decides
  // how many are read.
  for (const auto& field : c.fields) obj->fields.emplace_back(field, readValue(depth + 1));
  expect('}');
  refs_[ref].open = false;
  return refs_[ref].value;
}

Value Reader::readRef() {
  auto v = ParseInteger(readUntil(';'));
  // The number must name an entry already made, so references only point backwards.
  if (!v || v->kind() != Kind::Int || v->AsInt() < 0 ||
      v->AsInt() >= static_cast<int64_t>(refs_.size()))
    fail("reference out of range");
  const Ref& r = refs_[static_cast<size_t>(v->AsInt())];
  // Values of this system never contain themselves; a cycle cannot be represented.
  if (r.open) fail("cyclic reference");
  return r.value;
}

}  // namespace procurat::patron::hprose
