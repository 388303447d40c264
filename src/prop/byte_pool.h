#pragma once
// Bounded free lists of byte buffers, so that the codec does not allocate per frame.
// Taking never waits (an empty list allocates) and giving back never waits (a full list
// drops the buffer).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"

namespace procurat::prop {

using Bytes = std::vector<uint8_t>;

// Up to `capacity` spare buffers of `width` bytes.
class RatedBytePool {
 public:
  RatedBytePool(size_t capacity, size_t width) : capacity_(capacity), width_(width) {}

  Bytes Get();          // size() == width
  void Put(Bytes&& b);  // kept only when capacity() >= width, cut to width
  size_t Width() const { return width_; }
  size_t Spare() const;

 private:
  mutable std::mutex mu_;
  std::deque<Bytes> free_;
  size_t capacity_;
  size_t width_;
};

// Power-of-two size classes from minSize upwards, one RatedBytePool each.
class MutliRatedBytePool {
 public:
  Bytes Get(size_t n);  // size() == n, capacity() >= n
  void Put(Bytes&& b);  // returned to the largest class it can serve; others dropped
  size_t MinSize() const { return smallest_; }
  size_t MaxSize() const { return smallest_ << (pools_.size() - 1); }

 private:
  friend std::pair<std::unique_ptr<MutliRatedBytePool>, Error> NewMutliRatedBytePool(size_t, size_t,
                                                                                     size_t);
  MutliRatedBytePool() = default;

  std::vector<std::unique_ptr<RatedBytePool>> pools_;
  size_t smallest_ = 0;
  uint32_t offset_ = 0;  // log2(smallest_)
};

std::pair<std::unique_ptr<MutliRatedBytePool>, Error> NewMutliRatedBytePool(
    size_t minSize, size_t count, size_t capacityPerItemPool);

// log2 of a power of two (de Bruijn multiplication).
uint32_t Log2Pow2(uint32_t v);

// Chunk bytes and reassembly storage: 64 B .. 1 MiB, 1,024 spare buffers a class.
MutliRatedBytePool& BpWrite();

// Growable buffers for encoded frames and request bodies; returned emptied.
class BufferPool {
 public:
  explicit BufferPool(size_t capacity) : capacity_(capacity) {}
  Bytes Get();
  void Put(Bytes&& b);

 private:
  std::mutex mu_;
  std::vector<Bytes> free_;
  size_t capacity_;
};

BufferPool& FrameBufferPool();

}  // namespace procurat::prop
