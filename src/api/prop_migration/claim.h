#pragma once
// The migration claim of one partner user of one channel: a row of qv_migration_claim in
// the extension database that says who runs the migration now (owner and lease) and how far
// the prop grant got. It serialises the route across every instance that shares the
// database, also on a Galera cluster where named locks are per node, and it outlives a
// crash: a grant in flight when its process died is never sent again.
//
// States and who moves them:
//   in_progress  taken; no grant sent yet. The relation row decides whether to grant.
//   grant_sent   award and prop request GUID recorded, grant on its way.
//   granted      the prop server applied it.            \  recorded by the owner
//   refused      the prop server refused it (or it was   |  after the answer
//                never sent): the next owner may grant.  |
//   unknown      no answer: never granted again until an operator resolves it.
//   done         the route finished.
// A claim whose lease ran out is taken over with its state kept, except grant_sent, which
// becomes unknown. Only an affected row (insert or conditional update) wins a claim.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "db/database.h"

namespace procurat::config {
class Settings;
}

namespace procurat::api::prop_migration {

enum class ClaimState { InProgress, GrantSent, Granted, Refused, Unknown, Done };
std::string_view StateName(ClaimState s);
std::optional<ClaimState> ParseState(std::string_view name);

// Whether reads that decide a grant wait for the cluster to apply every earlier commit
// (wsrep_sync_wait=1 on a Galera node).
enum class SyncWait { Auto, On, Off };

struct ClaimSettings {
  std::chrono::milliseconds lease{30000};
  std::chrono::milliseconds poll{100};
  int retries = 3;  // re-runs after a lost race (1062, 1213) before the claim is read
  SyncWait syncWait = SyncWait::Auto;
  std::string instance;  // this process in the owner column
  // The request's own deadline: the lease is not renewed beyond it.
  std::chrono::steady_clock::time_point renewUntil = std::chrono::steady_clock::time_point::max();
  // How long a prop request waits for its answer, and what an operator's verdict waits on
  // top of lease and that wait, for clocks and a request on its way.
  std::chrono::milliseconds propTimeout{7000};
  std::chrono::milliseconds resolveMargin{10000};
  // How long a claim must have been quiet (no step, no renewal) before an operator may
  // resolve it: by then no request of its owner can still send or receive its grant.
  std::chrono::milliseconds Quiet() const { return lease + propTimeout + resolveMargin; }
};
// "migration.claim_lease_ms", ".claim_poll_ms", ".claim_retries", ".sync_wait"
// (auto|on|off), ".instance" (default: host name and process id), ".resolve_margin_ms";
// "propServer.timeout" (seconds).
ClaimSettings ReadClaimSettings(const config::Settings& s);

// Statements of the claim. Reads run causally on a cluster; a write reports the rows it
// changed.
class ClaimStore {
 public:
  virtual ~ClaimStore() = default;
  virtual Error Write(std::string_view sql, const std::vector<db::Param>& args,
                      int64_t* affected) = 0;
  virtual Error Read(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows) = 0;
  // Runs `step` in one transaction after `fence`, a write that must change exactly one row:
  // with no row changed nothing is written and *fenced is false; *changed has the rows the
  // step changed. (This default, for stores without transactions, runs them one after the
  // other.)
  virtual Error Fenced(std::string_view fence, const std::vector<db::Param>& fenceArgs,
                       std::string_view step, const std::vector<db::Param>& stepArgs, bool* fenced,
                       int64_t* changed);
  // A call of a routine of the schema, run as it is (a routine reads causally itself when
  // Causal() says so). This default, for stores without routines, answers as a database
  // without the routine.
  virtual Error Call(std::string_view sql, const std::vector<db::Param>& args, db::Rows& rows);
  // Whether reads must wait for the cluster's earlier commits.
  virtual std::pair<bool, Error> Causal() { return {false, Error()}; }
};
std::shared_ptr<ClaimStore> DatabaseClaimStore(std::shared_ptr<db::Database> db, SyncWait mode);

struct ClaimRow {
  std::string channel;
  int64_t partnerId = 0;
  int64_t userId = 0;
  ClaimState state = ClaimState::InProgress;
  std::string stateText;
  std::string owner;
  std::string leaseUntil;
  bool leaseOver = false;  // by the database's clock
  std::string award;
  std::string guid;
  std::string created, updated;
  // The managed clubs its leader had when a request called the club API to create more;
  // -1 while no request did.
  int64_t clubsSent = -1;
  // The leader's partner clubs were added to his sync counter under this claim.
  bool syncCounted = false;
  // The club API call recorded as started and not yet seen to end ("join MEMBER CLUB"), empty
  // when none: the effect in doubt when the request ended early.
  std::string clubCall;
  // An operator's verdict: who gave it, why, and when (empty until resolved; listed only).
  std::string resolvedBy, resolvedNote, resolvedAt;
};

// One row, nullopt when there is none.
std::pair<std::optional<ClaimRow>, Error> ReadClaim(ClaimStore& store, std::string_view channel,
                                                    int64_t partnerId);

// The grant a fresh migration records with its claim, before sending it.
struct GrantRecord {
  std::string award;
  std::string guid;
};

class Claim {
 public:
  enum class Status { Held, Busy, Failed };

  // Takes the claim for operator user `userId`, polling up to `wait` while another owner's
  // lease runs. While held, the lease is renewed every third of its length (by a coroutine
  // beside the caller's in a request, else by a thread).
  static std::pair<std::unique_ptr<Claim>, Status> Take(
      std::shared_ptr<ClaimStore> store, std::string channel, int64_t partnerId, int64_t userId,
      std::chrono::milliseconds wait, const ClaimSettings& settings, Error* err = nullptr,
      const GrantRecord* grant = nullptr);
  // Ends the renewal and lets the lease go (state kept) unless Finish did; during exception
  // unwinding without waiting (the renewal lets it go as it ends).
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  ClaimState State() const { return state_; }
  // Inserted by this owner with `grant` recorded (grant_sent) while the partner user had no
  // relation row: the grant is due and recorded, nothing to read first.
  bool Fresh() const { return fresh_; }
  // The previous owner's lease ran out with the grant in flight; the claim now reads unknown.
  bool FoundGrantInFlight() const { return inFlight_; }
  // The award recorded with the grant (the one in flight when FoundGrantInFlight).
  const std::string& Award() const { return award_; }
  // The operator user of the grant recorded in the claim.
  int64_t GrantUser() const { return grantUser_; }
  const std::string& Owner() const { return owner_; }
  // The managed clubs seen by the owner that called the club API to create clubs (this one
  // or an earlier one), -1 when none did: clubs are never created twice.
  int64_t ClubsSentSeen() const { return clubsSent_; }
  // The club call an earlier owner recorded and did not end (ClaimRow::clubCall): its outcome
  // is to be checked before it is made again.
  const std::string& ClubCallFound() const { return clubCall_; }
  // When a club API call that must not overlap a take-over has to be over: within the lease
  // the last Renew or ClubsSent took (a request that stood still after it makes no call).
  std::chrono::steady_clock::time_point CallDeadline() const { return callBy_; }
  ClaimStore& Store() { return *store_; }
  std::chrono::milliseconds Lease() const { return settings_.lease; }

  // in_progress or refused -> grant_sent, with the award as sent and the request's GUID.
  // An error means the grant must not be sent.
  Error GrantSent(const std::string& award, const std::string& guid);
  // grant_sent -> granted, refused or unknown. Granted is recorded by the grant's GUID also
  // when the claim was taken over meanwhile (grant_sent or unknown).
  Error Outcome(ClaimState outcome);
  // Records, before the club API is asked to create clubs, how many the leader manages: the
  // point after which no owner asks again. An error means it must not be asked. Extends the
  // lease, as Renew.
  Error ClubsSent(int64_t managed);
  // Clears that record: the club API refused the creation in so many words, nothing was made.
  Error ClubsNotSent();
  // Runs a write of the extension database only while this owner's lease runs, proven in
  // the same transaction (on a cluster the claim row in the write set orders it against any
  // take-over). *lost tells a claim no longer held from a failed write; *changed (optional)
  // has the rows the write changed.
  Error Fenced(std::string_view sql, const std::vector<db::Param>& args, bool* lost,
               int64_t* changed = nullptr);
  // The same for an UPDATE of `table` (columns named through the alias t in `sets` and
  // `where`), in one statement with the proof: both rows in one write set, one round trip.
  // With `call`, the same statement records the club call it precedes (empty: the end of one).
  // `join`: more tables joined to t (their columns through their own aliases); *changed
  // counts their rows too.
  Error FencedUpdate(std::string_view table, std::string_view sets, std::string_view where,
                     std::vector<db::Param> args, bool* lost, int64_t* changed,
                     const std::optional<std::string>& call = std::nullopt,
                     std::string_view join = {});
  // The final update of a route (as FencedUpdate) and the claim's end (as Finish) in one
  // statement. *finished: the claim ended with it, and the target row matched (*changed tells
  // whether it changed); not finished: nothing was written, the caller goes the long way.
  Error FencedFinish(std::string_view table, std::string_view sets, std::string_view where,
                     std::vector<db::Param> args, const std::optional<std::string>& call,
                     bool* finished, int64_t* changed);
  // `call` (a routine of the schema, its first five parameters the claim's: channel, partner
  // id, owner, the grant's outcome to record, causal reads) with the fence in its own
  // transaction. The routine answers a first row 'written' or 'lost' (*lost: nothing
  // written, the claim is not held), then its reads. *missing: the database has no such
  // routine, or the service may not execute it (nothing was written). The outcome is this
  // owner's from then on.
  Error FencedCall(std::string_view call, std::vector<db::Param> args,
                   std::optional<ClaimState> outcome, db::Rows& rows, bool* lost, bool* missing);
  // Fenced, once per claim: the write of the leader's sync counter, which adds to it. *before
  // says an earlier owner (or this one) wrote it already: nothing is written again.
  Error FencedSyncCount(std::string_view sql, const std::vector<db::Param>& args, bool* lost,
                        bool* before);
  // The same through a schema routine that takes the claim's fence first (as FencedCall) and
  // answers 'lost' when it did not write. *missing: no such routine; the caller goes the long
  // way.
  Error FencedSyncCall(std::string_view call, std::vector<db::Param> args, bool* lost, bool* before,
                       bool* missing);
  // Checks that the claim is still this owner's and extends the lease by its full length;
  // before a call to a peer that must not be made twice. A call shorter than the lease
  // (http.timeout 10 s against 30 s) thus ends before anyone can take the claim over.
  // *lost (optional) tells a claim another owner holds now from a failed statement.
  Error Renew(bool* lost = nullptr);
  // done (unknown stays unknown), lease let go.
  Error Finish();
  // Lets the lease go with the state kept (a route that works under a claim it does not
  // finish).
  Error Release();

 private:
  Claim(std::shared_ptr<ClaimStore> store, std::string channel, int64_t partnerId,
        std::string owner, ClaimSettings settings);
  // A conditional update of this owner's row; with `expect` the row must read so afterwards
  // when the answer got lost (a lost connection does not tell whether it was written).
  // *lost (optional) is set when the row shows another owner or none.
  // Only while the lease runs; `endsLease`: the write lets it go (the row then reads over).
  Error ownWrite(std::string_view sets, std::vector<db::Param> args,
                 const std::function<bool(const ClaimRow&)>& expect, bool* lost = nullptr,
                 bool endsLease = false);
  // An UPDATE of `table` (alias t) and of this owner's claim row (alias c, touched) in one
  // statement, only while the lease runs; the claim's arguments are appended to `args`.
  // After a fenced write that did not happen: counted before by an owner of this claim (no
  // error, *before), or the claim is not held (*lost).
  Error countedBefore(bool* lost, bool* before);
  std::string provenUpdate(std::string_view table, const std::string& sets, std::string_view where,
                           std::vector<db::Param>& args, std::string_view join = {}) const;
  // The claim row when this owner still holds it by its lease.
  std::pair<std::optional<ClaimRow>, Error> ownRow();
  Error notHeld() const;
  void startRenewal();
  void leaseTaken(std::chrono::steady_clock::time_point asked);
  void stopRenewal();

  std::shared_ptr<ClaimStore> store_;
  std::string channel_;
  int64_t partnerId_;
  std::string owner_;
  ClaimSettings settings_;
  ClaimState state_ = ClaimState::InProgress;
  bool inFlight_ = false;
  bool fresh_ = false;
  bool finished_ = false;
  std::string award_;
  int64_t grantUser_ = 0;
  int64_t clubsSent_ = -1;
  std::string clubCall_;
  std::chrono::steady_clock::time_point callBy_ = std::chrono::steady_clock::time_point::min();
  std::string guid_;  // of the grant this owner sent
  struct Renewal;
  std::shared_ptr<Renewal> renewal_;
};

}  // namespace procurat::api::prop_migration
