#pragma once
// A tiny blocking HTTP/1.1 server for stand-in peers: 127.0.0.1 only, one thread per
// connection, connections kept open between requests unless the client closes them.
// Enough for the service's outbound clients; not meant for anything else.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace procurat::devstack {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // without the query
  std::string version;                         // "HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

// Binds 127.0.0.1:port (0 = any free port) and returns the bound port; -1 on failure.
int Listen(uint16_t port);
// Accepts connections on the listening socket forever.
[[noreturn]] void Serve(int listenFd, HttpHandler handler);
// Port of a listening socket.
uint16_t BoundPort(int listenFd);

// The standard reason phrase of a status ("Internal Server Error").
std::string ReasonPhrase(int status);

}  // namespace procurat::devstack
