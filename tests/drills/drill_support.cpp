/*
 * Supplies what the drills share: configuration text for a service under test, form requests with
 * a check of their answers, and helpers that put strain on the service from outside. A drill joins
 * the section builders' strings into one configuration, starts a service with it, then sends
 * requests through PostForm and passes each Answer to EnvelopeFault, where an empty string means a
 * sound answer. Load and SilentPeer run threads that watch an atomic stop flag, and their
 * destructors join those threads before the state they use goes away. RawClient works on a bare
 * socket, below the HTTP client, for requests that are incomplete or malformed.
 */
#include "drill_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "codec/authcode.h"
#include "common/strings.h"
#include "io/http_client.h"
#include "json/json_value.h"

namespace procurat::drills {

namespace {

// Port 0 lets the kernel choose a free port; getsockname then reads the real one back into
// `bound`. On failure the result is -1 and `bound` keeps its old value.
int ListenLoopback(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// The fallback applies only to an unset variable: one set to an empty string yields that empty
// string.
std::string Env(const char* key, const char* fallback) {
  const char* v = std::getenv(key);
  return v ? v : fallback;
}

std::string TestDbAddr() {
  return Env("PROCURAT_TEST_DB_HOST", "127.0.0.1") + ":" + Env("PROCURAT_TEST_DB_PORT", "3306");
}

std::string DbSection(const std::string& name, const std::string& schema, const std::string& addr,
                      const std::string& account) {
  std::string user = Env("PROCURAT_TEST_DB_USER", "procurat");
  std::string password = Env("PROCURAT_TEST_DB_PASSWORD", "procurat");
  // Splits at the first colon, so a password may hold colons itself: "a:b:c" gives user "a" and
  // password "b:c". An account without a colon, such as the default "", leaves the environment's
  // user and password in place.
  if (size_t colon = account.find(':'); colon != std::string::npos) {
    user = account.substr(0, colon);
    password = account.substr(colon + 1);
  }
  return name + ":\n  username: " + user + "\n  password: " + password + "\n  addr: \"" + addr +
         "\"\n  db: " + schema + "\n  charset: utf8mb4\n  maxopen: 20\n";
}

std::string CoreDbSections(const std::string& addr, const std::string& account) {
  return DbSection("mysqlext", "procurat_ext", addr, account) +
         DbSection("mysqlclub", "procurat_club", addr, account) +
         DbSection("mysqllog", "procurat_log", addr, account);
}

std::string PatronSection(int port) {
  return "patron:\n  ip: 127.0.0.1\n  port: " + std::to_string(port) +
         "\n  app_id: \"1001\"\n  auth_key: devstack-patron-key\n";
}

std::string PropSection(int port, int timeoutSeconds) {
  return "propServer:\n  addr: 127.0.0.1\n  port: " + std::to_string(port) +
         "\n  timeout: " + std::to_string(timeoutSeconds) + "\n";
}

// --- Service ------------------------------------------------------------------------------

int Service::ListeningSockets() const {
  namespace fs = std::filesystem;
  // Matches two views of /proc: the process's descriptors give its socket inodes, and the TCP
  // tables give the state of each inode. The tables cover the whole network namespace, so the
  // inode match is what keeps other processes' listeners out of the count.
  std::string base = "/proc/" + std::to_string(Pid());
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    // A link reads "socket:[12345]": 14 characters, of which 8 are the prefix and 1 the closing
    // bracket, so substr(8, 5) leaves "12345". An unreadable link gives an empty target and is
    // passed over.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(base + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // Both queue sizes form one colon-joined token, as do the timer and its expiry, which makes
      // the inode the tenth token.
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // 0A is the hexadecimal code of the LISTEN state.
      if (state == "0A" && inodes.count(inode)) ++n;
    }
  }
  return n;
}

// --- HTTP ---------------------------------------------------------------------------------

std::string Answer::Describe() const {
  if (!answered) return "<no answer: " + error + ">";
  return "<" + std::to_string(status) + " " + body + ">";
}

std::string FormBody(const Fields& fields) { return testsupport::FormBody(fields); }

Answer PostForm(int port, const std::string& path, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers,
                std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The caller's headers are appended after the form content type and don't replace it.
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  req.timeout = timeout;
  HttpExchange ex = HttpPerform(req);
  Answer a;
  a.answered = ex.outcome == HttpExchange::Outcome::Answered;
  a.status = ex.status;
  a.body = ex.body;
  a.error = ex.error.Text();
  return a;
}

// The checks run from transport to content, and the first that fails names the fault. HTTP 200
// with {"status":0,"msg":"done"} passes; the same body under 401 does not, since there "status"
// must be the text "401".
std::string EnvelopeFault(const Answer& a) {
  if (!a.answered) return "no answer: " + a.error;
  auto [v, err] = JsonDecodeWithError(a.body);
  if (err || !v.is_object()) return "not a JSON object: " + a.Describe();
  const auto& o = v.get_object();
  const auto* status = o.if_contains("status");
  const auto* msg = o.if_contains("msg");
  if (!status || !msg || !msg->is_string()) return "no status or msg: " + a.Describe();
  if (a.status == 200) return status->is_number() ? "" : "status not a number: " + a.Describe();
  if ((a.status == 401 || a.status == 503) && status->is_string() &&
      status->get_string() == std::to_string(a.status)) {
    return "";
  }
  return "unexpected HTTP status: " + a.Describe();
}

std::string DevicePayload(const std::string& payload, const std::string& appid,
                          const std::string& key) {
  // The key is wrapped in the appid on both sides: appid "7" and key "K" give "7K7". Afterwards
  // '/' becomes '-' and '+' becomes ','.
  std::string data = Authcode(payload, true, appid + key + appid);
  for (char& ch : data) {
    if (ch == '/') ch = '-';
    if (ch == '+') ch = ',';
  }
  return data;
}

// --- Load ---------------------------------------------------------------------------------

Load::Load(int threads, std::function<std::string(int)> call) {
  for (int i = 0; i < threads; ++i) {
    // Each thread has its own copy of `call`, but whatever that captures by reference is shared,
    // so it must bear concurrent use and outlive Stop.
    threads_.emplace_back([this, i, call] {
      while (!stop_.load()) {
        std::string fault = call(i);
        // Counted before the fault is stored, so Done can briefly run ahead of Faults; after Stop
        // the two agree.
        done_.fetch_add(1);
        if (!fault.empty()) {
          std::lock_guard lock(mu_);
          faults_.push_back(std::move(fault));
        }
      }
    });
  }
}

Load::~Load() { Stop(); }

// The flag is read only between calls, so this waits for the calls in flight to return. The
// joinable test lets the destructor call it again after an explicit Stop.
void Load::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<std::string> Load::Faults() {
  std::lock_guard lock(mu_);
  return faults_;
}

// --- SilentPeer ---------------------------------------------------------------------------

SilentPeer::SilentPeer() {
  fd_ = ListenLoopback(0, &port_);
  thread_ = std::thread([this] {
    // Accepted descriptors stay open until the thread ends, so a client sees a live connection
    // without an answer, not a close.
    std::vector<int> held;
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice the stop flag when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      held.push_back(c);
      accepted_.fetch_add(1);
    }
    for (int c : held) ::close(c);
  });
}

SilentPeer::~SilentPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, so the thread never polls a descriptor number that may have been
  // reused.
  if (fd_ >= 0) ::close(fd_);
}

// --- RawClient ----------------------------------------------------------------------------

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
  // the test process.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// A connection that was never made also counts as closed. `closed_` keeps the verdict once
// reached, while pending data is drained first because the end of stream lies behind it.
bool RawClient::ClosedByPeer() {
  if (fd_ < 0 || closed_) return true;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) continue;
    closed_ = true;  // 0: end of stream; other errors: reset
    return true;
  }
}

int RawClient::ReadStatus() {
  if (fd_ < 0) return 0;
  timeval tv{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, a reset and an expired receive time-out all end here as "no answer".
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 " takes 9 characters and the code 3 more, hence the minimum of 12 and the offset of
  // 9.
  if (got.size() < 12 || got.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

// Directory and port are fixed for the object's life, so a server stopped and started again
// returns at the same address with the same data.
OwnMariaDb::OwnMariaDb()
    : dir_(testsupport::MakeTempDir("procurat-drill-mdb")), port_(FreePort()) {}

OwnMariaDb::~OwnMariaDb() {
  // The server is stopped before its directory is deleted.
  Run("stop");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool OwnMariaDb::Run(const std::string& cmd) {
  testsupport::SpawnProcess::Options o;
  o.program = "/bin/bash";
  o.args = {MARIADB_SCRIPT, cmd, dir_, std::to_string(port_)};
  testsupport::SpawnProcess p(std::move(o));
  auto status = p.Wait(std::chrono::seconds(180));
  if (status != 0)
    std::fprintf(stderr, "mariadb.sh %s: %s%s\n", cmd.c_str(), p.Stdout().c_str(),
                 p.Stderr().c_str());
  return status == 0;
}

pid_t OwnMariaDb::Pid() const {
  std::string text = testsupport::ReadFile(dir_ + "/pid");
  return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
}

}  // namespace procurat::drills
