#pragma once
// Bodies of the prop operations: requests 4000 (with session) and 4001 (without), reply 4002.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "prop/byte_pool.h"
#include "prop/uuid.h"

namespace procurat::prop {

constexpr uint16_t kMsgOpWithSession = 4000;
constexpr uint16_t kMsgOpWithoutSession = 4001;
constexpr uint16_t kMsgOpReply = 4002;

// Amount per data id.
using Awards = std::unordered_map<int32_t, int64_t>;

// How far a request got: whether the server may have applied the operation.
enum class Delivery : uint8_t {
  Unknown,   // sent, but no reply came (time-out, connection lost on the way, fault)
  Answered,  // the server replied; Code is its verdict
  NotSent,   // the request never left this client
};

// Outcome of a prop operation. Code -1 marks a failure on the client side.
struct Result {
  int8_t Code = 0;
  Error Err;
  std::unordered_map<int32_t, int64_t> Data;
  Delivery Via = Delivery::Unknown;

  bool IsOK() const { return (Code == 0 || Code == 7) && !Err; }
};

// The shared outcome of calls made while the connection is down.
const Result& ClosedResult();

// The error a reply code carries; none for 0, 7 and unlisted codes.
Error CodeError(int8_t code);

struct SortItem {
  int32_t DataID;
  int64_t Value;
};
// Awards in the order they are sent: ascending amount (ties by data id).
std::vector<SortItem> SortList(const Awards& awards);

// The fields every request starts with, 365 bytes.
void getWithoutSessionBuffer(Bytes& out, uint32_t userID, size_t awardCount,
                             const std::vector<std::string>& ext, std::string_view opType,
                             std::string_view guidText, uint8_t options);
// Hall id and session GUID of message 4000.
void AppendSession(Bytes& out, uint32_t hallID, std::string_view sessionToken);
// 12 bytes an award: i32 data id, i64 amount.
void sortPorps(Bytes& out, const Awards& awards);

struct Reply {
  std::string Key;  // request GUID text
  Result Res;
};
std::pair<Reply, Error> ParseReply(std::span<const uint8_t> body);

}  // namespace procurat::prop
