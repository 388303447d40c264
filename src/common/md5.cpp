/*
 * Computes MD5 through OpenSSL's one-shot EVP_Digest; Md5Sum takes the bytes from Md5Raw and
 * writes two lower-case digits for each, high half first, so 0x3f becomes "3f".
 */
#include "common/md5.h"

#include <openssl/evp.h>

namespace procurat {

std::string Md5Raw(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Md5Sum(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = Md5Raw(data);
  std::string hex(raw.size() * 2, '0');
  for (size_t i = 0; i < raw.size(); ++i) {
    auto b = static_cast<unsigned char>(raw[i]);
    hex[2 * i] = kHex[b >> 4];
    hex[2 * i + 1] = kHex[b & 15];
  }
  return hex;
}

}  // namespace procurat
