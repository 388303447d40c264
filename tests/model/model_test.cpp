// The migration model against the real MariaDB: every statement's main path, "no row" as a
// zero value, region selection, and the exact error lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "api/model/club_data.h"
#include "api/model/partner_data.h"
#include "api/model/relation.h"
#include "model_fixture.h"

namespace procurat::api::model {
namespace {

using modeltest::ClearRange;
using modeltest::LoggedErrors;
using modeltest::Pools;
using modeltest::Scalar;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ids of this binary: 41000..41999.
constexpr long kLo = 41000, kHi = 41999;
// The seeding SQL spells this id out as 41001, so a change here has to be made in those strings as
// well.
constexpr long kLeader = 41001;

// The pools are opened once for the whole suite, while handles and rows are reset before each
// test. A test may therefore point a handle at the broken pool and leave it there, because the
// next SetUp puts the test schemas back. Nothing is removed after a test, so its rows stay on the
// server until the next ClearRange.
class ModelTest : public ::testing::Test {
 protected:
  // OpenPools returns null without a test database. The pointer then stays null and SetUp skips
  // every test instead of failing it.
  static void SetUpTestSuite() { pools_ = modeltest::OpenPools().release(); }
  static void TearDownTestSuite() {
    delete pools_;
    pools_ = nullptr;
  }

  // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below it ever
  // dereferences a null pools_. ClearRange asserts with fatal failures, which also stop the body,
  // so a test does not start on rows left over from an earlier run.
  void SetUp() override {
    if (!pools_) GTEST_SKIP() << "no test database (PROCURAT_TEST_DB_PORT)";
    modeltest::InstallHandles(*pools_);
    ClearRange(*pools_, kLo, kHi);
  }

  // A failed script marks the test as failed, but the fatal assertion returns only from this
  // helper. The calling test goes on with whatever rows exist.
  void Sql(const std::string& script) { ASSERT_FALSE(testsupport::RunSql(pools_->base, script)); }

  // A leader with two open clubs and a closed one, and members of every role in both regions.
  void SeedPartner() {
    // Both regions get identical rows, so a difference between their results can only come from
    // how the model queries each region.
    for (const char* s : {"procurat_region_jinzhou", "procurat_region_faku"}) {
      std::string r(s);
      Sql("INSERT INTO " + r +
          ".`user`(user_id,username,avatarurl,diamond,roomcard,sex) VALUES "
          "(41001,'lead','a.png?x=1',30,20,1),(41002,'m2','',0,0,2)");
      // The cards are chosen so that a wrong filter shows in the sum: the open clubs of 41001 give
      // 5 + 7 = 12, and counting the closed one would give 112. User 41002 owns nothing but a
      // closed club, which serves the cases of a leader without an open club.
      Sql("INSERT INTO " + r +
          ".club(club_id,name,card,creater,status) VALUES (41501,'A',5,41001,0),"
          "(41502,'B',7,41001,0),(41503,'shut',100,41001,1),(41504,'other',1,41002,1)");
      // In club 41501 three rows pass the role filter (identify 1, 99 and 100 with isGray 0).
      // 41005 fails it by identify 2 and 41006 by isGray 1. 41007 sits in another club and must
      // not show up in either region.
      Sql("INSERT INTO " + r +
          ".club_member(user_id,club_id,identify,isGray) VALUES (41002,41501,1,0),"
          "(41003,41501,99,0),(41004,41501,100,0),(41005,41501,2,0),(41006,41501,1,1),"
          "(41007,41502,1,0)");
    }
  }

  static Pools* pools_;
};
Pools* ModelTest::pools_ = nullptr;

// Keeps the order of the rows, so an ElementsAre on the result checks the sequence as well as the
// content.
std::vector<int64_t> MemberIds(const std::vector<GetMember>& ms) {
  std::vector<int64_t> ids;
  for (const auto& m : ms) ids.push_back(m.UserId);
  return ids;
}

TEST_F(ModelTest, PartnerReads) {
  SeedPartner();
  // All reads run inside one capture, so the single check after it proves that none of them logged
  // an error, not even those that find no row. A failing ASSERT inside the lambda leaves only the
  // lambda, and the check on the errors still runs.
  std::vector<std::string> errors = LoggedErrors([] {
    UserData u = GetUserData("41001", "jinzhou");
    EXPECT_EQ(u.UserId, kLeader);
    EXPECT_EQ(u.Username, "lead");
    EXPECT_EQ(u.Avatarurl, "a.png?x=1");
    EXPECT_EQ(u.Diamond, 30);
    EXPECT_EQ(u.Roomcard, 20);
    EXPECT_EQ(u.Sex, 1);
    EXPECT_EQ(GetUserData("41999", "jinzhou").UserId, 0);  // no row

    auto groups = GetGroupData("41001", "jinzhou");
    // Fatal on purpose, since the lines below index into the vector.
    ASSERT_EQ(groups.size(), 2u);  // the closed club is left out
    EXPECT_EQ(groups[0].ClubId, 41501);
    EXPECT_EQ(groups[0].Name, "A");
    EXPECT_EQ(groups[0].Card, 5);
    EXPECT_EQ(groups[1].ClubId, 41502);
    EXPECT_THAT(GetGroupData("41999", "jinzhou"), IsEmpty());

    EXPECT_TRUE(GetIsManger("41001", "jinzhou"));
    EXPECT_FALSE(GetIsManger("41002", "jinzhou"));  // only a closed club
    // 5 + 7 from the two open clubs; the 100 of the closed club is left out.
    EXPECT_EQ(GetGroupCard("41001", "jinzhou"), 12);

    // Regions that keep roles list active managers and members only; the others every row.
    EXPECT_THAT(MemberIds(GetGroupMember("41501", "jinzhou")), ElementsAre(41002, 41003, 41004));
    // The same five rows of club 41501 as in jinzhou, but here 41005 (identify 2) and 41006
    // (isGray 1) are kept.
    EXPECT_THAT(MemberIds(GetGroupMember("41501", "faku")),
                ElementsAre(41002, 41003, 41004, 41005, 41006));
    EXPECT_THAT(GetGroupMember("41999", "faku"), IsEmpty());
  });
  EXPECT_THAT(errors, IsEmpty());
}

// A partner table that is looser than ours: NULLs allowed, numbers kept as text.
TEST_F(ModelTest, PartnerUserReadWholeOrNotAtAll) {
  // This schema is not among those ClearRange empties, so the script deletes its own id range
  // before inserting. The IF NOT EXISTS clauses let it run again on a server where the schema is
  // left from an earlier run. With diamond and roomcard as VARCHAR the table can hold a text such
  // as 'abc', which a numeric column could not.
  Sql("CREATE DATABASE IF NOT EXISTS procurat_model_loose; CREATE TABLE IF NOT EXISTS "
      "procurat_model_loose.`user` (user_id BIGINT NOT NULL PRIMARY KEY, username VARCHAR(255), "
      "avatarurl VARCHAR(1024), diamond VARCHAR(32), roomcard VARCHAR(32), sex INT); DELETE FROM "
      "procurat_model_loose.`user` WHERE user_id BETWEEN 41000 AND 41999; INSERT INTO "
      "procurat_model_loose.`user` VALUES (41101,NULL,NULL,'30','20',1),"
      "(41102,'n','a','abc','20',1),(41103,'n','a',NULL,'20',1),(41104,'n','a','5','7',NULL)");
  // Borrows a region that InstallHandles leaves closed, so the jinzhou and faku pools are not
  // disturbed.
  db::SetRegion("hejibao", modeltest::OpenSchema(pools_->base, "procurat_model_loose"));
  const std::string sql =
      "GetUserData hejibao querySQL SELECT user_id,username,avatarurl,diamond,roomcard,sex FROM "
      "`user` WHERE user_id = ? err:";
  // An empty error means the row must be read in full. Otherwise the text is what follows the
  // common statement prefix in the one expected log line.
  struct Case {
    const char* id;
    int64_t wantId;  // 0: read as no account
    std::string error;
  };
  // Each failing row has exactly one bad column, so the expected message names it without doubt.
  // NULL is accepted for the two text columns of 41101 but refused for diamond and sex.
  const Case cases[] = {
      {"41101", 41101, ""},  // NULL name and picture read as empty
      {"41102", 0, "column diamond: converting \"abc\" to int64: invalid syntax"},
      {"41103", 0, "column diamond: converting NULL to int64 is unsupported"},
      {"41104", 0, "column sex: converting NULL to int64 is unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    UserData u;
    // LoggedErrors returns only the messages, so the result of the read leaves the lambda through
    // the captured u.
    auto errors = LoggedErrors([&] { u = GetUserData(c.id, "hejibao"); });
    EXPECT_EQ(u.UserId, c.wantId);
    if (c.error.empty()) {
      EXPECT_THAT(errors, IsEmpty());
      EXPECT_EQ(u.Username, "");
      EXPECT_EQ(u.Avatarurl, "");
      EXPECT_EQ(u.Diamond, 30);
      EXPECT_EQ(u.Roomcard, 20);
      EXPECT_EQ(u.Sex, 1);
    } else {
      // ElementsAre with one element also demands that the failure is logged once and not repeated
      // by a caller further up.
      EXPECT_THAT(errors, ElementsAre(sql + c.error));
      // Nothing of a row read in part is kept.
      EXPECT_EQ(u.Username, "");
      // Row 41104 shows the point: its roomcard '7' is a valid number and only sex, the last
      // column, fails, yet the result must hold 0 and not 7.
      EXPECT_EQ(u.Roomcard, 0);
    }
  }
}

// SUM over no matching rows still returns one row, and its value is NULL. This case is therefore a
// failed conversion rather than a missing row, and it is logged although the caller just gets 0.
TEST_F(ModelTest, GroupCardWithoutOpenClubLogsTheNullSum) {
  SeedPartner();
  // Starts at -1 so that the 0 checked below must come from the call.
  int64_t card = -1;
  auto errors = LoggedErrors([&] { card = GetGroupCard("41002", "jinzhou"); });
  EXPECT_EQ(card, 0);
  EXPECT_THAT(errors, ElementsAre("GetGroupCard querySQL SELECT SUM(card) AS data FROM club WHERE "
                                  "creater = ? AND status = 0 err:column data: converting NULL to "
                                  "int64 is unsupported"));
}

TEST_F(ModelTest, UnknownOrClosedRegionTouchesNoDatabase) {
  SeedPartner();
  // Even a broken pool is never reached: the channel is not a region, or its pool is closed.
  db::SetRegion("huludao", pools_->broken);
  // Closed explicitly, so the channel is a region name without a pool and the test does not lean
  // on what InstallHandles did.
  db::SetRegion("hejibao", nullptr);
  // Names must match exactly. "Huludao" differs from the broken region only in case, so a lookup
  // that ignored case would reach that pool and log an error 1146. A space inside the name, an
  // empty name and a full schema name are no regions either.
  for (const char* channel : {"Huludao", "jin zhou", "", "hejibao", "procurat_region_jinzhou"}) {
    SCOPED_TRACE(channel);
    std::vector<std::string> errors = LoggedErrors([&] {
      EXPECT_EQ(GetUserData("41001", channel).UserId, 0);
      EXPECT_THAT(GetGroupData("41001", channel), IsEmpty());
      EXPECT_FALSE(GetIsManger("41001", channel));
      EXPECT_THAT(GetGroupMember("41501", channel), IsEmpty());
      EXPECT_EQ(GetGroupCard("41001", channel), 0);
    });
    // Empty results alone would not tell a refused channel from a failed statement, because both
    // read as zero. The missing error line does.
    EXPECT_THAT(errors, IsEmpty());
  }
}

TEST_F(ModelTest, RegionStatementErrorsAreLoggedAndReadAsEmpty) {
  // The broken pool connects normally, but its schema lacks the tables. The failure thus comes
  // from the statement and not from opening the connection.
  db::SetRegion("faku", pools_->broken);
  // Shared by the three statements that read the club table.
  const std::string noClub = "err:Error 1146 (42S02): Table 'procurat_log.club' doesn't exist";
  // zero runs the call and reports whether it gave its empty result; line is the complete message
  // expected from it. The label at the start of a message is not always the method's name:
  // GetGroupData logs as GetLnfakuGroup. Log searches rely on these texts, so compare them
  // character by character when changing a statement.
  struct Case {
    const char* name;
    std::function<bool()> zero;
    std::string line;
  } cases[] = {
      {"GetUserData", [] { return GetUserData("41001", "faku").UserId == 0; },
       "GetUserData faku querySQL SELECT user_id,username,avatarurl,diamond,roomcard,sex FROM "
       "`user` WHERE user_id = ? err:Error 1146 (42S02): Table 'procurat_log.user' doesn't exist"},
      {"GetGroupData", [] { return GetGroupData("41001", "faku").empty(); },
       "GetLnfakuGroup querySQL SELECT club_id,name,card FROM club WHERE creater = ? AND status = "
       "0 " +
           noClub},
      {"GetIsManger", [] { return !GetIsManger("41001", "faku"); },
       "GetLnfakuGroupCount: SELECT count(id) FROM club WHERE creater = 41001 AND status = 0  " +
           noClub},
      {"GetGroupMember", [] { return GetGroupMember("41501", "faku").empty(); },
       "GetGroupMember faku querySQL SELECT user_id,club_id FROM club_member WHERE club_id = ? "
       "err:Error 1146 (42S02): Table 'procurat_log.club_member' doesn't exist"},
      {"GetGroupCard", [] { return GetGroupCard("41001", "faku") == 0; },
       "GetGroupCard querySQL SELECT SUM(card) AS data FROM club WHERE creater = ? AND status = "
       "0 " +
           noClub},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool zero = false;
    // The call has to run inside the capture, and its verdict is carried out through zero and
    // checked afterwards.
    auto errors = LoggedErrors([&] { zero = c.zero(); });
    EXPECT_TRUE(zero);
    EXPECT_THAT(errors, ElementsAre(c.line));
  }
}

// Follows one row through its life: reads before it exists, the insert, both updates, then reads
// by either id. The steps build on each other, so their order matters.
TEST_F(ModelTest, RelationMemberRoundTrip) {
  RealtionMember m;
  m.AppId = 7;
  m.ChannelId = 3;
  m.Olduserid = 41010;
  m.Userid = 41110;
  m.Channelname = "jinzhou";
  m.Username = "Li";
  m.Avatarurl = "http://x/a.png";
  auto errors = LoggedErrors([&] {
    // No row: zero values, no error.
    MemberState none = m.SelectRealtionMember();
    // Userid 0 together with an unset Err is how a caller tells "not recorded yet" from a failed
    // statement, which also gives 0 but sets Err.
    EXPECT_EQ(none.Userid, 0);
    EXPECT_EQ(none.Joinflag, 0);
    EXPECT_EQ(none.JoinedLeaderid, "");
    EXPECT_EQ(none.SyncClubId, "");
    EXPECT_FALSE(none.Err);
    EXPECT_EQ(m.SelectOldId().Olduserid, 0);
    EXPECT_FALSE(m.SelectOldId().Err);
    EXPECT_THAT(m.GetApChOuClub(), IsEmpty());
    // An update that matches nothing still succeeds.
    RealtionMember ghost = m;
    // Works on a copy, so m keeps its empty leader list for the insert that follows.
    ghost.JoinedLeaderid = "1";
    // The row does not exist yet, and still first is 1. It therefore signals that the statement
    // ran and must not be taken as the number of rows changed.
    EXPECT_EQ(ghost.UpdateRealtionMember().first, 1);
    EXPECT_FALSE(ghost.UpdateRealtionMember().second);

    EXPECT_EQ(m.InsertRealtionMember().first, 1);
    // The lists start empty, never NULL.
    MemberState fresh = m.SelectRealtionMember();
    EXPECT_EQ(fresh.Userid, 41110);
    EXPECT_EQ(fresh.Joinflag, 0);
    EXPECT_EQ(fresh.JoinedLeaderid, "");
    EXPECT_EQ(fresh.SyncClubId, "");

    RealtionMember upd = m;
    upd.JoinedLeaderid = "7,12";
    upd.SyncClubId = "55";
    // This statement writes the leader list and sets joinflag to 1, while UpdateJoinClubId below
    // writes only sync_club_id. Both must have run for the three checks that follow.
    EXPECT_EQ(upd.UpdateRealtionMember().first, 1);
    EXPECT_EQ(upd.UpdateJoinClubId().first, 1);
    MemberState after = m.SelectRealtionMember();
    EXPECT_EQ(after.Joinflag, 1);
    EXPECT_EQ(after.JoinedLeaderid, "7,12");
    EXPECT_EQ(after.SyncClubId, "55");

    // The reverse lookup: SelectRealtionMember finds the row by Olduserid, this one by Userid, so
    // 41110 leads back to 41010. Both are bound to the channel.
    OldIdentity old = m.SelectOldId();
    EXPECT_EQ(old.Olduserid, 41010);
    EXPECT_EQ(old.Username, "Li");
    EXPECT_EQ(old.Avatarurl, "http://x/a.png");

    auto rows = m.GetApChOuClub();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].AppId, 7);
    EXPECT_EQ(rows[0].ChannelId, 3);
    EXPECT_EQ(rows[0].Olduserid, 41010);
    EXPECT_EQ(rows[0].Channelname, "jinzhou");
    EXPECT_EQ(rows[0].Userid, 0);  // not read by this statement
    // The same user under another channel finds nothing, so the channel is part of the key.
    RealtionMember otherChannel = m;
    otherChannel.Channelname = "faku";
    EXPECT_THAT(otherChannel.GetApChOuClub(), IsEmpty());
  });
  EXPECT_THAT(errors, IsEmpty());
}

// Two clubs are recorded for the same old user and channel but under different leaders. The flag
// of GetGroupClub decides whether GroupLeader narrows the result: true gives one row, false gives
// both.
TEST_F(ModelTest, GroupClubLookupWithAndWithoutLeader) {
  GroupClub g{.AppId = 0,
              .Channelname = "jinzhou",
              .ChannelId = 0,
              .Newclubid = 100123,
              .Olduserid = 41020,
              .GroupLeader = kLeader,
              .Oldclubid = 41501};
  EXPECT_THAT(g.GetGroupClub(true), IsEmpty());
  EXPECT_EQ(g.InsertRealtionClub().first, 1);
  // Only the leader and the two club ids change. Channel and old user stay the same, so both rows
  // match when the leader is ignored.
  GroupClub second = g;
  second.GroupLeader = 41009;
  second.Oldclubid = 41502;
  second.Newclubid = 100124;
  EXPECT_EQ(second.InsertRealtionClub().first, 1);

  auto mine = g.GetGroupClub(true);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Newclubid, 100123);
  EXPECT_EQ(mine[0].GroupLeader, kLeader);
  EXPECT_EQ(g.GetGroupClub(false).size(), 2u);  // every leader's pending club of the member
  GroupClub faku = g;
  faku.Channelname = "faku";
  EXPECT_THAT(faku.GetGroupClub(false), IsEmpty());
}

// Inserting adds to the planned count, whereas updating replaces it. The numbers run 3, then 3 + 2
// = 5, then 9, and 9 + 5 would show that the update had added.
TEST_F(ModelTest, SyncCounters) {
  GroupClubCount c{.Channelname = "jinzhou", .Userid = 41030, .Synccount = 3, .Syncedcount = 0};
  RealtionMember key;
  key.Userid = 41030;
  key.Channelname = "jinzhou";
  EXPECT_EQ(key.GetSyncNum(), std::make_pair(int64_t{0}, int64_t{0}));  // no row

  EXPECT_EQ(c.InsertSyncCount().first, 1);
  c.Synccount = 2;
  // The row for this channel and user already exists, so the insert turns into an addition. The
  // second count stays 0, as the insert does not write it.
  EXPECT_EQ(c.InsertSyncCount().first, 1);
  EXPECT_EQ(key.GetSyncNum(), std::make_pair(int64_t{5}, int64_t{0}));

  c.Syncedcount = 2;
  EXPECT_EQ(c.UpdateSyncedCount().first, 1);
  c.Synccount = 9;
  EXPECT_EQ(c.UpdateSyncCount().first, 1);
  // The update of synccount leaves the syncedcount of 2 written just before untouched.
  EXPECT_EQ(key.GetSyncNum(), std::make_pair(int64_t{9}, int64_t{2}));
  // Another channel of the same user is a row of its own.
  RealtionMember faku = key;
  faku.Channelname = "faku";
  EXPECT_EQ(faku.GetSyncNum(), std::make_pair(int64_t{0}, int64_t{0}));
}

// An app index of 0 or -1 means no filter and returns the oldest relation of the user. A positive
// index returns the newest relation with that index.
TEST_F(ModelTest, UpgradeRelationOrdering) {
  EXPECT_EQ(GetUpgPmRelation(41040, 0).Id, 0);  // no row
  // old_userid counts the rows in insertion order, so it tells which one was picked. The fourth
  // row belongs to another user with index 5 and would win as the newest if the user were not part
  // of the condition.
  Sql("INSERT INTO procurat_ext.pomo_user_relation(old_userid,userid,app_index,platform) VALUES "
      "(1,41040,5,1),(2,41040,3,2),(3,41040,5,3),(4,41041,5,4)");
  PomoUserRelation oldest = GetUpgPmRelation(41040, 0);
  EXPECT_EQ(oldest.OldUserid, 1);
  EXPECT_EQ(oldest.Userid, 41040);
  EXPECT_EQ(oldest.AppIndex, 5);
  EXPECT_EQ(oldest.Platform, 1);
  EXPECT_EQ(GetUpgPmRelation(41040, -1).OldUserid, 1);
  // Rows 1 and 3 both have index 5, and the later one is taken.
  EXPECT_EQ(GetUpgPmRelation(41040, 5).OldUserid, 3);  // newest of app index 5
  EXPECT_EQ(GetUpgPmRelation(41040, 3).OldUserid, 2);
  EXPECT_EQ(GetUpgPmRelation(41040, 4).Id, 0);
}

// Managing and belonging to a club are read from separate tables, so the two lists differ: 41050
// manages 41901 and 41903 but is a member of 41901 and 41904.
TEST_F(ModelTest, ClubDatabaseReadsPlainClubsOnly) {
  // Club 41902 has union 1 and must be missing from both results, although 41050 manages it and is
  // a member of it.
  Sql("INSERT INTO procurat_club.club_friends(id,name,manage_game_user_id,`union`) VALUES "
      "(41901,'one',41050,0),(41902,'u',41050,1),(41903,'two',41050,0),(41904,'x',41051,0)");
  Sql("INSERT INTO procurat_club.club_member_friends(club_friends_id,game_user_id,`union`) VALUES "
      "(41901,41050,0),(41902,41050,1),(41904,41050,0)");
  auto managed = GetMemberClubDataAll(41050);
  ASSERT_EQ(managed.size(), 2u);
  EXPECT_EQ(managed[0].Id, 41901);
  EXPECT_EQ(managed[0].Name, "one");
  EXPECT_EQ(managed[1].Id, 41903);
  auto member = GetOurClubData(41050);
  ASSERT_EQ(member.size(), 2u);
  EXPECT_EQ(member[0].ClubFriendsId, 41901);
  EXPECT_EQ(member[1].ClubFriendsId, 41904);
  EXPECT_THAT(GetMemberClubDataAll(41059), IsEmpty());
  EXPECT_THAT(GetOurClubData(41059), IsEmpty());
}

// Runs each statement on the extension and club handles against a schema without their tables.
// Writers must return 0 with an error set, single reads a zero id, and list reads an empty vector.
TEST_F(ModelTest, ExtensionAndClubStatementErrors) {
  db::Set(db::Handle::Ext, pools_->broken);
  db::Set(db::Handle::Club, pools_->broken);
  const std::string member =
      "err: Error 1146 (42S02): Table 'procurat_log.hld_realtion_member' "
      "doesn't exist";
  const std::string count =
      "err: Error 1146 (42S02): Table 'procurat_log.hld_realtion_count' "
      "doesn't exist";
  // These objects stay nearly empty, since every statement fails before its values could match a
  // row. The lambdas hold references to them, so they have to outlive the table of cases.
  RealtionMember m;
  m.Channelname = "jinzhou";
  GroupClub g;
  GroupClubCount c;
  // Several operations share a label in the log: UpdateSyncCount and UpdateSyncedCount both write
  // UpdateRealtionMember, so only the SQL text tells them apart. The trace on name shows which
  // operation a mismatch belongs to.
  struct Case {
    const char* name;
    std::function<bool()> zero;  // the operation's failure result
    std::string line;
  } cases[] = {
      {"InsertRealtionClub",
       [&] {
         auto r = g.InsertRealtionClub();
         return r.first == 0 && r.second;
       },
       "InsertRealtionClub sqlStr: INSERT INTO hld_realtion_club(app_id,channel_id,newclubid,"
       "olduserid,group_leader,oldclubid,channelname) VALUES (?,?,?,?,?,?,?) err: Error 1146 "
       "(42S02): Table 'procurat_log.hld_realtion_club' doesn't exist"},
      {"GetGroupClub", [&] { return g.GetGroupClub(false).empty(); },
       "GetGroupClub querySQL SELECT newclubid,group_leader FROM hld_realtion_club WHERE "
       "channelname = ? AND olduserid = ? err:Error 1146 (42S02): Table "
       "'procurat_log.hld_realtion_club' doesn't exist"},
      {"InsertRealtionMember",
       [&] {
         auto r = m.InsertRealtionMember();
         return r.first == 0 && r.second;
       },
       "InsertRealtionMember sqlStr: INSERT INTO hld_realtion_member(app_id,channel_id,olduserid,"
       "userid,joinflag,channelname,username,avatarurl) VALUES (?,?,?,?,?,?,?,?) " +
           member},
      {"UpdateRealtionMember",
       [&] {
         auto r = m.UpdateRealtionMember();
         return r.first == 0 && r.second;
       },
       "UpdateRealtionMember sqlStr: UPDATE hld_realtion_member set joinflag = 1,joined_leaderid=? "
       "where channelname = ? and userid = ? and olduserid= ?  " +
           member},
      {"UpdateJoinClubId",
       [&] {
         auto r = m.UpdateJoinClubId();
         return r.first == 0 && r.second;
       },
       "UpdateJoinClubId sqlStr: UPDATE hld_realtion_member set sync_club_id=? where channelname = "
       "? and userid = ? and olduserid = ?  " +
           member},
      {"SelectRealtionMember",
       [&] {
         auto s = m.SelectRealtionMember();
         return s.Userid == 0 && s.Err;
       },
       "SelectRealtionMember sqlStr: SELECT userid,joinflag,joined_leaderid,sync_club_id FROM "
       "hld_realtion_member WHERE channelname = ? AND olduserid = ? " +
           member},
      {"SelectOldId",
       [&] {
         auto o = m.SelectOldId();
         return o.Olduserid == 0 && o.Err;
       },
       "SelectOldId sqlStr: SELECT olduserid,username,avatarurl FROM hld_realtion_member WHERE "
       "channelname = ? AND userid = ? " +
           member},
      {"GetApChOuClub", [&] { return m.GetApChOuClub().empty(); },
       "GetLnHldGroupClub querySQL SELECT app_id,channel_id,olduserid,channelname FROM "
       "hld_realtion_member WHERE userid = ? AND channelname = ? err:Error 1146 (42S02): Table "
       "'procurat_log.hld_realtion_member' doesn't exist"},
      {"GetSyncNum", [&] { return m.GetSyncNum() == std::make_pair(int64_t{0}, int64_t{0}); },
       "GetLnHldGroupClub querySQL SELECT synccount,syncedcount FROM hld_realtion_count WHERE "
       "userid = ? AND channelname = ? err:Error 1146 (42S02): Table "
       "'procurat_log.hld_realtion_count' doesn't exist"},
      {"InsertSyncCount",
       [&] {
         auto r = c.InsertSyncCount();
         return r.first == 0 && r.second;
       },
       "InsertRealtionFlag sqlStr: INSERT INTO hld_realtion_count(channelname,userid,synccount) "
       "VALUES (?,?,?) ON DUPLICATE KEY UPDATE synccount= synccount + ?  " +
           count},
      {"UpdateSyncCount",
       [&] {
         auto r = c.UpdateSyncCount();
         return r.first == 0 && r.second;
       },
       "UpdateRealtionMember sqlStr: UPDATE hld_realtion_count set synccount = ? where channelname "
       "= ? and userid = ? " +
           count},
      {"UpdateSyncedCount",
       [&] {
         auto r = c.UpdateSyncedCount();
         return r.first == 0 && r.second;
       },
       "UpdateRealtionMember sqlStr: UPDATE hld_realtion_count set syncedcount = ? where "
       "channelname = ? and userid = ? " +
           count},
      {"GetUpgPmRelation", [] { return GetUpgPmRelation(41060, 0).Id == 0; },
       "Error 1146 (42S02): Table 'procurat_log.pomo_user_relation' doesn't exist"},
      {"GetOurClubData", [] { return GetOurClubData(41060).empty(); },
       "GetOurClubData querySQL SELECT club_friends_id FROM club_member_friends where "
       "`game_user_id` = 41060 and `union`=0 err:Error 1146 (42S02): Table "
       "'procurat_log.club_member_friends' doesn't exist"},
      {"GetMemberClubDataAll", [] { return GetMemberClubDataAll(41060).empty(); },
       "GetMemberClubDataAll querySQL SELECT id,name FROM club_friends where "
       "`manage_game_user_id` = 41060 and `union`=0 err:Error 1146 (42S02): Table "
       "'procurat_log.club_friends' doesn't exist"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    bool zero = false;
    auto errors = LoggedErrors([&] { zero = cs.zero(); });
    EXPECT_TRUE(zero);
    EXPECT_THAT(errors, ElementsAre(cs.line));
  }
}

}  // namespace
}  // namespace procurat::api::model
