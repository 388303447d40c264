/*
 * Keeps three kinds of mutex-guarded free list, so that buffers are reused between frames. The
 * size-class pool rounds a request up to a power of two and turns its log2 into an index into
 * fixed-width pools, which hold the buffers. A separate pool hands out empty growable buffers.
 * Buffers are returned explicitly with Put, and a reused one may still hold old bytes.
 */
#include "prop/byte_pool.h"

#include <fmt/core.h>

#include <bit>

namespace procurat::prop {
namespace {

constexpr uint32_t kDeBruijnTable[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
                                         15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
                                         16, 7,  26, 12, 18, 6,  11, 5,  10, 9};

// Largest buffer worth keeping for reuse; bigger ones go back to the allocator.
constexpr size_t kMaxPooledFrameBuffer = 1 << 20;

}  // namespace

// v must be a power of two: the multiplication then shifts the constant left, and its top five
// bits pick the table entry. For 64 they are 27, and entry 27 is 6.
uint32_t Log2Pow2(uint32_t v) {
  return kDeBruijnTable[static_cast<uint32_t>(v * 0x077CB531u) >> 27];
}

Bytes RatedBytePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Bytes b = std::move(free_.front());
      free_.pop_front();
      return b;
    }
  }
  return Bytes(width_);
}

void RatedBytePool::Put(Bytes&& b) {
  if (b.capacity() < width_) return;
  // Restores the size Get promises, since the borrower may have shrunk the buffer; done before
  // locking to keep the lock short.
  b.resize(width_);
  std::lock_guard lock(mu_);
  if (free_.size() < capacity_) free_.push_back(std::move(b));
}

size_t RatedBytePool::Spare() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

std::pair<std::unique_ptr<MutliRatedBytePool>, Error> NewMutliRatedBytePool(
    size_t minSize, size_t count, size_t capacityPerItemPool) {
  size_t smallest = std::bit_ceil(std::max<size_t>(minSize, 1));
  uint32_t offset = Log2Pow2(static_cast<uint32_t>(smallest));
  // The bound keeps the largest class at 2^30 or less, within Log2Pow2's 32 bits. With minSize 64
  // and count 15, offset is 6 and the last class is 64 << 14, 1 MiB.
  if (count + offset > 31) {
    return {nullptr, Error(fmt::format("when minSize is {}, count cannot be greater than {}",
                                       minSize, 31 - offset))};
  }
  std::unique_ptr<MutliRatedBytePool> p(new MutliRatedBytePool());
  p->smallest_ = smallest;
  p->offset_ = offset;
  for (size_t k = 0; k < count; ++k) {
    p->pools_.push_back(std::make_unique<RatedBytePool>(capacityPerItemPool, smallest << k));
  }
  return {std::move(p), Error()};
}

Bytes MutliRatedBytePool::Get(size_t n) {
  size_t c = std::bit_ceil(std::max<size_t>(n, 1));
  if (pools_.empty() || c > MaxSize()) {
    Bytes b;
    b.reserve(c);
    b.resize(n);
    return b;
  }
  // For n = 100, c is 128 and the class is 7 - 6 = 1 when smallest_ is 64; n = 10 is raised to 64
  // and uses class 0.
  uint32_t cls = Log2Pow2(static_cast<uint32_t>(std::max(c, smallest_))) - offset_;
  Bytes b = pools_[cls]->Get();
  b.resize(n);
  return b;
}

void MutliRatedBytePool::Put(Bytes&& b) {
  size_t cap = b.capacity();
  if (pools_.empty() || cap < smallest_ || cap > MaxSize()) return;
  // A capacity between two classes serves the lower one.
  uint32_t cls = Log2Pow2(static_cast<uint32_t>(std::bit_floor(cap))) - offset_;
  pools_[cls]->Put(std::move(b));
}

MutliRatedBytePool& BpWrite() {
  static MutliRatedBytePool* pool = NewMutliRatedBytePool(64, 15, 1024).first.release();
  return *pool;
}

Bytes BufferPool::Get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return Bytes();
  Bytes b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BufferPool::Put(Bytes&& b) {
  if (b.capacity() > kMaxPooledFrameBuffer) return;
  // Drops the contents but keeps the capacity, which is what makes reuse worthwhile.
  b.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < capacity_) free_.push_back(std::move(b));
}

BufferPool& FrameBufferPool() {
  static BufferPool pool(2048);
  return pool;
}

}  // namespace procurat::prop
