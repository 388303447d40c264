#include <cstdio>

#include "api/handlers/caller_checks.h"
#include "api/handlers/handlers.h"
#include "api/serve.h"
#include "io/console_log.h"
#include "log/service_log.h"
#include "prop/op_data.h"
#include "web/context.h"

namespace procurat::api {

// Grants a fixed test award; the caller hears "done" whatever the prop server says.
void TestProp(web::Context& c) {
  Serve<Rsp>(c, [&](Rsp& rsp) {
    const pb::User* user = RequireCaller(c, rsp);
    if (!user) return;
    const prop::Awards award{{17, 10}};
    console::Outf("奖励 {}", prop::FormatAwards(award));
    if (!prop::OpDataXX(*user, "testprop", award, {}, 0)) {
      SLOG_ERRORF("同步道具失败[{}] type:{} award:{}", user->id(), "sgsyncprop",
                  prop::FormatAwards(award));
    }
  });
}

}  // namespace procurat::api
