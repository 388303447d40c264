#pragma once
// Prop frames: header, optional route record, subpack trailer and the message they carry.
// Wire integers are little-endian, fields packed without padding.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "prop/uuid.h"

namespace procurat::prop {

enum MsgFlag : uint8_t {
  FlagSubpack = 0x01,  // one chunk of a split message; trailer follows the chunk
  FlagXorMask = 0x02,
  FlagMix = 0x04,
  FlagZlib = 0x08,
  FlagRoute = 0x10,    // set by a sender that attaches a route
  FlagPacked = 0x40,   // body went through packing; never packed twice
  FlagRouteIn = 0x80,  // on receipt: a route record follows the header
};

constexpr size_t kMsgHeaderSize = 8;
constexpr size_t kMsgRouteSize = 24;
constexpr size_t kMsgSubpackSize = 28;

struct MsgHeader {
  uint16_t Len = 8;
  uint16_t MessageID = 0;
  uint8_t Mask = 0;
  uint8_t Flag = FlagXorMask | FlagMix | FlagZlib;
  uint8_t RouteCount = 0;
  uint8_t Offset = 8;

  void Write(std::vector<uint8_t>& out) const;
  static MsgHeader Parse(std::span<const uint8_t, kMsgHeaderSize> in);
};

MsgHeader NewDefaultMsgHeader(uint16_t messageID = 0);

struct MsgBaseRoute {
  UUID GUID;
  uint16_t FromServer = 0;
  uint16_t ToServer = 0;
  uint16_t ServerType = 0;
  uint16_t Reserved = 0;

  void Swap() { std::swap(FromServer, ToServer); }
  void Write(std::vector<uint8_t>& out) const;
  static MsgBaseRoute Parse(std::span<const uint8_t, kMsgRouteSize> in);
};

struct MsgSubpackHeader {
  UUID GUID;
  uint32_t MessageSize = 0;  // packed body + Offset
  uint32_t RealSize = 0;     // body before packing + Offset
  uint32_t Index = 0;

  void Write(std::vector<uint8_t>& out) const;
  static MsgSubpackHeader Parse(std::span<const uint8_t, kMsgSubpackSize> in);
};

struct Message {
  MsgHeader Header;
  std::optional<MsgBaseRoute> Route;
  std::vector<uint8_t> Body;

  const std::vector<uint8_t>& GetBody() const { return Body; }
  void SetBody(std::vector<uint8_t> body) { Body = std::move(body); }
  uint16_t GetMessageID() const { return Header.MessageID; }
  // Lets a reused message with a replaced body be packed again.
  void UnFilled() { Header.Flag &= static_cast<uint8_t>(~FlagPacked); }
};

inline Message NewMessage(uint16_t messageID = 0) {
  Message m;
  m.Header = NewDefaultMsgHeader(messageID);
  return m;
}

// Little-endian helpers shared by the frame and body codecs.
inline void PutLE(std::vector<uint8_t>& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint64_t GetLE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace procurat::prop
