/*
 * Relays the form's club_id, app_index and platform, each turned into a number, to the partner's
 * record total path; RelayPartnerData is handed the envelope to fill.
 */
#include "api/envelopes.h"
#include "api/handlers/handlers.h"
#include "api/partner_api.h"
#include "api/serve.h"
#include "common/strings.h"
#include "web/context.h"

namespace procurat::api {

void GetRecordTotal(web::Context& c) {
  Serve<CommonRsp>(c, [&](CommonRsp& rsp) {
    NumericBody body;
    for (const char* field : {"club_id", "app_index", "platform"})
      body[field] = Atoi(c.PostForm(field));
    RelayPartnerData(rsp, kPartnerRecordJjcTotal, body);
  });
}

}  // namespace procurat::api
