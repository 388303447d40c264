// Stand-in for the operator's user service on loopback: full-duplex RPC frames, the
// credential prefix check, Test, UserInfo for the demo users, OpDataX and GetProp on an
// in-memory prop store, and switches that make it answer "service stopped" or drop
// connections.
//
//   devstack_user_service [--port N] [--users FILE] [--app-id ID] [--auth-key KEY]
//                         [--mode normal|stopped[:N]|close[:N]]
//
// Prints "port=NNNN" as its first line. Run-time controls (never affected by the mode):
//   DevMode(mode) -> "ok"; DevLastCall() -> "name|argument count|client description";
//   DevStats() -> "calls=N connections=M".
#include <fmt/core.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/md5.h"
#include "patron/hprose_convert.h"
#include "patron/hprose_reader.h"
#include "patron/hprose_writer.h"
#include "patron/records.h"

namespace asio = boost::asio;
using asio::ip::tcp;
namespace hp = procurat::patron::hprose;
using procurat::patron::DataValue;

namespace {

// Loaded once by loadUsers and not changed afterwards. A token has to be exactly 32 characters
// long to be found, since findUser tells tokens from ids by that length.
struct DemoUser {
  uint64_t id = 0;
  std::string token, username, nick;
  int64_t appid = 0, channelid = 0;
};

struct Mode {
  std::string kind = "normal";  // normal, stopped, close
  int64_t remaining = -1;       // calls left before going back to normal; -1 = for good
};

// "stopped:3" gives kind "stopped" with remaining 3; without a colon, find returns npos, substr
// takes the whole text and remaining stays -1. Both an unknown kind and a count that std::stoll
// can't read throw, so callers must catch.
Mode parseMode(const std::string& text) {
  Mode m;
  auto colon = text.find(':');
  m.kind = text.substr(0, colon);
  if (colon != std::string::npos) m.remaining = std::stoll(text.substr(colon + 1));
  if (m.kind != "normal" && m.kind != "stopped" && m.kind != "close")
    throw std::invalid_argument("unknown mode " + text);
  return m;
}

class Service {
 public:
  // These three fields are read without a lock by all connection threads, so they have to be
  // filled in before the first connection is accepted.
  std::string appId = "1001";
  std::string authKey;
  std::vector<DemoUser> users;

  void SetMode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  void CountConnection() { ++connections_; }

  // What to do with a request body: an answer, or nothing to close the connection.
  std::optional<std::string> Handle(const std::string& body) {
    // The body is a text credential, a zero byte, then the serialized call. The search takes the
    // first zero byte, so the credential itself can't contain one.
    size_t zero = body.find('\0');
    if (zero == std::string::npos) return errorReply("invalid credential");
    std::string prefix = body.substr(0, zero);
    std::string clientInfo;
    if (!checkCredential(prefix, clientInfo)) return errorReply("invalid credential");

    hp::Reader r(std::string_view(body).substr(zero + 1));
    hp::Value name;
    std::vector<hp::Value> args;
    // ReadValue returns something true on failure, as FromValue does further down, so these
    // conditions read as "if it failed".
    if (!r.TryTag('C') || r.ReadValue(name) || name.kind() != hp::Kind::String)
      return errorReply("malformed request");
    // Hprose numbers its back references afresh for the argument list, so the reader has to forget
    // the ones from the method name.
    r.Reset();
    // The list is optional: a call without one goes on with empty args.
    if (r.Peek() == 'a') {
      hp::Value list;
      if (r.ReadValue(list)) return errorReply("malformed request");
      args = list.AsList();
    }
    // The 't' flag may follow the arguments; it is skipped and its absence is fine. The closing
    // 'z' is required.
    r.TryTag('t');
    if (!r.TryTag('z')) return errorReply("malformed request");

    const std::string& method = name.Text();
    // Control calls branch off before the counting block, so they change neither the call count
    // nor the last call, and they still work while the mode is "stopped" or "close". control takes
    // mu_ itself, so this must also stay outside the lock below.
    if (method.rfind("Dev", 0) == 0) return control(method, args);
    {
      // The lock ends with this block because getProp and opData lock mu_ again, and std::mutex is
      // not recursive. Calls refused by the mode are still counted and recorded.
      std::lock_guard lock(mu_);
      ++calls_;
      lastCall_ = fmt::format("{}|{}|{}", method, args.size(), clientInfo);
      if (mode_.kind != "normal") {
        // Copied first, because the next line may reset mode_ to normal while this call must still
        // fail. With "stopped:2" the first call takes remaining to 1, the second takes it to 0 and
        // resets the mode, and both are refused; the third is answered.
        std::string kind = mode_.kind;
        if (mode_.remaining > 0 && --mode_.remaining == 0) mode_ = Mode{};
        if (kind == "close") return std::nullopt;
        return errorReply("service stopped");
      }
    }
    return call(method, args);
  }

 private:
  // Expects "app|t|digest" with the client description directly after the 32 digest characters.
  // For "1001|5|" plus digest plus "demo", bar1 is 4, bar2 is 6, the digest fills positions 7 to
  // 38 and clientInfo starts at 39. The size check keeps both substr calls in range and allows an
  // empty description.
  bool checkCredential(const std::string& prefix, std::string& clientInfo) {
    auto bar1 = prefix.find('|');
    if (bar1 == std::string::npos) return false;
    auto bar2 = prefix.find('|', bar1 + 1);
    if (bar2 == std::string::npos || prefix.size() < bar2 + 1 + 32) return false;
    std::string app = prefix.substr(0, bar1);
    std::string t = prefix.substr(bar1 + 1, bar2 - bar1 - 1);
    std::string digest = prefix.substr(bar2 + 1, 32);
    clientInfo = prefix.substr(bar2 + 1 + 32);
    // The digest is the MD5 of app, t and the key joined by "&", compared as exact text, so letter
    // case matters.
    return app == appId && digest == procurat::Md5Sum(app + "&" + t + "&" + authKey);
  }

  static std::string errorReply(const std::string& text) {
    hp::Writer w;
    w.WriteTag('E');
    w.WriteString(text);
    w.WriteTag('z');
    return w.Take();
  }

  static std::string resultReply(const hp::Value& v) {
    hp::Writer w;
    w.WriteTag('R');
    (void)w.WriteValue(v);
    w.WriteTag('z');
    return w.Take();
  }

  // A 32-character string is looked up as a token only, with no fallback to the id; other values
  // must convert to an unsigned id. The returned pointer points into users and stays valid only
  // while that vector is unchanged. Null means no such user.
  const DemoUser* findUser(const hp::Value& who) {
    uint64_t id = 0;
    if (who.kind() == hp::Kind::String && who.Text().size() == 32) {
      for (const auto& u : users)
        if (u.token == who.Text()) return &u;
      return nullptr;
    }
    if (hp::FromValue(who, id)) return nullptr;
    for (const auto& u : users)
      if (u.id == id) return &u;
    return nullptr;
  }

  // The result travels as JSON text inside a string value. An unknown user is still a successful
  // reply, with result 1 in the JSON instead of an error frame.
  std::string userJson(const DemoUser* u) {
    boost::json::object o;
    if (!u) {
      o["result"] = 1;
      o["msg"] = "user not found";
      return boost::json::serialize(o);
    }
    o["result"] = 0;
    o["msg"] = "ok";
    o["id"] = u->id;
    o["username"] = u->username;
    o["nick"] = u->nick;
    o["appid"] = u->appid;
    o["channelid"] = u->channelid;
    return boost::json::serialize(o);
  }

  std::optional<std::string> control(const std::string& method,
                                     const std::vector<hp::Value>& args) {
    std::lock_guard lock(mu_);
    if (method == "DevMode" && args.size() == 1 && args[0].kind() == hp::Kind::String) {
      try {
        // parseMode throws before the assignment happens, so a bad text leaves the current mode in
        // place.
        mode_ = parseMode(args[0].Text());
      } catch (const std::exception& e) {
        return errorReply(e.what());
      }
      return resultReply(hp::Value("ok"));
    }
    if (method == "DevLastCall") return resultReply(hp::Value(lastCall_));
    if (method == "DevStats")
      return resultReply(
          hp::Value(fmt::format("calls={} connections={}", calls_, connections_.load())));
    return errorReply("unknown method " + method);
  }

  // The argument count is part of the match: Test with two arguments ends up as "unknown method".
  // OpDataX is passed on with any count and checks it itself.
  std::optional<std::string> call(const std::string& method, const std::vector<hp::Value>& args) {
    if (method == "Test" && args.size() == 1) return resultReply(args[0]);
    if ((method == "UserInfo" || method == "UserInfoNoLoginData" ||
         method == "UserInfoWithoutCache") &&
        args.size() == 1)
      return resultReply(hp::Value(userJson(findUser(args[0]))));
    if (method == "GetProp" && args.size() == 2) return getProp(args);
    if (method == "OpDataX") return opData(args);
    return errorReply("unknown method " + method);
  }

  std::optional<std::string> getProp(const std::vector<hp::Value>& args) {
    const DemoUser* u = findUser(args[0]);
    std::vector<int64_t> ids;
    if (hp::FromValue(args[1], ids)) return errorReply("bad dataID");
    std::map<int64_t, int64_t> out;
    std::lock_guard lock(mu_);
    // Indexing creates missing entries, so a property never set reads as 0, and even this read
    // needs the lock. An unknown user gets 0 for each id, and repeated ids collapse into one
    // entry.
    for (int64_t id : ids) out[id] = u ? props_[u->id][id] : 0;
    return resultReply(hp::ToValue(out));
  }

  // opType, userIDorToken, data, options, ext: the client description is not an argument.
  std::optional<std::string> opData(const std::vector<hp::Value>& args) {
    if (args.size() != 5)
      return errorReply(fmt::format("OpDataX takes 5 arguments, got {}", args.size()));
    const DemoUser* u = findUser(args[1]);
    std::map<int64_t, int64_t> data;
    if (hp::FromValue(args[2], data)) return errorReply("bad data");
    std::map<int64_t, DataValue> result;
    std::string status = "ok";
    if (!u) {
      status = "user not found";
    } else {
      // Held over both the check and the write, so two connections can't spend the same balance.
      std::lock_guard lock(mu_);
      auto& store = props_[u->id];
      for (const auto& [id, delta] : data) {
        if (store[id] + delta < 0) {
          status = "not enough";
          result.clear();
          break;
        }
        result[id] = DataValue{store[id], delta, store[id] + delta};
      }
      if (status == "ok")
        for (const auto& [id, dv] : result) store[id] = dv.After;
    }
    // Refusals such as "not enough" come back as a normal result, a list of status and values;
    // error replies are kept for malformed arguments.
    return resultReply(hp::Value(hp::List{hp::Value(status), hp::ToValue(result)}));
  }

  // Guards mode_, calls_, lastCall_ and props_.
  std::mutex mu_;
  Mode mode_;
  int64_t calls_ = 0;
  // Atomic because CountConnection raises it without taking mu_.
  std::atomic<int64_t> connections_{0};
  std::string lastCall_;
  // User id, then property id, then value; it lives only as long as the process.
  std::map<uint64_t, std::map<int64_t, int64_t>> props_;
};

uint32_t be32(const char* p) {
  // The step through uint8_t matters where char is signed: a byte 0x80 would otherwise widen to
  // 0xFFFFFF80 and spoil the upper bytes.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Runs on one thread per connection and handles its requests strictly one after another. The
// socket is owned here, so each return closes the connection.
void serve(Service& svc, tcp::socket sock) {
  svc.CountConnection();
  boost::system::error_code ec;
  for (;;) {
    std::array<char, 8> head{};
    asio::read(sock, asio::buffer(head.data(), 4), ec);
    if (ec) return;
    uint32_t word = be32(head.data());
    // The top bit of the length word says that four more header bytes follow; the other 31 bits
    // are the body length, which does not include them.
    bool full = word & 0x80000000u;
    uint32_t n = word & 0x7FFFFFFFu;
    if (full) {
      asio::read(sock, asio::buffer(head.data() + 4, 4), ec);
      if (ec) return;
    }
    // Checked before the buffer is allocated, so a length above 64 MiB ends the connection instead
    // of claiming that memory.
    if (n > (64u << 20)) return;
    std::string body(n, '\0');
    asio::read(sock, asio::buffer(body.data(), n), ec);
    if (ec) return;
    std::optional<std::string> reply = svc.Handle(body);
    if (!reply) {
      sock.close(ec);
      return;
    }
    std::string frame(full ? 8 : 4, '\0');
    // The reply uses the same form as the request. A 5-byte reply to a full frame gets the word
    // 0x80000005, sent as 80 00 00 05, and then the request's four extra bytes unchanged, so the
    // client can match the two.
    uint32_t len = static_cast<uint32_t>(reply->size()) | (full ? 0x80000000u : 0);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(len >> (24 - 8 * i));
    if (full) std::copy(head.begin() + 4, head.end(), frame.begin() + 4);
    frame += *reply;
    asio::write(sock, asio::buffer(frame), ec);
    if (ec) return;
  }
}

// The app id and key are optional in the file, but "users" and every field of a user are required;
// a missing or mistyped one throws, which main reports before exiting with 2.
void loadUsers(Service& svc, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = boost::json::parse(ss.str()).as_object();
  if (auto* v = doc.if_contains("app_id")) svc.appId = std::string(v->as_string());
  if (auto* v = doc.if_contains("auth_key")) svc.authKey = std::string(v->as_string());
  for (const auto& e : doc.at("users").as_array()) {
    const auto& o = e.as_object();
    DemoUser u;
    u.id = o.at("id").to_number<uint64_t>();
    u.token = std::string(o.at("token").as_string());
    u.username = std::string(o.at("username").as_string());
    u.nick = std::string(o.at("nick").as_string());
    u.appid = o.at("appid").to_number<int64_t>();
    u.channelid = o.at("channelid").to_number<int64_t>();
    svc.users.push_back(u);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Service svc;
  unsigned short port = 0;
  std::string usersFile = PROCURAT_DEVSTACK_DIR "/demo_users.json";
  std::string appId, authKey, mode = "normal";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port")
      port = static_cast<unsigned short>(std::stoi(value));
    else if (flag == "--users")
      usersFile = value;
    else if (flag == "--app-id")
      appId = value;
    else if (flag == "--auth-key")
      authKey = value;
    else if (flag == "--mode")
      mode = value;
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  try {
    loadUsers(svc, usersFile);
    // Applied after loadUsers so that the command line wins over the file; an empty value counts
    // as not given.
    if (!appId.empty()) svc.appId = appId;
    if (!authKey.empty()) svc.authKey = authKey;
    svc.SetMode(parseMode(mode));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // With port 0 the system picks a free port, so the number is read back from the acceptor.
  std::printf("port=%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  // Output to a pipe is buffered and the loop below never ends, so without the flush a parent
  // process would wait for the port in vain.
  std::fflush(stdout);
  for (;;) {
    tcp::socket sock(io);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) continue;
    // std::thread copies its arguments, so std::ref is needed to share the one Service. Detaching
    // is possible because svc lives in main, which does not leave the accept loop.
    std::thread(serve, std::ref(svc), std::move(sock)).detach();
  }
}
