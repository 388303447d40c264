#pragma once
// The keyed stream cipher shared with the game clients for device payloads.
// Text form: keyC (cKeyLen characters) followed by unpadded base64 of
// RC4(expiry%010d + md5(message + keyB)[0:16] + message).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/strings.h"

namespace procurat {

// Encodes (isEncode) or decodes `text` under `key`. expiry: seconds of validity, below 1 for
// none; cKeyLen: length of the random key prefix, clamped to 0..32. Returns "" on any
// failure (bad input, wrong key, tampered or expired message, empty key) after writing
// the console line "authcode error:...".
std::string Authcode(std::string_view text, bool isEncode = false, std::string_view key = {},
                     int64_t expiry = 0, int cKeyLen = 10);
// The same with the clock given in Unix seconds.
std::string AuthcodeAt(int64_t now, std::string_view text, bool isEncode, std::string_view key,
                       int64_t expiry = 0, int cKeyLen = 10);

// Opens a device payload in transport form (clients write "/" as "-" and "+" as ","):
// decodes it under `key` and parses the result as URL query text. Undecodable input gives
// an empty map.
QueryValues DecryptPayload(std::string_view data, std::string_view key);

}  // namespace procurat
