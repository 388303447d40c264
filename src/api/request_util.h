#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace procurat::web {
class Context;
}

namespace procurat::api {

// The caller address: the first non-empty of the headers X-Forwarded-For, Ali-Cdn-Real-Ip
// and Remote_addr, else the connection's peer; cut at the first ":" and then at the first
// ",". Client-supplied, so never a basis for trust.
std::string GetIp(const web::Context& c);

// True when `text` equals one element of `list` byte for byte.
bool InStringArray(std::string_view text, const std::vector<std::string>& list);

}  // namespace procurat::api
