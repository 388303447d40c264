#pragma once
// HTTP/1.1 server on Asio: requests are read and parsed on the I/O threads; handlers run
// on a bounded worker pool (they block on MariaDB, libcurl and peers).
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace boost::asio {
class io_context;
}

namespace procurat::web {

class Router;

struct ServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 0;                       // 0: the system picks a free port
  size_t maxHeaderBytes = 1048576;         // "http.max_header_bytes"
  size_t maxBodyBytes = 8388608;           // "http.max_body_bytes"
  int workerThreads = 16;                  // handler pool
};

class Server {
 public:
  Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions opts);
  ~Server();
  // Binds and starts accepting; returns the error when the port cannot be opened.
  Error Listen();
  uint16_t BoundPort() const;
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace procurat::web
