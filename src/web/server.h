#pragma once
// HTTP/1.1 server on Asio: requests are read and parsed on the I/O threads; handlers run
// there too, each as a coroutine (io/coro.h): their waits for MariaDB and the peers
// suspend it instead of blocking the thread. Inline middlewares and the router's own 404
// run before any coroutine is started.
#include <chrono>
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
  // Empty: every interface, IPv6 and IPv4 on one socket where the system has IPv6, else
  // every IPv4 interface.
  std::string address;
  uint16_t port = 0;                // 0: the system picks a free port
  size_t maxHeaderBytes = 1048576;  // "http.max_header_bytes"; larger header block -> 431
  size_t maxBodyBytes = 8388608;    // "http.max_body_bytes"; larger body -> 413
  // A connection must deliver a complete request within readTimeout of its first byte
  // (of accepting, for the first request) and is closed after idleTimeout without one.
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds idleTimeout{60000};
  // "http.request_timeout": every wait of a handler (pool, statement, peers, claim) ends by
  // then, counted from the request's last byte; the handler answers the failure of the step
  // that ran out. 0: no deadline (the operator endpoint).
  std::chrono::milliseconds requestTimeout{30000};
  bool recordMetrics = true;  // count answers by route and status (off for the admin port)
  // "http.max_in_flight": handlers running at once; beyond it a request is answered 503
  // "server busy" at once. 0: no bound (the operator endpoint).
  int maxInFlight = 0;
  // "http.max_connections": connections open at once; one more is closed as soon as it is
  // accepted. 0: no bound.
  int maxConnections = 0;
};

// The io_context must outlive the Server; someone else runs it (any number of threads).
class Server {
 public:
  Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions opts);
  // Stops and waits for running handlers (unless the io_context has stopped).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting; returns the error when the port cannot be opened (in the
  // router's debug mode it is also printed on standard error).
  Error Listen();
  uint16_t BoundPort() const;
  // Closes the listener and every connection; requests in flight get no answer.
  void Stop();
  // Orderly stop: stops accepting, closes connections without a request, lets requests in
  // flight be answered (then closes their connections) for at most `grace`, and then
  // closes what is left like Stop. True when no handler is still running on return; false
  // when some were cut off (they run on until they return, and the destructor waits for
  // them).
  bool Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace procurat::web
