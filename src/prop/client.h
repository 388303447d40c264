#pragma once
// The prop client: one connection at a time, requests matched to replies by GUID,
// time-outs, and reconnection when the connection is lost.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "io/writer_first_mutex.h"
#include "prop/prop_config.h"
#include "prop/request.h"

namespace boost::asio {
class io_context;
}

namespace procurat::prop {

class Socket;
struct Message;
class PendingTable;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Applies the defaults to cfg, connects and starts the connection on `ioc`; no client
  // when the first connection fails.
  static std::pair<std::shared_ptr<Client>, Error> NewClient(boost::asio::io_context& ioc,
                                                             Config cfg);
  // The same, but a client whatever the first connection did: when it failed (the error
  // comes with the client), the client starts closed and reconnects every
  // RetryConnInterval seconds until it connects.
  static std::pair<std::shared_ptr<Client>, Error> Start(boost::asio::io_context& ioc, Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Message 4001. `guid`: the request GUID as 32 hex digits; empty: a new one.
  Result Action(std::string_view opType, uint32_t userID, const Awards& awards, uint8_t options,
                const std::vector<std::string>& ext = {}, std::string_view guid = {});
  // Message 4000.
  Result ActionWithSession(std::string_view opType, uint32_t userID, uint32_t hallID,
                           std::string_view session, const Awards& awards, uint8_t options,
                           const std::vector<std::string>& ext = {}, std::string_view guid = {});

  // Queues the message and waits for the reply filed under guid.
  Result Send(const std::string& guid, Message& msg);
  // Handler of message 4002.
  Error Recv(Socket& s, const Message& msg);

  // Closes the current connection without reconnecting.
  void Close();
  // True while the connection is down and a reconnection runs.
  bool IsClosed() const { return closed_.load(); }
  const Config& GetConfig() const { return cfg_; }

 private:
  struct Token {};

 public:
  Client(Token, boost::asio::io_context& ioc, Config cfg);

 private:
  // Installs the close handler and the reply handler.
  void wire(Socket& s);
  void onLost();
  void reconnLoop();
  Result request(uint16_t messageID, std::vector<uint8_t> body, const std::string& guid);

  boost::asio::io_context& ioc_;
  Config cfg_;
  std::unique_ptr<PendingTable> pending_;
  std::atomic<bool> closed_{false};
  // Readers send through socket_, the reconnection replaces it: steady senders must not keep
  // the swap waiting.
  WriterFirstMutex mu_;
  std::shared_ptr<Socket> socket_;

  std::mutex wmu_;
  std::condition_variable wcv_;
  bool lost_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// The process-wide client. The first call creates it, connected or reconnecting (the error
// of the first connection is returned); later calls close it and create none.
Error InitClient(boost::asio::io_context& ioc, Config cfg);
// Absent until InitClient ran.
std::shared_ptr<Client> CurrentClient();
// Replaces the process-wide client (start-up and tests).
void SetCurrentClient(std::shared_ptr<Client> client);

// The operations on the process-wide client. Empty when there is none (its creation failed
// at start): the operation cannot run and nothing is sent.
std::optional<Result> Action(std::string_view opType, uint32_t userID, const Awards& awards,
                             uint8_t options, const std::vector<std::string>& ext = {},
                             std::string_view guid = {});
std::optional<Result> ActionWithSession(std::string_view opType, uint32_t userID, uint32_t hallID,
                                        std::string_view session, const Awards& awards,
                                        uint8_t options, const std::vector<std::string>& ext = {},
                                        std::string_view guid = {});

}  // namespace procurat::prop
