// Builds the encrypted "data" header of the device-document routes, as a game client does:
//
//   devstack_payload APPID KEY FIELDS
//
// FIELDS is URL query text ("userid=10004&jsonStr=%7B%7D"); KEY is the setting
// "authcode.key". Prints the payload in transport form ("/" written as "-", "+" as ",").
#include <cstdio>
#include <string>

#include "codec/authcode.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s APPID KEY FIELDS\n", argv[0]);
    return 2;
  }
  std::string appid = argv[1];
  std::string data = procurat::Authcode(argv[3], true, appid + argv[2] + appid);
  for (char& c : data) {
    if (c == '/') c = '-';
    if (c == '+') c = ',';
  }
  std::printf("%s\n", data.c_str());
  return data.empty() ? 1 : 0;
}
