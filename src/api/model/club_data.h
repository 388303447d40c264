#pragma once
// Reads of the platform's own club database: memberships and managed clubs of a user.
// Failures are logged and read as an empty list.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "db/database.h"

namespace procurat::api::model {

struct GetOurClub {
  int64_t ClubFriendsId = 0;
  static constexpr auto kColumns =
      std::make_tuple(db::Col("club_friends_id", &GetOurClub::ClubFriendsId));
};

struct GetMemberClub {
  int64_t Id = 0;
  std::string Name;
  static constexpr auto kColumns =
      std::make_tuple(db::Col("id", &GetMemberClub::Id), db::Col("name", &GetMemberClub::Name));
};

// Plain (non-union) clubs the operator user is a member of.
std::vector<GetOurClub> GetOurClubData(int64_t userId);
// Plain (non-union) clubs the operator user manages, in the database's row order.
std::vector<GetMemberClub> GetMemberClubDataAll(int64_t userId);

}  // namespace procurat::api::model
