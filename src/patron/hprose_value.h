#pragma once
// A dynamically typed value of the RPC wire format: what the reader produces and the
// writer consumes. Containers are shared between copies (a reference on the wire resolves
// to the same container), and are never changed after they are built.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace procurat::patron::hprose {

class Value;
using List = std::vector<Value>;
using MapEntries = std::vector<std::pair<Value, Value>>;

struct Object {
  std::string className;
  std::vector<std::pair<std::string, Value>> fields;  // in the class's field order
};

// Raw octets, as distinct from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

enum class Kind { Null, Bool, Int, UInt, Double, String, Bytes, Guid, Time, List, Map, Object };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), v_(b) {}
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v) : kind_(Kind::Int), v_(v) {}
  // Values above the signed range keep their own kind; the rest become Int.
  Value(uint64_t v);
  Value(double d) : kind_(Kind::Double), v_(d) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string s) : kind_(Kind::String), v_(std::move(s)) {}
  Value(Bytes b) : kind_(Kind::Bytes), v_(std::move(b.data)) {}
  Value(List l) : kind_(Kind::List), v_(std::make_shared<const List>(std::move(l))) {}
  Value(MapEntries m) : kind_(Kind::Map), v_(std::make_shared<const MapEntries>(std::move(m))) {}
  Value(Object o) : kind_(Kind::Object), v_(std::make_shared<const Object>(std::move(o))) {}

  static Value Guid(std::string text);  // "AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6"
  static Value Time(std::string text);  // the wire form, e.g. "D20240131T081500Z"
  // Shares an already built container (the reader keeps it in its reference table).
  static Value SharedList(std::shared_ptr<const List> l);
  static Value SharedMap(std::shared_ptr<const MapEntries> m);
  static Value SharedObject(std::shared_ptr<const Object> o);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUInt() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  // Text of a String, Bytes, Guid or Time value.
  const std::string& Text() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const MapEntries& AsMap() const { return *std::get<std::shared_ptr<const MapEntries>>(v_); }
  const Object& AsObject() const { return *std::get<std::shared_ptr<const Object>>(v_); }

  // Map member or object field whose key is the text `key`; nullptr when absent.
  const Value* Find(std::string_view key) const;

  // Deep equality; doubles compare by value (NaN equals NaN).
  friend bool operator==(const Value& a, const Value& b);

  // Debug form, e.g. [1 "a" {"k":true}].
  std::string Debug() const;

 private:
  Kind kind_ = Kind::Null;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const MapEntries>,
               std::shared_ptr<const Object>>
      v_;
};

}  // namespace procurat::patron::hprose
