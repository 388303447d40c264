/*
 * Turns typed values into the tagged text of the RPC format, appended to out_. WriteValue walks a
 * value recursively: scalars go to their own method, containers write a head, their elements and a
 * closing brace. Strings written in full, bytes, GUIDs, times, containers and field names take
 * their number from next_, and a later reference names that number, so a step that counts too much
 * or too little shifts the references after it. Class definitions are numbered separately, through
 * classes_.
 */
#include "patron/hprose_writer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "patron/hprose_utf8.h"

namespace procurat::patron::hprose {

// Without a precision, to_chars gives the shortest text that round-trips, which fits easily in 64
// bytes: 0.1 gives 0.1 and 1e100 gives 1e+100.
std::string FormatDouble(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

size_t Utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8SequenceLength(s, i);
    // A four-byte sequence lies outside the BMP and needs a surrogate pair: "a" followed by an
    // emoji is 5 bytes but 3 units.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

void Writer::Reset() {
  // The counter and both tables restart together; an entry kept from before would yield a
  // reference to a number that now means another value.
  next_ = 0;
  strings_.clear();
  classes_.clear();
}

void Writer::writeCount(size_t n) {
  // Zero is left out, so an empty list is a{}.
  if (n > 0) out_ += std::to_string(n);
}

// 7 becomes the bare digit 7, -1 becomes i-1; and 3000000000, beyond 32 bits, becomes
// l3000000000;.
void Writer::WriteInt(int64_t v) {
  if (v >= 0 && v <= 9) {
    out_ += static_cast<char>('0' + v);
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    out_ += 'i';
    out_ += std::to_string(v);
    out_ += ';';
  } else {
    out_ += 'l';
    out_ += std::to_string(v);
    out_ += ';';
  }
}

void Writer::WriteUInt(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    WriteInt(static_cast<int64_t>(v));
  } else {
    out_ += 'l';
    out_ += std::to_string(v);
    out_ += ';';
  }
}

void Writer::WriteDouble(double d) {
  if (std::isnan(d)) {
    out_ += 'N';
  } else if (std::isinf(d)) {
    out_ += d > 0 ? "I+" : "I-";
  } else {
    out_ += 'd';
    out_ += FormatDouble(d);
    out_ += ';';
  }
}

void Writer::WriteString(std::string_view in) {
  std::string fixed;
  if (!IsValidUtf8(in)) {
    fixed = ReplaceInvalidUtf8(in);
    in = fixed;
  }
  size_t units = Utf16Length(in);
  if (units == 0) {
    out_ += 'e';
    return;
  }
  if (units == 1) {  // one BMP character: no table entry
    out_ += 'u';
    out_ += in;
    return;
  }
  if (!simple_) {
    // The number stored is the one a new string takes below. For the list ["ab","ab"] the list is
    // 0 and the first "ab" is 1, giving a2{s2"ab"r1;}.
    auto [it, inserted] = strings_.try_emplace(std::string(in), next_);
    if (!inserted) {
      out_ += 'r';
      out_ += std::to_string(it->second);
      out_ += ';';
      return;
    }
  }
  ++next_;
  out_ += 's';
  writeCount(units);
  out_ += '"';
  out_ += in;
  out_ += '"';
}

void Writer::WriteBytes(std::string_view b) {
  if (b.empty()) {
    out_ += 'e';
    return;
  }
  // Bytes take a number but no strings_ entry, so a repeat is written in full.
  ++next_;
  out_ += 'b';
  writeCount(b.size());
  out_ += '"';
  out_ += b;
  out_ += '"';
}

void Writer::WriteGuid(std::string_view text) {
  ++next_;
  out_ += "g{";
  out_ += text;
  out_ += '}';
}

void Writer::WriteTime(std::string_view text) {
  ++next_;
  // The text brings its own leading tag and terminator.
  out_ += text;
}

void Writer::BeginList(size_t n) {
  // The container takes its number before its elements take theirs.
  ++next_;
  out_ += 'a';
  writeCount(n);
  out_ += '{';
}

void Writer::BeginMap(size_t n) {
  ++next_;
  out_ += 'm';
  writeCount(n);
  out_ += '{';
}

Error Writer::WriteValue(const Value& v) { return writeValue(v, 0); }

Error Writer::writeValue(const Value& v, int depth) {
  if (depth > kMaxDepth) return Error("hprose: value nested too deeply");
  Error err;
  switch (v.kind()) {
    case Kind::Null:
      WriteNull();
      break;
    case Kind::Bool:
      WriteBool(v.AsBool());
      break;
    case Kind::Int:
      WriteInt(v.AsInt());
      break;
    case Kind::UInt:
      WriteUInt(v.AsUInt());
      break;
    case Kind::Double:
      WriteDouble(v.AsDouble());
      break;
    case Kind::String:
      WriteString(v.Text());
      break;
    case Kind::Bytes:
      WriteBytes(v.Text());
      break;
    case Kind::Guid:
      WriteGuid(v.Text());
      break;
    case Kind::Time:
      WriteTime(v.Text());
      break;
    case Kind::List:
      BeginList(v.AsList().size());
      for (const auto& e : v.AsList()) {
        if ((err = writeValue(e, depth + 1))) return err;
      }
      End();
      break;
    case Kind::Map:
      BeginMap(v.AsMap().size());
      for (const auto& [k, e] : v.AsMap()) {
        if ((err = writeValue(k, depth + 1))) return err;
        if ((err = writeValue(e, depth + 1))) return err;
      }
      End();
      break;
    case Kind::Object:
      writeObject(v.AsObject(), depth, err);
      break;
  }
  return err;
}

void Writer::writeObject(const Object& o, int depth, Error& err) {
  // The class is found by name alone, so objects sharing a className must have the same fields in
  // the same order. A first object P with x = 1 gives c1"P"1{s1"x"}o0{1}: "x" takes number 0, the
  // object 1, and o0 is the class index.
  auto it = classes_.find(o.className);
  if (it == classes_.end()) {
    int64_t index = static_cast<int64_t>(classes_.size());
    it = classes_.emplace(o.className, index).first;
    out_ += 'c';
    writeCount(Utf16Length(o.className));
    out_ += '"';
    out_ += o.className;
    out_ += '"';
    out_ += std::to_string(o.fields.size());
    out_ += '{';
    // Field names are numbered like any string written in full.
    for (const auto& f : o.fields) {
      if (!simple_) strings_.try_emplace(f.first, next_);
      ++next_;
      out_ += 's';
      writeCount(Utf16Length(f.first));
      out_ += '"';
      out_ += f.first;
      out_ += '"';
    }
    out_ += '}';
  }
  ++next_;
  out_ += 'o';
  out_ += std::to_string(it->second);
  out_ += '{';
  for (const auto& f : o.fields) {
    if ((err = writeValue(f.second, depth + 1))) return;
  }
  out_ += '}';
}

}  // namespace procurat::patron::hprose
