#pragma once
// Shared pieces of the prop tests: io threads, a capturing logger, a loopback peer.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "prop/codec.h"
#include "prop/logger.h"

namespace procurat::prop::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : guard_(asio::make_work_guard(ioc)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    // Let closed connections finish their handlers, then stop whatever is left.
    for (int i = 0; i < 300 && !ioc.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ioc.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class CaptureLogger : public Logger {
 public:
  void Log(LogLevel level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(line));
  }
  // Lines at the level that contain the text.
  int Count(LogLevel level, std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [l, s] : lines_) n += l == level && s.find(text) != std::string::npos;
    return n;
  }
  int CountLevel(LogLevel level) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [l, s] : lines_) n += l == level;
    return n;
  }
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& [l, s] : lines_) out += std::to_string(static_cast<int>(l)) + " " + s + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Installs a capturing logger for the scope.
struct LogScope {
  LogScope() : log(std::make_shared<CaptureLogger>()) { SetLogger(log); }
  ~LogScope() { SetLogger(nullptr); }
  std::shared_ptr<CaptureLogger> log;
};

// A connected pair over loopback: `client` belongs to the caller's io_context, `peer` is a
// blocking socket for the test to play the prop server with.
struct LoopbackPair {
  explicit LoopbackPair(asio::io_context& ioc) : client(ioc), peer(own) {
    tcp::acceptor acceptor(own, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  void Write(const Bytes& bytes) { asio::write(peer, asio::buffer(bytes)); }
  void WriteMessage(uint16_t id, Bytes body) {
    Message m = NewMessage(id);
    m.Body = std::move(body);
    Bytes out;
    Encode(m, out);
    Write(out);
  }
  // Decodes what the client sends.
  StreamDecoder Reader() {
    return StreamDecoder([this](std::span<uint8_t> into, bool& eof, std::string& err) -> size_t {
      boost::system::error_code ec;
      size_t n = peer.read_some(asio::buffer(into.data(), into.size()), ec);
      if (ec == asio::error::eof)
        eof = true;
      else if (ec)
        err = ec.message();
      return ec ? 0 : n;
    });
  }

  asio::io_context own;
  tcp::socket client;
  tcp::socket peer;
};

}  // namespace procurat::prop::testing
