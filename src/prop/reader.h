#pragma once
// Little-endian read cursor for reply bodies. A read past the end yields 0 (or fewer bytes)
// and records end-of-stream in LastErr.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace procurat::prop {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> buf) : buf_(buf) {}

  uint32_t ReadUint32() { return static_cast<uint32_t>(readLE(4)); }
  int32_t ReadInt32() { return static_cast<int32_t>(readLE(4)); }
  uint64_t ReadUint64() { return readLE(8); }
  int64_t ReadInt64() { return static_cast<int64_t>(readLE(8)); }
  int8_t ReadInt8() { return static_cast<int8_t>(readLE(1)); }
  // The next n bytes, or what is left when fewer remain.
  std::span<const uint8_t> ReadBytes(size_t n);

  size_t Offset() const { return offset_; }
  size_t Len() const { return buf_.size(); }

  Error LastErr;

 private:
  uint64_t readLE(size_t width);

  std::span<const uint8_t> buf_;
  size_t offset_ = 0;
};

inline Reader NewReader(std::span<const uint8_t> buf) { return Reader(buf); }

}  // namespace procurat::prop
