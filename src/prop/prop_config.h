#pragma once
// Settings of the prop client. Zero (or negative) values take the defaults.
#include <string>

namespace procurat::prop {

struct Config {
  std::string Addr;               // host:port
  int MaxConcurrentRequests = 0;  // frames the send queue holds; 2,048
  int Heartbeat = 0;              // seconds of read silence before a heartbeat; 10
  int RequestTimeout = 0;         // seconds to wait for a reply; 7
  int RetryConnInterval = 0;      // seconds between reconnection attempts; 5
  int TcpReadBufSize = 0;         // bytes; 8 MiB
  int TcpWriteBufSize = 0;        // bytes; 8 MiB
};

// Writes the defaults into the zero fields.
void ApplyDefaults(Config& cfg);

}  // namespace procurat::prop
