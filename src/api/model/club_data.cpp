/*
 * Runs two one-parameter reads on the club database through a shared template, which differs per
 * call only in row type, statement and the name used in the log.
 */
#include "api/model/club_data.h"

#include <fmt/core.h>

#include "log/service_log.h"

namespace procurat::api::model {
namespace {

constexpr std::string_view kOurClubSql =
    "SELECT club_friends_id FROM club_member_friends where `game_user_id` = ? and `union`=0";
constexpr std::string_view kManagedSql =
    "SELECT id,name FROM club_friends where `manage_game_user_id` = ? and `union`=0";

// The statement as an operator would run it by hand, for the log line.
std::string shown(std::string_view sql, int64_t userId) {
  std::string s(sql);
  // Relies on the statement holding a '?': without one, find gives npos and replace throws. For
  // user 42 the text reads "= 42"; it is only logged, while the query itself binds the id.
  s.replace(s.find('?'), 1, std::to_string(userId));
  return s;
}

template <typename T>
std::vector<T> clubRead(std::string_view sql, int64_t userId, std::string_view op) {
  std::vector<T> list;
  auto db = db::MySQLClub();
  Error err = db ? db->Query2(sql, list, userId) : Error("club database not open");
  if (err) SLOG_ERRORF("{} querySQL {} err:{}", op, shown(sql, userId), err.Text());
  // Callers get no error, so a failed read with no rows looks like a user without clubs.
  return list;
}

}  // namespace

std::vector<GetOurClub> GetOurClubData(int64_t userId) {
  return clubRead<GetOurClub>(kOurClubSql, userId, "GetOurClubData");
}

std::vector<GetMemberClub> GetMemberClubDataAll(int64_t userId) {
  return clubRead<GetMemberClub>(kManagedSql, userId, "GetMemberClubDataAll");
}

}  // namespace procurat::api::model
