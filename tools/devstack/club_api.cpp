// Stand-in for the operator's club HTTP API on 127.0.0.1.
//
//   devstack_club_api [--port N] [--first-club-id N]
//                     [--db-host H --db-port N --db-user U --db-password P --db-schema S]
//                     [--ledger FILE]
//
// Prints "port=NNNN" as its first line. Club paths (signed form posts):
//   POST /v0/club/join/{app}/{channel}/{version}/{region}       join a member to a club
//   POST /v0/club/createBat/{app}/{channel}/{version}/{region}  create "friends_num" clubs
// Answers {"status":0,"msg":"success"} (creation adds "club_friend_info": [new ids]); a bad
// or missing "sign" answers {"status":1,"msg":"sign error"}.
// With --db-port the clubs live in the club database (schema --db-schema, default
// procurat_club): creation inserts club_friends rows managed by "game_user_id" (union 0) and
// answers their ids; a join adds a club_member_friends row (joining twice changes nothing)
// and is refused with {"status":1,"msg":"亲友圈不存在"} when the club does not exist.
// Without it, ids come from a counter and joins always succeed.
// With --ledger every club made and every join applied (the club exists) is appended to FILE
// before the answer leaves: "club id=N leader=U" and "join club=N user=U new=0|1" (new=0: the
// membership was there already).
// Control paths for tests (/_requests, /_answer, /_hold, /_reset): see request_script.h.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/md5.h"
#include "common/strings.h"
#include "db/database.h"
#include "json/json_record.h"
#include "ledger.h"
#include "mini_http.h"
#include "request_script.h"

namespace procurat::devstack {
namespace {

class ClubApi {
 public:
  ClubApi(int64_t firstClubId, std::shared_ptr<db::Database> clubDb, Ledger& ledger)
      : nextClubId_(firstClubId), db_(std::move(clubDb)), ledger_(ledger) {}

  HttpAnswer Handle(const HttpRequest& req) {
    if (auto control = script_.Control(req)) return *control;
    bool join = req.path.starts_with("/v0/club/join/");
    bool create = req.path.starts_with("/v0/club/createBat/");
    if (!join && !create) return {404, "Not Found", "text/plain", "404 page not found"};
    if (auto scripted = script_.Record(req)) return *scripted;
    QueryValues form = ParseQuery(req.body);
    if (!signatureOk(form)) return json(R"({"status":1,"msg":"sign error"})");
    HttpAnswer answer = join ? joinClub(form) : createClubs(form);
    script_.Hold(req);
    return answer;
  }

 private:
  static HttpAnswer json(std::string body) { return RequestScript::Json(std::move(body)); }

  // sign = upper-case MD5 of the sorted "k=v" pairs of every other field, joined by "&".
  static bool signatureOk(const QueryValues& form) {
    std::string joined;
    for (const auto& [k, values] : form) {
      if (k == "sign") continue;
      if (!joined.empty()) joined += "&";
      joined += k + "=" + (values.empty() ? "" : values.front());
    }
    std::string want = Md5Sum(joined);
    for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return FirstValue(form, "sign") == want;
  }

  static HttpAnswer failure(std::string_view msg) {
    JsonWriter w;
    w.BeginObject();
    w.Key("status");
    w.Int(1);
    w.Key("msg");
    w.String(msg);
    w.EndObject();
    return json(w.Take());
  }

  HttpAnswer joinClub(const QueryValues& form) {
    int64_t club = Atoi64(FirstValue(form, "club_friends_id"));
    int64_t user = Atoi64(FirstValue(form, "game_user_id"));
    if (!db_) {
      ledger_.Append("join club=" + std::to_string(club) + " user=" + std::to_string(user));
      return json(R"({"status":0,"msg":"success"})");
    }
    db::Rows rows;
    if (Error e = db_->Query("SELECT id FROM club_friends WHERE id = ?", rows, club)) {
      return failure(e.Text());
    }
    if (rows.rows.empty()) return failure("亲友圈不存在");
    auto [added, e] = db_->Update(
        "INSERT IGNORE INTO club_member_friends(club_friends_id,game_user_id,`union`) "
        "VALUES (?,?,?)",
        club, user, Atoi64(FirstValue(form, "union")));
    if (e) return failure(e.Text());
    ledger_.Append("join club=" + std::to_string(club) + " user=" + std::to_string(user) +
                   " new=" + (added > 0 ? "1" : "0"));
    return json(R"({"status":0,"msg":"success"})");
  }

  HttpAnswer createClubs(const QueryValues& form) {
    int64_t count = std::min<int64_t>(Atoi64(FirstValue(form, "friends_num")), 1000);
    int64_t leader = Atoi64(FirstValue(form, "game_user_id"));
    std::string name = FirstValue(form, "username");
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < count; ++i) {
      if (!db_) {
        std::lock_guard lock(mu_);
        ids.push_back(nextClubId_++);
        ledger_.Append("club id=" + std::to_string(ids.back()) +
                       " leader=" + std::to_string(leader));
        continue;
      }
      auto [id, e] =
          db_->Insert("INSERT INTO club_friends(name,manage_game_user_id,`union`) VALUES (?,?,0)",
                      name + "的亲友圈" + std::to_string(i + 1), leader);
      if (e) return failure(e.Text());
      ids.push_back(id);
      ledger_.Append("club id=" + std::to_string(id) + " leader=" + std::to_string(leader));
    }
    JsonWriter w;
    w.BeginObject();
    w.Key("status");
    w.Int(0);
    w.Key("msg");
    w.String("success");
    w.Key("club_friend_info");
    w.BeginArray();
    for (int64_t id : ids) w.Int(id);
    w.EndArray();
    w.EndObject();
    return json(w.Take());
  }

  RequestScript script_;
  std::mutex mu_;  // guards nextClubId_
  int64_t nextClubId_;
  std::shared_ptr<db::Database> db_;  // null: no club database, ids from the counter
  Ledger& ledger_;
};

}  // namespace
}  // namespace procurat::devstack

int main(int argc, char** argv) {
  using namespace procurat::devstack;
  long port = 0;
  long long firstClubId = 100001;
  std::string ledgerPath;
  procurat::db::PoolOptions dbOpts;
  dbOpts.host = "127.0.0.1";
  dbOpts.port = 0;
  dbOpts.schema = "procurat_club";
  dbOpts.charset = "utf8mb4";
  // One thread per client connection: keep a connection for each, as a service's would.
  dbOpts.maxIdle = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port")
      port = std::strtol(value, nullptr, 10);
    else if (flag == "--first-club-id")
      firstClubId = std::strtoll(value, nullptr, 10);
    else if (flag == "--db-host")
      dbOpts.host = value;
    else if (flag == "--db-port")
      dbOpts.port = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (flag == "--db-user")
      dbOpts.user = value;
    else if (flag == "--db-password")
      dbOpts.password = value;
    else if (flag == "--db-schema")
      dbOpts.schema = value;
    else if (flag == "--ledger")
      ledgerPath = value;
  }
  std::shared_ptr<procurat::db::Database> clubDb;
  if (dbOpts.port != 0) {
    auto [opened, err] = procurat::db::Database::Open(dbOpts);
    if (err) {
      std::fprintf(stderr, "club database: %s\n", err.Text().c_str());
      return 1;
    }
    clubDb = opened;
  }
  int fd = Listen(static_cast<uint16_t>(port));
  if (fd < 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("port=%u\n", BoundPort(fd));
  std::fflush(stdout);
  static Ledger ledger;
  if (!ledger.Open(ledgerPath)) {
    std::perror(ledgerPath.c_str());
    return 1;
  }
  static ClubApi api(firstClubId, clubDb, ledger);
  Serve(fd, [](const HttpRequest& req) { return api.Handle(req); });
}
