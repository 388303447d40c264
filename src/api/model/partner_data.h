#pragma once
// Reads of a partner region's own data (users, clubs, club members). The region is chosen by
// the exact channel name; an unknown channel or a region whose pool is closed reads as empty
// without touching any database. Failures are logged and read as empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/database.h"

namespace procurat::api::model {

struct UserData {
  int64_t UserId = 0;
  std::string Username;
  int64_t Sex = 0;
  std::string Avatarurl;
  int64_t Diamond = 0;
  int64_t Roomcard = 0;
};

struct GroupData {
  int64_t ClubId = 0;
  std::string Name;
  int64_t Card = 0;
  static constexpr auto kColumns =
      std::make_tuple(db::Col("club_id", &GroupData::ClubId), db::Col("name", &GroupData::Name),
                      db::Col("card", &GroupData::Card));
};

struct GetMember {
  int64_t CluId = 0;
  int64_t UserId = 0;
  static constexpr auto kColumns = std::make_tuple(db::Col("club_id", &GetMember::CluId),
                                                   db::Col("user_id", &GetMember::UserId));
};

// The partner user `userId` (decimal text) of the channel's region; zero record when absent
// or when its row cannot be read whole (logged). A NULL username or avatarurl reads as "".
// `kept`: this account as the caller read it earlier in the same request, taken as it is (its
// console line is printed again): a partner row does not change while one request runs.
UserData GetUserData(const std::string& userId, const std::string& channelName,
                     const std::optional<UserData>& kept = std::nullopt);
// Open clubs created by the user.
std::vector<GroupData> GetGroupData(const std::string& userId, const std::string& channelName);
// True when the user created at least one open club.
bool GetIsManger(const std::string& userId, const std::string& channelName);
// Members of a partner club; in the regions that keep roles only active managers and members.
std::vector<GetMember> GetGroupMember(const std::string& clubId, const std::string& channelName);
// Sum of the cards of the user's open clubs; 0 when he has none.
int64_t GetGroupCard(const std::string& userId, const std::string& channelName);

}  // namespace procurat::api::model
