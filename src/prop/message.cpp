/*
 * Writes and reads the three fixed-size wire records field by field, so struct padding and host
 * byte order do not matter; each Write and Parse pair must keep the same field order.
 */
#include "prop/message.h"

#include <algorithm>

namespace procurat::prop {

MsgHeader NewDefaultMsgHeader(uint16_t messageID) {
  MsgHeader h;
  h.MessageID = messageID;
  return h;
}

// Appends 8 bytes, low byte first: a Len of 6036 (0x1794) goes out as 94 17.
void MsgHeader::Write(std::vector<uint8_t>& out) const {
  PutLE(out, Len, 2);
  PutLE(out, MessageID, 2);
  out.push_back(Mask);
  out.push_back(Flag);
  out.push_back(RouteCount);
  out.push_back(Offset);
}

// The fixed-extent span guarantees the 8 bytes. Values are taken as they come; Decoder::Step
// checks the lengths.
MsgHeader MsgHeader::Parse(std::span<const uint8_t, kMsgHeaderSize> in) {
  MsgHeader h;
  h.Len = static_cast<uint16_t>(GetLE(in.data(), 2));
  h.MessageID = static_cast<uint16_t>(GetLE(in.data() + 2, 2));
  h.Mask = in[4];
  h.Flag = in[5];
  h.RouteCount = in[6];
  h.Offset = in[7];
  return h;
}

// 16 GUID bytes and four 2-byte fields make up kMsgRouteSize, 24.
void MsgBaseRoute::Write(std::vector<uint8_t>& out) const {
  out.insert(out.end(), GUID.bytes.begin(), GUID.bytes.end());
  PutLE(out, FromServer, 2);
  PutLE(out, ToServer, 2);
  PutLE(out, ServerType, 2);
  PutLE(out, Reserved, 2);
}

MsgBaseRoute MsgBaseRoute::Parse(std::span<const uint8_t, kMsgRouteSize> in) {
  MsgBaseRoute r;
  std::copy_n(in.begin(), 16, r.GUID.bytes.begin());
  r.FromServer = static_cast<uint16_t>(GetLE(in.data() + 16, 2));
  r.ToServer = static_cast<uint16_t>(GetLE(in.data() + 18, 2));
  r.ServerType = static_cast<uint16_t>(GetLE(in.data() + 20, 2));
  r.Reserved = static_cast<uint16_t>(GetLE(in.data() + 22, 2));
  return r;
}

// 16 GUID bytes and three 4-byte fields make up kMsgSubpackSize, 28. A change here needs the same
// change in Parse and in the constant.
void MsgSubpackHeader::Write(std::vector<uint8_t>& out) const {
  out.insert(out.end(), GUID.bytes.begin(), GUID.bytes.end());
  PutLE(out, MessageSize, 4);
  PutLE(out, RealSize, 4);
  PutLE(out, Index, 4);
}

MsgSubpackHeader MsgSubpackHeader::Parse(std::span<const uint8_t, kMsgSubpackSize> in) {
  MsgSubpackHeader s;
  std::copy_n(in.begin(), 16, s.GUID.bytes.begin());
  s.MessageSize = static_cast<uint32_t>(GetLE(in.data() + 16, 4));
  s.RealSize = static_cast<uint32_t>(GetLE(in.data() + 20, 4));
  s.Index = static_cast<uint32_t>(GetLE(in.data() + 24, 4));
  return s;
}

}  // namespace procurat::prop
