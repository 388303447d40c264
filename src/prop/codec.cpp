/*
 * Turns messages into wire frames and back. Encode packs the body in place, then appends one frame
 * or, past the size limit, a run of chunk frames sharing one GUID. Decoder::Step takes one frame
 * off the front of a buffer, gathers chunks in buffer_ and undoes the packing once the body is
 * whole. StreamDecoder feeds it from a blocking read and keeps undecoded bytes between calls. The
 * mix tables are process-wide and read without a lock, so setting them must not overlap with
 * packing or unpacking.
 */
#include "prop/codec.h"

#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace procurat::prop {
namespace {

constexpr MixTable MakeIdentity() {
  MixTable t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i);
  return t;
}
constexpr MixTable MakeComplement() {
  MixTable t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(255 - i);
  return t;
}
constexpr MixTable MakeNot(const MixTable& in) {
  MixTable t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(~in[i]);
  return t;
}

MixTable gPack = MakeIdentity();
MixTable gUnpack = MakeComplement();
// With the defaults, byte 10 packs to 10, the unpack table turns it into 245, and NOT 245 is 10
// again.
MixTable gUnpackNot = MakeNot(MakeComplement());  // unpacking substitutes NOT table[c]

// Inflated bodies larger than this are refused rather than held in memory.
constexpr size_t kMaxInflated = 64u << 20;

// Each thread has its own engine, so drawing needs no lock. The thread id in the seed separates
// threads that start on the same clock tick.
uint8_t DrawMask() {
  thread_local std::minstd_rand rng(
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                            std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return static_cast<uint8_t>(rng() & 0xFF);
}

std::string GuidBytes(const UUID& u) {
  std::string s = "[";
  for (size_t i = 0; i < u.bytes.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(u.bytes[i]);
  }
  return s + "]";
}

// Last step for both whole and reassembled bodies. `out` is written after unpacking succeeds, so a
// failure leaves it as it was. The delivered header keeps FlagPacked, hence UnFilled before
// re-sending with a new body.
DecodeStatus deliver(const MsgHeader& h, const std::optional<MsgBaseRoute>& route, Bytes body,
                     Message& out, Error& err) {
  if (Error e = unpackByHeader(h, body)) {
    err = Error("failed to unpack body: " + e.Text());
    return DecodeStatus::Failed;
  }
  out.Header = h;
  out.Route = route;
  out.Body = std::move(body);
  return DecodeStatus::Message;
}

// Written again before each chunk, because the decoder parses header and route afresh from every
// frame.
void WritePrefix(const Message& msg, Bytes& out) {
  msg.Header.Write(out);
  if (msg.Route) msg.Route->Write(out);
}

}  // namespace

MixTable DefaultPackMixTable() { return MakeIdentity(); }
MixTable DefaultUnpackMixTable() { return MakeComplement(); }

// gUnpackNot must be rebuilt here, since unpackByHeader reads it and not gUnpack. A pair
// round-trips when unpack[pack[b]] is 255 - b for every b.
void SetMixTables(const MixTable& pack, const MixTable& unpack) {
  gPack = pack;
  gUnpack = unpack;
  gUnpackNot = MakeNot(unpack);
}
const MixTable& PackMixTable() { return gPack; }
const MixTable& UnpackMixTable() { return gUnpack; }

// Each byte's index is folded into the mask after use. Three bytes from mask 5 are XORed with 5, 5
// and 4, and 6 is returned.
uint8_t ApplyXorMask(std::span<uint8_t> body, uint8_t start) {
  uint8_t m = start;
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] ^= m;
    m ^= static_cast<uint8_t>(i);
  }
  return m;
}

void PackBody(Bytes& body, MsgHeader& header) { PackBodyWithMask(body, header, DrawMask()); }

void PackBodyWithMask(Bytes& body, MsgHeader& h, uint8_t startMask) {
  if (h.Len == 0) h.Len = 8;
  if (h.Offset == 0) h.Offset = 8;
  if (h.Flag & FlagPacked) return;
  // Set before the empty check, so an empty body also counts as packed and a second call returns
  // early.
  h.Flag |= FlagPacked;
  if (body.empty()) return;
  if (h.Flag & FlagZlib) {
    // The writer runs at level 0: stored blocks are the input plus at least 11 bytes of
    // framing, so the stream is never the shorter form and the body leaves uncompressed.
    h.Flag &= static_cast<uint8_t>(~FlagZlib);
  }
  // Mixing comes before masking; unpackByHeader depends on this order to undo them in reverse.
  if (h.Flag & FlagMix) {
    for (auto& b : body) b = gPack[b];
  }
  // The header carries the final mask, not the starting one, because unpacking walks the body from
  // its end.
  if (h.Flag & FlagXorMask) h.Mask = ApplyXorMask(body, startMask);
  // The sum is cut to 16 bits. Encode does not depend on it, as it sets Len again for each frame.
  h.Len = static_cast<uint16_t>(h.Len + body.size());
}

// Undoes the steps last to first: mask, mix, zlib. If inflating fails, the body stays unmasked and
// unmixed but still compressed.
Error unpackByHeader(const MsgHeader& h, Bytes& body) {
  // Packing leaves an empty body alone whatever the flags say, so there is nothing to undo.
  if (!(h.Flag & FlagPacked) || body.empty()) return {};
  if (h.Flag & FlagXorMask) {
    // Folding the index in again gives back the mask used at that byte: from 6 with three bytes,
    // 6^2=4, 4^1=5, 5^0=5.
    uint8_t m = h.Mask;
    for (size_t i = body.size(); i-- > 0;) {
      m ^= static_cast<uint8_t>(i);
      body[i] ^= m;
    }
  }
  if (h.Flag & FlagMix) {
    for (auto& c : body) c = gUnpackNot[c];
  }
  if (h.Flag & FlagZlib) {
    auto [out, err] = zlibUnCompress(body);
    if (err) return err;
    body = std::move(out);
  }
  return {};
}

Bytes Compress(std::span<const uint8_t> in) {
  // compressBound gives the worst-case length to allocate; compress2 writes the real length back
  // into `size` for the trim below.
  uLongf size = compressBound(in.size());
  Bytes out(size);
  compress2(out.data(), &size, in.data(), in.size(), 0);
  out.resize(size);
  return out;
}

// Inflates into a buffer that doubles when full, up to kMaxInflated. Bytes after the end of the
// zlib stream are ignored.
std::pair<Bytes, Error> zlibUnCompress(std::span<const uint8_t> in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {{}, Error("zlib: init failed")};
  Bytes out(std::max<size_t>(in.size() * 4, 256));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (true) {
    // Set again on every pass, because a resize may have moved the storage.
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // Tested before the input check: inflate can hold back output after taking the last input
    // byte, and a full buffer must not be reported as truncated input.
    if (zs.avail_out == 0) {
      if (out.size() >= kMaxInflated) {
        rc = Z_MEM_ERROR;
        break;
      }
      out.resize(std::min(out.size() * 2, kMaxInflated));
      continue;
    }
    if (rc == Z_BUF_ERROR || zs.avail_in == 0) {
      rc = Z_DATA_ERROR;  // input ended inside the stream
      break;
    }
  }
  std::string msg = zs.msg ? zs.msg : "";
  size_t total = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    if (msg.empty()) msg = rc == Z_MEM_ERROR ? "inflated body too large" : "unexpected EOF";
    return {{}, Error("zlib: " + msg)};
  }
  out.resize(total);
  return {std::move(out), {}};
}

// Changes `msg` as well as `out`: the body is left packed and the header describes the last frame
// written. Encoding the same message again does not mask it twice.
Error Encode(Message& msg, Bytes& out) {
  MsgHeader& h = msg.Header;
  h.Len = 8;
  if (msg.Route) {
    // 8 header bytes plus the 24-byte route record.
    h.Offset = 32;
    h.Flag |= FlagRoute;
  } else {
    h.Offset = 8;
  }
  // Taken before packing, as RealSize reports the unpacked size. For a body packed earlier it is
  // the packed size.
  size_t raw = msg.Body.size() + h.Offset;
  PackBody(msg.Body, h);
  const Bytes& body = msg.Body;
  if (raw <= kMaxUnsplitSize) {
    h.Flag &= static_cast<uint8_t>(~FlagSubpack);
    // Counted here rather than by packing so that a body packed earlier is still framed.
    h.Len = static_cast<uint16_t>(h.Offset + body.size());
    out.reserve(out.size() + h.Len);
    WritePrefix(msg, out);
    out.insert(out.end(), body.begin(), body.end());
    return {};
  }
  MsgSubpackHeader sub;
  sub.GUID = GenerateUUID();
  sub.MessageSize = static_cast<uint32_t>(body.size() + h.Offset);
  sub.RealSize = static_cast<uint32_t>(raw);
  h.Flag |= FlagSubpack;
  // Rounds up: a 10000-byte body gives (10000 + 5999) / 6000 = 2 chunks, of 6000 and 4000 bytes.
  size_t chunks = (body.size() + kSubpackChunkSize - 1) / kSubpackChunkSize;
  out.reserve(out.size() + body.size() + chunks * (h.Offset + kMsgSubpackSize));
  for (size_t pos = 0; pos < body.size(); pos += kSubpackChunkSize) {
    size_t n = std::min(kSubpackChunkSize, body.size() - pos);
    // Len covers header, route, chunk and trailer. Without a route, a full chunk gives 6000 + 8 +
    // 28 = 6036.
    h.Len = static_cast<uint16_t>(n + h.Offset + kMsgSubpackSize);
    WritePrefix(msg, out);
    out.insert(out.end(), body.begin() + pos, body.begin() + pos + n);
    sub.Write(out);
    ++sub.Index;
  }
  return {};
}

Decoder::~Decoder() {
  if (hasStorage_) BpWrite().Put(std::move(buffer_));
}

// A route is recognised by flag, by an Offset above 8, or by a message id registered with a
// positive count. Encode's own routed frames match through Offset 32.
bool Decoder::routeFollows(const MsgHeader& h) const {
  if ((h.Flag & FlagRouteIn) || h.Offset > kMsgHeaderSize) return true;
  auto it = routeMsgs_.find(h.MessageID);
  return it != routeMsgs_.end() && it->second > 0;
}

// Parses from the front of `in` on each call. NeedMore is returned before any reassembly state
// changes, so the caller can retry with the same bytes and more behind them.
DecodeStatus Decoder::Step(std::span<const uint8_t> in, size_t& consumed, Message& out,
                           Error& err) {
  if (in.size() < kMsgHeaderSize) return DecodeStatus::NeedMore;
  MsgHeader h = MsgHeader::Parse(in.first<kMsgHeaderSize>());
  consumed = kMsgHeaderSize;
  if (h.Len == 0) {
    err = Error("message length error");
    return DecodeStatus::Failed;
  }
  size_t pos = kMsgHeaderSize;
  std::optional<MsgBaseRoute> route;
  if (routeFollows(h)) {
    if (in.size() < pos + kMsgRouteSize) return DecodeStatus::NeedMore;
    route = MsgBaseRoute::Parse(in.subspan(pos).first<kMsgRouteSize>());
    pos += kMsgRouteSize;
  }

  if (!(h.Flag & FlagSubpack)) {
    // The flag or the id may announce a route while Offset still says 8; the route bytes must not
    // be counted as body.
    if (route) h.Offset = 32;
    if (h.Len < h.Offset) {
      err = Error(fmt::format("message length error: length {} below offset {}", h.Len, h.Offset));
      return DecodeStatus::Failed;
    }
    size_t n = h.Len - h.Offset;
    if (in.size() < pos + n) return DecodeStatus::NeedMore;
    consumed = pos + n;
    return deliver(h, route, Bytes(in.begin() + pos, in.begin() + pos + n), out, err);
  }

  if (h.Len < h.Offset + kMsgSubpackSize) {
    err = Error(fmt::format("message length error: subpack length {} below offset {} + {}", h.Len,
                            h.Offset, kMsgSubpackSize));
    return DecodeStatus::Failed;
  }
  size_t n = h.Len - h.Offset - kMsgSubpackSize;
  if (in.size() < pos + n + kMsgSubpackSize) return DecodeStatus::NeedMore;
  consumed = pos + n + kMsgSubpackSize;
  auto sub = MsgSubpackHeader::Parse(in.subspan(pos + n).first<kMsgSubpackSize>());
  // Returns before the reassembly state is touched, so a split message in progress can continue
  // afterwards.
  if (sub.MessageSize == 0 || sub.RealSize == 0) return DecodeStatus::Skip;

  if (sub.Index == 0) {
    // The upper limit lets the rebuilt Len fit its 16 bits; the lower one keeps the subtraction
    // below from wrapping.
    if (sub.MessageSize < h.Offset || sub.MessageSize > 65535u) {
      err = Error(fmt::format("subpack size error: message size {} with offset {}", sub.MessageSize,
                              h.Offset));
      return DecodeStatus::Failed;
    }
    uint32_t want = sub.MessageSize - h.Offset;
    // Storage is kept after a message completes and reused when the next one has the same length;
    // otherwise it goes back to the pool.
    if (!hasStorage_ || length_ != want) {
      if (hasStorage_) BpWrite().Put(std::move(buffer_));
      buffer_ = BpWrite().Get(want);
      hasStorage_ = true;
      length_ = want;
    }
    // Index 0 starts over, dropping any unfinished message. Later chunks must carry the GUID
    // stored here and are appended in arrival order.
    offset_ = 0;
    guid_ = sub.GUID;
  } else if (sub.GUID != guid_) {
    err = Error(fmt::format("subpack guid error {} != {}, total length: {}", GuidBytes(guid_),
                            GuidBytes(sub.GUID), h.Len));
    return DecodeStatus::Failed;
  }
  if (offset_ + n > length_) {
    err = Error(fmt::format("subpack size error: chunk {} overflows {} of {} bytes", sub.Index,
                            offset_, length_));
    return DecodeStatus::Failed;
  }
  // An empty chunk may have no storage behind it; memcpy wants a valid pointer even for 0.
  if (n > 0) std::memcpy(buffer_.data() + offset_, in.data() + pos, n);
  offset_ += n;
  if (offset_ < length_) return DecodeStatus::Chunk;

  // Makes the header describe the joined message rather than its last chunk. The body is copied
  // out, so buffer_ stays available.
  h.Len = static_cast<uint16_t>(offset_ + h.Offset);
  return deliver(h, route, Bytes(buffer_.begin(), buffer_.begin() + offset_), out, err);
}

// Walks the fields in the same order as Step to name the one being waited for. With 8 bytes
// pending, no route expected and the stream ended, the body is reported with a clean EOF.
Decoder::Interruption Decoder::Interrupted(std::span<const uint8_t> pending, bool eof,
                                           std::string_view cause) const {
  auto make = [&](const char* what, size_t fieldStart) {
    bool clean = eof && pending.size() == fieldStart;
    std::string c = eof ? (clean ? "EOF" : "unexpected EOF") : std::string(cause);
    return Interruption{Error(std::string(what) + ": " + c), clean};
  };
  if (pending.size() < kMsgHeaderSize) return make("failed to reading message header", 0);
  MsgHeader h = MsgHeader::Parse(pending.first<kMsgHeaderSize>());
  size_t pos = kMsgHeaderSize;
  if (routeFollows(h)) {
    if (pending.size() < pos + kMsgRouteSize) {
      return make("failed to reading message route header", pos);
    }
    pos += kMsgRouteSize;
  }
  if (!(h.Flag & FlagSubpack)) return make("failed to reading body", pos);
  // A Len too small for the trailer counts as an empty chunk instead of wrapping below zero.
  size_t n = h.Len >= h.Offset + kMsgSubpackSize ? h.Len - h.Offset - kMsgSubpackSize : 0;
  if (pending.size() < pos + n) return make("failed to reading subpack message", pos);
  return make("failed to reading message subpack", pos + n);
}

// Frames already buffered are decoded before another read, so one read can serve several calls.
StreamDecoder::Result StreamDecoder::Decode() {
  constexpr size_t kReadChunk = 64 * 1024;
  for (;;) {
    std::span<const uint8_t> in(buf_.data() + begin_, buf_.size() - begin_);
    size_t consumed = 0;
    Message msg;
    Error err;
    switch (decoder_.Step(in, consumed, msg, err)) {
      case DecodeStatus::NeedMore:
        break;
      case DecodeStatus::Chunk:
        begin_ += consumed;
        continue;
      case DecodeStatus::Message:
        begin_ += consumed;
        return {std::move(msg), {}, false};
      case DecodeStatus::Skip:
        begin_ += consumed;
        return {};
      case DecodeStatus::Failed:
        // begin_ is not advanced, so the failing frame stays at the front of the buffer.
        return {std::nullopt, err, false};
    }
    // Drops decoded bytes once more input is needed, which leaves buf_ starting at the unfinished
    // frame, as Interrupted expects.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    bool eof = false;
    std::string cause;
    size_t n = read_(std::span<uint8_t>(buf_.data() + old, kReadChunk), eof, cause);
    buf_.resize(old + n);
    if (n == 0) {
      // A read of 0 bytes with neither eof nor a cause is treated as end of stream.
      auto stop = decoder_.Interrupted(buf_, eof || cause.empty(), cause);
      return {std::nullopt, stop.err, stop.cleanEOF};
    }
  }
}

}  // namespace procurat::prop
