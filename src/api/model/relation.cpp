/*
 * Reads and writes the migration bookkeeping in MySQL, one prepared statement per operation, with
 * results handed back as plain structs. Writes go through a Steps object: the base class runs them
 * directly on the extension database, and a subclass can put each one under a claim. That is why
 * every Update carries both a complete statement and its parts. Reads come in two forms, directly
 * on the database or through Steps when they must see the caller's own writes. The two operations
 * backed by a schema routine, AddSyncCount and InsertPendingMembers, try the routine first and
 * fall back to separate statements when Steps reports it missing.
 */
#include "api/model/relation.h"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>

#include "api/model/scan.h"
#include "io/console_log.h"
#include "log/service_log.h"

namespace procurat::api::model {
namespace {

constexpr std::string_view kInsertClubSql =
    "INSERT INTO hld_realtion_club(app_id,channel_id,newclubid,olduserid,group_leader,oldclubid,"
    "channelname) VALUES (?,?,?,?,?,?,?)";
// The narrow form matches one pending or migrated row by leader and old club; kGroupClubSql below
// returns every row of the partner user. GetGroupClub picks between them, so both must select the
// same two columns in the same order.
constexpr std::string_view kGroupClubLeaderSql =
    "SELECT newclubid,group_leader FROM hld_realtion_club WHERE channelname = ? AND olduserid = ? "
    "AND group_leader = ? AND oldclubid = ?";
constexpr std::string_view kGroupClubSql =
    "SELECT newclubid,group_leader FROM hld_realtion_club WHERE channelname = ? AND olduserid = ?";
constexpr std::string_view kInsertMemberSql =
    "INSERT INTO hld_realtion_member(app_id,channel_id,olduserid,userid,joinflag,channelname,"
    "username,avatarurl) VALUES (?,?,?,?,?,?,?,?)";
// sql/ext/0008-relation-routine.sql; the claim's five parameters come first.
constexpr std::string_view kInsertMemberCallSql =
    "CALL qv_insert_relation(?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kUpdateMemberSql =
    "UPDATE hld_realtion_member set joinflag = 1,joined_leaderid=? where channelname = ? and "
    "userid = ? and olduserid= ? ";
constexpr std::string_view kFinishMemberSql =
    "UPDATE hld_realtion_member set joinflag = 1 where channelname = ? and olduserid= ? ";
// joined_leaderid as a set of whole elements: appended once, taken out wherever it stands.
constexpr std::string_view kRecordJoinSql =
    "UPDATE hld_realtion_member SET joined_leaderid = IF(joined_leaderid = '', ?, "
    "CONCAT(joined_leaderid, ',', ?)) WHERE channelname = ? AND olduserid = ? AND "
    "FIND_IN_SET(?, joined_leaderid) = 0";
// The list is wrapped in commas so that only a whole element can match: taking 42 out of '7,42,9'
// goes ',7,42,9,' to ',7,9,' to '7,9', while 4 would match nothing. Taking out the sole element
// leaves ',', which TRIM turns into ''.
constexpr std::string_view kUnrecordJoinSql =
    "UPDATE hld_realtion_member SET joined_leaderid = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', "
    "joined_leaderid, ','), CONCAT(',', ?, ','), ',')) WHERE channelname = ? AND olduserid = ? "
    "AND FIND_IN_SET(?, joined_leaderid) > 0";
// Takes eleven arguments: the seven column values, then the four that identify an existing row.
// newclubid is not among those four, so a row for the same leader and old club blocks the insert
// even if it names another new club.
constexpr std::string_view kInsertClubOnceSql =
    "INSERT INTO hld_realtion_club(app_id,channel_id,newclubid,olduserid,group_leader,oldclubid,"
    "channelname) SELECT ?,?,?,?,?,?,? FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM "
    "hld_realtion_club WHERE channelname = ? AND olduserid = ? AND group_leader = ? AND "
    "oldclubid = ?)";
constexpr std::string_view kUpdateJoinClubSql =
    "UPDATE hld_realtion_member set sync_club_id=? where channelname = ? and userid = ? and "
    "olduserid = ? ";
// The leader's bookkeeping of a paired club in one statement: the club appended to his row,
// his synced counter (a row he may lack) moved on.
constexpr std::string_view kCounterJoin =
    "LEFT JOIN hld_realtion_count n ON n.channelname = t.channelname AND n.userid = t.userid";
// syncedcount goes from 0 to 1, from 1 to 2, and then stays at 2: it tells none, first and later
// apart and is not a running total. The club id is bound twice, once for each branch of the IF.
constexpr std::string_view kPairedSets =
    "t.sync_club_id = IF(t.sync_club_id = '', ?, CONCAT(t.sync_club_id, ',', ?)), "
    "n.syncedcount = IF(n.syncedcount > 0, 2, 1)";
// The whole-statement form of kCounterJoin, kPairedSets and kMemberOfUserWhere; a change to one
// form has to be made in the other. The LEFT JOIN keeps the member row in the update when the
// leader has no counter row; an inner join would then skip the club as well.
constexpr std::string_view kMarkPairedSql =
    "UPDATE hld_realtion_member t LEFT JOIN hld_realtion_count n ON n.channelname = "
    "t.channelname AND n.userid = t.userid SET t.sync_club_id = IF(t.sync_club_id = '', ?, "
    "CONCAT(t.sync_club_id, ',', ?)), n.syncedcount = IF(n.syncedcount > 0, 2, 1) WHERE "
    "t.channelname = ? AND t.userid = ? AND t.olduserid = ?";
constexpr std::string_view kSelectMemberSql =
    "SELECT userid,joinflag,joined_leaderid,sync_club_id FROM hld_realtion_member WHERE "
    "channelname = ? AND olduserid = ?";
// The list drives the join (STRAIGHT_JOIN): one lookup by the unique key per partner user,
// never a scan of the channel's rows.
constexpr std::string_view kSelectMembersSql =
    "SELECT m.olduserid,m.userid,m.joinflag,m.joined_leaderid,m.sync_club_id FROM JSON_TABLE(?, "
    "'$[*]' COLUMNS (olduserid BIGINT PATH '$')) AS j STRAIGHT_JOIN hld_realtion_member m ON "
    "m.channelname = ? AND m.olduserid = j.olduserid";
// sql/ext/0009-pending-routine.sql; the claim's five parameters come first.
constexpr std::string_view kInsertPendingCallSql = "CALL qv_insert_pending(?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kSelectOldIdSql =
    "SELECT olduserid,username,avatarurl FROM hld_realtion_member WHERE channelname = ? AND "
    "userid = ?";
constexpr std::string_view kApChOuSql =
    "SELECT app_id,channel_id,olduserid,channelname FROM hld_realtion_member WHERE userid = ? AND "
    "channelname = ?";
constexpr std::string_view kSyncNumSql =
    "SELECT synccount,syncedcount FROM hld_realtion_count WHERE userid = ? AND channelname = ?";
// The amount is bound twice: as the starting value of a new row and as the increment of an
// existing one. With 3 stored and 2 passed the row ends at 5. The update branch depends on a
// unique key that the inserted row collides with.
constexpr std::string_view kInsertCountSql =
    "INSERT INTO hld_realtion_count(channelname,userid,synccount) VALUES (?,?,?) ON DUPLICATE KEY "
    "UPDATE synccount= synccount + ? ";
// sql/ext/0010-sync-count-routine.sql; the claim's five parameters come first.
constexpr std::string_view kAddCountCallSql = "CALL qv_add_sync_count(?,?,?,?,?,?,?)";
constexpr std::string_view kUpdateCountSql =
    "UPDATE hld_realtion_count set synccount = ? where channelname = ? and userid = ?";
constexpr std::string_view kUpdateSyncedSql =
    "UPDATE hld_realtion_count set syncedcount = ? where channelname = ? and userid = ?";
// The updates above in parts, for a migration that proves its claim in the same statement.
constexpr std::string_view kMemberTable = "hld_realtion_member";
// Each pair of sets and where below must bind its placeholders in the same order as the matching
// full statement above, because one args vector serves both forms.
constexpr std::string_view kCountTable = "hld_realtion_count";
constexpr std::string_view kFlagSets = "t.joinflag = 1, t.joined_leaderid = ?";
constexpr std::string_view kMemberOfUserWhere =
    "t.channelname = ? AND t.userid = ? AND t.olduserid = ?";
constexpr std::string_view kCountWhere = "t.channelname = ? AND t.userid = ?";
constexpr std::string_view kMemberOfPartnerWhere = "t.channelname = ? AND t.olduserid = ?";
constexpr std::string_view kRecordJoinWhere =
    "t.channelname = ? AND t.olduserid = ? AND FIND_IN_SET(?, t.joined_leaderid) = 0";
constexpr std::string_view kUnrecordJoinWhere =
    "t.channelname = ? AND t.olduserid = ? AND FIND_IN_SET(?, t.joined_leaderid) > 0";

// Left open at the end: GetUpgPmRelation appends either the app index condition and ordering, or
// the ordering with a limit.
constexpr std::string_view kPomoSql =
    "SELECT id,old_userid,userid,app_index,platform FROM pomo_user_relation where userid = ? ";

// Returned wherever db::MySQLExt() yields no handle, so an unopened database takes the same error
// path as a failed query.
Error notOpen() { return Error("extension database not open"); }

// One update of the bookkeeping, logged as extWrite; the rows it changed.
std::pair<int64_t, Error> extUpdateRows(std::string_view op, Steps& steps, const Update& u) {
  auto [changed, err] = steps.Apply(u);
  // The log shows the stand-alone statement, even when an override of Apply has built a different
  // one from the parts.
  if (err) SLOG_ERRORF("{} sqlStr: {} err: {}", op, u.sql, err.Text());
  return {changed, err};
}

// The same, (1, none) or (0, error) as every write.
std::pair<int64_t, Error> extUpdate(std::string_view op, Steps& steps, const Update& u) {
  // The row count is dropped here: an update that matched no row still returns 1. Callers that
  // need to know whether something changed use extUpdateRows instead.
  Error err = extUpdateRows(op, steps, u).second;
  return {err ? 0 : 1, err};
}

// One write of the bookkeeping; `op` names it in the log line. (1, none) or (0, error).
std::pair<int64_t, Error> extWrite(std::string_view op, Steps& steps, std::string_view sql,
                                   const std::vector<db::Param>& args) {
  auto [changed, err] = steps.Write(sql, args);
  if (err) {
    SLOG_ERRORF("{} sqlStr: {} err: {}", op, sql, err.Text());
    return {0, err};
  }
  // Also 1 when the insert found its row already there, and when MySQL counts an upsert as two
  // affected rows.
  return {1, Error()};
}

template <typename... A>
Error extQuery(std::string_view sql, db::Rows& rows, A&&... args) {
  auto db = db::MySQLExt();
  return db ? db->Query(sql, rows, std::forward<A>(args)...) : notOpen();
}

template <typename T, typename... A>
Error extQuery2(std::string_view sql, std::vector<T>& list, A&&... args) {
  auto db = db::MySQLExt();
  return db ? db->Query2(sql, list, std::forward<A>(args)...) : notOpen();
}

}  // namespace

// The base version has no claim and no special consistency; it reads straight from the extension
// database. Code that needs to see earlier writes calls through Steps so that an override can
// guarantee it.
Error Steps::Read(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) {
  auto db = db::MySQLExt();
  return db ? db->QueryParams(sql, args, rows) : notOpen();
}

std::pair<int64_t, Error> Steps::Write(std::string_view sql, const std::vector<db::Param>& args) {
  auto db = db::MySQLExt();
  if (!db) return {0, notOpen()};
  db::ExecResult r;
  // The affected-row count is taken from r only after this check, so a failed statement reports 0
  // rows together with its error.
  if (Error e = db->ExecParams(sql, args, &r)) return {0, e};
  return {r.rowsAffected, Error()};
}

// Without a claim there are no fence values for the routine's first five parameters, so this base
// version sets *missing and leaves rows untouched. AddSyncCount and InsertPendingMembers therefore
// take the long way whenever they run on PlainSteps().
Error Steps::Call(std::string_view sql, const std::vector<db::Param>& /*args*/, db::Rows& /*rows*/,
                  bool* missing) {
  *missing = true;
  return Error("no claim to fence " + std::string(sql));
}

void SayLongWay(std::atomic<bool>& said, std::string_view routine, const Error& e,
                std::string_view what) {
  // exchange returns the previous value, so of several threads arriving together exactly one sees
  // false and logs.
  if (!said.exchange(true)) SLOG_ERRORF("{} err: {} ({} the long way)", routine, e.Text(), what);
}

// One shared instance, created on first use; C++ makes that initialisation thread-safe. Sharing it
// is possible because Steps has no data members. The reference stays valid after the call, which
// lets it serve as a default argument.
Steps& PlainSteps() {
  static Steps plain;
  return plain;
}

PomoUserRelation GetUpgPmRelation(int64_t userId, int64_t appIndex) {
  // The newest row of one app index, or the oldest row of any.
  std::string clause =
      appIndex > 0 ? " and app_index= ? order by id desc" : "  order by id  asc limit 1";
  std::string sql = std::string(kPomoSql) + clause + " ";
  // A copy for the console line, with the values written in; the query itself still runs with
  // placeholders. The second find reaches the app index because the first '?' has already been
  // replaced by digits.
  std::string shown = sql;
  shown.replace(shown.find('?'), 1, std::to_string(userId));
  if (appIndex > 0) shown.replace(shown.find('?'), 1, std::to_string(appIndex));
  console::Outf("GetUpgPmRelation {}", shown);

  PomoUserRelation r;
  db::Rows rows;
  // The number of bound values has to follow the clause chosen above: two placeholders with an app
  // index, one without.
  Error err = appIndex > 0 ? extQuery(sql, rows, userId, appIndex) : extQuery(sql, rows, userId);
  bool found = false;
  if (!err)
    err = detail::ScanFirst(rows, &found, r.Id, r.OldUserid, r.Userid, r.AppIndex, r.Platform);
  if (err) {
    SLOG_ERROR(err.Text());
    // A fresh record is returned rather than r, since a scan that fails partway may already have
    // filled some fields.
    return PomoUserRelation{};
  }
  return r;
}

std::pair<int64_t, Error> GroupClub::InsertRealtionClub(Steps& steps) const {
  return extWrite("InsertRealtionClub", steps, kInsertClubSql,
                  {AppId, ChannelId, Newclubid, Olduserid, GroupLeader, Oldclubid, Channelname});
}

std::vector<LnRealtionGroup> GroupClub::GetGroupClub(bool leader) const {
  std::vector<LnRealtionGroup> list;
  // The same flag selects the statement and, below, its arguments; the two choices must stay in
  // step. A failed query is logged but looks to the caller like a result, so code that must tell
  // failure from no rows uses the overload with steps.
  std::string_view sql = leader ? kGroupClubLeaderSql : kGroupClubSql;
  Error err = leader ? extQuery2(sql, list, Channelname, Olduserid, GroupLeader, Oldclubid)
                     : extQuery2(sql, list, Channelname, Olduserid);
  if (err) SLOG_ERRORF("GetGroupClub querySQL {} err:{}", sql, err.Text());
  return list;
}

// Steps::Read delivers raw rows, so this overload decodes them by position: newclubid first,
// group_leader second.
std::pair<std::vector<LnRealtionGroup>, Error> GroupClub::GetGroupClub(bool leader,
                                                                       Steps& steps) const {
  std::string_view sql = leader ? kGroupClubLeaderSql : kGroupClubSql;
  std::vector<db::Param> args{Channelname, Olduserid};
  if (leader) {
    args.push_back(GroupLeader);
    args.push_back(Oldclubid);
  }
  db::Rows rows;
  std::vector<LnRealtionGroup> list;
  Error err = steps.Read(sql, args, rows);
  // The error is tested at the top, so a failed read or a bad row ends the loop on the next pass.
  // A half-decoded row may still be pushed, but the list is discarded when err is set.
  for (const auto& r : rows.rows) {
    if (err) break;
    LnRealtionGroup g;
    if (r.size() < 2) err = Error("expected more columns in the result");
    if (!err) err = detail::ScanField(r[0], "newclubid", g.Newclubid);
    if (!err) err = detail::ScanField(r[1], "group_leader", g.GroupLeader);
    list.push_back(g);
  }
  if (err) {
    SLOG_ERRORF("GetGroupClub querySQL {} err:{}", sql, err.Text());
    return {{}, err};
  }
  return {std::move(list), Error()};
}

// Returns 1 whether the row was inserted or already existed, so the call can be repeated after an
// interruption. It logs under the same name as the plain insert.
std::pair<int64_t, Error> GroupClub::InsertRealtionClubOnce(Steps& steps) const {
  return extWrite("InsertRealtionClub", steps, kInsertClubOnceSql,
                  {AppId, ChannelId, Newclubid, Olduserid, GroupLeader, Oldclubid, Channelname,
                   Channelname, Olduserid, GroupLeader, Oldclubid});
}

std::pair<int64_t, Error> RealtionMember::InsertRealtionMember() const {
  auto [sql, args] = InsertStatement();
  return extWrite("InsertRealtionMember", PlainSteps(), sql, args);
}

std::pair<std::string_view, std::vector<db::Param>> RealtionMember::InsertStatement() const {
  return {kInsertMemberSql,
          {AppId, ChannelId, Olduserid, Userid, Joinflag, Channelname, Username, Avatarurl}};
}

// Seven values for a routine with twelve parameters: the claim supplies the first five. Channel
// and partner user are among those five, which is why Channelname and Olduserid are missing from
// this list although InsertStatement binds them.
std::pair<std::string_view, std::vector<db::Param>> RealtionMember::InsertCall(bool reads) const {
  return {kInsertMemberCallSql,
          {static_cast<int64_t>(reads ? 1 : 0), AppId, ChannelId, Userid, Joinflag, Username,
           Avatarurl}};
}

void RealtionMember::InsertCallReads(const db::Rows& rows, std::vector<LnRealtionGroup>& pending,
                                     OldIdentity& identity) {
  // Starts at 1 because the first row is the routine's own answer and not data. The remaining rows
  // carry a tag in column 0 that decides how the others are read.
  for (size_t i = 1; i < rows.rows.size(); ++i) {
    const auto& r = rows.rows[i];
    if (r.size() < 5 || !r[0]) continue;
    if (*r[0] == "pending") {
      LnRealtionGroup g;
      // A pending row that does not decode is dropped and the rest are still used. The identity
      // row below is read field by field instead, so one bad column does not cost the others.
      if (detail::ScanField(r[1], "newclubid", g.Newclubid) ||
          detail::ScanField(r[2], "group_leader", g.GroupLeader)) {
        continue;
      }
      pending.push_back(g);
    } else if (*r[0] == "identity") {
      // Both names may be NULL in the database; the wrappers let the scans below store "" in
      // identity in that case.
      detail::NullAsEmpty name{identity.Username}, avatar{identity.Avatarurl};
      (void)detail::ScanField(r[1], "olduserid", identity.Olduserid);
      (void)detail::ScanField(r[3], "username", name);
      (void)detail::ScanField(r[4], "avatarurl", avatar);
    }
  }
}

Update RealtionMember::FinishUpdate() const {
  return {kFinishMemberSql,
          kMemberTable,
          "t.joinflag = 1",
          kMemberOfPartnerWhere,
          {Channelname, Olduserid}};
}

// Replaces joined_leaderid as a whole, so an empty JoinedLeaderid clears the recorded joins.
// RecordJoin is the one that appends.
std::pair<int64_t, Error> RealtionMember::UpdateRealtionMember(Steps& steps) const {
  return extUpdate("UpdateRealtionMember", steps,
                   {kUpdateMemberSql,
                    kMemberTable,
                    kFlagSets,
                    kMemberOfUserWhere,
                    {JoinedLeaderid, Channelname, Userid, Olduserid}});
}

// Passes on the database's row count instead of a flat 1, so the caller can see whether the update
// touched anything.
std::pair<int64_t, Error> RealtionMember::FinishRealtionMember(Steps& steps) const {
  return extUpdateRows("UpdateRealtionMember", steps, FinishUpdate());
}

// With leader 42, '' becomes '42' and '7' becomes '7,42'; a second call fails the FIND_IN_SET test
// and changes 0 rows. Test and append share one statement, so two concurrent callers cannot both
// record the same leader. A partner user without a row also gives 0. The base Steps runs just the
// statement and ignores `call`; keeping it is up to an override of Apply.
std::pair<int64_t, Error> RealtionMember::RecordJoin(Steps& steps, int64_t leader,
                                                     std::string call) const {
  const std::string l = std::to_string(leader);
  Update u{kRecordJoinSql,
           kMemberTable,
           "t.joined_leaderid = IF(t.joined_leaderid = '', ?, CONCAT(t.joined_leaderid, ',', ?))",
           kRecordJoinWhere,
           {l, l, Channelname, Olduserid, l},
           std::move(call)};
  return extUpdateRows("RecordJoin", steps, u);
}

std::pair<int64_t, Error> RealtionMember::UnrecordJoin(Steps& steps, int64_t leader) const {
  const std::string l = std::to_string(leader);
  // Returns the real row count: 0 means the leader was not in the list or the row does not exist.
  return extUpdateRows("UnrecordJoin", steps,
                       {kUnrecordJoinSql,
                        kMemberTable,
                        "t.joined_leaderid = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', "
                        "t.joined_leaderid, ','), CONCAT(',', ?, ','), ','))",
                        kUnrecordJoinWhere,
                        {l, Channelname, Olduserid, l}});
}

// Overwrites the whole sync_club_id list with SyncClubId; MarkClubPaired appends a single club and
// leaves the rest in place.
std::pair<int64_t, Error> RealtionMember::UpdateJoinClubId(Steps& steps) const {
  return extUpdate("UpdateJoinClubId", steps,
                   {kUpdateJoinClubSql,
                    kMemberTable,
                    "t.sync_club_id = ?",
                    kMemberOfUserWhere,
                    {SyncClubId, Channelname, Userid, Olduserid}});
}

// List and counter change in one statement, so neither can be stored without the other. A return
// of 1 means the statement ran, not that a member row was found. The empty braces after the
// arguments are the unused `call`, needed to reach `join`.
std::pair<int64_t, Error> RealtionMember::MarkClubPaired(Steps& steps,
                                                         const std::string& clubId) const {
  return extUpdate("UpdateJoinClubId", steps,
                   {kMarkPairedSql,
                    kMemberTable,
                    kPairedSets,
                    kMemberOfUserWhere,
                    {clubId, clubId, Channelname, Userid, Olduserid},
                    {},
                    kCounterJoin});
}

MemberState RealtionMember::SelectRealtionMember() const {
  return SelectRealtionMember(
      [](std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) {
        auto db = db::MySQLExt();
        return db ? db->QueryParams(sql, args, rows) : notOpen();
      });
}

MemberState RealtionMember::SelectRealtionMember(Steps& steps) const {
  return SelectRealtionMember([&](std::string_view sql, const std::vector<db::Param>& args,
                                  db::Rows& rows) { return steps.Read(sql, args, rows); });
}

// The other two overloads end here and differ just in how the statement is run. An absent row
// leaves Userid at 0 with no Err, while a failure sets Err; callers have to check Err before
// taking 0 to mean not migrated.
MemberState RealtionMember::SelectRealtionMember(const ReadFn& read) const {
  MemberState s;
  db::Rows rows;
  bool found = false;
  Error err = read(kSelectMemberSql, {Channelname, Olduserid}, rows);
  if (!err)
    err = detail::ScanFirst(rows, &found, s.Userid, s.Joinflag, s.JoinedLeaderid, s.SyncClubId);
  if (err) {
    SLOG_ERRORF("SelectRealtionMember sqlStr: {} err: {}", kSelectMemberSql, err.Text());
    MemberState failed;
    failed.Err = err;
    return failed;
  }
  return s;
}

OldIdentity RealtionMember::SelectOldId() const {
  OldIdentity o;
  db::Rows rows;
  bool found = false;
  Error err = extQuery(kSelectOldIdSql, rows, Channelname, Userid);
  if (!err) err = detail::ScanFirst(rows, &found, o.Olduserid, o.Username, o.Avatarurl);
  if (err) {
    SLOG_ERRORF("SelectOldId sqlStr: {} err: {}", kSelectOldIdSql, err.Text());
    // Err goes into a new object so that fields scanned before the failure do not reach the
    // caller.
    OldIdentity failed;
    failed.Err = err;
    return failed;
  }
  return o;
}

// The query uses Userid as a key but does not select it, so Userid is not filled in the returned
// items. A failure is logged and not reported to the caller.
std::vector<RealtionMember> RealtionMember::GetApChOuClub() const {
  std::vector<RealtionMember> list;
  if (Error err = extQuery2(kApChOuSql, list, Userid, Channelname)) {
    SLOG_ERRORF("GetLnHldGroupClub querySQL {} err:{}", kApChOuSql, err.Text());
  }
  return list;
}

std::pair<int64_t, int64_t> RealtionMember::GetSyncNum(Error* errOut) const {
  int64_t synccount = 0, syncedcount = 0;
  db::Rows rows;
  bool found = false;
  Error err = extQuery(kSyncNumSql, rows, Userid, Channelname);
  if (!err) err = detail::ScanFirst(rows, &found, synccount, syncedcount);
  if (err) {
    SLOG_ERRORF("GetLnHldGroupClub querySQL {} err:{}", kSyncNumSql, err.Text());
    // Logged first, because err is moved from here. *errOut is written on failure and not cleared
    // on success, so the caller should pass in an empty Error.
    if (errOut) *errOut = std::move(err);
    return {0, 0};
  }
  return {synccount, syncedcount};
}

std::pair<int64_t, Error> GroupClubCount::InsertSyncCount(Steps& steps) const {
  return extWrite("InsertRealtionFlag", steps, kInsertCountSql,
                  {Channelname, Userid, Synccount, Synccount});
}

std::pair<int64_t, Error> GroupClubCount::AddSyncCount(Steps& steps) const {
  db::Rows rows;
  bool missing = false;
  // Two values follow the claim's five. The channel is not passed here because it is part of the
  // fence.
  Error err = steps.Call(kAddCountCallSql, {Userid, Synccount}, rows, &missing);
  if (!err) return {1, Error()};
  // Any error other than a missing routine is returned without trying the long way: the outcome of
  // the call may be unknown, and running the increment again could count it twice.
  if (!missing) {
    SLOG_ERRORF("qv_add_sync_count err: {}", err.Text());
    return {0, err};
  }
  static std::atomic<bool> said{false};
  SayLongWay(said, "qv_add_sync_count", err, "the sync counter goes");
  return InsertSyncCount(steps);
}

// Sets an absolute value, unlike InsertSyncCount, which adds. No row is created when the counter
// is absent, and the return is still 1.
std::pair<int64_t, Error> GroupClubCount::UpdateSyncCount(Steps& steps) const {
  return extUpdate("UpdateRealtionMember", steps,
                   {kUpdateCountSql,
                    kCountTable,
                    "t.synccount = ?",
                    kCountWhere,
                    {Synccount, Channelname, Userid}});
}

std::pair<int64_t, Error> GroupClubCount::UpdateSyncedCount(Steps& steps) const {
  return extUpdate("UpdateRealtionMember", steps,
                   {kUpdateSyncedSql,
                    kCountTable,
                    "t.syncedcount = ?",
                    kCountWhere,
                    {Syncedcount, Channelname, Userid}});
}

namespace {

// Relation rows of the form (olduserid, userid, joinflag, joined_leaderid, sync_club_id) from
// column `first` on, by partner user.
Error memberStates(const db::Rows& rows, size_t from, size_t first,
                   std::map<int64_t, MemberState>& out) {
  // `from` skips leading rows and `first` skips leading columns: plain selects use 0 and 0, the
  // pending routine 1 and 1 because its answer starts with a status row and has an extra column in
  // front. With first = 1 a row needs at least 6 columns.
  for (size_t i = from; i < rows.rows.size(); ++i) {
    const auto& r = rows.rows[i];
    if (r.size() < first + 5) return Error("expected more columns in the result");
    int64_t olduserid = 0;
    MemberState s;
    Error err = detail::ScanField(r[first], "olduserid", olduserid);
    if (!err) err = detail::ScanField(r[first + 1], "userid", s.Userid);
    if (!err) err = detail::ScanField(r[first + 2], "joinflag", s.Joinflag);
    if (!err) err = detail::ScanField(r[first + 3], "joined_leaderid", s.JoinedLeaderid);
    if (!err) err = detail::ScanField(r[first + 4], "sync_club_id", s.SyncClubId);
    if (err) return err;
    // emplace keeps the first entry when a partner user occurs twice. On an error, rows decoded
    // earlier stay in `out`, so its content counts only when no error is returned.
    out.emplace(olduserid, std::move(s));
  }
  return Error();
}

}  // namespace

std::pair<std::map<int64_t, MemberState>, Error> SelectRealtionMembers(
    Steps& steps, const std::string& channel, const std::vector<int64_t>& olduserids) {
  std::map<int64_t, MemberState> states;
  // Nothing to look up, so the database is not asked.
  if (olduserids.empty()) return {std::move(states), Error()};
  std::string list = "[";
  // The ids travel as one JSON parameter, for example [5,8,13], so the statement text is the same
  // for any number of them. The list starts as "[", hence a size above 1 means an element is
  // already there and a comma is due.
  for (int64_t id : olduserids) list += (list.size() > 1 ? "," : "") + std::to_string(id);
  list += "]";
  db::Rows rows;
  Error err = steps.Read(kSelectMembersSql, {list, channel}, rows);
  if (!err) err = memberStates(rows, 0, 0, states);
  if (err) {
    SLOG_ERRORF("SelectRealtionMembers sqlStr: {} err: {}", kSelectMembersSql, err.Text());
    return {{}, err};
  }
  return {std::move(states), Error()};
}

std::pair<std::map<int64_t, MemberState>, Error> InsertPendingMembers(
    Steps& steps, const std::string& channel, int64_t newclubid, int64_t groupLeader,
    const std::vector<PendingMember>& members) {
  std::map<int64_t, MemberState> again;
  if (members.empty()) return {std::move(again), Error()};
  std::string list = "[";
  for (const PendingMember& m : members) {
    // Each member becomes a triple of partner user, old club and the `again` flag: two members of
    // club 70 give [[5,70,1],[6,70,0]].
    list += fmt::format("{}[{},{},{}]", list.size() > 1 ? "," : "", m.Olduserid, m.Oldclubid,
                        m.again ? 1 : 0);
  }
  list += "]";
  db::Rows rows;
  bool missing = false;
  // groupLeader is not among the arguments: it is the partner user of the claim, which the fence
  // already carries. The long way has to set it on each row itself.
  Error err =
      steps.Call(kInsertPendingCallSql, {int64_t{0}, int64_t{0}, newclubid, list}, rows, &missing);
  if (!err) {
    // The first row says 'written'; the members read back follow.
    err = memberStates(rows, 1, 1, again);
    if (err) SLOG_ERRORF("qv_insert_pending answer err: {}", err.Text());
    // The map may be partly filled when err is set, so check the error first.
    return {std::move(again), err};
  }
  if (!missing) {
    SLOG_ERRORF("qv_insert_pending err: {}", err.Text());
    return {{}, err};
  }
  static std::atomic<bool> said{false};
  SayLongWay(said, "qv_insert_pending", err, "pending rows go");
  // All rows are written before the first read below, so what is read back reflects a state in
  // which the pending rows exist. These are separate statements: a failure midway leaves the
  // earlier rows in place, and a repeat passes over them because each insert checks for its row
  // first.
  for (const PendingMember& m : members) {
    GroupClub pending;
    pending.Channelname = channel;
    pending.Newclubid = newclubid;
    pending.Olduserid = m.Olduserid;
    pending.GroupLeader = groupLeader;
    pending.Oldclubid = m.Oldclubid;
    if (Error e = pending.InsertRealtionClubOnce(steps).second) return {{}, e};
  }
  for (const PendingMember& m : members) {
    if (!m.again) continue;
    RealtionMember key;
    key.Channelname = channel;
    key.Olduserid = m.Olduserid;
    MemberState s = key.SelectRealtionMember(steps);
    // Checked before Userid, since a failed read also carries Userid 0 and would otherwise pass
    // for a member without a row.
    if (s.Err) return {{}, s.Err};
    // Members without a relation row are left out, matching what the routine's answer gives.
    if (s.Userid != 0) again.emplace(m.Olduserid, std::move(s));
  }
  return {std::move(again), Error()};
}

}  // namespace procurat::api::model
