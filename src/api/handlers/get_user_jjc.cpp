#include "api/envelopes.h"
#include "api/handlers/handlers.h"
#include "api/partner_api.h"
#include "api/serve.h"
#include "common/strings.h"
#include "web/context.h"

namespace procurat::api {

void GetUserJjc(web::Context& c) {
  Serve<CommonRsp>(c, [&](CommonRsp& rsp) {
    // The partner names the user "uid" on this path.
    NumericBody body{{"uid", Atoi(c.PostForm("user_id"))},
                     {"app_index", Atoi(c.PostForm("app_index"))}};
    RelayPartnerData(rsp, kPartnerJjc, body);
  });
}

}  // namespace procurat::api
