#pragma once
// Reader of the RPC value format. It keeps one reference table and one class table per
// serialization (Reset() starts a new one) and resolves references against them.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "patron/hprose_value.h"

namespace procurat::patron::hprose {

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // Reads one complete value at the current position.
  Error ReadValue(Value& out);
  // Reads one value and returns its wire bytes instead (the serialized form).
  Error ReadRaw(std::string_view& out);
  void Reset();

  bool AtEnd() const { return pos_ >= data_.size(); }
  std::optional<char> Peek() const;
  // Consumes the next octet when it is t; false leaves the position alone.
  bool TryTag(char t);
  size_t Pos() const { return pos_; }
  std::string_view Data() const { return data_; }

 private:
  struct Ref {
    Value value;
    bool open = false;  // a container still being read
  };
  struct Class {
    std::string name;
    std::vector<std::string> fields;
  };

  Value readValue(int depth);
  char next();
  void expect(char c);
  std::string readUntil(char end);
  int64_t readCount(char end);
  std::string readText(size_t units);
  Value readString();
  Value readChar();
  Value readBytes();
  Value readGuid();
  Value readTime(char tag);
  Value readList(int depth);
  Value readMap(int depth);
  void readClass(int depth);
  Value readObject(int depth);
  Value readRef();
  size_t addRef(Value v, bool open);

  std::string_view data_;
  size_t pos_ = 0;
  std::vector<Ref> refs_;
  std::vector<Class> classes_;
};

// Parses a whole decimal integer (optional sign) of the format's long form; nullopt when it
// is not one or is outside the 64-bit range (signed, or unsigned when positive).
std::optional<Value> ParseInteger(std::string_view text);

}  // namespace procurat::patron::hprose
