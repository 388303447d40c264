#pragma once
#include <string>
#include <string_view>

namespace procurat {

// MD5 digest of the bytes as 32 lower-case hexadecimal characters.
std::string Md5Sum(std::string_view data);
// The 16 raw digest bytes.
std::string Md5Raw(std::string_view data);
// The 32 raw bytes of the SHA-256 digest.
std::string Sha256Raw(std::string_view data);

// Whether a secret (signature, token digest) equals what was received, in a time that
// depends on the lengths alone, never on where the first difference is.
bool SecretEquals(std::string_view expected, std::string_view received);

}  // namespace procurat
