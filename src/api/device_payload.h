#pragma once
// Encrypted device payloads: the "data" request header, written by game clients with the
// shared cipher (codec/authcode.h) under the key "appid" header + "authcode.key" + "appid"
// header.
#include <cstdint>
#include <string_view>

#include "common/strings.h"

namespace procurat::web {
class Context;
}

namespace procurat::api {

// The decrypted payload as URL query fields. With an empty `key` the device key above is
// used; when the setting "authcode.key" is empty no payload is accepted (the key would be
// known to every client). Anything undecryptable gives an empty map.
QueryValues Decrypt(const web::Context& c, std::string_view key);

// A device request opened with the device key: its fields and the first "userid" as a
// decimal integer (0 when missing, not a number, or the payload is undecryptable).
struct DeviceRequest {
  QueryValues fields;
  int64_t userId = 0;
};
DeviceRequest OpenDeviceRequest(const web::Context& c);

}  // namespace procurat::api
