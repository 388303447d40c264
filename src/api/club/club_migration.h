#pragma once
// Club migration: a leader who moved from a partner platform brings the clubs he led there.
// Members already migrated are joined to the operator club through the club API; the others
// are recorded as pending (hld_realtion_club) and joined when they migrate later. All state
// lives in the databases and behind the club API; nothing here keeps state between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/model/partner_data.h"
#include "api/model/relation.h"
#include "json/json_value.h"

namespace procurat::web {
class Context;
}

namespace procurat::api {

// The elements of a comma-separated id list such as joined_leaderid or sync_club_id; the
// empty text gives one empty element, which matches no id.
std::vector<std::string> SplitComma(const std::string& text);

// What the migration handlers pass to the club operations.
struct Req {
  std::string Ctype;        // not used
  int64_t Appid = 0;        // caller's app id: club API path
  int64_t Channelid = 0;    // caller's channel id: club API path
  std::string Region;       // caller's region: club API path
  std::string Channelname;  // partner channel of the item in hand: selects the region
  std::string Version;      // caller's client version: club API path
  std::string Syntdata;     // form "syntdata" of the club migration
  std::string Sign;         // not used
  std::string Username;     // form fields of the prop migration
  std::string Avatarurl;
};

// Migrates the partner club `oldGroupId` of channel `req.Channelname` into the operator club
// `newGroupId`: joins its migrated members (except the leader, `leaderPartnerId`), records
// the others as pending, appends the club to the leader's sync_club_id and sets his synced
// counter (1 after the first club, 2 after any later one). `leaderId` is the leader's
// operator user id. Returns "" on success, else the message for the player (a step failed:
// the caller answers it as a failure and a retry finishes the club); a member whose join the
// club API refuses is only skipped. Each join is recorded on the member's row (joined_leaderid)
// before the club API is asked, so that the member's own migration and a retry do not join him
// again; one whose outcome is unknown is checked in the club database. Reads, writes and joins
// go through `steps` (a migration runs them under its claim and stops at the first one it may
// no longer make).
std::string ClumSyntagmaGroup(const web::Context& c, const Req& req, const std::string& oldGroupId,
                              int64_t newGroupId, int64_t leaderId, int64_t leaderPartnerId,
                              model::Steps& steps = model::PlainSteps());

// The partner account a handler read, kept on the request: the club join of the same request
// reads it again (a partner row does not change while one request runs). A zero record is not
// kept.
void KeepPartnerUser(web::Context& c, const std::string& channelName, const model::UserData& u);
// The account kept on the request for this channel and partner user id, if any.
std::optional<model::UserData> KeptPartnerUser(const web::Context& c,
                                               const std::string& channelName,
                                               const std::string& userId);

// The record of a join call on a claim: "join MEMBER CLUB CHANNEL PARTNER LEADER" (the
// member's operator and partner user ids, the leader's partner user id): enough to check the
// join and to undo its record on the member's row.
std::string JoinCall(int64_t memberId, int64_t clubId, const std::string& channel,
                     int64_t partnerId, int64_t leaderPartnerId);
// Before a request records a join call other than `next`: a join an earlier owner of its
// claim left in doubt is settled first, since the claim keeps one call. A member of the club
// keeps the record on his row; otherwise it is undone, so that the next pairing of the club or
// his own next migration joins him (that call ended within its owner's lease, before this
// owner took over).
Error SettleInheritedJoin(model::Steps& steps, std::string_view next);
// Whether the operator user is a member of the club, by the club database.
bool IsMember(int64_t userId, int64_t clubId);

struct JoinOutcome {
  bool ok = false;
  // The club API answered and said no (a non-zero "status"): nothing was done. Not ok and not
  // refused: the outcome is unknown (no answer, an unreadable one).
  bool refused = false;
  std::string msg;   // the club API's "msg" on success, else the failure message
  DynObject answer;  // the club API's answer object on success, else empty
};

// Joins the migrated member `memberId` (operator user id, with a relation row of
// `req.Channelname`) to the operator club `clubId` through the club API.
JoinOutcome clomJoinGroup(const web::Context& c, int64_t memberId, const std::string& clubId,
                          const Req& req);

struct CreateOutcome {
  bool ok = false;
  bool refused = false;  // as JoinOutcome::refused
  std::string msg;       // "" on success
  DynArray clubs;        // "club_friend_info" of the answer; each element ToInt is a new club id
};

// Asks the club API to create `count` clubs managed by `leaderId` named after `leaderName`.
CreateOutcome procurationCreateClub(const web::Context& c, int64_t count, int64_t leaderId,
                                    const std::string& leaderName, const Req& req);

// The open partner clubs the user created (club id not 0), as objects with the keys "name",
// "id" (integer), "sex" (the creator's) and "avatrurl" (the creator's avatar without its
// query part); with their number.
std::pair<int64_t, std::vector<DynObject>> getgroupdata(const std::string& partnerUserId,
                                                        const std::string& channelName);

}  // namespace procurat::api
