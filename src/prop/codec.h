#pragma once
// Frame codec: packing (zlib, mix tables, XOR mask), splitting of large messages into
// subpack chunks, and decoding with reassembly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "prop/byte_pool.h"
#include "prop/message.h"

namespace procurat::prop {

// Messages whose raw size (body + Offset) exceeds this are split into chunks.
constexpr size_t kMaxUnsplitSize = 8192;
constexpr size_t kSubpackChunkSize = 6000;

using MixTable = std::array<uint8_t, 256>;

MixTable DefaultPackMixTable();    // b -> b
MixTable DefaultUnpackMixTable();  // c -> 255 - c, the inverse of the default pack table
// Must match the prop server's tables. Set once at start-up, before any connection.
void SetMixTables(const MixTable& pack, const MixTable& unpack);
const MixTable& PackMixTable();
const MixTable& UnpackMixTable();

// XOR-masks `body` with the running mask starting at `start`; returns the final mask.
uint8_t ApplyXorMask(std::span<uint8_t> body, uint8_t start);

// Packs the body in place as the header's flags request and updates Flag, Mask and Len.
// A body already packed is left alone.
void PackBody(Bytes& body, MsgHeader& header);
// The same with a chosen starting mask (the random draw of PackBody replaced).
void PackBodyWithMask(Bytes& body, MsgHeader& header, uint8_t startMask);

// Undoes packing according to the header; bodies without FlagPacked are returned untouched.
Error unpackByHeader(const MsgHeader& header, Bytes& body);

// zlib stream writer at level 0 (stored blocks), and the matching reader.
Bytes Compress(std::span<const uint8_t> in);
std::pair<Bytes, Error> zlibUnCompress(std::span<const uint8_t> in);

// Appends the message's frame, or its chunk frames, to `out`. Never fails.
Error Encode(Message& msg, Bytes& out);

enum class DecodeStatus {
  NeedMore,  // the front of the input holds no complete frame yet
  Chunk,     // one chunk taken into the reassembly buffer; keep going
  Message,   // a whole message decoded
  Skip,      // a chunk with an empty trailer; nothing to deliver
  Failed,    // decode error: the stream cannot be trusted any more
};

// Decodes frames from the front of a byte buffer, one frame a step. Keeps the reassembly
// state of split messages between steps.
class Decoder {
 public:
  Decoder() = default;
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // `consumed` is set for every status but NeedMore.
  DecodeStatus Step(std::span<const uint8_t> in, size_t& consumed, Message& out, Error& err);

  struct Interruption {
    Error err;
    bool cleanEOF = false;  // the stream ended before the first byte of a field
  };
  // The error for a stream that stopped (end of stream when `eof`, else `cause`) while
  // `pending` bytes of an unfinished frame were buffered.
  Interruption Interrupted(std::span<const uint8_t> pending, bool eof,
                           std::string_view cause) const;

  // Message ids that always carry a route record.
  void SetRouteMessage(uint16_t id, int count) { routeMsgs_[id] = count; }

 private:
  bool routeFollows(const MsgHeader& h) const;

  std::unordered_map<uint16_t, int> routeMsgs_;
  // Split message being assembled.
  UUID guid_;
  Bytes buffer_;
  size_t offset_ = 0;
  uint32_t length_ = 0;
  bool hasStorage_ = false;
};

// Reads whole messages from a blocking byte source.
class StreamDecoder {
 public:
  // Reads some bytes into `into`; returns 0 with `eof` set at the end of the stream or with
  // `err` set on failure.
  using ReadFn = std::function<size_t(std::span<uint8_t> into, bool& eof, std::string& err)>;
  explicit StreamDecoder(ReadFn read) : read_(std::move(read)) {}

  struct Result {
    std::optional<Message> msg;  // empty without error: an empty chunk trailer was skipped
    Error err;
    bool cleanEOF = false;
  };
  Result Decode();
  Decoder& Frames() { return decoder_; }

 private:
  ReadFn read_;
  Decoder decoder_;
  Bytes buf_;
  size_t begin_ = 0;
};

}  // namespace procurat::prop
