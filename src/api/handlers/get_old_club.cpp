/*
 * Turns the form's user_id and app_index into integers and relays them to the partner's club path;
 * RelayPartnerData gets the answer to fill.
 */
#include "api/envelopes.h"
#include "api/handlers/handlers.h"
#include "api/partner_api.h"
#include "api/serve.h"
#include "common/strings.h"
#include "web/context.h"

namespace procurat::api {

void GetOldClub(web::Context& c) {
  Serve<CommonRsp>(c, [&](CommonRsp& rsp) {
    NumericBody body{{"user_id", Atoi(c.PostForm("user_id"))},
                     {"app_index", Atoi(c.PostForm("app_index"))}};
    RelayPartnerData(rsp, kPartnerClub, body);
  });
}

}  // namespace procurat::api
