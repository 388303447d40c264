/*
 * Moves a bounds-checked cursor over a borrowed buffer, which must outlive the reader.
 */
#include "prop/reader.h"

#include <algorithm>

namespace procurat::prop {
namespace {
const char kEOF[] = "EOF";
}

uint64_t Reader::readLE(size_t width) {
  // offset_ never passes the size, so the subtraction cannot wrap. A short read leaves the cursor
  // in place.
  if (buf_.size() - offset_ < width) {
    LastErr = Error(kEOF);
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{buf_[offset_ + i]} << (8 * i);
  offset_ += width;
  return v;
}

std::span<const uint8_t> Reader::ReadBytes(size_t n) {
  if (offset_ >= buf_.size()) {
    LastErr = Error(kEOF);
    return {};
  }
  size_t take = std::min(n, buf_.size() - offset_);
  auto out = buf_.subspan(offset_, take);
  offset_ += take;
  return out;
}

}  // namespace procurat::prop
