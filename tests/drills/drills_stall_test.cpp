// Fault drills of the I/O core: while something the service writes to or waits on stalls, a
// request that needs none of it is still answered at once, the requests that need it end
// within their deadlines with their documented answers, and afterwards everything works
// without a restart.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "drill_support.h"
#include "json/json_value.h"
#include "support/support.h"

namespace procurat::drills {
namespace {

using ::testing::IsEmpty;
using testsupport::StandIn;
using namespace std::chrono_literals;

// Ids of these drills: 47500..47599.
constexpr char kDeviceKey[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr auto kProbeLimit = 500ms;

std::string Route(const std::string& name) {
  return "/new_procuration/" + name + "/7/3/1.0.2/210000";
}

std::string BaseConfig() {
  return "runmode: release\nport: 0\nauthcode:\n  key: \"" + std::string(kDeviceKey) + "\"\n";
}

std::string Msg(const Answer& a) {
  auto v = JsonDecodeWithError(a.body).first;
  if (!v.is_object()) return "<not an object>";
  const auto* f = v.get_object().if_contains("msg");
  return f && f->is_string() ? std::string(f->get_string()) : "<missing>";
}

Answer Device(int port, const std::string& route, const std::string& payload,
              std::chrono::milliseconds timeout = 60s) {
  return PostForm(port, Route(route), "",
                  {{"appid", "7"}, {"data", DevicePayload(payload, "7", kDeviceKey)}}, timeout);
}

// A request that needs no database, no peer and writes no line: a device request without
// a user is refused from the request alone.
std::string Probe(int port) {
  Answer a = Device(port, "applegetjson", "userid=0", 10s);
  if (std::string f = EnvelopeFault(a); !f.empty()) return f;
  return Msg(a) == "userid was error" ? "" : "unexpected probe answer " + a.Describe();
}

// Probes every 0.25 s while it lives; the slowest answer and the faults.
class Prober {
 public:
  explicit Prober(int port)
      : thread_([this, port] {
          while (!stop_) {
            auto start = std::chrono::steady_clock::now();
            std::string fault = Probe(port);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            {
              std::lock_guard lock(mu_);
              slowest_ = std::max(slowest_, took);
              ++count_;
              if (!fault.empty()) faults_.push_back(fault);
            }
            std::this_thread::sleep_for(250ms);
          }
        }) {}
  ~Prober() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds Slowest() {
    std::lock_guard lock(mu_);
    return slowest_;
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::vector<std::string> Faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::chrono::milliseconds slowest_{0};
  int count_ = 0;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// The service binary with its standard output on a FIFO that the drill reads, or stops
// reading (a stalled log shipper).
class PipedService {
 public:
  PipedService(const std::string& config, std::vector<std::string> env = {})
      : dir_(testsupport::MakeTempDir("procurat-drill-stall")) {
    testsupport::WriteFile(dir_ + "/c.yaml", config);
    std::string fifo = dir_ + "/stdout";
    ::mkfifo(fifo.c_str(), 0600);
    // Read and write: the child's open never waits, and the pipe lives as long as the drill.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    reader_ = std::thread([this] { Read(); });
    testsupport::SpawnProcess::Options o;
    o.program = testsupport::BinaryPath("procurat");
    o.args = {"procurat", "--config", dir_ + "/c.yaml"};
    o.env = {"WEB_TEST=1", "HOME=" + dir_};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.workdir = dir_;
    o.stdoutPath = fifo;
    proc_ = std::make_unique<testsupport::SpawnProcess>(std::move(o));
    static const std::regex re("listening on :([0-9]+)");
    testsupport::WaitUntil([&] {
      std::smatch m;
      std::string out = Stdout();
      if (std::regex_search(out, m, re)) port_ = std::stoi(m[1]);
      return port_ != 0 || !proc_->Running();
    });
  }
  ~PipedService() {
    proc_.reset();
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  bool Running() { return proc_->Running(); }
  void Reading(bool on) { reading_ = on; }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Output() { return Stdout() + proc_->Stderr(); }

 private:
  void Read() {
    char buf[65536];
    while (!stop_) {
      if (!reading_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string dir_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
  std::unique_ptr<testsupport::SpawnProcess> proc_;
};

// The extension database made from the schema files in a schema of its own, then `extra`
// run in it; the drill's three core sections.
std::string OwnExtConfig(const std::string& schema, const std::string& extra) {
  auto opts = testsupport::TestDbOptions("");
  std::string script = "DROP DATABASE IF EXISTS " + schema + "; CREATE DATABASE " + schema +
                       "; USE " + schema + ";\n";
  std::vector<std::filesystem::path> steps;
  for (const auto& e : std::filesystem::directory_iterator(testsupport::SourcePath("sql/ext"))) {
    if (e.path().extension() == ".sql") steps.push_back(e.path());
  }
  std::sort(steps.begin(), steps.end());
  for (const auto& step : steps) {
    std::ifstream in(step);
    script.append(std::istreambuf_iterator<char>(in), {});
    script += "\n";
  }
  script += extra;
  EXPECT_TRUE(opts && !testsupport::RunSql(*opts, script))
      << "the drill's extension schema could not be made";
  return DbSection("mysqlext", schema, TestDbAddr()) +
         DbSection("mysqlclub", "procurat_club", TestDbAddr()) +
         DbSection("mysqllog", "procurat_log", TestDbAddr());
}

// The extension pool on a schema of its own whose device store refuses every row: each
// store fails as a database error, which the service logs (service log and console) and
// answers "保存失败". The schema is complete, so the service starts on it.
std::string FailingExtConfig() {
  static const std::string config = OwnExtConfig(
      "procurat_stall_ext",
      "CREATE TRIGGER refuse_documents BEFORE INSERT ON apple_realtion_data FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'device store refused by the drill';");
  return config;
}

std::string LoggingRequest(int port) {
  Answer a = Device(port, "applesetjson", "userid=47501&jsonStr=%7B%7D", 30s);
  if (std::string f = EnvelopeFault(a); !f.empty()) return f;
  return Msg(a) == "保存失败" ? "" : "unexpected answer " + a.Describe();
}

// Runs the logging requests and the prober for a while: every request is answered as
// documented, the probes at once, and at least `minLogged` logging requests got through.
void ExpectServedWhileLogging(int port, std::chrono::milliseconds span, long minLogged) {
  Prober probe(port);
  Load load(4, [&](int) { return LoggingRequest(port); });
  std::this_thread::sleep_for(span);
  load.Stop();
  probe.Stop();
  EXPECT_THAT(load.Faults(), IsEmpty());
  EXPECT_THAT(probe.Faults(), IsEmpty());
  EXPECT_LT(probe.Slowest(), kProbeLimit);
  EXPECT_GT(load.Done(), minLogged) << "the stream should have filled";
}

TEST(StallDrill, BlockedStandardOutput) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  StandIn users(USER_SERVICE_STAND_IN);
  PipedService svc(BaseConfig() + "log:\n  level: 0\n" + FailingExtConfig() +
                   PatronSection(users.Port()) + PropSection(FreePort(), 2) +
                   "admin:\n  addr: \"127.0.0.1:0\"\n");
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  ASSERT_EQ(LoggingRequest(svc.Port()), "");

  svc.Reading(false);
  {
    // Logging until the queue behind the stalled stream overflows (how soon depends on how
    // fast this machine serves): lines are then dropped and reported on standard error, never
    // waited for.
    Prober probe(svc.Port());
    Load load(4, [&](int) { return LoggingRequest(svc.Port()); });
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return svc.Output().find("lines dropped in the last second") != std::string::npos; },
        90s))
        << svc.Output();
    load.Stop();
    probe.Stop();
    EXPECT_THAT(load.Faults(), IsEmpty());
    EXPECT_THAT(probe.Faults(), IsEmpty());
    EXPECT_LT(probe.Slowest(), kProbeLimit);
  }
  svc.Reading(true);
  size_t before = svc.Stdout().size();
  ASSERT_EQ(LoggingRequest(svc.Port()), "");
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return svc.Stdout().find("InsertAppleData sqlStr", before) != std::string::npos;
  })) << "lines reach standard output again";
  EXPECT_TRUE(svc.Running());
}

// The day's log file is a FIFO nobody reads: the writer blocks in its open.
TEST(StallDrill, BlockedLogFile) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  StandIn users(USER_SERVICE_STAND_IN);
  std::string logDir = testsupport::MakeTempDir("procurat-drill-log");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  std::string fifo = logDir + "/stall-" + day + ".log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PipedService svc(BaseConfig() + "log:\n  level: 0\n  savefile: true\n  dir: " + logDir +
                   "\n  file: stall\n" + FailingExtConfig() + PatronSection(users.Port()) +
                   PropSection(FreePort(), 2));
  ASSERT_GT(svc.Port(), 0) << svc.Output();

  ExpectServedWhileLogging(svc.Port(), 3s, 100);

  // The file can be written again: the queued lines arrive.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got.find("InsertAppleData sqlStr") != std::string::npos;
  }));
  ::close(fd);
  EXPECT_EQ(Probe(svc.Port()), "");
  EXPECT_TRUE(svc.Running());
}

// MariaDB stopped (SIGSTOP) under 40 concurrent reads: each ends within its deadlines (the
// pool wait and the read time-out) with the documented answer, none waits in line behind
// the others for connect time-outs.
TEST(StallDrill, StoppedDatabase) {
  OwnMariaDb mdb;
  ASSERT_TRUE(mdb.Start());
  StandIn users(USER_SERVICE_STAND_IN);
  std::string addr = "127.0.0.1:" + std::to_string(mdb.Port());
  std::string ext = DbSection("mysqlext", "procurat_ext", addr, "procurat:procurat");
  ext.replace(ext.find("maxopen: 20"), 11, "maxopen: 4\n  readtimeout: 2\n  waittimeout: 1");
  PipedService svc(BaseConfig() + "log:\n  level: 0\n" + ext +
                   DbSection("mysqlclub", "procurat_club", addr, "procurat:procurat") +
                   DbSection("mysqllog", "procurat_log", addr, "procurat:procurat") +
                   PatronSection(users.Port()) + PropSection(FreePort(), 2));
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  ASSERT_EQ(Msg(Device(svc.Port(), "applegetjson", "userid=47502")), "done");

  pid_t db = mdb.Pid();
  ASSERT_GT(db, 0);
  ::kill(db, SIGSTOP);
  Prober probe(svc.Port());
  std::vector<std::thread> readers;
  std::vector<std::string> faults(40);
  std::vector<std::chrono::milliseconds> took(40);
  for (int i = 0; i < 40; ++i) {
    readers.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      Answer a = Device(svc.Port(), "applegetjson", "userid=47502");
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      faults[i] = EnvelopeFault(a);
      if (faults[i].empty() && Msg(a) != "done") faults[i] = "unexpected " + a.Describe();
    });
  }
  for (auto& t : readers) t.join();
  probe.Stop();
  ::kill(db, SIGCONT);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(faults[i], "") << i;
    // The read time-out (2 s, paid by those holding a connection) or the pool wait (1 s),
    // with room for the sanitizer build; not the connect time-outs of a queue.
    EXPECT_LT(took[i], 8s) << i;
  }
  EXPECT_THAT(probe.Faults(), IsEmpty());
  EXPECT_LT(probe.Slowest(), kProbeLimit);
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    Answer a = Device(svc.Port(), "applegetjson", "userid=47502");
    return EnvelopeFault(a).empty() && Msg(a) == "done" &&
           svc.Output().find("no connection free within 1000 ms") != std::string::npos;
  })) << svc.Output();
  EXPECT_TRUE(svc.Running());
}

// The database's host name resolves slowly (1.5 s) while requests open new connections (an
// idle limit of 1 under 4 concurrent requests): the lookups run beside the I/O threads.
TEST(StallDrill, SlowNameOfTheDatabaseHost) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  StandIn users(USER_SERVICE_STAND_IN);
  std::string flag = testsupport::MakeTempDir("procurat-drill-dns") + "/slow";
  std::string addr = TestDbAddr();
  std::string slowAddr = "db.slow.test" + addr.substr(addr.rfind(':'));
  std::string ext = DbSection("mysqlext", "procurat_ext", slowAddr);
  ext.replace(ext.find("maxopen: 20"), 11, "maxopen: 20\n  maxidle: 1");
  PipedService svc(BaseConfig() + "log:\n  level: 0\n" + ext +
                       DbSection("mysqlclub", "procurat_club", addr) +
                       DbSection("mysqllog", "procurat_log", addr) + PatronSection(users.Port()) +
                       PropSection(FreePort(), 2),
                   {"LD_PRELOAD=" SLOW_DNS_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0",
                    "DRILL_SLOW_DNS_FLAG=" + flag});
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  auto read = [&](int) -> std::string {
    Answer a = Device(svc.Port(), "applegetjson", "userid=47503", 30s);
    if (std::string f = EnvelopeFault(a); !f.empty()) return f;
    return Msg(a) == "done" ? "" : "unexpected answer " + a.Describe();
  };
  ASSERT_EQ(read(0), "");

  ASSERT_TRUE(testsupport::WriteFile(flag, "on"));
  Prober probe(svc.Port());
  Load load(4, read);
  std::this_thread::sleep_for(5s);
  load.Stop();
  probe.Stop();
  EXPECT_THAT(load.Faults(), IsEmpty());
  EXPECT_THAT(probe.Faults(), IsEmpty());
  EXPECT_LT(probe.Slowest(), kProbeLimit);
  EXPECT_GT(probe.Count(), 5);

  std::filesystem::remove(flag);
  EXPECT_EQ(read(0), "");
  EXPECT_TRUE(svc.Running());
}

// The user service's host name resolves slowly (1.5 s, longer than a request waits for a
// reconnection) when the service restarts: the connection is reopened all the same, and
// players are served again without a restart of the instance.
TEST(StallDrill, SlowNameOfTheUserService) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  auto users = std::make_unique<StandIn>(USER_SERVICE_STAND_IN);
  const int usersPort = users->Port();
  std::string flag = testsupport::MakeTempDir("procurat-drill-dns") + "/slow";
  std::string patron = PatronSection(usersPort);
  patron.replace(patron.find("127.0.0.1"), 9, "users.slow.test");
  PipedService svc(BaseConfig() + "log:\n  level: 0\n" + CoreDbSections(TestDbAddr()) + patron +
                       PropSection(FreePort(), 2) +
                       "auth:\n  verify_token: true\n  token_cache_seconds: 0\n",
                   {"LD_PRELOAD=" SLOW_DNS_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0",
                    "DRILL_SLOW_DNS_FLAG=" + flag});
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  auto sync = [&] {
    return PostForm(svc.Port(), Route("getsync"),
                    FormBody({{"userid", "10001"},
                              {"token", "9f1c2a7e4b3d4e6f8a0b1c2d3e4f5a6b"},
                              {"channelname", "jinzhou"}}),
                    {}, 30s);
  };
  auto servedAsUser = [](const Answer& a) {
    return a.answered && a.status == 200 && EnvelopeFault(a).empty();
  };
  ASSERT_TRUE(servedAsUser(sync())) << sync().Describe();

  ASSERT_TRUE(testsupport::WriteFile(flag, "on"));
  users->Stop();
  Answer down = sync();
  EXPECT_EQ(down.status, 503) << down.Describe();
  users = std::make_unique<StandIn>(USER_SERVICE_STAND_IN,
                                    std::vector<std::string>{"--port", std::to_string(usersPort)});
  Prober probe(svc.Port());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return servedAsUser(sync()); }, 60s))
      << sync().Describe() << svc.Output();
  probe.Stop();
  EXPECT_THAT(probe.Faults(), IsEmpty());
  EXPECT_TRUE(svc.Running());
}

// The prop server stays connected but stops reading and answering (SIGSTOP): grants end
// with their time-out, the test route answers "done" as always, and nothing else waits.
TEST(StallDrill, PropServerThatStopsReading) {
  auto opts = testsupport::TestDbOptions("");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  StandIn users(USER_SERVICE_STAND_IN);
  StandIn prop(PROP_STAND_IN);
  PipedService svc(BaseConfig() + "log:\n  level: 0\n" + CoreDbSections(TestDbAddr()) +
                   PatronSection(users.Port()) + PropSection(prop.Port(), 2) +
                   "auth:\n  verify_token: false\ntestprop:\n  enabled: true\n");
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  auto grant = [&](int t) -> std::string {
    auto start = std::chrono::steady_clock::now();
    Answer a = PostForm(svc.Port(), Route("testprop"),
                        FormBody({{"userid", std::to_string(47550 + t)}, {"token", "x"}}), {}, 30s);
    if (std::string f = EnvelopeFault(a); !f.empty()) return f;
    // The prop time-out (2 s) and room for the sanitizer build.
    if (std::chrono::steady_clock::now() - start > 6s) return "slow grant " + a.Describe();
    return Msg(a) == "done" ? "" : "unexpected answer " + a.Describe();
  };
  ASSERT_EQ(grant(0), "");

  ::kill(prop.Pid(), SIGSTOP);
  Prober probe(svc.Port());
  Load load(4, grant);
  std::this_thread::sleep_for(5s);
  load.Stop();
  probe.Stop();
  ::kill(prop.Pid(), SIGCONT);
  EXPECT_THAT(load.Faults(), IsEmpty());
  EXPECT_THAT(probe.Faults(), IsEmpty());
  EXPECT_LT(probe.Slowest(), kProbeLimit);
  EXPECT_NE(svc.Output().find("request timeout"), std::string::npos) << svc.Output();
  EXPECT_EQ(grant(1), "");
  EXPECT_TRUE(svc.Running());
}

// A table locked by another session (LOCK TABLES; a DDL queued behind a long transaction
// holds readers the same way): reads of it end at the statement deadline with the route's
// failure envelope instead of holding their connection, the pool and every request behind
// them; other requests are served throughout, and the counts come back with the lock gone.
TEST(StallDrill, LockedTable) {
  auto opts = testsupport::TestDbOptions("procurat_locked_ext");
  if (!opts) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
  StandIn users(USER_SERVICE_STAND_IN);
  std::string dbs = OwnExtConfig(
      "procurat_locked_ext",
      "INSERT INTO hld_realtion_count (channelname, userid, synccount, syncedcount) VALUES "
      "('jinzhou', 47560, 3, 1);");
  dbs.replace(dbs.find("maxopen: 20"), 11, "maxopen: 4\n  readtimeout: 2");
  PipedService svc(BaseConfig() + "log:\n  level: 0\nauth:\n  verify_token: false\n" + dbs +
                   PatronSection(users.Port()) + PropSection(FreePort(), 2));
  ASSERT_GT(svc.Port(), 0) << svc.Output();
  auto sync = [&] {
    return PostForm(svc.Port(), Route("getsync"),
                    FormBody({{"userid", "47560"}, {"channelname", "jinzhou"}}), {}, 60s);
  };
  const std::string counts = R"({"status":0,"msg":"done","odata":null,"xdata":null,"data":null,)"
                             R"("syncdata":{"synccount":3,"syncedcount":1}})";
  ASSERT_EQ(sync().body, counts);

  std::thread locker([&] {
    // Held for several statement deadlines, then released.
    EXPECT_FALSE(testsupport::RunSql(
        *opts, "LOCK TABLES hld_realtion_count WRITE; DO SLEEP(8); UNLOCK TABLES"));
  });
  std::this_thread::sleep_for(500ms);  // the lock is taken at once
  Prober probe(svc.Port());
  std::vector<Answer> during(6);
  {
    std::vector<std::thread> readers;
    for (auto& a : during) readers.emplace_back([&] { a = sync(); });
    for (auto& t : readers) t.join();
  }
  probe.Stop();
  locker.join();
  for (const Answer& a : during) {
    EXPECT_EQ(EnvelopeFault(a), "");
    // Ended at its deadline while the lock stood: the route's failure, never zero counts.
    EXPECT_EQ(a.body, R"({"status":100,"msg":"操作频繁，请稍后重试","odata":null,"xdata":null,)"
                      R"("data":null,"syncdata":null})")
        << a.Describe();
  }
  EXPECT_THAT(probe.Faults(), IsEmpty());
  EXPECT_LT(probe.Slowest(), kProbeLimit);
  EXPECT_EQ(sync().body, counts) << svc.Output();
  EXPECT_TRUE(svc.Running());
}

}  // namespace
}  // namespace procurat::drills
