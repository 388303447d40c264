/*
 * Builds the fixed-layout request bodies and parses the replies. Text goes into zero-filled fields
 * of set width, so each later field keeps its position. SortList fixes the order in which
 * sortPorps writes the award records, and ParseReply reads through Reader, whose LastErr ends the
 * item loop.
 */
#include "prop/request.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

#include "prop/message.h"
#include "prop/reader.h"

namespace procurat::prop {
namespace {

constexpr size_t kFieldWidth = 64;
constexpr size_t kGuidFieldWidth = 36;
constexpr size_t kExtSlots = 3;

// Text bytes, cut to the width, zero-filled up to it.
void PutField(Bytes& out, std::string_view text, size_t width) {
  size_t n = std::min(text.size(), width);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), width - n, 0);
}

}  // namespace

const Result& ClosedResult() {
  static const Result closed{-1, Error("client has closed"), {}};
  return closed;
}

// Codes without a case, 0 and 7 among them, give an empty error, so an empty error alone does not
// prove success.
Error CodeError(int8_t code) {
  switch (code) {
    case 1:
      return Error("need try again");
    case 2:
      return Error("user not logined");
    case 3:
      return Error("invalid session");
    case 4:
      return Error("data overflow");
    case 5:
      return Error("user locked in room");
    case 6:
      return Error("invalid param");
    case 8:
      return Error("operated timeout");
    default:
      return {};
  }
}

std::vector<SortItem> SortList(const Awards& awards) {
  std::vector<SortItem> items;
  items.reserve(awards.size());
  for (const auto& [id, value] : awards) items.push_back({id, value});
  std::sort(items.begin(), items.end(), [](const SortItem& a, const SortItem& b) {
    // Negative changes come before positive ones, with ties broken by id: {7:5, 9:-2, 3:-2}
    // becomes 3, 9, 7.
    return a.Value != b.Value ? a.Value < b.Value : a.DataID < b.DataID;
  });
  return items;
}

// Appends 365 bytes: 8 for the two integers, 3 * 64 for ext, 64 for opType, 64 zeros, 36 for the
// GUID text and 1 for options. Missing ext entries leave zeroed slots, and entries past the third
// are not sent.
void getWithoutSessionBuffer(Bytes& out, uint32_t userID, size_t awardCount,
                             const std::vector<std::string>& ext, std::string_view opType,
                             std::string_view guidText, uint8_t options) {
  PutLE(out, userID, 4);
  PutLE(out, awardCount, 4);
  for (size_t i = 0; i < kExtSlots; ++i) {
    // A string that would fill its slot without a terminating zero is left out.
    bool fits = i < ext.size() && ext[i].size() < kFieldWidth;
    PutField(out, fits ? std::string_view(ext[i]) : std::string_view(), kFieldWidth);
  }
  PutField(out, opType, kFieldWidth);
  out.insert(out.end(), kFieldWidth, 0);
  PutField(out, guidText, kGuidFieldWidth);
  out.push_back(options & 1);
}

void AppendSession(Bytes& out, uint32_t hallID, std::string_view sessionToken) {
  PutLE(out, hallID, 4);
  UUID session = StringToUUID(sessionToken);
  out.insert(out.end(), session.bytes.begin(), session.bytes.end());
}

// Each record takes 12 bytes; the casts keep negative values as two's complement.
void sortPorps(Bytes& out, const Awards& awards) {
  for (const auto& item : SortList(awards)) {
    PutLE(out, static_cast<uint32_t>(item.DataID), 4);
    PutLE(out, static_cast<uint64_t>(item.Value), 8);
  }
}

std::pair<Reply, Error> ParseReply(std::span<const uint8_t> body) {
  Reply reply;
  Reader r(body);
  r.ReadUint32();
  uint32_t items = r.ReadUint32();
  auto guid = r.ReadBytes(kGuidFieldWidth);
  // 32 characters of the 36-byte field form the key, so a body under 40 bytes is refused.
  if (guid.size() < 32) {
    return {std::move(reply), Error(fmt::format("reply body too short: {} bytes", body.size()))};
  }
  reply.Key.assign(guid.begin(), guid.begin() + 32);
  reply.Res.Code = r.ReadInt8();
  reply.Res.Err = CodeError(reply.Res.Code);
  reply.Res.Via = Delivery::Answered;
  for (uint32_t i = 0; i < items; ++i) {
    int32_t id = r.ReadInt32();
    r.ReadInt64();
    int64_t value = r.ReadInt64();
    // Stops at the first incomplete 20-byte item, whatever count the reply claims. Items read
    // before it are kept and no error is returned.
    if (r.LastErr) break;
    // Id 0 is skipped; a repeated id keeps its last value.
    if (id != 0) reply.Res.Data[id] = value;
  }
  return {std::move(reply), {}};
}

}  // namespace procurat::prop
