#pragma once
// JSON writer with the encoding rules of every answer the service gives:
//  - text is written as UTF-8; "<", ">", "&", U+2028 and U+2029 are escaped (\u003c ...),
//    control characters too; invalid UTF-8 bytes become \ufffd;
//  - floats in the shortest form that reads back to the same 64-bit float: plain decimal
//    from 1e-6 up to below 1e21 ("1", "2.5", "0.000001", "12345678901234567000"), exponent
//    form outside ("1e-7", "1e+21"); NaN and infinities (not JSON) are written as null;
//  - keys of dynamic objects are written sorted in byte order.
//
// Streaming use (commas are placed automatically):
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("status"); w.Int(0);
//   w.Key("list");   w.BeginArray(); w.String("a"); w.Null(); w.EndArray();
//   w.EndObject();
//   std::string body = w.Take();
// Records with fixed keys are better declared with a field table (json_record.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace procurat {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // An object key; the next call writes its value.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // An already encoded JSON value, written as is.
  void Raw(std::string_view json);
  // A dynamic value; object keys sorted in byte order.
  void Value(const Dynamic& v);
  void Value(const DynObject& v);
  void Value(const DynArray& v);

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }

  std::string out_;
  bool comma_ = false;  // the next element needs a "," before it
};

// The escaped, quoted form of a text.
void AppendJsonString(std::string& out, std::string_view text);
// The float in the answer form described above.
void AppendJsonDouble(std::string& out, double v);

}  // namespace procurat
