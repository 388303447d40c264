#pragma once
// Encrypted device payloads: the "data" request header, written by game clients with the
// shared cipher (common/authcode.h) under the key "appid" header + "authcode.key" + "appid"
// header.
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

}  // namespace procurat::api
