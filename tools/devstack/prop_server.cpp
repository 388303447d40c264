// Stand-in for the prop server on loopback: answers operations 4000/4001 with 4002 replies,
// keeps per-user balances, echoes heartbeats, and can be switched at run time (commands on
// standard input, one a line) to misbehave for tests:
//   code default|op TYPE|user ID N   reply code (per operation type or user wins)
//   silent on|off                    receive operations without replying
//   delay MS                         wait before replying
//   close-after N                    close the connection on the N-th operation from now
//   close                            close every connection now
//   split on|off                     write each reply frame in two parts with a pause
//   chunk on|off                     pad replies so they travel as subpack chunks
//   hb-reply on|off                  answer heartbeats
//   stats | balance ID | last | quit
// With --log-ops every operation is also written to standard error (for the demo); with
// --ledger FILE every applied operation is appended to FILE before its reply is written:
//   grant guid=GUID user=ID type=TYPE awards=ID:N,...
// (silent and delay thus give answers lost or late after applying).
// Answers to commands go to standard output, one line each; the first line is "port=N".
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger.h"
#include "prop/codec.h"
#include "prop/reader.h"
#include "prop/request.h"
#include "prop/socket.h"
#include "prop/startup.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace procurat::prop;

namespace {

constexpr size_t kChunkPadding = 20000;

// Shared by g.open, the connection's Serve thread and delayed replies, so the socket lives until
// the last of them lets go. writeMu keeps whole frames apart, since delayed replies and heartbeat
// answers are written from different threads.
struct Conn {
  tcp::socket sock;
  std::mutex writeMu;
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
};

struct Request {
  uint16_t msgID = 0;
  uint32_t user = 0;
  uint32_t hall = 0;
  std::string opType;
  std::string guid;  // 36-byte field as sent
  uint8_t options = 0;
  std::string session;  // hex of the 16 session bytes
  std::vector<std::pair<int32_t, int64_t>> awards;
  size_t len = 0;
};

// Settings, counters and balances shared by the connection threads and the command loop. mu guards
// them once main starts accepting; before that main fills in the options without locking.
struct State {
  std::mutex mu;
  int defaultCode = 0;
  std::map<std::string, int> opCodes;
  std::map<uint32_t, int> userCodes;
  bool silent = false;
  int delayMs = 0;
  int closeAfter = 0;
  bool split = false;
  bool chunk = false;
  bool hbReply = true;
  bool logOps = false;
  uint64_t connections = 0, requests = 0, heartbeats = 0, replies = 0;
  uint32_t lastHbTs = 0, lastHbDelay = 0;
  std::map<uint32_t, std::map<int32_t, int64_t>> balances;
  std::string last;
  std::set<std::shared_ptr<Conn>> open;
};

State g;
procurat::devstack::Ledger ledger;

// Text of a fixed-width field up to its first NUL, or the whole field when it has none.
std::string Field(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  return s.substr(0, s.find('\0'));
}

// Reads the body in wire order, skipping the 64-byte fields that are not used here. The op type
// starts at byte 200 (4 + 4 + 3 * 64), the GUID at 328 and the options at 364; awards follow at
// 365, or at 385 when the message carries the hall and session.
Request ParseRequest(const Message& m) {
  Request r;
  r.msgID = m.GetMessageID();
  r.len = m.Body.size();
  Reader rd(m.Body);
  r.user = rd.ReadUint32();
  uint32_t n = rd.ReadUint32();
  for (int i = 0; i < 3; ++i) rd.ReadBytes(64);
  r.opType = Field(rd.ReadBytes(64));
  rd.ReadBytes(64);
  auto guid = rd.ReadBytes(36);
  r.guid.assign(guid.begin(), guid.end());
  r.options = static_cast<uint8_t>(rd.ReadInt8());
  if (r.msgID == kMsgOpWithSession) {
    r.hall = rd.ReadUint32();
    r.session = BytesToUUID(rd.ReadBytes(16)).Str();
  }
  // n comes from the client: stopping at the first read error keeps a count larger than the body
  // from looping on, and a half-read pair is not added.
  for (uint32_t i = 0; i < n && !rd.LastErr; ++i) {
    int32_t id = rd.ReadInt32();
    int64_t v = rd.ReadInt64();
    if (!rd.LastErr) r.awards.emplace_back(id, v);
  }
  return r;
}

void WriteFrame(const std::shared_ptr<Conn>& c, Message& msg, bool split) {
  Bytes frame;
  Encode(msg, frame);
  // Held across both halves and the pause, so no other thread's frame can land in the middle of
  // this one.
  std::lock_guard lock(c->writeMu);
  boost::system::error_code ec;
  if (split && frame.size() > 1) {
    size_t half = frame.size() / 2;
    asio::write(c->sock, asio::buffer(frame.data(), half), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(c->sock, asio::buffer(frame.data() + half, frame.size() - half), ec);
  } else {
    asio::write(c->sock, asio::buffer(frame), ec);
  }
}

// Only shuts the socket down, which wakes a Serve thread blocked in its read; that thread then
// takes the connection out of g.open.
void CloseConn(const std::shared_ptr<Conn>& c) {
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_both, ec);
}

// Applies the operation and takes a snapshot of the settings under one lock, then replies, delays,
// closes or stays silent after releasing it. The effect thus stands even when the client gets no
// answer, and a slow reply does not block other connections.
void HandleOp(const std::shared_ptr<Conn>& c, const Message& m) {
  Request r = ParseRequest(m);
  int code;
  bool silent, split, chunk, closeNow = false;
  int delayMs;
  Bytes body;
  {
    std::lock_guard lock(g.mu);
    ++g.requests;
    code = g.defaultCode;
    if (auto it = g.opCodes.find(r.opType); it != g.opCodes.end()) code = it->second;
    // The last lookup wins: with default 0, op code 5 and user code 3 all matching, the reply
    // carries 3.
    if (auto it = g.userCodes.find(r.user); it != g.userCodes.end()) code = it->second;
    silent = g.silent;
    split = g.split;
    chunk = g.chunk;
    delayMs = g.delayMs;
    // Set to 2, the first operation is handled as usual (2 to 1) and the second closes (1 to 0);
    // at 0 the count stays off.
    if (g.closeAfter > 0 && --g.closeAfter == 0) closeNow = true;
    std::string awards;
    for (auto& [id, v] : r.awards)
      awards += fmt::format("{}{}:{}", awards.empty() ? "" : ",", id, v);
    g.last =
        fmt::format("last msg={} user={} hall={} type={} options={} session={} awards={} len={}",
                    r.msgID, r.user, r.hall, r.opType, r.options,
                    r.session.empty() ? "-" : r.session, awards.empty() ? "-" : awards, r.len);
    PutLE(body, r.user, 4);
    PutLE(body, r.awards.size(), 4);
    body.insert(body.end(), r.guid.begin(), r.guid.end());
    // Pads a GUID cut short by a truncated body, so the code still sits at offset 44. Each award
    // then takes 20 bytes (4 + 8 + 8), so two awards make a body of 85.
    body.resize(8 + 36, 0);
    body.push_back(static_cast<uint8_t>(code));
    // Codes 0 and 7 both count as applied; any other leaves the amounts and the ledger alone.
    bool ok = code == 0 || code == 7;
    auto& bal = g.balances[r.user];
    for (auto& [id, v] : r.awards) {
      if (ok) bal[id] += v;
      PutLE(body, static_cast<uint32_t>(id), 4);
      PutLE(body, static_cast<uint64_t>(v), 8);
      // The balance after this award. When applied, an ID listed twice with 5 and 3 on an empty
      // balance reports 5, then 8.
      PutLE(body, static_cast<uint64_t>(bal[id]), 8);
    }
    if (ok) {
      // Written under g.mu, before any reply is sent: the ledger keeps the order in which balances
      // changed.
      ledger.Append(fmt::format("grant guid={} user={} type={} awards={}",
                                r.guid.substr(0, r.guid.find('\0')), r.user, r.opType,
                                awards.empty() ? "-" : awards));
    }
    if (g.logOps) {
      std::string balances;
      for (auto& [id, v] : bal) balances += fmt::format(" {}:{}", id, v);
      std::fprintf(stderr, "prop-server: %s code=%d balance%s\n", g.last.c_str() + 5, code,
                   balances.c_str());
    }
  }
  if (closeNow) {
    CloseConn(c);
    return;
  }
  if (silent) return;
  if (chunk && body.size() < kChunkPadding) body.resize(kChunkPadding, 0);
  // mutable because the body is moved out into the message, so each copy is good for one call. It
  // locks g.mu itself, so it must run after the block above has released that mutex.
  auto reply = [c, body = std::move(body), split]() mutable {
    Message out = NewMessage(kMsgOpReply);
    out.Body = std::move(body);
    WriteFrame(c, out, split);
    std::lock_guard lock(g.mu);
    ++g.replies;
  };
  if (delayMs > 0) {
    // A thread per delayed reply lets Serve go on reading, so later operations and heartbeats are
    // not held up.
    std::thread([reply, delayMs]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      reply();
    }).detach();
  } else {
    reply();
  }
}

// Records the heartbeat even when answers are off, so stats still shows its arrival; the answer
// carries the same body back.
void HandleHeartbeat(const std::shared_ptr<Conn>& c, const Message& m) {
  bool answer;
  {
    std::lock_guard lock(g.mu);
    ++g.heartbeats;
    Reader rd(m.Body);
    g.lastHbTs = rd.ReadUint32();
    g.lastHbDelay = rd.ReadUint32();
    answer = g.hbReply;
  }
  if (!answer) return;
  Message out = NewMessage(kHeartbeatMsgID);
  out.Body = m.Body;
  WriteFrame(c, out, false);
}

void Serve(std::shared_ptr<Conn> c) {
  // Feeds the decoder: an orderly close sets eof, any other failure fills err, and both return 0
  // bytes.
  StreamDecoder dec([&](std::span<uint8_t> into, bool& eof, std::string& err) -> size_t {
    boost::system::error_code ec;
    size_t n = c->sock.read_some(asio::buffer(into.data(), into.size()), ec);
    if (ec == asio::error::eof)
      eof = true;
    else if (ec)
      err = ec.message();
    return ec ? 0 : n;
  });
  for (;;) {
    auto r = dec.Decode();
    if (r.err) {
      if (!r.cleanEOF) std::fprintf(stderr, "prop-server: %s\n", r.err.Text().c_str());
      break;
    }
    if (!r.msg) continue;
    if (r.msg->GetMessageID() == kHeartbeatMsgID) {
      HandleHeartbeat(c, *r.msg);
    } else if (r.msg->GetMessageID() == kMsgOpWithSession ||
               r.msg->GetMessageID() == kMsgOpWithoutSession) {
      HandleOp(c, *r.msg);
    }
  }
  CloseConn(c);
  std::lock_guard lock(g.mu);
  g.open.erase(c);
}

bool OnOff(const std::string& v) { return v == "on" || v == "1" || v == "true"; }

std::string Command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b, c;
  in >> cmd >> a >> b >> c;
  // Held for the whole command, so functions called from here must not lock g.mu again; CloseConn
  // does not.
  std::lock_guard lock(g.mu);
  if (cmd == "code") {
    if (a == "default")
      g.defaultCode = std::stoi(b);
    else if (a == "op")
      g.opCodes[b] = std::stoi(c);
    else if (a == "user")
      g.userCodes[static_cast<uint32_t>(std::stoul(b))] = std::stoi(c);
    else
      return "error: code default|op|user";
  } else if (cmd == "silent") {
    g.silent = OnOff(a);
  } else if (cmd == "delay") {
    g.delayMs = std::stoi(a);
  } else if (cmd == "close-after") {
    g.closeAfter = std::stoi(a);
  } else if (cmd == "close") {
    // Serve threads erase their entries only after this lock is released, so the set does not
    // change under the loop.
    for (auto& conn : g.open) CloseConn(conn);
  } else if (cmd == "split") {
    g.split = OnOff(a);
  } else if (cmd == "chunk") {
    g.chunk = OnOff(a);
  } else if (cmd == "hb-reply") {
    g.hbReply = OnOff(a);
  } else if (cmd == "stats") {
    return fmt::format(
        "stats connections={} open={} requests={} replies={} heartbeats={} hb_ts={} hb_delay={}",
        g.connections, g.open.size(), g.requests, g.replies, g.heartbeats, g.lastHbTs,
        g.lastHbDelay);
  } else if (cmd == "balance") {
    std::string out = "balance user=" + a;
    for (auto& [id, v] : g.balances[static_cast<uint32_t>(std::stoul(a))]) {
      out += fmt::format(" {}:{}", id, v);
    }
    return out;
  } else if (cmd == "last") {
    return g.last.empty() ? "last none" : g.last;
  } else if (cmd == "quit") {
    std::fflush(stdout);
    // Ends without running destructors, as detached threads may still be using g and the ledger;
    // hence the explicit flush before it.
    std::_Exit(0);
  } else if (!cmd.empty()) {
    return "error: unknown command " + cmd;
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"prop server stand-in"};
  int port = 0;
  std::string host = "127.0.0.1";
  std::string packHex, unpackHex;
  std::vector<std::string> opCodes, userCodes;
  app.add_option("--port", port, "port to listen on (0: any)");
  app.add_option("--host", host, "address to listen on");
  app.add_option("--code", g.defaultCode, "reply code");
  app.add_option("--code-op", opCodes, "TYPE=CODE");
  app.add_option("--code-user", userCodes, "USER=CODE");
  app.add_flag("--silent", g.silent, "never reply to operations");
  app.add_option("--delay-ms", g.delayMs, "reply delay");
  app.add_option("--close-after", g.closeAfter, "close on the N-th operation");
  app.add_flag("--split", g.split, "write replies in two parts");
  app.add_flag("--chunk", g.chunk, "pad replies into subpack chunks");
  app.add_flag("!--no-hb-reply", g.hbReply, "do not answer heartbeats");
  app.add_flag("--log-ops", g.logOps, "one line per operation on standard error");
  std::string ledgerPath;
  app.add_option("--ledger", ledgerPath, "append every applied operation to this file");
  app.add_option("--pack-mix-table", packHex, "512 hex digits");
  app.add_option("--unpack-mix-table", unpackHex, "512 hex digits");
  CLI11_PARSE(app, argc, argv);
  for (auto& s : opCodes) {
    auto eq = s.find('=');
    if (eq != std::string::npos) g.opCodes[s.substr(0, eq)] = std::stoi(s.substr(eq + 1));
  }
  for (auto& s : userCodes) {
    auto eq = s.find('=');
    if (eq != std::string::npos)
      g.userCodes[std::stoul(s.substr(0, eq))] = std::stoi(s.substr(eq + 1));
  }
  if (!ledger.Open(ledgerPath)) {
    std::perror(ledgerPath.c_str());
    return 2;
  }
  if (!packHex.empty() || !unpackHex.empty()) {
    auto p = ParseMixTable(packHex);
    auto u = ParseMixTable(unpackHex);
    if (!p || !u) {
      std::fprintf(stderr, "mix tables must be given together, 512 hex digits each\n");
      return 2;
    }
    SetMixTables(*p, *u);
  }

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc,
                         tcp::endpoint(asio::ip::make_address(host), static_cast<uint16_t>(port)));
  // With --port 0 this is the port the system picked; flushed at once because output to a pipe is
  // buffered.
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::thread accepting([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(ioc);
      acceptor.accept(s, ec);
      if (ec) continue;
      s.set_option(tcp::no_delay(true), ec);
      auto c = std::make_shared<Conn>(std::move(s));
      {
        std::lock_guard lock(g.mu);
        ++g.connections;
        // Registered before Serve starts: otherwise a connection that ends at once could be erased
        // first and then stay in the set.
        g.open.insert(c);
      }
      std::thread(Serve, c).detach();
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string out = Command(line);
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  // End of input does not stop the server: the accept loop never returns, so this wait keeps it
  // running and keeps ioc and acceptor alive for it.
  accepting.join();
  return 0;
}
