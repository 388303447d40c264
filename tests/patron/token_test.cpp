// Token ownership checks: against the stand-in, and the cache with a counted lookup.
#include "patron/token.h"

#include <gtest/gtest.h>

#include <string>

#include "patron/instance.h"
#include "support/support.h"

namespace procurat::patron {
namespace {

const char* const kToken10001 = "9f1c2a7e4b3d4e6f8a0b1c2d3e4f5a6b";
const char* const kToken10002 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

TEST(TokenTest, OwnerIsAskedOfTheUserService) {
  testsupport::StandIn svc(testsupport::BinaryPath("tools/devstack/devstack_user_service"));
  Option o;
  o.IP = "127.0.0.1";
  o.Port = svc.Port();
  o.AppID = "1001";
  o.AuthKey = "devstack-patron-key";
  o.RetryCount = -1;  // a service that is down fails the first reopening
  ASSERT_FALSE(Connect(o));
  SetTokenOwnerLookup(nullptr);

  struct Case {
    const char* name;
    std::string token;
    uint64_t user;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"own token", kToken10001, 10001, true},
      {"someone else's token", kToken10002, 10001, false},
      {"unknown token", "ffffffffffffffffffffffffffffffff", 10001, false},
      {"empty token", "", 10001, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyToken(c.token, c.user, std::chrono::seconds(0)), c.ok) << c.name;
    // An answer about the token, never an outage.
    EXPECT_NE(CheckToken(c.token, c.user, std::chrono::seconds(0)).check, TokenCheck::Unavailable)
        << c.name;
  }

  // A service that cannot be asked is not a refusal.
  svc.Stop();
  EXPECT_FALSE(VerifyToken(kToken10002, 10002, std::chrono::seconds(0)));
  TokenVerdict down = CheckToken(kToken10002, 10002, std::chrono::seconds(0));
  EXPECT_EQ(down.check, TokenCheck::Unavailable);
  EXPECT_TRUE(down.why);
  SetDefaultInstance(nullptr);
  EXPECT_FALSE(VerifyToken(kToken10002, 10002, std::chrono::seconds(0)));
  EXPECT_EQ(CheckToken(kToken10002, 10002, std::chrono::seconds(0)).check, TokenCheck::Unavailable);
}

TEST(TokenTest, ConfirmationsAreCached) {
  int lookups = 0;
  SetTokenOwnerLookup([&](const std::string& token) {
    ++lookups;
    return std::make_pair(token == "t1" ? uint64_t{7} : uint64_t{0}, Error());
  });
  EXPECT_TRUE(VerifyToken("t1", 7, std::chrono::seconds(60)));
  EXPECT_TRUE(VerifyToken("t1", 7, std::chrono::seconds(60)));
  EXPECT_EQ(lookups, 1);
  // A cached pair speaks for its own user only.
  EXPECT_FALSE(VerifyToken("t1", 8, std::chrono::seconds(60)));
  EXPECT_EQ(lookups, 2);
  EXPECT_TRUE(VerifyToken("t1", 7, std::chrono::seconds(0)));
  EXPECT_EQ(lookups, 3);
  SetTokenOwnerLookup(nullptr);
}

TEST(TokenTest, CacheEntriesExpire) {
  TokenCache cache(2);
  auto t0 = TokenCache::Clock::now();
  cache.Remember("a", 1, t0 + std::chrono::seconds(60));
  EXPECT_TRUE(cache.Confirmed("a", 1, t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(cache.Confirmed("a", 2, t0));
  EXPECT_FALSE(cache.Confirmed("a", 1, t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(cache.Confirmed("a", 1, t0));  // gone once expired
  // The cache stays within its size.
  cache.Remember("b", 1, t0 + std::chrono::hours(1));
  cache.Remember("c", 1, t0 + std::chrono::hours(1));
  cache.Remember("d", 1, t0 + std::chrono::hours(1));
  int kept = 0;
  for (const char* t : {"b", "c", "d"}) kept += cache.Confirmed(t, 1, t0);
  EXPECT_LE(kept, 2);
  EXPECT_TRUE(cache.Confirmed("d", 1, t0)) << "the newest confirmation is kept";

  // Room is made from expired entries first.
  TokenCache full(2);
  auto now = TokenCache::Clock::now();
  full.Remember("stale", 1, now - std::chrono::seconds(1));
  full.Remember("b", 1, now + std::chrono::hours(1));
  full.Remember("c", 1, now + std::chrono::hours(1));
  EXPECT_TRUE(full.Confirmed("b", 1, now));
  EXPECT_TRUE(full.Confirmed("c", 1, now));
}

}  // namespace
}  // namespace procurat::patron
