#pragma once
// Who owns a login token: asked of the user service, remembered for a while.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"

namespace procurat::patron {

// The user id the user service reports for a token (0: nobody), or the failure to ask it.
using TokenOwnerLookup = std::function<std::pair<uint64_t, Error>(const std::string& token)>;

// Confirmed (token, user id) pairs with an expiry time.
class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TokenCache(size_t maxEntries = 100000) : max_(maxEntries) {}
  bool Confirmed(const std::string& token, uint64_t userId, Clock::time_point now);
  void Remember(const std::string& token, uint64_t userId, Clock::time_point until);
  void Clear();

 private:
  static std::string Key(const std::string& token);
  struct Entry {
    uint64_t userId;
    Clock::time_point until;
  };
  std::mutex mu_;
  size_t max_;
  std::unordered_map<std::string, Entry> entries_;  // by Key(token)
};

enum class TokenCheck {
  Accepted,     // the token belongs to the user
  Refused,      // unusable token, or the service names nobody or another user
  Unavailable,  // the user service could not be asked (transport, closed client, time-out)
};
struct TokenVerdict {
  TokenCheck check = TokenCheck::Refused;
  Error why;  // the failure when Unavailable
};

// Whether the token belongs to userId. An empty or all-digit token (the service would read
// it as a user id) is refused without asking. Confirmations are kept for cacheFor (nothing
// is kept when it is <= 0). A lost connection is reopened by the check itself, within the
// instance's reconnection bound (Option::ReconnectWait); Unavailable when that fails.
TokenVerdict CheckToken(const std::string& token, uint64_t userId, std::chrono::seconds cacheFor);

// CheckToken(...) == Accepted.
bool VerifyToken(const std::string& token, uint64_t userId, std::chrono::seconds cacheFor);

// Replaces the lookup (tests); an empty function restores the user-service lookup, which
// calls UserInfo with the token on the process-wide instance. Clears the cache.
void SetTokenOwnerLookup(TokenOwnerLookup lookup);

}  // namespace procurat::patron
