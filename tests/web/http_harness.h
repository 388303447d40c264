#pragma once
// An in-process server on 127.0.0.1 and a raw-socket HTTP/1.1 client for the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "web/context.h"
#include "web/server.h"

namespace procurat::webtest {

struct Response {
  int status = 0;  // 0: the connection ended before a whole answer arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return {};
  }
};

class Client {
 public:
  // Connects to 127.0.0.1, or to ::1 when ipv6.
  explicit Client(uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // Only a guard against a hung test; no test relies on it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the peer has gone.
  bool Send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      raw.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer (Content-Length framed).
  Response Read() {
    Response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    size_t length = 0;
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        if (line.substr(0, colon) == "Content-Length") length = std::stoul(value);
      }
      pos = next;
    }
    while (buf_.size() < length) {
      if (!Fill()) return r;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    r.status = std::stoi(statusLine.substr(9, 3));
    return r;
  }

  Response RoundTrip(std::string_view raw) {
    if (!Send(raw)) return {};
    return Read();
  }

  // True when the peer closes the connection (end of stream) before sending anything more.
  bool SeesClose() { return buf_.empty() && !Fill(); }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// A POST request with a body and its Content-Length.
inline std::string Post(std::string_view target, std::string_view body,
                        std::string_view contentType = "application/x-www-form-urlencoded",
                        std::string_view extraHeaders = "") {
  std::string r = "POST ";
  r += target;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!contentType.empty()) {
    r += "Content-Type: ";
    r += contentType;
    r += "\r\n";
  }
  r += extraHeaders;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// Serves a router on an ephemeral loopback port with two I/O threads; `address` "" is the
// service's own default (every interface).
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const web::Router> router, web::ServerOptions opts = {},
                      std::string address = "127.0.0.1")
      : guard_(io_.get_executor()) {
    opts.address = std::move(address);
    opts.port = 0;
    server_ = std::make_unique<web::Server>(io_, std::move(router), opts);
    if (auto err = server_->Listen()) throw std::runtime_error(err.Text());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    server_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t Port() const { return server_->BoundPort(); }
  web::Server& Server() { return *server_; }
  // The context that runs the server; peers' clients may share it, as in the service.
  boost::asio::io_context& Io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::unique_ptr<web::Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace procurat::webtest
