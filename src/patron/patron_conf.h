#pragma once
// Settings of the user-service client, decoded from configuration section "patron".
#include <cstdint>
#include <string>

namespace procurat::patron {

struct PatronConf {
  std::string IP;           // "ip"
  int64_t Port = 0;         // "port"
  int64_t MaxPoolSize = 0;  // "max_pool_size"; 0 stands for 10
  std::string AppID;        // "app_id"
  std::string AuthKey;      // "auth_key"
};

}  // namespace procurat::patron
