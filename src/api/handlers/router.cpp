#include "api/handlers/router.h"

#include <tuple>

#include "api/handlers/handlers.h"
#include "api/identity.h"
#include "config/settings.h"
#include "io/console_log.h"

namespace procurat::api {

namespace {

constexpr std::string_view kGroup = "/new_procuration";
constexpr std::string_view kParams = "/:app_id/:channel_id/:version/:region";

// Body limits by what each route reads, so that no route reads (and parses) more than it
// can use. The device-document route stores a whole client document and takes the server's
// own limit ("http.max_body_bytes"), the largest. A club pairing list (procsyntagma) is
// the largest form; sign-up fields with a name and an avatar URL come next; the rest read a
// few numbers and short texts. Generous for what clients send, far below the server's limit.
constexpr size_t kKiB = 1024;
constexpr size_t kSmallForm = 16 * kKiB;
constexpr size_t kProfileForm = 64 * kKiB;
constexpr size_t kClubListForm = 256 * kKiB;
constexpr size_t kServerLimit = 0;

std::string RoutePath(std::string_view name) {
  std::string p = "/";
  p += name;
  p += kParams;
  return p;
}

web::Mode ModeOf(const std::string& runmode) {
  if (runmode.empty() || runmode == "debug") return web::Mode::Debug;
  if (runmode == "release") return web::Mode::Release;
  if (runmode == "test") return web::Mode::Test;
  console::Fatalf("runmode unknown: \"{}\" (available: debug, release, test)", runmode);
}

// The test award route hands props to any signed-in player: only where testing is meant,
// unless "testprop.enabled" says otherwise. A value that is not a boolean keeps it off.
bool TestPropEnabled(web::Mode mode) {
  config::Value v = config::Global().Get("testprop.enabled");
  bool blank = v.kind == config::Kind::Absent || v.kind == config::Kind::Null ||
               (v.kind == config::Kind::String && v.text.empty());
  if (blank) return mode != web::Mode::Release;
  return config::BoolOf(v).value_or(false);
}

}  // namespace

std::shared_ptr<web::Router> New(std::string_view firstArg) {
  auto router = std::make_shared<web::Router>();
  router->SetMode(ModeOf(config::Global().GetString("runmode")));
  if (firstArg != "procurat") return router;

  // Routes that act for a signed-in player. An unreadable identity is refused before any
  // coroutine starts; Authorization may ask the user service, so it runs in the coroutine.
  auto player = router->NewGroup(std::string(kGroup), {Authorization}, {IdentityPrecheck});
  player.POST(RoutePath("qvopenprop"), QvOpenProp, kProfileForm);
  player.POST(RoutePath("procsyntagma"), ProcSyntagma, kClubListForm);
  player.POST(RoutePath("unprocclubid"), UnProcClubId, kSmallForm);
  player.POST(RoutePath("getsync"), GetSync, kSmallForm);
  if (TestPropEnabled(router->GetMode())) {
    player.POST(RoutePath("testprop"), TestProp, kSmallForm);
    if (router->GetMode() == web::Mode::Release) {
      console::Printf(
          "testprop route on in release mode (testprop.enabled): players can grant "
          "themselves the test award");
    }
  } else {
    console::Printf("testprop route off (testprop.enabled): not registered");
  }

  // Routes that take everything from the request itself.
  const std::tuple<std::string_view, web::Handler, size_t> open[] = {
      {"applesetjson", AppleSetJson, kServerLimit}, {"applegetjson", AppleGetJson, kSmallForm},
      {"lumenupgrade", LumenUpgrade, kProfileForm}, {"getoldrecord", GetOldRecord, kSmallForm},
      {"getoldclub", GetOldClub, kSmallForm},       {"getrecordtotal", GetRecordTotal, kSmallForm},
      {"getuserjjc", GetUserJjc, kSmallForm},
  };
  for (const auto& [name, handler, maxBody] : open) {
    router->NewGroup(std::string(kGroup)).POST(RoutePath(name), handler, maxBody);
  }
  return router;
}

}  // namespace procurat::api
