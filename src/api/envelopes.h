#pragma once
// Answer envelopes of the handlers and the answer records of the partner export API.
// Fields are written in the declared order under the keys shown; unset lists and objects
// (std::nullopt, null Dynamic) are written as null. Encode with EncodeJson (or Serve,
// serve.h); decode the partner records with JsonDecodeWithError (json/json_record.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json_record.h"

namespace procurat::api {

// Status codes of the handler family.
inline constexpr int64_t kStatusOk = 0;
inline constexpr int64_t kStatusDbFailed = 100;
inline constexpr int64_t kStatusBadUser = 119;
inline constexpr int64_t kStatusBadInput = 120;

inline constexpr const char kMsgDone[] = "done";

struct CommonRsp {
  int64_t Status = kStatusOk;
  std::string Msg = kMsgDone;
  Dynamic Data;  // null when unset
  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("status", &CommonRsp::Status), JsonField("msg", &CommonRsp::Msg),
                      JsonField("data", &CommonRsp::Data));
};

struct Rsp {
  int64_t Status = kStatusOk;
  std::string Msg = kMsgDone;
  std::optional<std::vector<DynObject>> OData;  // club lists
  std::optional<std::vector<int64_t>> XData;    // club id lists
  std::optional<DynObject> Data;                // club API answer object
  std::optional<DynObject> SyncData;            // sync counters
  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("status", &Rsp::Status), JsonField("msg", &Rsp::Msg),
                      JsonField("odata", &Rsp::OData), JsonField("xdata", &Rsp::XData),
                      JsonField("data", &Rsp::Data), JsonField("syncdata", &Rsp::SyncData));
};

struct AppleRsp {
  int64_t Status = kStatusOk;
  std::string Msg = kMsgDone;
  std::optional<std::map<int32_t, int64_t>> Data;  // prop id -> amount; keys sorted as text
  std::string JsonData;
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("status", &AppleRsp::Status), JsonField("msg", &AppleRsp::Msg),
      JsonField("data", &AppleRsp::Data), JsonField("json_data", &AppleRsp::JsonData));
};

// Answer of the partner export API's record and club paths.
struct CommonZj {
  int64_t Code = 0;
  Dynamic Data;
  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("code", &CommonZj::Code), JsonField("data", &CommonZj::Data));
};

struct LumenData {
  int64_t GameUserID = 0;
  int64_t AppIndex = 0;
  int64_t CardNum = 0;
  int64_t Diamond = 0;
  std::optional<DynObject> Ext;
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("game_user_id", &LumenData::GameUserID),
      JsonField("app_index", &LumenData::AppIndex), JsonField("card_num", &LumenData::CardNum),
      JsonField("diamond", &LumenData::Diamond), JsonField("Ext", &LumenData::Ext));
};

// Answer of the partner export API's prop path.
struct LumenRsp {
  int64_t Code = 0;
  std::string Msg;
  LumenData Data;
  Dynamic Ext;
  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("code", &LumenRsp::Code), JsonField("msg", &LumenRsp::Msg),
                      JsonField("data", &LumenRsp::Data), JsonField("Ext", &LumenRsp::Ext));
};

}  // namespace procurat::api
