#pragma once
// Serialiser of the RPC value format. One Writer is one serialization: it numbers every
// value written in full and writes a repeated string as a reference to its first copy
// (unless simple). Reset() starts a new serialization with empty tables.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "patron/hprose_value.h"

namespace procurat::patron::hprose {

class Writer {
 public:
  // simple: keep no reference table; every value is written in full.
  explicit Writer(bool simple = false) : simple_(simple) {}

  void Reset();  // new serialization, the output is kept

  void WriteNull() { out_ += 'n'; }
  void WriteBool(bool b) { out_ += b ? 't' : 'f'; }
  void WriteInt(int64_t v);
  void WriteUInt(uint64_t v);
  void WriteDouble(double d);
  // Empty text as 'e', one UTF-16 unit as 'u', else a string (or a reference to an
  // equal one). Invalid UTF-8 is replaced by U+FFFD so the length always matches.
  void WriteString(std::string_view s);
  void WriteBytes(std::string_view b);
  void WriteGuid(std::string_view text);
  void WriteTime(std::string_view text);
  // List and map heads; the caller writes the elements and then the closing brace.
  void BeginList(size_t n);
  void BeginMap(size_t n);
  void End() { out_ += '}'; }
  // Any dynamic value. Fails on nesting deeper than the reader accepts (a cycle).
  Error WriteValue(const Value& v);

  // Raw tag bytes of the RPC layer ('C', 'z', ...).
  void WriteTag(char t) { out_ += t; }

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void writeCount(size_t n);
  Error writeValue(const Value& v, int depth);
  void writeObject(const Object& o, int depth, Error& err);

  bool simple_;
  std::string out_;
  int64_t next_ = 0;  // next reference index
  std::unordered_map<std::string, int64_t> strings_;
  std::unordered_map<std::string, int64_t> classes_;
};

// Shortest text that converts back to the same double.
std::string FormatDouble(double d);
// Number of UTF-16 units of UTF-8 text (invalid bytes count as one each).
size_t Utf16Length(std::string_view s);

}  // namespace procurat::patron::hprose
