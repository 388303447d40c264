// The full-duplex transport over loopback against a peer the test drives frame by frame.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "patron/fullduplex_tcp_client.h"

namespace procurat::patron {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Holds one frame as received. The length word keeps its top bit, which marks a frame with an id,
// so a test can check the bit as well as the length.
struct Frame {
  uint32_t word = 0;
  uint32_t id = 0;
  std::string body;
};

// Each byte passes through uint8_t first. Where char is signed, a byte of 0x80 would otherwise
// widen to 0xFFFFFF80 and fill the higher bytes of the result with ones.
uint32_t be32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The reverse of be32, most significant byte first: word(7) gives 00 00 00 07. The braces list
// four chars, so zero bytes are kept instead of ending the string.
std::string word(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The service side: accepts connections and reads and writes raw frames.
class Peer {
 public:
  // Port 0 lets the system pick a free port, which URI() reads back. The acceptor listens from
  // here on, so a client may connect before Accept() runs.
  Peer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string URI() const {
    return "tcp4://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // Blocks until a client connects. Replacing the optional closes the socket of an earlier
  // connection, so a second call serves a client that connects again.
  void Accept() {
    sock_.emplace(io_);
    acceptor_.accept(*sock_);
  }
  // Blocks until exactly n bytes have come and throws if the connection ends first.
  std::string ReadRaw(size_t n) {
    std::string s(n, '\0');
    asio::read(*sock_, asio::buffer(s.data(), n));
    return s;
  }
  // Takes for granted that the frame carries an id, since it reads eight head bytes at once. The
  // top bit is masked off before the word is used as the body length.
  Frame Read() {
    Frame f;
    std::string head = ReadRaw(8);
    f.word = be32(head.data());
    f.id = be32(head.data() + 4);
    f.body = ReadRaw(f.word & 0x7FFFFFFFu);
    return f;
  }
  void Write(const std::string& bytes) { asio::write(*sock_, asio::buffer(bytes)); }
  void Reply(uint32_t id, const std::string& body) { Write(FrameHead(id, body.size()) + body); }
  // Whether the client has sent anything that has not been read yet.
  bool Pending() {
    // A zero timeout makes this a look without waiting. A connection closed by the client would
    // also count as pending.
    pollfd p{sock_->native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void Close() { sock_->close(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> sock_;
};

// Waits for a state the test cannot be told about; fails after ten seconds.
bool WaitFor(const std::function<bool()>& done) {
  // At least 10,000 sleeps of one millisecond give the ten seconds. The condition runs on the
  // calling thread, so what it reads must be readable while other threads work.
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for a state reached during the final sleep.
  return done();
}
bool WaitForInFlight(const FullDuplexTCPClient& c, int n) {
  return WaitFor([&] { return c.InFlight() == n; });
}
// Compares for equality, so it suits only a moment when no further request can push the id past
// the expected one.
bool WaitForId(const FullDuplexTCPClient& c, uint32_t id) {
  return WaitFor([&] { return c.LastID() == id; });
}

// Member order matters: the client is built from the address of the peer, so the peer comes first.
// The client is destroyed before the peer for the same reason.
struct Fixture {
  Peer peer;
  FullDuplexTCPClient client{{peer.URI()}};
  ClientContext ctx;
  explicit Fixture(int limit = 8, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    client.MaxConcurrentRequests = limit;
    ctx.Settings.Timeout = timeout;
    Connect();
  }
  void Connect() {
    // Accepting blocks, so it runs on its own thread while Init() connects on this one. Waiting
    // for it at the end ensures the peer has its socket before a test reads, and passes on an
    // exception from accepting.
    auto accepted = std::async(std::launch::async, [this] { peer.Accept(); });
    EXPECT_FALSE(client.Init());
    accepted.get();
  }
  std::future<std::pair<std::string, Error>> Send(std::string body) {
    // The call runs on its own thread because it blocks until a reply, a timeout or a failure. The
    // task uses this fixture. A future from std::async waits in its destructor, so futures
    // declared after the fixture finish before it goes.
    return std::async(std::launch::async, [this, body] {
      // Each call works on its own copy of the context, so concurrent calls share none.
      ClientContext own = ctx;
      return client.sendAndReceive(body, own);
    });
  }
};

TEST(TransportTest, FramePlans) {
  struct Case {
    size_t body;
    size_t scratch, first, second;
  };
  // With an id the head takes 8 bytes, so a body of 504 fills a 512-byte scratch buffer and 505
  // needs 1024. Up to 1400 the whole frame goes in the first piece. At 1401 the first piece is
  // 1024 bytes, of which 1016 are body, and the remaining 385 form the second.
  for (const Case& c : std::vector<Case>{{10, 512, 18, 0},
                                         {504, 512, 512, 0},
                                         {505, 1024, 513, 0},
                                         {1016, 1024, 1024, 0},
                                         {1017, 2048, 1025, 0},
                                         {1400, 2048, 1408, 0},
                                         {1401, 1024, 1024, 385},
                                         {2000, 1024, 1024, 984}}) {
    FramePlan p = PlanFrame(true, c.body);
    EXPECT_EQ(p.scratch, c.scratch) << c.body;
    EXPECT_EQ(p.first, c.first) << c.body;
    EXPECT_EQ(p.second, c.second) << c.body;
    // Head bytes are counted in the first piece, so taking them off must leave the body, with no
    // byte lost or sent twice.
    EXPECT_EQ(p.first - p.head + p.second, c.body);
  }
  // Without an id the head is 4 bytes, so a body of 508 is the one that fills 512.
  EXPECT_EQ(PlanFrame(false, 508).first, 512u);
}

// The reply stream in any pieces: frames with and without an id, empty bodies, and a body
// announced above the limit, which ends the stream.
TEST(TransportTest, FrameReaderTakesAnyPieces) {
  const std::string stream = word(0x80000003u) + word(7) + "abc" + word(0x80000000u) + word(8) +
                             word(2) + "xy" + word(0) + word(0x80000000u | ((64u << 20) + 1)) +
                             word(9) + std::string(5, 'z');
  // An id of -1 stands for a frame without one. The wider signed type keeps it apart from the
  // whole range of 32-bit ids.
  const std::vector<std::pair<int64_t, std::string>> want = {
      {7, "abc"}, {8, ""}, {-1, "xy"}, {-1, ""}};
  for (size_t piece : {1, 2, 3, 5, 8, 1000}) {
    FrameReader r;
    std::vector<std::pair<int64_t, std::string>> got;
    Error err;
    size_t pos = 0;
    EXPECT_TRUE(r.AtFrameStart());
    while (pos < stream.size() && !err) {
      std::span<char> into = r.Want();
      ASSERT_FALSE(into.empty());
      // A step is bounded by the piece size, by the room the reader offers and by what is left of
      // the stream.
      size_t n = std::min({piece, into.size(), stream.size() - pos});
      std::copy_n(stream.data() + pos, n, into.data());
      pos += n;
      if (auto f = r.Filled(n, err)) got.emplace_back(f->id ? int64_t{*f->id} : -1, f->body);
      // Offset 3 lies inside the first four-byte length word, so the reader must not claim to be
      // between frames.
      if (pos == 3) {
        EXPECT_FALSE(r.AtFrameStart());
      }
    }
    EXPECT_EQ(got, want) << piece;
    EXPECT_NE(err.Text().find("exceeds the limit"), std::string::npos) << piece;
    // The large body is refused before any of it is read.
    EXPECT_EQ(pos, stream.size() - 5) << piece;
  }
}

TEST(TransportTest, FirstRequestFrameAndReply) {
  Fixture f;
  auto call = f.Send("0123456789");
  std::string raw = f.peer.ReadRaw(18);
  // The explicit length of 8 keeps the zero bytes in the string. 0x8000000A is the id bit plus a
  // body length of 10, and the first id on a new client is 1.
  EXPECT_EQ(raw, std::string("\x80\x00\x00\x0A\x00\x00\x00\x01", 8) + "0123456789");
  f.peer.Reply(1, "Rs2\"ok\"z");
  auto [reply, err] = call.get();
  EXPECT_FALSE(err);
  EXPECT_EQ(reply, "Rs2\"ok\"z");
  EXPECT_EQ(f.client.InFlight(), 0);
}

TEST(TransportTest, LargeBodiesArriveAsOneFrame) {
  Fixture f;
  // 1400 is the largest body planned as one piece and 1401 the first planned as two. Either way
  // the peer must see a single head announcing the full length.
  for (size_t n : {1400u, 1401u, 2000u, 100000u}) {
    std::string body(n, 'x');
    // A different last byte makes a lost or misplaced tail visible among equal bytes.
    body.back() = 'z';
    auto call = f.Send(body);
    Frame fr = f.peer.Read();
    EXPECT_EQ(fr.word, 0x80000000u | n);
    EXPECT_EQ(fr.body, body);
    f.peer.Reply(fr.id, "Rnz");
    EXPECT_FALSE(call.get().second);
  }
}

TEST(TransportTest, RepliesOutOfOrderReachTheirCallers) {
  Fixture f;
  std::vector<std::future<std::pair<std::string, Error>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(f.Send("req" + std::to_string(i)));
  std::vector<Frame> frames;
  // The requests come from separate threads and may arrive in any order, so replies are tied to
  // the id and body of a frame and not to its position.
  for (int i = 0; i < 3; ++i) frames.push_back(f.peer.Read());
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) f.peer.Reply(it->id, "re:" + it->body);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].get().first, "re:req" + std::to_string(i));
}

TEST(TransportTest, ManyCallersShareTheConnection) {
  // A limit of 3 with 4 calling threads makes callers wait for a free place during the run.
  Fixture f(3);
  constexpr int kThreads = 4, kCalls = 100;
  std::thread echo([&] {
    // The peer expects exactly 400 frames. It would block in Read() if a request were lost.
    for (int i = 0; i < kThreads * kCalls; ++i) {
      Frame fr = f.peer.Read();
      f.peer.Reply(fr.id, "re:" + fr.body);
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        ClientContext ctx = f.ctx;
        auto [reply, err] = f.client.sendAndReceive(body, ctx);
        if (err || reply != "re:" + body) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  echo.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(f.client.InFlight(), 0);
}

TEST(TransportTest, LateReplyIsDroppedAndCountStays) {
  Fixture f(8, std::chrono::milliseconds(200));
  auto late = f.Send("slow");
  Frame fr = f.peer.Read();
  // The timeout ends the call and gives up its place before the peer answers, so the reply written
  // below finds no waiter.
  EXPECT_EQ(late.get().second.Text(), "timeout");
  EXPECT_EQ(f.client.InFlight(), 0);
  f.peer.Reply(fr.id, "Rs4\"late\"z");
  // A frame without an id matches nothing either.
  f.peer.Write(word(4) + "Rnzz");

  // Both stray frames lie ahead of this reply in the stream, so the client must get past them to
  // complete the call.
  auto next = f.Send("fast");
  Frame fr2 = f.peer.Read();
  f.peer.Reply(fr2.id, "Rs2\"ok\"z");
  EXPECT_EQ(next.get().first, "Rs2\"ok\"z");
  EXPECT_EQ(f.client.InFlight(), 0);
}

TEST(TransportTest, InFlightLimitMakesTheThirdCallerWait) {
  Fixture f(2);
  auto a = f.Send("a");
  auto b = f.Send("b");
  Frame fa = f.peer.Read();
  Frame fb = f.peer.Read();
  ASSERT_TRUE(WaitForInFlight(f.client, 2));
  auto c = f.Send("c");
  // The third caller has taken its id but cannot send while two are in flight.
  ASSERT_TRUE(WaitForId(f.client, 3));
  // Nothing signals that a caller is held back, so the pause gives a wrongly sent third frame time
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(f.peer.Pending());
  EXPECT_EQ(c.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // This reply frees one place, and only then can the read below get the third frame.
  f.peer.Reply(fa.id, "Rs1\"a\"z");
  Frame fc = f.peer.Read();
  EXPECT_EQ(fc.id, 3u);
  EXPECT_EQ(fc.body, "c");
  f.peer.Reply(fb.id, "Rnz");
  f.peer.Reply(fc.id, "Rnz");
  for (auto* call : {&a, &b, &c}) EXPECT_FALSE(call->get().second);
}

TEST(TransportTest, PeerClosingFailsWaitersUntilInit) {
  Fixture f;
  auto a = f.Send("a");
  auto b = f.Send("b");
  // Reading both requests ensures both calls are under way. It also leaves no unread bytes, which
  // could turn the close into a reset instead of a plain end of stream.
  f.peer.Read();
  f.peer.Read();
  f.peer.Close();
  EXPECT_EQ(a.get().second.Text(), "EOF");
  EXPECT_EQ(b.get().second.Text(), "EOF");
  EXPECT_EQ(f.client.InFlight(), 0);
  EXPECT_EQ(f.Send("c").get().second.Text(), "The Client is already closed");
  // The refused call used up id 3 although nothing was sent, which is why the next one is 4.
  EXPECT_EQ(f.client.LastID(), 3u);

  f.Connect();
  auto d = f.Send("d");
  Frame fd = f.peer.Read();
  EXPECT_EQ(fd.id, 4u);  // ids run on across connections
  f.peer.Reply(fd.id, "Rnz");
  EXPECT_FALSE(d.get().second);
}

TEST(TransportTest, IdsContinueAfterInit) {
  Fixture f;
  for (uint32_t i = 1; i <= 5; ++i) {
    auto call = f.Send("x");
    Frame fr = f.peer.Read();
    EXPECT_EQ(fr.id, i);
    f.peer.Reply(fr.id, "Rnz");
    call.get();
  }
  // Here the client starts over while the old connection is still open, unlike the test above,
  // where the peer had closed it.
  f.Connect();
  auto call = f.Send("x");
  Frame fr = f.peer.Read();
  EXPECT_EQ(fr.id, 6u);
  f.peer.Reply(fr.id, "Rnz");
  EXPECT_FALSE(call.get().second);
}

TEST(TransportTest, OversizedFrameClosesTheConnection) {
  Fixture f;
  auto call = f.Send("a");
  Frame fr = f.peer.Read();
  // The head alone announces 64 MiB plus one byte. No body follows, so the failure must come from
  // the length.
  f.peer.Write(word(0x80000000u | ((64u << 20) + 1)) + word(fr.id));
  Error err = call.get().second;
  EXPECT_NE(err.Text().find("exceeds the limit"), std::string::npos) << err.Text();
  EXPECT_TRUE(f.client.Closed());
}

TEST(TransportTest, FrameCutShortIsAReadError) {
  Fixture f;
  auto call = f.Send("a");
  Frame fr = f.peer.Read();
  // Ten body bytes are announced and two are sent, so the stream ends inside a frame. Ending
  // between frames gives plain "EOF" instead.
  f.peer.Write(FrameHead(fr.id, 10) + "Rs");
  f.peer.Close();
  EXPECT_EQ(call.get().second.Text(), "unexpected EOF");
}

TEST(TransportTest, AddressListChecks) {
  struct Case {
    std::vector<std::string> list;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "uriList must contain at least one uri"},
           {{"http://127.0.0.1:1/"}, "This client desn't support http scheme."},
           {{"tcp4://127.0.0.1:1/", "tcp://127.0.0.1:2/"}, "Not support multiple protocol"},
       }) {
    // The message is compared too, which EXPECT_THROW cannot do. The constructor makes these
    // checks, so Init() is not needed.
    try {
      FullDuplexTCPClient client(c.list);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_THROW(FullDuplexTCPClient({"tcp4://[bad"}), std::invalid_argument);
  // Several addresses are accepted as long as they share one scheme; above, tcp4 and tcp count as
  // different.
  FullDuplexTCPClient ok({"tcp4://127.0.0.1:1/", "tcp4://127.0.0.1:2/"});
  EXPECT_EQ(ok.URIList().size(), 2u);
}

}  // namespace
}  // namespace procurat::patron
