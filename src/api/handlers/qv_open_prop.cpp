// The prop migration of a partner player: his room cards and diamonds become prop 258 once,
// his relation row records which operator user he became, and his club structure follows
// (a leader gets clubs created and paired, a member joins the clubs his leaders brought).
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/club/club_migration.h"
#include "api/handlers/handlers.h"
#include "api/identity.h"
#include "api/model/club_data.h"
#include "api/model/partner_data.h"
#include "api/model/relation.h"
#include "api/prop_migration/award.h"
#include "api/prop_migration/channel_settings.h"
#include "api/prop_migration/claim.h"
#include "api/prop_migration/claim_steps.h"
#include "api/prop_migration/sign_params.h"
#include "api/serve.h"
#include "api/signing.h"
#include "config/settings.h"
#include "db/database.h"
#include "fault/failpoint.h"
#include "io/console_log.h"
#include "io/coro.h"
#include "json/json_writer.h"
#include "log/service_log.h"
#include "obs/service_metrics.h"
#include "prop/op_data.h"
#include "prop/uuid.h"
#include "web/context.h"

namespace procurat::api {
namespace {

namespace pm = prop_migration;

constexpr char kOpType[] = "sgsyncprop";
constexpr auto kClaimWait = std::chrono::seconds(10);
// The longest the route may still take once it holds the claim: its statements and one prop
// request, which ends within the prop time-out. The lease is not renewed beyond it.
constexpr auto kClaimedRouteLimit = std::chrono::seconds(60);
constexpr int64_t kMaxManagedClubs = 3;
constexpr int64_t kMaxMemberships = 5;

// One diagnostic line on standard output, written in one piece so that concurrent
// requests do not interleave.
template <typename... Args>
void diag(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  console::Out(line);
}

std::string intsText(const std::vector<int64_t>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

std::string dynText(const Dynamic& v) {
  if (v.is_string() || v.is_number()) return Tostring(v);
  JsonWriter w;
  w.Value(v);
  return w.Take();
}

std::string listText(const DynArray& list) {
  std::vector<std::string> parts;
  for (const auto& v : list) parts.push_back(dynText(v));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

std::string clubsText(const std::vector<DynObject>& clubs) {
  std::vector<std::string> parts;
  for (const auto& o : clubs) {
    std::vector<std::pair<std::string, std::string>> kv;
    for (const auto& [k, v] : o) kv.emplace_back(std::string(k), dynText(v));
    std::sort(kv.begin(), kv.end());
    std::vector<std::string> items;
    for (const auto& [k, v] : kv) items.push_back(k + ":" + v);
    parts.push_back(fmt::format("map[{}]", fmt::join(items, " ")));
  }
  return fmt::format("[{}]", fmt::join(parts, " "));
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<int64_t> decimalId(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string recordText(const model::RealtionMember& r) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", r.AppId, r.ChannelId, r.Olduserid,
                     r.Userid, r.Joinflag, r.JoinedLeaderid, r.SyncClubId, r.Channelname,
                     r.Username, r.Avatarurl);
}

class Migration {
 public:
  Migration(web::Context& c, Rsp& rsp) : c_(c), rsp_(rsp) {
    const pb::User* u = CurrentUser(c);
    if (u) user_ = *u;
  }

  void Run() {
    Params parms = pm::SignParams(c_.PostFormFields());
    channel_ = c_.PostForm("channelname");
    if (channel_.empty()) {
      fail(kStatusBadInput, "channelname为空");
      SLOG_ERRORF("账号用户同步信息: {}", ",错误: channelname为空");
      return;
    }
    const pm::ChannelSettings settings = pm::ReadChannelSettings(config::Global(), channel_);
    if (settings.signOpen && !VerifyMd5(parms, settings.signKey).first) {
      fail(kStatusBadInput, "签名验证失败");
      SLOG_ERRORF("签名验证失败 failed:%+v url:%s {}{}", pm::ParamsForLog(parms), c_.RawTarget());
      return;
    }
    if (user_.id() == 0) {
      fail(kStatusBadUser, "uese_id was error");
      return;
    }
    fillReq();
    wbUserid_ = c_.PostForm("wb_userid");
    if (wbUserid_.empty()) return;

    diag("用户id： {} 渠道名： {}", wbUserid_, channel_);
    // The database reads "7x" as the account 7 while the relation rows would key it as 0:
    // only a plain decimal id names one account both ways.
    auto partnerId = decimalId(wbUserid_);
    model::PartnerAccount account;
    if (partnerId) {
      partnerId_ = *partnerId;
      // Read once, clubs with it: the partner region data does not change while the request
      // runs.
      account = model::GetPartnerAccount(wbUserid_, channel_);
      partner_ = account.User;
      KeepPartnerUser(c_, channel_, partner_);  // the club join reads it again
    }
    if (partner_.UserId == 0) {
      fail(kStatusBadInput, "账号信息错误");
      SLOG_ERRORF("账号用户同步信息错误: {}{}{}", ",错误: p_userid：", wbUserid_, "账号：");
      return;
    }
    isManager_ = account.Manager;
    clubCards_ = isManager_ ? account.ClubCards : 0;
    diag("fangkashuliang {} {} {} {} {}", partner_.Roomcard, partner_.Diamond, clubCards_,
         settings.convertCard, settings.convertRatio);
    settings_ = settings;

    fresh_ = freshGrant();
    claim_ = takeClaim();
    if (!claim_) return;
    steps_.emplace(*claim_, [this](const Error& e, bool taken) { claimLost(e, taken); });
    migrate();
  }

 private:
  void fail(int64_t status, std::string msg) {
    rsp_.Status = status;
    rsp_.Msg = std::move(msg);
  }

  void fillReq() {
    req_.Appid = user_.appid();
    req_.Channelid = user_.channelid();
    req_.Region = user_.region();
    req_.Version = user_.version();
    req_.Channelname = channel_;
    req_.Username = c_.PostForm("username");
    req_.Avatarurl = c_.PostForm("avatarurl");
  }

  // The grant of a first migration, recorded with the claim itself when the partner user has
  // no relation row yet (Claim::Fresh): nothing to grant, or a ratio that grant() refuses,
  // go the long way.
  std::optional<pm::GrantRecord> freshGrant() {
    if (partner_.Diamond <= 0 && partner_.Roomcard <= 0) return std::nullopt;
    const pm::Holdings holdings{partner_.Roomcard, clubCards_, partner_.Diamond};
    if (pm::UnusableRatio(holdings, settings_.convertCard, settings_.convertRatio)) {
      return std::nullopt;
    }
    auto award = pm::ComputeAward(holdings, settings_.convertCard, settings_.convertRatio);
    if (!award) return std::nullopt;
    award_ = std::move(*award);
    return pm::GrantRecord{prop::FormatAwards(award_), prop::GenerateUUID().Str()};
  }

  // Two requests for the same partner user, on any instance, must not both run the route.
  std::unique_ptr<pm::Claim> takeClaim() {
    pm::ClaimSettings cs = pm::ReadClaimSettings(config::Global());
    claimSettings_ = cs;
    cs.renewUntil = std::chrono::steady_clock::now() + kClaimWait + kClaimedRouteLimit;
    auto store = pm::DatabaseClaimStore(db::MySQLExt(), cs.syncWait);
    Error err;
    // Before the record is written: a fresh claim's lease ends no earlier than this plus the
    // lease.
    freshAt_ = std::chrono::steady_clock::now();
    auto [claim, status] = pm::Claim::Take(store, channel_, partnerId_, user_.id(), kClaimWait, cs,
                                           &err, fresh_ ? &*fresh_ : nullptr);
    if (status == pm::Claim::Status::Failed) claimError(err);
    if (!claim) fail(kStatusDbFailed, "操作频繁，请稍后重试");
    return std::move(claim);
  }

  void claimError(const Error& err) {
    SLOG_ERRORF("migration claim channel:{} wb_userid:{} err:{}", channel_, wbUserid_, err.Text());
  }

  // The leader's sync counter: added to once per migration, whichever request gets there.
  class SyncCountSteps final : public model::Steps {
   public:
    explicit SyncCountSteps(Migration& m) : m_(m) {}
    std::pair<int64_t, Error> Write(std::string_view sql,
                                    const std::vector<db::Param>& args) override {
      if (m_.stopped()) return {0, Error("claim lost")};
      bool gone = false, before = false;
      Error e = m_.claim_->FencedSyncCount(sql, args, &gone, &before);
      if (gone) m_.claimLost(e);
      return {e ? 0 : 1, e};
    }
    Error Call(std::string_view sql, const std::vector<db::Param>& args, db::Rows& /*rows*/,
               bool* missing) override {
      *missing = false;
      if (m_.stopped()) return Error("claim lost");
      bool gone = false, before = false;
      Error e = m_.claim_->FencedSyncCall(sql, args, &gone, &before, missing);
      if (gone) m_.claimLost(e);
      return e;
    }

   private:
    Migration& m_;
  };

  // Another request owns the migration now (or the claim cannot be proven): nothing more is
  // written or called, and the player hears to try again, as when the claim was busy.
  // A step that cannot prove the claim (a failed statement, `taken` false) stops the same way
  // but is not counted as lost.
  void claimLost(const Error& err, bool taken = true) {
    if (!lost_) {
      claimError(err);
      if (taken) metrics::Service().claimsLost.Inc();
    }
    lost_ = true;
    fail(kStatusDbFailed, "操作频繁，请稍后重试");
  }
  bool stopped() const { return lost_ || (steps_ && steps_->Lost()); }

  // Done, or outcome unknown kept for the operators.
  void finish() {
    if (Error e = claim_->Finish()) claimError(e);
  }

  // The partner user's relation row, read as the claim reads (causally on a cluster).
  model::MemberState readRelation() {
    return relationKey().SelectRealtionMember(
        [&](std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) {
          return claim_->Store().Read(sql, args, rows);
        });
  }

  model::RealtionMember relationKey() const {
    model::RealtionMember r;
    r.Channelname = channel_;
    r.Olduserid = partnerId_;
    r.Userid = user_.id();
    return r;
  }

  void migrate() {
    // A fresh claim was inserted only while no relation row existed.
    model::MemberState state = claim_->Fresh() ? model::MemberState{} : readRelation();
    if (state.Err) {
      // Not knowing whether a row exists must not mean granting a second time.
      fail(kStatusDbFailed, "操作频繁，请稍后重试");
      return;
    }
    if (claim_->FoundGrantInFlight()) {
      // Its process died waiting for the answer: handled as a grant without an answer.
      SLOG_ERRORF("grant outcome unknown: userid:{} channel:{} wb_userid:{} award:{} err:{}",
                  claim_->GrantUser(), channel_, wbUserid_, claim_->Award(),
                  "the request that sent it ended before the answer");
    }
    // The relation row alone decides only while no grant was ever sent under the claim.
    const pm::ClaimState cs = claim_->State();
    bool mayGrant = claim_->Fresh() || cs == pm::ClaimState::Refused ||
                    (cs == pm::ClaimState::InProgress && state.Userid == 0);
    if ((partner_.Diamond > 0 || partner_.Roomcard > 0) && mayGrant && !grant()) return;
    if (state.Joinflag != 0) {
      finish();
      return;
    }

    // From here on every write proves the claim and every club call renews it first: a
    // request that lost its claim (its lease ran out while it waited) stops at its next step
    // and leaves the rest to the one that took it over.
    model::RealtionMember row = relationKey();
    row.JoinedLeaderid = wbUserid_;
    row.Username = c_.PostForm("username");
    row.Avatarurl = c_.PostForm("avatarurl");
    diag("{}", recordText(row));
    if (state.Userid == 0 && !insertRelation(row)) return;
    bool carriedOver = isManager_ ? leaderClubs() : memberClubs();
    if (!carriedOver) return;
    bool finished = false;
    if (!finishRelation(&finished)) {
      if (!stopped()) fail(kStatusDbFailed, "更新标识失败code：-04");
      return;
    }
    if (!finished) finish();
  }

  // One row per partner user: a duplicate key (a retry's row, or an earlier attempt whose
  // answer was lost committing late) or a lost answer means written when the row reads so.
  // Written only while the claim is held, in one transaction with the proof.
  bool insertRelation(const model::RealtionMember& row) {
    // An earlier attempt of this insert, its answer lost, commits just before this one.
    if (failpoint::Hit("relation.insert_landed_late")) (void)row.InsertRealtionMember();
    if (claim_->Fresh()) {
      if (auto written = insertByRoutine(row)) return *written;
    }
    // The outcome the routine did not write.
    if (outcome_) record(*std::exchange(outcome_, std::nullopt));
    if (stopped()) return false;
    auto [sql, args] = row.InsertStatement();
    Error err = steps_->Write(sql, args).second;
    if (stopped()) return false;
    if (!err) return true;
    SLOG_ERRORF("InsertRealtionMember sqlStr: {} err: {}", sql, err.Text());
    if (db::DuplicateKey(err) || db::OutcomeUnknown(err)) {
      model::MemberState now = readRelation();
      if (!now.Err && now.Userid != 0) return true;
    }
    fail(kStatusDbFailed, "同步亲友圈失败code：-01");
    return false;
  }

  // The fresh path's insert in one round trip (the schema's routine): the fence, the grant's
  // outcome and the row in one transaction, the member's pending clubs and identity read
  // after it. nullopt: not written (no routine, or an error whose outcome the long way reads
  // back).
  std::optional<bool> insertByRoutine(const model::RealtionMember& row) {
    auto [sql, args] = row.InsertCall(!isManager_);
    db::Rows rows;
    bool lost = false, missing = false;
    Error e = claim_->FencedCall(sql, args, outcome_, rows, &lost, &missing);
    if (!e) {
      outcome_.reset();
      std::vector<model::LnRealtionGroup> pending;
      model::OldIdentity identity;
      model::RealtionMember::InsertCallReads(rows, pending, identity);
      if (!isManager_) pending_ = std::move(pending);
      KeepIdentity(c_, channel_, user_.id(), identity);
      return true;
    }
    if (lost) {
      // Recorded by the grant's GUID also after a take-over, as grant() does.
      if (outcome_) record(*std::exchange(outcome_, std::nullopt));
      claimLost(e);
      return false;
    }
    if (!missing) {
      SLOG_ERRORF("qv_insert_relation err: {} (the relation row goes the long way)", e.Text());
    } else {
      static std::atomic<bool> said{false};
      model::SayLongWay(said, "qv_insert_relation", e, "the relation row goes");
    }
    return std::nullopt;
  }

  // The flag that ends the route, on the partner user's row whichever operator account wrote
  // it, with the claim's end in the same statement (*finished) when it can. No row changed
  // is success only when the row reads finished already.
  bool finishRelation(bool* finished) {
    auto [done, ferr] = steps_->Finish(relationKey().FinishUpdate(), finished);
    if (stopped()) return false;
    if (*finished) return true;
    if (ferr) SLOG_ERRORF("finish relation and claim err: {}", ferr.Text());
    auto [changed, err] = relationKey().FinishRealtionMember(*steps_);
    if (err) return false;
    if (changed > 0) return true;
    model::MemberState now = readRelation();
    if (!now.Err && now.Userid != 0 && now.Joinflag != 0) return true;
    SLOG_ERRORF("relation row of channel:{} olduserid:{} not finished: {}", channel_, partnerId_,
                now.Err ? now.Err.Text() : std::string("no row"));
    return false;
  }

  // False when the handler must stop: the server did not apply the grant, so nothing may
  // record it as done and the next request grants again.
  bool grant() {
    // Judged only here: a broken ratio must not hold up the club steps of an earlier grant.
    // Nothing is written before this refusal, so the grant runs once the ratio is mended.
    const pm::Holdings holdings{partner_.Roomcard, clubCards_, partner_.Diamond};
    if (auto key = pm::UnusableRatio(holdings, settings_.convertCard, settings_.convertRatio)) {
      fail(kStatusBadInput, "兑换比例错误");
      const std::string& text =
          *key == "convert_card" ? settings_.convertCardText : settings_.convertRatioText;
      SLOG_ERRORF(
          "conversion ratio {}.{} is missing, not a number or not above 0 (\"{}\"): channel {} "
          "not granted, wb_userid:{}",
          *key, channel_, text, channel_, wbUserid_);
      return false;
    }
    auto award = pm::ComputeAward(holdings, settings_.convertCard, settings_.convertRatio);
    if (!award) {
      fail(kStatusBadInput, "兑换比例错误");
      SLOG_ERRORF("conversion ratio out of range for channel {}: convert_card {} convert_ratio {}",
                  channel_, settings_.convertCard, settings_.convertRatio);
      return false;
    }
    award_ = std::move(*award);
    std::string awardText = prop::FormatAwards(award_);
    // Recorded before sending: a crash from here on is never granted again. A fresh claim
    // was inserted with it.
    std::string guid = prop::GenerateUUID().Str();
    // Before the record is written: its lease ends no earlier than this plus the lease.
    auto recorded = std::chrono::steady_clock::now();
    if (claim_->Fresh()) {
      awardText = fresh_->award;
      guid = fresh_->guid;
      recorded = freshAt_;
    } else if (Error e = claim_->GrantSent(awardText, guid)) {
      claimError(e);
      fail(kStatusDbFailed, "操作频繁，请稍后重试");
      return false;
    }
    // A test stops the request here, as a stall between the record and the send would.
    failpoint::Pause("prop.before_send");
    // The prop client withdraws a frame not on the wire within its time-out: sent only while
    // that ends before the lease recorded with grant_sent, else an operator's verdict (or a
    // take-over) could meet a frame still leaving. Not sent: nothing was granted.
    if (std::chrono::steady_clock::now() + claimSettings_.propTimeout >=
        recorded + claimSettings_.lease) {
      SLOG_ERRORF(
          "grant not sent: userid:{} channel:{} wb_userid:{} award:{}: the request stood "
          "still past its claim's lease",
          user_.id(), channel_, wbUserid_, awardText);
      metrics::Service().grants.With({"refused"}).Inc();
      record(pm::ClaimState::Refused);
      fail(kStatusDbFailed, "同步道具失败code：-02");
      return false;
    }
    prop::Result r = prop::OpDataXXResult(user_, kOpType, award_, {}, 0, guid);
    prop::GrantOutcome outcome = prop::OutcomeOf(r);
    auto& grants = metrics::Service().grants;
    if (outcome == prop::GrantOutcome::Applied) grants.With({"granted"}).Inc();
    if (outcome == prop::GrantOutcome::NotApplied) grants.With({"refused"}).Inc();
    if (outcome == prop::GrantOutcome::Unknown) grants.With({"unknown"}).Inc();
    if (outcome == prop::GrantOutcome::Applied) {
      recordOrDefer(pm::ClaimState::Granted);
      return true;
    }
    SLOG_ERRORF("同步道具失败[{}] type:{} award:{}", user_.id(), kOpType, awardText);
    if (outcome == prop::GrantOutcome::NotApplied) {
      record(pm::ClaimState::Refused);
      fail(kStatusDbFailed, "同步道具失败code：-02");
      return false;
    }
    recordOrDefer(pm::ClaimState::Unknown);
    // The server may have applied it; the row is written so that it is never granted twice.
    SLOG_ERRORF("grant outcome unknown: userid:{} channel:{} wb_userid:{} award:{} err:{}",
                user_.id(), channel_, wbUserid_, awardText, r.Err.Text());
    return true;
  }

  // A state that cannot be written now is written by finish(), or read as unknown later.
  void record(pm::ClaimState outcome) {
    if (Error e = claim_->Outcome(outcome)) claimError(e);
  }
  // A fresh claim's outcome goes with the relation row, by the same fence (insertRelation).
  void recordOrDefer(pm::ClaimState outcome) {
    if (claim_->Fresh()) {
      outcome_ = outcome;
      return;
    }
    record(outcome);
  }

  // The partner user led clubs: new clubs for up to three managed ones, paired in order.
  bool leaderClubs() {
    const int64_t uid = user_.id();
    std::vector<int64_t> mclubIds;
    for (const auto& club : model::GetMemberClubDataAll(uid)) mclubIds.push_back(club.Id);
    auto [count, gdata] = getgroupdata(c_, wbUserid_, channel_);
    int64_t maxcreate = 0, friendsNum = 0;
    if (static_cast<int64_t>(mclubIds.size()) < kMaxManagedClubs) {
      maxcreate = kMaxManagedClubs - static_cast<int64_t>(mclubIds.size());
      friendsNum = std::min(count, maxcreate);
    }
    diag("{} {}", intsText(mclubIds), friendsNum);
    if (int64_t seen = claim_->ClubsSentSeen(); seen >= 0) {
      return clubsSentBefore(seen, static_cast<int64_t>(mclubIds.size()));
    }
    if (!addSyncCount(count)) return false;

    DynArray cclubIds;
    if (friendsNum != 0) {
      // From here on no request asks the club API again for this leader.
      if (Error e = claim_->ClubsSent(static_cast<int64_t>(mclubIds.size()))) {
        claimError(e);
        fail(kStatusDbFailed, "操作频繁，请稍后重试");
        return false;
      }
      CreateOutcome created;
      {
        co::DeadlineScope within(claim_->CallDeadline());
        created = procurationCreateClub(c_, friendsNum, uid, partner_.Username, req_);
      }
      // A test dies here as a crash after the club API answered would.
      failpoint::Pause("clubs.created");
      if (!created.ok) {
        diag("创建亲友圈err: {}", created.msg);
        return clubsNotCreated(created);
      }
      cclubIds = std::move(created.clubs);
      if (count == friendsNum && !cclubIds.empty()) {
        diag("sdfsdfs {} {}", listText(cclubIds), clubsText(gdata));
        for (size_t k = 0; k < gdata.size() && k < cclubIds.size(); ++k) {
          std::string msg = ClumSyntagmaGroup(c_, req_, Tostring(gdata[k].if_contains("id")),
                                              ToInt(cclubIds[k]), uid, partnerId_, *steps_);
          if (stopped()) return false;
          // The row stays unfinished: the retry pairs the clubs again (each join once).
          if (!msg.empty()) {
            fail(kStatusDbFailed, msg);
            return false;
          }
        }
      }
    }
    for (const auto& id : cclubIds) mclubIds.push_back(ToInt(id));
    diag("fanhui {} {} {}", count, maxcreate, listText(cclubIds));
    // More partner clubs than free places: the caller pairs the rest through the pairing route.
    if (count > maxcreate) {
      if (!mclubIds.empty()) rsp_.XData = mclubIds;
      rsp_.OData = std::move(gdata);
    }
    // A test fails the flag here, as a failing statement would.
    if (failpoint::Hit("relation.flag_fails")) {
      fail(kStatusDbFailed, "同步亲友圈失败code：-01");
      return false;
    }
    return true;
  }

  // The club API did not create the clubs. Said so in its answer: nothing was made, the record
  // is cleared and the retry asks again. No telling answer: the record stays, and the retry
  // finishes the row when the clubs show in the club database, else leaves it to an operator.
  bool clubsNotCreated(const CreateOutcome& created) {
    if (created.refused) {
      if (Error e = claim_->ClubsNotSent()) {
        claimError(e);
        fail(kStatusDbFailed, "操作频繁，请稍后重试");
        return false;
      }
      fail(kStatusDbFailed, created.msg.empty() ? "同步亲友圈失败code：-01" : created.msg);
      return false;
    }
    SLOG_ERRORF("club creation outcome unknown: channel:{} wb_userid:{} userid:{} answer:{}",
                channel_, wbUserid_, user_.id(), created.msg);
    fail(kStatusDbFailed, "同步亲友圈失败code：-01");
    return false;
  }

  // An earlier request of this leader asked the club API for clubs and ended before the row
  // was finished. More managed clubs than it saw: they were created, the row is finished
  // (pairing them is left to the pairing route). As many: whether the call created any cannot
  // be told from here, so nothing is created and the claim stays for an operator.
  bool clubsSentBefore(int64_t seen, int64_t managed) {
    if (managed > seen) {
      SLOG_ERRORF("clubs of an earlier request kept: channel:{} wb_userid:{} managed:{} seen:{}",
                  channel_, wbUserid_, managed, seen);
      return true;
    }
    SLOG_ERRORF(
        "club creation outcome unknown: channel:{} wb_userid:{} userid:{} managed:{} seen:{}",
        channel_, wbUserid_, user_.id(), managed, seen);
    fail(kStatusDbFailed, "同步亲友圈失败code：-01");
    return false;
  }

  // One statement that adds (an upsert), once per migration: no read of the stored count, so
  // two partner accounts of one operator user both count.
  bool addSyncCount(int64_t count) {
    model::GroupClubCount counter;
    counter.Channelname = channel_;
    counter.Userid = user_.id();
    counter.Synccount = count;
    SyncCountSteps once(*this);
    // A test stops a request here, or fails the statement, as a stall or a fault would.
    failpoint::Pause("clubs.before_count");
    Error err = failpoint::Hit("clubs.count_fails") ? Error("injected: sync counter write failed")
                                                    : counter.AddSyncCount(once).second;
    if (stopped()) return false;
    if (err) {
      fail(kStatusDbFailed, "同步亲友圈失败code：-01");
      return false;
    }
    // A test dies here as a crash before the club steps would.
    failpoint::Pause("clubs.counted");
    return true;
  }

  // The partner user was a member: join the clubs his former leaders brought over, up to
  // five memberships in all. Each join is recorded on his row before the club API is asked;
  // a club he belongs to already (an earlier request's join) is not asked again.
  bool memberClubs() {
    const int64_t uid = user_.id();
    auto clubData = model::GetOurClubData(uid);
    model::GroupClub pendingKey;
    pendingKey.Channelname = channel_;
    pendingKey.Olduserid = partnerId_;
    // Read after this request wrote the relation row: a pairing that wrote its pending row
    // first is seen here, or sees that row and joins him itself. The fresh path read them
    // right after its commit.
    auto [pending, err] = pending_ ? std::make_pair(std::move(*pending_), Error())
                                   : pendingKey.GetGroupClub(false, *steps_);
    if (stopped()) return false;
    if (err) {
      fail(kStatusDbFailed, "同步亲友圈失败code：-01");
      return false;
    }
    std::set<int64_t> memberOf;
    for (const auto& m : clubData) memberOf.insert(m.ClubFriendsId);
    std::vector<std::pair<int64_t, int64_t>> groupList;  // club, leader
    for (const auto& p : pending) {
      if (p.Newclubid == 0) continue;
      if (memberOf.count(p.Newclubid)) {
        // A join an earlier request left in doubt that made him a member: settled.
        (void)steps_->Resumes(JoinCall(uid, p.Newclubid, channel_, partnerId_, p.GroupLeader));
        continue;
      }
      groupList.emplace_back(p.Newclubid, p.GroupLeader);
    }
    if (groupList.empty()) return true;
    size_t ablejoin =
        static_cast<size_t>(std::max<int64_t>(0, kMaxMemberships - std::ssize(clubData)));
    if (groupList.size() >= ablejoin) groupList.resize(ablejoin);
    std::vector<std::string> leaders;
    for (const auto& g : groupList) leaders.push_back(std::to_string(g.second));
    diag("sdfafdsfasd {} {} {}", intsText(std::vector<int64_t>(memberOf.begin(), memberOf.end())),
         fmt::join(leaders, ","), ablejoin);

    std::set<int64_t> recorded;  // leaders this request recorded on the row
    model::RealtionMember me = relationKey();
    for (const auto& [club, leader] : groupList) {
      const std::string call = JoinCall(uid, club, channel_, partnerId_, leader);
      if (!recorded.count(leader)) {
        std::pair<int64_t, Error> rec{0, SettleInheritedJoin(*steps_, call)};
        if (!rec.second) rec = me.RecordJoin(*steps_, leader, call);
        auto& [changed, rerr] = rec;
        if (stopped()) return false;
        if (rerr) {
          fail(kStatusDbFailed, "更新标识失败code：-03");
          return false;
        }
        // Recorded by the leader's pairing, which joins him; or by an earlier owner of this
        // claim whose call did not make him a member (read above): joined now.
        if (changed == 0 && !steps_->Resumes(call)) continue;
        recorded.insert(leader);
      }
      if (steps_->MayCall()) return false;
      JoinOutcome joined;
      {
        // Over within the lease just taken: a take-over never meets this call in flight.
        co::DeadlineScope within(steps_->CallDeadline());
        joined = clomJoinGroup(c_, uid, std::to_string(club), req_);
      }
      // A test dies here as a crash after the club API answered would.
      failpoint::Pause("clubs.joined");
      rsp_.Msg = joined.msg;
      if (joined.ok) {
        rsp_.Data = std::move(joined.answer);
        continue;
      }
      if (!joined.refused && IsMember(uid, club)) continue;
      if (!joined.refused) {
        // Unknown and not a member: the record and the claim's club call stay (a pairing of
        // the leader skips a join recorded here); the retry of this claim checks and joins him.
        fail(kStatusDbFailed, joined.msg);
        return false;
      }
      if (me.UnrecordJoin(*steps_, leader).second) {
        if (!stopped()) fail(kStatusDbFailed, "更新标识失败code：-03");
        return false;
      }
      recorded.erase(leader);
    }
    return true;
  }

  web::Context& c_;
  Rsp& rsp_;
  pb::User user_;
  std::string channel_;
  std::string wbUserid_;
  int64_t partnerId_ = 0;
  Req req_;
  model::UserData partner_;
  bool isManager_ = false;
  int64_t clubCards_ = 0;
  pm::ChannelSettings settings_;
  prop::Awards award_;
  pm::ClaimSettings claimSettings_;
  std::unique_ptr<pm::Claim> claim_;
  std::optional<pm::ClaimSteps> steps_;
  std::optional<pm::GrantRecord> fresh_;  // recorded with the claim, when Fresh()
  std::chrono::steady_clock::time_point freshAt_;
  std::optional<pm::ClaimState> outcome_;  // the grant's, written with the relation row
  std::optional<std::vector<model::LnRealtionGroup>> pending_;  // read with the relation row
  bool lost_ = false;
};

}  // namespace

void QvOpenProp(web::Context& c) {
  Serve<Rsp>(c, [&](Rsp& rsp) { Migration(c, rsp).Run(); });
}

}  // namespace procurat::api
