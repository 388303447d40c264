#pragma once
#include <string>
#include <string_view>

namespace procurat {

// MD5 digest of the bytes as 32 lower-case hexadecimal characters.
std::string Md5Sum(std::string_view data);
// The 16 raw digest bytes.
std::string Md5Raw(std::string_view data);

}  // namespace procurat
