#include "api/club/club_migration.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <map>
#include <sstream>

#include "api/club_api.h"
#include "api/model/club_data.h"
#include "api/model/partner_data.h"
#include "api/model/relation.h"
#include "api/request_util.h"
#include "fault/failpoint.h"
#include "io/console_log.h"
#include "io/coro.h"
#include "json/json_writer.h"
#include "log/service_log.h"
#include "web/context.h"

namespace procurat::api {
namespace {

constexpr char kMsgParseFailed[] = "数据解析失败";
constexpr char kMsgEmptyAnswer[] = "返回结果为空";

template <typename... Args>
void debugLine(fmt::format_string<Args...> f, Args&&... args) {
  console::Outf(f, std::forward<Args>(args)...);
}

std::string encoded(const DynObject& o) {
  JsonWriter w;
  w.Value(o);
  return w.Take();
}

struct ClubAnswer {
  bool ok = false;
  bool refused = false;
  std::string msg;
  DynObject object;
};

// The club API answers a JSON object whose "status" is 0 (number or text) on success.
ClubAnswer interpret(bool called, const std::string& body) {
  ClubAnswer a;
  if (called && !body.empty()) {
    auto [value, err] = JsonDecodeWithError(body);
    if (err || !(value.is_object() || value.is_null())) {
      a.msg = kMsgParseFailed;
      return a;
    }
    if (value.is_object()) a.object = std::move(value.get_object());
  }
  if (a.object.empty()) {
    a.msg = kMsgEmptyAnswer;
    return a;
  }
  const Dynamic* status = a.object.if_contains("status");
  if (status && ToInt(*status) == 0) {
    a.ok = true;
    return a;
  }
  // An answer that says no in so many words; without a status it tells nothing.
  a.refused = status != nullptr;
  const Dynamic* msg = a.object.if_contains("msg");
  if (msg && msg->is_string()) a.msg = std::string(msg->get_string());
  if (!a.refused && a.msg.empty()) a.msg = kMsgEmptyAnswer;
  return a;
}

// A member found migrated in pass one.
struct Migrated {
  int64_t olduserid = 0;
  int64_t userid = 0;
  bool resumed = false;  // his join is the call an earlier owner of the claim left in doubt
};

constexpr char kMsgPendingFailed[] = "未同步数据操作有误";
constexpr char kMsgMarkFailed[] = "更新标识失败code：-03";
constexpr char kMsgSyncedFailed[] = "更新同步老亲友圈ID失败code：-04";

}  // namespace

namespace {

std::string keptUserKey(const std::string& channelName, const std::string& userId) {
  return "partner user " + channelName + " " + userId;
}

}  // namespace

void KeepPartnerUser(web::Context& c, const std::string& channelName, const model::UserData& u) {
  if (u.UserId != 0) c.Set(keptUserKey(channelName, std::to_string(u.UserId)), u);
}

std::optional<model::UserData> KeptPartnerUser(const web::Context& c,
                                               const std::string& channelName,
                                               const std::string& userId) {
  const std::any* kept = c.Get(keptUserKey(channelName, userId));
  if (!kept) return std::nullopt;
  if (const auto* u = std::any_cast<model::UserData>(kept)) return *u;
  return std::nullopt;
}

void KeepIdentity(web::Context& c, const std::string& channelName, int64_t userId,
                  const model::OldIdentity& identity) {
  if (identity.Olduserid != 0) {
    c.Set("relation identity " + channelName + " " + std::to_string(userId), identity);
  }
}

std::optional<model::OldIdentity> KeptIdentity(const web::Context& c,
                                               const std::string& channelName, int64_t userId) {
  const std::any* kept = c.Get("relation identity " + channelName + " " + std::to_string(userId));
  if (!kept) return std::nullopt;
  if (const auto* o = std::any_cast<model::OldIdentity>(kept)) return *o;
  return std::nullopt;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(',', start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string JoinCall(int64_t memberId, int64_t clubId, const std::string& channel,
                     int64_t partnerId, int64_t leaderPartnerId) {
  return fmt::format("join {} {} {} {} {}", memberId, clubId, channel, partnerId, leaderPartnerId);
}

bool IsMember(int64_t userId, int64_t clubId) {
  auto clubs = model::GetOurClubData(userId);
  return std::any_of(clubs.begin(), clubs.end(),
                     [&](const auto& m) { return m.ClubFriendsId == clubId; });
}

Error SettleInheritedJoin(model::Steps& steps, std::string_view next) {
  const std::string open = steps.InheritedCall();
  if (open.empty() || open == next) return Error();
  std::istringstream in(open);
  std::string verb, channel;
  int64_t member = 0, club = 0, partner = 0, leader = 0;
  in >> verb >> member >> club >> channel >> partner >> leader;
  if (verb != "join" || in.fail()) {
    SLOG_ERRORF("club call in doubt on the claim cannot be checked: {}", open);
    return Error("a club call in doubt that cannot be checked: " + open);
  }
  // This owner's to settle from here on (it is the inherited call, so it always resumes).
  if (!steps.Resumes(open)) return Error();
  if (IsMember(member, club)) return Error();
  model::RealtionMember mark;
  mark.Channelname = channel;
  mark.Olduserid = partner;
  return mark.UnrecordJoin(steps, leader).second;
}

std::string ClumSyntagmaGroup(const web::Context& c, const Req& req, const std::string& oldGroupId,
                              int64_t newGroupId, int64_t leaderId, int64_t leaderPartnerId,
                              model::Steps& steps) {
  const std::string& channel = req.Channelname;
  const std::string leaderText = std::to_string(leaderPartnerId);
  auto toJoin = [&](const model::MemberState& s) {
    return s.Userid != 0 && !InStringArray(leaderText, SplitComma(s.JoinedLeaderid));
  };
  std::vector<Migrated> joinList;

  // Pass one: sort members into those to join now and those who follow when they migrate.
  // Their rows are read in one statement, their pending rows written in another.
  std::vector<model::GetMember> members;
  std::vector<int64_t> ids;
  for (const auto& member : model::GetGroupMember(oldGroupId, channel)) {
    if (member.UserId == 0 || member.UserId == leaderPartnerId) continue;
    // A member listed twice is sorted once (one pending row, one join).
    if (std::any_of(members.begin(), members.end(), [&](const model::GetMember& m) {
          return m.UserId == member.UserId && m.CluId == member.CluId;
        })) {
      continue;
    }
    members.push_back(member);
    ids.push_back(member.UserId);
  }
  auto [states, readErr] = model::SelectRealtionMembers(steps, channel, ids);
  if (readErr) return kMsgPendingFailed;
  // A test stops the pairing here, as a slow one would while the members migrate.
  failpoint::Pause("pairing.member_read");
  std::vector<model::PendingMember> pending;
  for (const auto& member : members) {
    const auto found = states.find(member.UserId);
    const model::MemberState state = found == states.end() ? model::MemberState{} : found->second;
    if (toJoin(state)) {
      joinList.push_back({member.UserId, state.Userid});
      continue;
    }
    if (state.Userid != 0 && steps.Resumes(JoinCall(state.Userid, newGroupId, channel,
                                                    member.UserId, leaderPartnerId))) {
      // Recorded by an earlier owner of this claim that ended before it knew: checked first.
      joinList.insert(joinList.begin(), Migrated{member.UserId, state.Userid, true});
      continue;
    }
    // Written first, then read again: a member migrating meanwhile either reads the pending
    // row after writing his relation row, or his row is read back here.
    pending.push_back({member.UserId, member.CluId, state.Userid == 0});
  }
  if (!pending.empty()) {
    if (failpoint::Hit("pending.insert_fails")) return kMsgPendingFailed;
    auto [again, err] =
        model::InsertPendingMembers(steps, channel, newGroupId, leaderPartnerId, pending);
    if (err) return kMsgPendingFailed;
    for (const auto& p : pending) {
      const auto it = again.find(p.Olduserid);
      if (p.again && it != again.end() && toJoin(it->second)) {
        joinList.push_back({p.Olduserid, it->second.Userid});
      }
    }
  }
  debugLine("club {} join list {}", oldGroupId, joinList.size());

  // Pass two: record the join on the member's row, then join.
  const std::string clubText = std::to_string(newGroupId);
  for (const Migrated& m : joinList) {
    model::RealtionMember mark;
    mark.Channelname = channel;
    mark.Olduserid = m.olduserid;
    const std::string call = JoinCall(m.userid, newGroupId, channel, m.olduserid, leaderPartnerId);
    if (SettleInheritedJoin(steps, call)) return kMsgMarkFailed;
    auto [recorded, err] = mark.RecordJoin(steps, leaderPartnerId, call);
    if (err) return kMsgMarkFailed;
    if (recorded == 0) {
      // Recorded already: by his own migration, which joins him, or by an earlier owner of
      // this claim that ended before it knew whether its call joined him.
      if (!(m.resumed || steps.Resumes(call)) || IsMember(m.userid, newGroupId)) continue;
    }
    if (steps.MayCall()) return kMsgPendingFailed;
    JoinOutcome joined;
    {
      // Over within the lease just taken: a take-over never meets this call in flight.
      co::DeadlineScope within(steps.CallDeadline());
      joined = clomJoinGroup(c, m.userid, clubText, req);
    }
    if (joined.ok || (!joined.refused && IsMember(m.userid, newGroupId))) continue;
    // Not joined and not refused: the record and the claim's club call stay, so that his own
    // migration, which skips a join recorded here, cannot end with nobody left to join him;
    // the club is left unfinished and the retry of this claim checks and joins him.
    if (!joined.refused) return joined.msg;
    if (mark.UnrecordJoin(steps, leaderPartnerId).second) return kMsgMarkFailed + joined.msg;
    debugLine("加入亲友圈返回{}", joined.msg);
  }

  // The leader's bookkeeping: the partner club is migrated (appended in the statement, no
  // read of the list first) and his synced counter moved on, in one statement.
  model::RealtionMember leader;
  leader.Channelname = channel;
  leader.Olduserid = leaderPartnerId;
  leader.Userid = leaderId;
  if (leader.MarkClubPaired(steps, oldGroupId).second) return kMsgSyncedFailed;
  return "";
}

JoinOutcome clomJoinGroup(const web::Context& c, int64_t memberId, const std::string& clubId,
                          const Req& req) {
  model::RealtionMember key;
  key.Channelname = req.Channelname;
  key.Userid = memberId;
  debugLine("join lookup channel {} userid {}", key.Channelname, key.Userid);
  // Read only when not kept (value_or would read it either way).
  std::optional<model::OldIdentity> kept = KeptIdentity(c, req.Channelname, memberId);
  model::OldIdentity old = kept ? std::move(*kept) : key.SelectOldId();
  const std::string partnerId = std::to_string(old.Olduserid);
  model::UserData partner = model::GetUserData(partnerId, req.Channelname,
                                               KeptPartnerUser(c, req.Channelname, partnerId));
  debugLine("join partner user {} sex {} olduserid {}", partner.UserId, partner.Sex, old.Olduserid);

  const std::string member = std::to_string(memberId);
  Params fields{{"type", "4"},
                {"union", "0"},
                {"game_user_id", member},
                {"userid", member},
                {"club_friends_id", clubId},
                {"username", old.Username},
                {"sex", std::to_string(partner.Sex)},
                {"hdavatarurl", old.Avatarurl},
                {"avatarurl", old.Avatarurl}};
  auto [called, body] = CreditPay(c, kOpUserJoinFriends, std::move(fields), req.Appid,
                                  req.Channelid, req.Version, req.Region);
  debugLine("join answer {}", body);

  ClubAnswer a = interpret(called, body);
  JoinOutcome out;
  if (!a.ok) {
    out.refused = a.refused;
    out.msg = std::move(a.msg);
    return out;
  }
  out.ok = true;
  out.msg = Tostring(a.object.if_contains("msg"));
  out.answer = std::move(a.object);
  return out;
}

CreateOutcome procurationCreateClub(const web::Context& c, int64_t count, int64_t leaderId,
                                    const std::string& leaderName, const Req& req) {
  const std::string leader = std::to_string(leaderId);
  Params fields{{"friends_num", std::to_string(count)},
                {"game_user_id", leader},
                {"userid", leader},
                {"username", leaderName}};
  debugLine("create clubs {}", HttpBulidData2(fields));
  auto [called, body] = CreditPay(c, kOpCreateClub, std::move(fields), req.Appid, req.Channelid,
                                  req.Version, req.Region);

  ClubAnswer a = interpret(called, body);
  CreateOutcome out;
  if (!a.object.empty()) debugLine("create answer {}", encoded(a.object));
  if (!a.ok) {
    out.refused = a.refused;
    out.msg = std::move(a.msg);
    return out;
  }
  out.ok = true;
  if (const Dynamic* info = a.object.if_contains("club_friend_info"); info && info->is_array()) {
    out.clubs = info->get_array();
  }
  return out;
}

namespace {

std::pair<int64_t, std::vector<DynObject>> clubObjects(const std::vector<model::GroupData>& groups,
                                                       const model::UserData& user) {
  std::string avatar = user.Avatarurl.substr(0, user.Avatarurl.find('?'));
  std::vector<DynObject> clubs;
  for (const auto& g : groups) {
    if (g.ClubId == 0) continue;
    DynObject o;
    o["name"] = g.Name;
    o["id"] = g.ClubId;
    o["sex"] = user.Sex;
    o["avatrurl"] = avatar;
    clubs.push_back(std::move(o));
  }
  return {static_cast<int64_t>(clubs.size()), std::move(clubs)};
}

}  // namespace

std::pair<int64_t, std::vector<DynObject>> getgroupdata(const std::string& partnerUserId,
                                                        const std::string& channelName) {
  std::vector<model::GroupData> groups = model::GetGroupData(partnerUserId, channelName);
  return clubObjects(groups, model::GetUserData(partnerUserId, channelName));
}

std::pair<int64_t, std::vector<DynObject>> getgroupdata(const web::Context& c,
                                                        const std::string& partnerUserId,
                                                        const std::string& channelName) {
  std::vector<model::GroupData> groups = model::GetGroupData(partnerUserId, channelName);
  return clubObjects(groups, model::GetUserData(partnerUserId, channelName,
                                                KeptPartnerUser(c, channelName, partnerUserId)));
}

}  // namespace procurat::api
