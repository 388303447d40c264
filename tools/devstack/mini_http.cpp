#include "mini_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace procurat::devstack {
namespace {

constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

// `buf` carries what was read beyond the previous request on the same connection.
bool readRequest(int fd, std::string& buf, HttpRequest& req) {
  char chunk[8192];
  size_t headerEnd;
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by up to one chunk before the
    // request is refused.
    if (buf.size() > kMaxHeader) return false;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string_view head(buf.data(), headerEnd);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // With no first space, sp1 + 1 wraps to 0 and this search finds nothing either, so the one check
  // below covers both cases.
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated header keeps its last value.
    req.headers[name] = std::string(value);
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  if (length > kMaxBody) return false;
  // line and head are views into buf, so the version must be copied out before buf is cleared.
  req.version = std::string(line.substr(sp2 + 1));
  req.body = buf.substr(headerEnd + 4);
  buf.clear();
  while (req.body.size() < length) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  // With a Content-Length of 5 and 12 bytes after the headers, the 7 extra bytes begin the next
  // request.
  buf = req.body.substr(length);
  req.body.resize(length);
  return true;
}

// HTTP/1.0 closes unless the client asks for keep-alive; other versions stay open unless it sends
// close.
bool wantsClose(const HttpRequest& req) {
  auto it = req.headers.find("connection");
  std::string v = it == req.headers.end() ? std::string() : it->second;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (req.version == "HTTP/1.0") return v.find("keep-alive") == std::string::npos;
  return v.find("close") != std::string::npos;
}

// send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished client into
// an error here instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Requests on one connection until the client closes it or asks to: the service's client
// keeps connections open between calls.
void handle(int fd, const HttpHandler& handler) {
  std::string buf;
  for (;;) {
    HttpRequest req;
    if (!readRequest(fd, buf, req)) break;
    HttpAnswer a = handler(req);
    bool close = wantsClose(req);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    if (!a.contentType.empty()) out += "Content-Type: " + a.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "\r\n";
    out += a.body;
    if (!writeAll(fd, out) || close) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t BoundPort(int listenFd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void Serve(int listenFd, HttpHandler handler) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The reference stays valid because Serve never returns, so its handler parameter outlives the
    // detached threads.
    std::thread([fd, &handler] { handle(fd, handler); }).detach();
  }
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace procurat::devstack
