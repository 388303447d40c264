#include "patron/token.h"

#include <algorithm>
#include <memory>

#include "codec/md5.h"
#include "obs/service_metrics.h"
#include "patron/fullduplex_tcp_client.h"
#include "patron/instance.h"

namespace procurat::patron {

namespace {

std::pair<uint64_t, Error> userInfo(Instance& inst, const std::string& token) {
  try {
    auto client = inst.GetClient();
    return {client->UserInfo(Value(token)).ID, Error()};
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (CannotReach(text)) return {0, Error(text)};
    return {0, Error()};  // the service answered, but named nobody
  }
}

// A lost connection is reopened by the call itself, within the instance's short reconnection
// bound (shared with every caller that lost it): the first check after a user-service restart
// is answered, and only one that cannot reach the service within the bound is unavailable.
std::pair<uint64_t, Error> askUserService(const std::string& token) {
  std::shared_ptr<Instance> inst = DefaultInstance();
  if (!inst) return {0, Error("user service not connected")};
  return userInfo(*inst, token);
}

std::mutex lookupMu;
TokenOwnerLookup lookup = askUserService;
TokenCache cache;

}  // namespace

// Tokens are kept and looked up by their digest: comparing the received token with kept ones
// byte by byte would tell a prober, by its time, how much of a guess was right.
std::string TokenCache::Key(const std::string& token) { return Sha256Raw(token); }

bool TokenCache::Confirmed(const std::string& token, uint64_t userId, Clock::time_point now) {
  std::string key = Key(token);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (it->second.until <= now) {
    entries_.erase(it);
    return false;
  }
  return it->second.userId == userId;
}

void TokenCache::Remember(const std::string& token, uint64_t userId, Clock::time_point until) {
  std::string key = Key(token);
  std::lock_guard lock(mu_);
  if (entries_.size() >= max_) {
    // Drop what has expired; when everything is fresh, start over rather than grow.
    auto now = Clock::now();
    std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
    if (entries_.size() >= max_) entries_.clear();
  }
  entries_[key] = Entry{userId, until};
}

void TokenCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

TokenVerdict CheckToken(const std::string& token, uint64_t userId, std::chrono::seconds cacheFor) {
  TokenVerdict refused{TokenCheck::Refused, Error()};
  if (token.empty() || userId == 0) return refused;
  // The service takes a user id or a token in the same argument: digits alone would be
  // read as a user id, and anyone could name their own id as the "token".
  if (std::all_of(token.begin(), token.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return refused;
  auto now = TokenCache::Clock::now();
  if (cacheFor.count() > 0) {
    bool hit = cache.Confirmed(token, userId, now);
    (hit ? metrics::Service().tokenCacheHits : metrics::Service().tokenCacheMisses).Inc();
    if (hit) return {TokenCheck::Accepted, {}};
  }
  TokenOwnerLookup current;
  {
    std::lock_guard lock(lookupMu);
    current = lookup;
  }
  auto [owner, err] = current(token);
  if (err) return {TokenCheck::Unavailable, err};
  if (owner != userId) return refused;
  if (cacheFor.count() > 0) cache.Remember(token, userId, now + cacheFor);
  return {TokenCheck::Accepted, {}};
}

bool VerifyToken(const std::string& token, uint64_t userId, std::chrono::seconds cacheFor) {
  return CheckToken(token, userId, cacheFor).check == TokenCheck::Accepted;
}

void SetTokenOwnerLookup(TokenOwnerLookup l) {
  {
    std::lock_guard lock(lookupMu);
    lookup = l ? std::move(l) : TokenOwnerLookup(askUserService);
  }
  cache.Clear();
}

}  // namespace procurat::patron
