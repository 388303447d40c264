/*
 * Finds the caller's address from request headers or the connection, and tests a text for
 * membership in a list.
 */
#include "api/request_util.h"

#include <algorithm>

#include "web/context.h"

namespace procurat::api {

std::string GetIp(const web::Context& c) {
  std::string ip;
  for (const char* name : {"X-Forwarded-For", "Ali-Cdn-Real-Ip", "Remote_addr"}) {
    ip = c.Header(name);
    if (!ip.empty()) break;
  }
  if (ip.empty()) ip = c.RemoteAddr();
  // With no separator, find gives npos and the text stays whole; "a, b:80" becomes "a, b", then
  // "a".
  ip = ip.substr(0, ip.find(':'));
  return ip.substr(0, ip.find(','));
}

bool InStringArray(std::string_view text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace procurat::api
