#pragma once
#include <string>
#include <string_view>

namespace procurat {

// Standard alphabet ("+", "/") with "=" padding.
std::string Base64Encode(std::string_view data);

// Lenient decoding: stripped padding is restored first; a character outside the
// alphabet ends the decoding, and only the complete groups of four before it count.
// Never fails.
std::string Base64Decode(std::string_view text);

}  // namespace procurat
