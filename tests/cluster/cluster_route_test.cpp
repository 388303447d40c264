// The prop migration route on a three-node Galera cluster: service instances on nodes 1 and
// 2, the test's own statements and the club API stand-in on node 3. Named locks are per node
// there, so only the claim rows keep a migration exactly-once.
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "qv_route_fixture.h"

namespace procurat {
namespace {

using namespace qvtest;

// "port1,port2,port3" of the nodes' SQL ports on 127.0.0.1; empty when no cluster runs.
std::vector<std::string> ClusterAddrs() {
  std::vector<std::string> addrs;
  const char* ports = std::getenv("PROCURAT_TEST_CLUSTER_PORTS");
  std::stringstream in(ports ? ports : "");
  for (std::string p; std::getline(in, p, ',');) {
    if (!p.empty()) addrs.push_back("127.0.0.1:" + p);
  }
  return addrs;
}

// scripts/galera.sh on the test cluster's directory; its exit status.
int Galera(const std::string& command, int node) {
  const char* dir = std::getenv("PROCURAT_TEST_CLUSTER_DIR");
  if (!dir) return -1;
  SpawnProcess::Options o;
  o.program = "/bin/bash";
  o.args = {testsupport::SourcePath("scripts/galera.sh"), command, dir, std::to_string(node)};
  SpawnProcess p(std::move(o));
  auto status = p.Wait(300s);
  if (status != 0) ADD_FAILURE() << "galera.sh " << command << ": " << p.Stderr();
  return status.value_or(-1);
}

class ClusterRouteTest : public QvRouteFixture {
 protected:
  static void SetUpTestSuite() {
    auto opts = testsupport::TestDbOptions("");
    auto addrs = ClusterAddrs();
    if (!opts || addrs.size() != 3) return;
    opts->host = "127.0.0.1";
    opts->port = static_cast<unsigned>(std::stoul(addrs[2].substr(addrs[2].rfind(':') + 1)));
    Start({*opts, {addrs[0], addrs[1]}, true, ""});
  }
};

TEST_F(ClusterRouteTest, ConcurrentRequestsOnTwoNodesGrantOnce) { ConcurrentRequestsGrantOnce(); }

TEST_F(ClusterRouteTest, GrantInFlightOfAKilledProcessIsNeverSentAgain) {
  GrantInFlightOfAKilledProcessIsNeverSentAgain();
}

TEST_F(ClusterRouteTest, LeaderWhoseRequestEndedAfterClubCreationGetsHisClubOnce) {
  LeaderWhoseRequestEndedAfterClubCreationGetsHisClubOnce();
}

// Node 1 dies while twenty partner users migrate through the instances on nodes 1 and 2.
// Writes on the survivors stall for some seconds while the cluster drops it; the instance on
// node 2 gives up waiting for an answer after 2 s, so some of its committed writes come back
// as lost connections (2013): they must count as "outcome unknown", never as "not written".
// Every user ends migrated through node 2, and no grant is sent twice.
TEST_F(ClusterRouteTest, NodeLostDuringMigrationsGrantsNothingTwice) {
  Service survivor(ConfigFor(1, "  readtimeout: 2\n"));
  ASSERT_GT(survivor.Port(), 0) << survivor.Output();
  constexpr int kUsers = 20;
  constexpr long kPartner = 46201, kUser = 46301;
  for (int i = 0; i < kUsers; ++i) PartnerUser("jinzhou", kPartner + i, 3, 10);
  // Grants take a while, so that some are in flight when the node goes.
  ASSERT_EQ(prop_->Command("delay 300"), "ok");
  const long before = PropRequests();
  const int ports[] = {service_->Port(), survivor.Port()};
  std::vector<std::string> last(kUsers);
  std::atomic<bool> nodeGone{false};
  std::atomic<int> doneAfterLoss{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_for(i * 100ms);
      for (int attempt = 0; attempt < 60 && last[i] != kDone; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(300ms);
        bool afterLoss = nodeGone.load();
        last[i] = Post(ports[(i + attempt) % 2], Form("jinzhou", kUser + i, kPartner + i));
        if (afterLoss && last[i] == kDone) ++doneAfterLoss;
      }
    });
  }
  testsupport::WaitUntil([&] { return PropRequests() - before >= 4; });
  nodeGone = Galera("kill9", 1) == 0;
  // The later cases need all three nodes, whatever happens here.
  struct Rejoin {
    ~Rejoin() { EXPECT_EQ(Galera("rejoin", 1), 0); }
  } rejoin;
  for (auto& t : threads) t.join();
  ASSERT_EQ(prop_->Command("delay 0"), "ok");
  ASSERT_TRUE(nodeGone);

  int unknown = 0;
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE("partner user " + std::to_string(kPartner + i));
    const std::string user = std::to_string(kUser + i);
    EXPECT_EQ(last[i], kDone);
    EXPECT_EQ(Row("jinzhou", kPartner + i), "1|1||" + user);
    const std::string claim = Claim("jinzhou", kPartner + i);
    const std::string balance = Balance(kUser + i);
    if (claim == "unknown|" + user) {
      ++unknown;
      // Applied or not, but never twice.
      EXPECT_THAT(balance,
                  ::testing::AnyOf("balance user=" + user, "balance user=" + user + " 258:6"));
    } else {
      EXPECT_EQ(claim, "done|" + user);
      EXPECT_EQ(balance, "balance user=" + user + " 258:6");
    }
  }
  EXPECT_LE(PropRequests() - before, kUsers);
  EXPECT_GT(doneAfterLoss.load(), 0) << "the instance on a surviving node went on";
  // Reported, not checked: how often the survivor lost an answer depends on timing.
  const std::string out = survivor.Output();
  size_t lost = 0;
  for (size_t p = out.find("Error 2013"); p != std::string::npos; p = out.find("Error 2013", p + 1))
    ++lost;
  std::cout << "claims left unknown: " << unknown << ", answers lost on node 2: " << lost << "\n";
}

}  // namespace
}  // namespace procurat
