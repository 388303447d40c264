/*
 * Seals and opens short texts with RC4 under keys derived from MD5 digests. Both directions meet
 * in AuthcodeAt, which derives the cipher key from the secret and the keyC prefix, then either
 * builds and encrypts the block or decrypts it and checks expiry, length and digest in that order.
 * Authcode supplies the current time; DecryptPayload undoes the transport spelling first and
 * parses the opened text afterwards. Failures go through fail, which logs them and yields the
 * empty string.
 */
#include "codec/authcode.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "codec/base64.h"
#include "codec/md5.h"
#include "io/console_log.h"

namespace procurat {
namespace {

constexpr size_t kExpiryLen = 10;
constexpr size_t kDigestLen = 16;

// RC4: the first loops mix the key into a permutation of 0..255, the last XORs each byte with the
// keystream, so the same call encrypts and decrypts. The key must not be empty, because its length
// is a divisor; AuthcodeAt passes 64 characters.
std::string rc4(std::string_view cryptKey, std::string_view data) {
  std::array<unsigned char, 256> box;
  for (int i = 0; i < 256; ++i) box[i] = static_cast<unsigned char>(i);
  unsigned j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + box[i] + static_cast<unsigned char>(cryptKey[i % cryptKey.size()])) & 255;
    std::swap(box[i], box[j]);
  }
  std::string out(data);
  unsigned a = 0;
  j = 0;
  for (char& c : out) {
    a = (a + 1) & 255;
    j = (j + box[a]) & 255;
    std::swap(box[a], box[j]);
    c = static_cast<char>(static_cast<unsigned char>(c) ^ box[(box[a] + box[j]) & 255]);
  }
  return out;
}

// Printable form of arbitrary bytes for the console.
std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

std::string fail(std::string_view description) {
  console::Printf("authcode error:Error{{text:{}}}", quoted(description));
  return {};
}

}  // namespace

std::string Authcode(std::string_view text, bool isEncode, std::string_view key, int64_t expiry,
                     int cKeyLen) {
  return AuthcodeAt(static_cast<int64_t>(std::time(nullptr)), text, isEncode, key, expiry, cKeyLen);
}

std::string AuthcodeAt(int64_t now, std::string_view text, bool isEncode, std::string_view key,
                       int64_t expiry, int cKeyLen) {
  const size_t keyLen = static_cast<size_t>(std::clamp(cKeyLen, 0, 32));
  if (expiry < 0) expiry = 0;
  // An empty key would be known to everybody.
  if (key.empty()) return fail("auth[]empty key");

  const std::string mKey = Md5Sum(key);
  const std::string keyA = Md5Sum(std::string_view(mKey).substr(0, 16));
  const std::string keyB = Md5Sum(std::string_view(mKey).substr(16, 16));
  std::string keyC;
  if (keyLen > 0) {
    if (isEncode) {
      // The prefix is the tail of the MD5 hex of the clock, so with keyLen 10 it is characters 22
      // to 31. The decoder reads it back from the front of the text.
      keyC = Md5Sum(std::to_string(now)).substr(32 - keyLen);
    } else {
      if (text.size() < keyLen) return fail(fmt::format("auth[{}]textLen<={}", text, keyLen));
      keyC = std::string(text.substr(0, keyLen));
    }
  }
  const std::string cryptKey = keyA + Md5Sum(keyA + keyC);

  if (isEncode) {
    // Ten digits keep the field at kExpiryLen: now 1700000000 with expiry 60 gives "1700000060",
    // and no limit gives ten zeros.
    std::string block = fmt::format("{:010d}", expiry < 1 ? 0 : now + expiry);
    std::string message(text);
    block += Md5Sum(message + keyB).substr(0, kDigestLen);
    block += message;
    std::string encoded = Base64Encode(rc4(cryptKey, block));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return keyC + encoded;
  }

  const std::string cipher = Base64Decode(text.substr(keyLen));
  if (cipher.empty()) return fail(fmt::format("auth[{}]textLen<=0", cipher));
  const std::string result = rc4(cryptKey, cipher);
  const int64_t expires = Atoi64(std::string_view(result).substr(0, kExpiryLen), 0);
  if (expires != 0 && expires <= now) return fail(fmt::format("auth[{}]", cipher));
  // The 26 bytes must be there before the substr calls below, which throw when they start past the
  // end; exactly 26 means an empty message.
  if (result.size() < kExpiryLen + kDigestLen) return fail(fmt::format("auth[{}]", cipher));
  std::string_view message = std::string_view(result).substr(kExpiryLen + kDigestLen);
  std::string digest = Md5Sum(std::string(message) + keyB).substr(0, kDigestLen);
  if (std::string_view(result).substr(kExpiryLen, kDigestLen) != digest)
    return fail(fmt::format("auth[{}]", cipher));
  return std::string(message);
}

QueryValues DecryptPayload(std::string_view data, std::string_view key) {
  std::string text(data);
  for (char& c : text) {
    if (c == '-')
      c = '/';
    else if (c == ',')
      c = '+';
  }
  return ParseQuery(Authcode(text, false, key));
}

}  // namespace procurat
