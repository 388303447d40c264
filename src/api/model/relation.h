#pragma once
// Migration bookkeeping in the extension database: which partner user became which operator
// user, which partner clubs were migrated and which members still wait to be joined, and the
// leader's club sync counters. Each operation is one statement; "no row" reads as a zero value,
// never as an error. Failures are logged with the statement and returned (writes) or read as
// empty (lists, counters). Writes succeed whether or not a row changed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "db/database.h"

namespace procurat::api::model {

// A pending or migrated club membership: operator club and the leader it came from.
struct LnRealtionGroup {
  int64_t Newclubid = 0;
  int64_t GroupLeader = 0;
  static constexpr auto kColumns =
      std::make_tuple(db::Col("newclubid", &LnRealtionGroup::Newclubid),
                      db::Col("group_leader", &LnRealtionGroup::GroupLeader));
};

struct PomoUserRelation {
  int64_t Id = 0;
  int64_t OldUserid = 0;
  int64_t Userid = 0;
  int64_t AppIndex = 0;
  int8_t Platform = 0;
};

// The upgrade relation of an operator user: with appIndex > 0 the newest row of that app
// index, otherwise the oldest row of any app index. Zero record when there is none.
PomoUserRelation GetUpgPmRelation(int64_t userId, int64_t appIndex);

// Result of RealtionMember::SelectRealtionMember: all zero when the member has no row.
struct MemberState {
  int64_t Userid = 0;  // operator user id; 0 = not migrated
  int64_t Joinflag = 0;
  std::string JoinedLeaderid;  // comma-separated partner ids of the leaders already joined
  std::string SyncClubId;      // comma-separated partner club ids this leader migrated
  Error Err;
};

// Result of RealtionMember::SelectOldId.
struct OldIdentity {
  int64_t Olduserid = 0;
  std::string Username;
  std::string Avatarurl;
  Error Err;
};

// How the bookkeeping below is written, and what a call to a peer beside it must prove first.
// Plain writes by default; a migration writes each under its claim (in one transaction with
// the proof that the claim is still held) and proves the claim before each club API call, so
// that a request that lost its claim changes nothing more.
// An UPDATE as it runs alone (`sql`), and as its parts for a caller that proves its claim in
// the same statement: `table`, whose columns `sets` and `where` name through the alias t.
struct Update {
  std::string_view sql, table, sets, where;
  std::vector<db::Param> args;  // those of sets, then those of where
  // The club call this update records as about to start (a claim keeps it with the update, in
  // the same statement); empty: none.
  std::string call{};
  // More tables joined to `table` (alias t), e.g. "LEFT JOIN x n ON n.k = t.k".
  std::string_view join{};
};

class Steps {
 public:
  virtual ~Steps() = default;
  // The rows changed, or the error.
  virtual std::pair<int64_t, Error> Write(std::string_view sql, const std::vector<db::Param>& args);
  virtual std::pair<int64_t, Error> Apply(const Update& u) { return Write(u.sql, u.args); }
  // Whether a call to a peer that must not be made twice may go out now, and by when it must
  // be over (run it under a co::DeadlineScope of CallDeadline()).
  virtual Error MayCall() { return Error(); }
  virtual std::chrono::steady_clock::time_point CallDeadline() const {
    return std::chrono::steady_clock::time_point::max();
  }
  // A read that must see every write before it (causal on a cluster under a claim).
  virtual Error Read(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows);
  // Whether `call` was recorded by an earlier owner of this claim that ended before it knew
  // the outcome: the caller checks the effect before making the call again.
  virtual bool Resumes(std::string_view /*call*/) { return false; }
  // The club call an earlier owner of this claim left in doubt and this one has not checked
  // yet; empty when there is none.
  virtual std::string InheritedCall() const { return {}; }
  // A schema routine that takes a claim's fence as its first five arguments (channel, partner
  // user, owner, outcome, causal) and these after them; its answer in `rows`. *missing: the
  // database has no such routine or no right to run it (or nothing here to fence it with), and
  // the caller goes the long way.
  virtual Error Call(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows,
                     bool* missing);
};

// A schema routine the database lacks (before its schema step) or may not run (no EXECUTE),
// logged once per call site (`said`): "ROUTINE err: ERROR (WHAT the long way)".
void SayLongWay(std::atomic<bool>& said, std::string_view routine, const Error& e,
                std::string_view what);
Steps& PlainSteps();

// One hld_realtion_member row. Each operation reads the fields it names.
struct RealtionMember {
  int64_t AppId = 0;
  int64_t ChannelId = 0;
  int64_t Olduserid = 0;
  int64_t Userid = 0;
  int64_t Joinflag = 0;
  std::string JoinedLeaderid;
  std::string SyncClubId;
  std::string Channelname;
  std::string Username;
  std::string Avatarurl;

  static constexpr auto kColumns = std::make_tuple(
      db::Col("app_id", &RealtionMember::AppId), db::Col("channel_id", &RealtionMember::ChannelId),
      db::Col("olduserid", &RealtionMember::Olduserid), db::Col("userid", &RealtionMember::Userid),
      db::Col("joinflag", &RealtionMember::Joinflag),
      db::Col("joined_leaderid", &RealtionMember::JoinedLeaderid),
      db::Col("sync_club_id", &RealtionMember::SyncClubId),
      db::Col("channelname", &RealtionMember::Channelname),
      db::Col("username", &RealtionMember::Username),
      db::Col("avatarurl", &RealtionMember::Avatarurl));

  // AppId, ChannelId, Olduserid, Userid, Joinflag, Channelname, Username, Avatarurl.
  // (1, none) or (0, error), as every write below.
  std::pair<int64_t, Error> InsertRealtionMember() const;
  // The same statement and arguments, for a caller that runs it in a transaction of its own.
  std::pair<std::string_view, std::vector<db::Param>> InsertStatement() const;
  // The insert as a call of the routine qv_insert_relation (a claim's fence and the insert in
  // one transaction; with `reads`, the partner user's pending clubs and the identity of
  // (Channelname, Userid) read after the commit): the statement and the arguments that
  // follow the claim's five (Claim::FencedCall).
  std::pair<std::string_view, std::vector<db::Param>> InsertCall(bool reads) const;
  // What the routine read: its rows after the first.
  static void InsertCallReads(const db::Rows& rows, std::vector<LnRealtionGroup>& pending,
                              OldIdentity& identity);
  // The update of FinishRealtionMember, for a caller that ends its claim in the same statement.
  Update FinishUpdate() const;
  // Sets joinflag 1 and joined_leaderid = JoinedLeaderid on (Channelname, Userid, Olduserid).
  std::pair<int64_t, Error> UpdateRealtionMember(Steps& steps = PlainSteps()) const;
  // Sets joinflag 1 on the row of the partner user (Channelname, Olduserid), whichever
  // operator user wrote it (joined_leaderid kept: it records the joins made); the rows it
  // changed.
  std::pair<int64_t, Error> FinishRealtionMember(Steps& steps = PlainSteps()) const;
  // Records, before the club API is asked, that the member of (Channelname, Olduserid) is
  // joined to the clubs of `leader` (appended to joined_leaderid) unless that is recorded
  // already: 1 row changed when this call recorded it, 0 when someone had. `call` goes with it.
  std::pair<int64_t, Error> RecordJoin(Steps& steps, int64_t leader, std::string call) const;
  // Takes `leader` out of joined_leaderid again (the join was refused or did not happen).
  std::pair<int64_t, Error> UnrecordJoin(Steps& steps, int64_t leader) const;
  // Appends `clubId` to sync_club_id of (Channelname, Userid, Olduserid), and moves on the
  // leader's synced counter of (Channelname, Userid) where he has one (syncedcount 1 after the
  // first migrated club, 2 after any later one), all in one statement.
  std::pair<int64_t, Error> MarkClubPaired(Steps& steps, const std::string& clubId) const;
  // Sets sync_club_id = SyncClubId on (Channelname, Userid, Olduserid).
  std::pair<int64_t, Error> UpdateJoinClubId(Steps& steps = PlainSteps()) const;
  // The row of (Channelname, Olduserid).
  MemberState SelectRealtionMember() const;
  // The same through `read` (a read that must see every earlier commit of a cluster).
  using ReadFn =
      std::function<Error(std::string_view sql, const std::vector<db::Param>&, db::Rows&)>;
  MemberState SelectRealtionMember(const ReadFn& read) const;
  MemberState SelectRealtionMember(Steps& steps) const;
  // The partner identity of (Channelname, Userid).
  OldIdentity SelectOldId() const;
  // The rows of (Userid, Channelname) with AppId, ChannelId, Olduserid, Channelname filled.
  std::vector<RealtionMember> GetApChOuClub() const;
  // (synccount, syncedcount) of (Userid, Channelname); (0, 0) without a row.
  // (0, 0) when there is no row or the read failed; `err`, when given, tells which.
  std::pair<int64_t, int64_t> GetSyncNum(Error* err = nullptr) const;
};

// One hld_realtion_club row.
struct GroupClub {
  int64_t AppId = 0;
  std::string Channelname;
  int64_t ChannelId = 0;
  int64_t Newclubid = 0;
  int64_t Olduserid = 0;
  int64_t GroupLeader = 0;
  int64_t Oldclubid = 0;

  // All seven fields.
  std::pair<int64_t, Error> InsertRealtionClub(Steps& steps = PlainSteps()) const;
  // Rows of (Channelname, Olduserid); with leader also matching GroupLeader and Oldclubid.
  std::vector<LnRealtionGroup> GetGroupClub(bool leader) const;
  // The same through `steps` (a read after the caller's own write); failures are returned.
  std::pair<std::vector<LnRealtionGroup>, Error> GetGroupClub(bool leader, Steps& steps) const;
  // Inserts the row unless one of (Channelname, Olduserid, GroupLeader, Oldclubid) exists, in
  // one statement.
  std::pair<int64_t, Error> InsertRealtionClubOnce(Steps& steps) const;
};

// Relation rows of the partner users `olduserids` of a channel in one read, by partner user;
// one without a row is not in the map.
std::pair<std::map<int64_t, MemberState>, Error> SelectRealtionMembers(
    Steps& steps, const std::string& channel, const std::vector<int64_t>& olduserids);

// A member of a paired partner club who follows when he migrates: his pending row, and with
// `again` his relation row read back after it is written.
struct PendingMember {
  int64_t Olduserid = 0;
  int64_t Oldclubid = 0;
  bool again = false;
};
// The pending rows of the new club `newclubid` of the leader `groupLeader` (the partner user
// whose claim `steps` proves), each once; then the relation rows of the members marked
// `again`, read after the rows were written (by partner user; one without a row is absent).
std::pair<std::map<int64_t, MemberState>, Error> InsertPendingMembers(
    Steps& steps, const std::string& channel, int64_t newclubid, int64_t groupLeader,
    const std::vector<PendingMember>& members);

// One hld_realtion_count row.
struct GroupClubCount {
  std::string Channelname;
  int64_t Userid = 0;
  int64_t Synccount = 0;
  int64_t Syncedcount = 0;

  // Creates (Channelname, Userid) with Synccount, or adds Synccount to the existing row.
  std::pair<int64_t, Error> InsertSyncCount(Steps& steps = PlainSteps()) const;
  // The same through the schema's routine, which takes the fence of the claim `steps` proves;
  // the long way (InsertSyncCount) where the database has no such routine.
  std::pair<int64_t, Error> AddSyncCount(Steps& steps) const;
  std::pair<int64_t, Error> UpdateSyncCount(Steps& steps = PlainSteps()) const;
  std::pair<int64_t, Error> UpdateSyncedCount(Steps& steps = PlainSteps()) const;
};

}  // namespace procurat::api::model
