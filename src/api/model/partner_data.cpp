#include "api/model/partner_data.h"

#include <fmt/core.h>

#include <cstdio>

#include "api/model/scan.h"
#include "io/console_log.h"
#include "log/service_log.h"

// GCC 12 at -O2 takes the lengths in std::string's inlined copies for unbounded and warns of
// an overflow that cannot happen (GCC bugs 105545 and 105651).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace procurat::api::model {
namespace {

constexpr std::string_view kUserSql =
    "SELECT user_id,username,avatarurl,diamond,roomcard,sex FROM `user` WHERE user_id = ?";
constexpr std::string_view kGroupSql =
    "SELECT club_id,name,card FROM club WHERE creater = ? AND status = 0";
constexpr std::string_view kManagerSql =
    "SELECT count(id) FROM club WHERE creater = ? AND status = 0";
constexpr std::string_view kMemberFilteredSql =
    "SELECT user_id,club_id FROM club_member WHERE club_id = ? AND identify IN (1,99,100) AND "
    "isGray = 0";
constexpr std::string_view kMemberAllSql =
    "SELECT user_id,club_id FROM club_member WHERE club_id = ?";
constexpr std::string_view kCardSql =
    "SELECT SUM(card) AS data FROM club WHERE creater = ? AND status = 0";

// These regions keep member roles and grey (suspended) members; the others list every row.
bool filtersMembers(std::string_view channel) {
  return channel == "jinzhou" || channel == "huludao" || channel == "yixian" || channel == "panjin";
}

// One aggregate of the user's clubs.
Error readCount(db::Database& db, std::string_view sql, const std::string& userId, int64_t& out) {
  db::Rows rows;
  bool found = false;
  Error err = db.Query(sql, rows, userId);
  if (!err) err = detail::ScanFirst(rows, &found, out);
  return err;
}

}  // namespace

namespace {

void printUserData(const UserData& u) {
  console::Outf(
      "GetUserData {} {{UserId:{} Username:{} Sex:{} Avatarurl:{} Diamond:{} Roomcard:{}}}",
      kUserSql, u.UserId, u.Username, u.Sex, u.Avatarurl, u.Diamond, u.Roomcard);
}

}  // namespace

UserData GetUserData(const std::string& userId, const std::string& channelName,
                     const std::optional<UserData>& kept) {
  if (kept) {
    printUserData(*kept);
    return *kept;
  }
  UserData u;
  if (auto db = db::RegionByChannel(channelName)) {
    db::Rows rows;
    Error err = db->Query(kUserSql, rows, userId);
    bool found = false;
    // The grant needs no name or picture: a NULL there must not lose the holdings.
    detail::NullAsEmpty name{u.Username}, avatar{u.Avatarurl};
    if (!err) {
      err = detail::ScanFirst(rows, &found, u.UserId, name, avatar, u.Diamond, u.Roomcard, u.Sex);
    }
    if (err) {
      SLOG_ERRORF("GetUserData {} querySQL {} err:{}", channelName, kUserSql, err.Text());
      // A row read in part would grant less than the player holds and then count as done:
      // it reads as no account at all.
      u = UserData{};
    }
  }
  printUserData(u);
  return u;
}

std::vector<GroupData> GetGroupData(const std::string& userId, const std::string& channelName) {
  std::vector<GroupData> list;
  auto db = db::RegionByChannel(channelName);
  if (!db) return list;
  if (Error err = db->Query2(kGroupSql, list, userId)) {
    SLOG_ERRORF("GetLn{}Group querySQL {} err:{}", channelName, kGroupSql, err.Text());
  }
  return list;
}

bool GetIsManger(const std::string& userId, const std::string& channelName) {
  auto db = db::RegionByChannel(channelName);
  if (!db) return false;
  int64_t count = 0;
  if (Error err = readCount(*db, kManagerSql, userId, count)) {
    std::string shown(kManagerSql);
    shown.replace(shown.find('?'), 1, userId);
    SLOG_ERRORF("GetLn{}GroupCount: {}  err:{}", channelName, shown, err.Text());
    return false;
  }
  return count > 0;
}

std::vector<GetMember> GetGroupMember(const std::string& clubId, const std::string& channelName) {
  std::vector<GetMember> list;
  auto db = db::RegionByChannel(channelName);
  if (!db) return list;
  std::string_view sql = filtersMembers(channelName) ? kMemberFilteredSql : kMemberAllSql;
  if (Error err = db->Query2(sql, list, clubId)) {
    SLOG_ERRORF("GetGroupMember {} querySQL {} err:{}", channelName, sql, err.Text());
  }
  return list;
}

int64_t GetGroupCard(const std::string& userId, const std::string& channelName) {
  auto db = db::RegionByChannel(channelName);
  if (!db) return 0;
  int64_t sum = 0;
  if (Error err = readCount(*db, kCardSql, userId, sum)) {
    SLOG_ERRORF("GetGroupCard querySQL {} err:{}", kCardSql, err.Text());
    return 0;
  }
  return sum;
}

}  // namespace procurat::api::model
