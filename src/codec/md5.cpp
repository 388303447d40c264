#include "codec/md5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace procurat {
namespace {

// Fetched once rather than at every digest. OpenSSL is told not to tear itself down at exit:
// a background thread (a user-service reconnection) may still be hashing while the process
// ends, and would crash on the freed state.
const EVP_MD* md5() {
  static const EVP_MD* md = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return EVP_MD_fetch(nullptr, "MD5", nullptr);
  }();
  return md;
}

// Before main, so that no other library initialises OpenSSL with the exit handler first.
[[maybe_unused]] const bool kReady = md5() != nullptr;

}  // namespace

std::string Md5Raw(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md5(), nullptr);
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

std::string Sha256Raw(std::string_view data) {
  static const EVP_MD* sha256 = [] {
    md5();  // OpenSSL set up without its exit handler first
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, sha256, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool SecretEquals(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace procurat
