// Stand-in for the operator's club HTTP API on 127.0.0.1.
//
//   devstack_club_api [--port N] [--first-club-id N]
//
// Prints "port=NNNN" as its first line. Club paths (signed form posts):
//   POST /v0/club/join/{app}/{channel}/{version}/{region}       join a member to a club
//   POST /v0/club/createBat/{app}/{channel}/{version}/{region}  create "friends_num" clubs
// Answers {"status":0,"msg":"success"} (creation adds "club_friend_info": [new ids]); a bad
// or missing "sign" answers {"status":1,"msg":"sign error"}.
// Control paths for tests:
//   GET  /_requests  every club request so far: [{"method","target","content_type","body"}]
//   POST /_answer    JSON {"status":500,"body":"...","content_type":"...","delay_ms":0}: every
//                    later club request gets this answer instead (after the delay)
//   POST /_reset     forgets the requests and the scripted answer
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_record.h"
#include "common/md5.h"
#include "common/strings.h"
#include "mini_http.h"

namespace procurat::devstack {
namespace {

struct Recorded {
  std::string Method, Target, ContentType, Body;
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("method", &Recorded::Method), JsonField("target", &Recorded::Target),
      JsonField("content_type", &Recorded::ContentType), JsonField("body", &Recorded::Body));
};

struct Scripted {
  int64_t Status = 200;
  std::string Body;
  std::string ContentType = "application/json; charset=utf-8";
  int64_t DelayMs = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("status", &Scripted::Status), JsonField("body", &Scripted::Body),
      JsonField("content_type", &Scripted::ContentType), JsonField("delay_ms", &Scripted::DelayMs));
};

class ClubApi {
 public:
  explicit ClubApi(int64_t firstClubId) : nextClubId_(firstClubId) {}

  HttpAnswer Handle(const HttpRequest& req) {
    if (req.path == "/_requests") return requests();
    if (req.path == "/_reset") return reset();
    if (req.path == "/_answer") return script(req.body);
    bool join = req.path.starts_with("/v0/club/join/");
    bool create = req.path.starts_with("/v0/club/createBat/");
    if (!join && !create) return {404, "Not Found", "text/plain", "404 page not found"};
    std::optional<Scripted> scripted;
    {
      std::lock_guard lock(mu_);
      auto ct = req.headers.find("content-type");
      log_.push_back({req.method, req.target, ct == req.headers.end() ? "" : ct->second, req.body});
      scripted = scripted_;
    }
    if (scripted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(scripted->DelayMs));
      int status = static_cast<int>(scripted->Status);
      return {status, ReasonPhrase(status), scripted->ContentType, scripted->Body};
    }
    QueryValues form = ParseQuery(req.body);
    if (!signatureOk(form)) return json(R"({"status":1,"msg":"sign error"})");
    if (join) return json(R"({"status":0,"msg":"success"})");
    return createClubs(Atoi(FirstValue(form, "friends_num")));
  }

 private:
  static HttpAnswer json(std::string body) {
    HttpAnswer a;
    a.body = std::move(body);
    return a;
  }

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

  HttpAnswer createClubs(int64_t count) {
    JsonWriter w;
    w.BeginObject();
    w.Key("status");
    w.Int(0);
    w.Key("msg");
    w.String("success");
    w.Key("club_friend_info");
    w.BeginArray();
    std::lock_guard lock(mu_);
    for (int64_t i = 0; i < count && i < 1000; ++i) w.Int(nextClubId_++);
    w.EndArray();
    w.EndObject();
    return json(w.Take());
  }

  HttpAnswer requests() {
    std::lock_guard lock(mu_);
    return json(EncodeJson(log_));
  }

  HttpAnswer reset() {
    std::lock_guard lock(mu_);
    log_.clear();
    scripted_.reset();
    return json("{}");
  }

  HttpAnswer script(const std::string& body) {
    Scripted s;
    if (Error e = JsonDecodeWithError(body, s)) return {400, "Bad Request", "text/plain", e.Text()};
    std::lock_guard lock(mu_);
    scripted_ = s;
    return json("{}");
  }

  std::mutex mu_;
  std::vector<Recorded> log_;
  std::optional<Scripted> scripted_;
  int64_t nextClubId_;
};

}  // namespace
}  // namespace procurat::devstack

int main(int argc, char** argv) {
  using namespace procurat::devstack;
  long port = 0;
  long long firstClubId = 100001;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0)
      port = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--first-club-id") == 0)
      firstClubId = std::strtoll(argv[i + 1], nullptr, 10);
  }
  int fd = Listen(static_cast<uint16_t>(port));
  if (fd < 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("port=%u\n", BoundPort(fd));
  std::fflush(stdout);
  static ClubApi api(firstClubId);
  Serve(fd, [](const HttpRequest& req) { return api.Handle(req); });
}
