#include "api/envelopes.h"
#include "api/handlers/handlers.h"
#include "api/partner_api.h"
#include "api/serve.h"
#include "common/strings.h"
#include "web/context.h"

namespace procurat::api {

namespace {

// "type" picks the partner's record list, compared exactly; "type" itself is not sent.
const char* recordPath(const std::string& type) {
  if (type == "mj") return kPartnerRecordMj;
  if (type == "jjc") return kPartnerRecordJjcList;
  return kPartnerRecord;
}

}  // namespace

void GetOldRecord(web::Context& c) {
  Serve<CommonRsp>(c, [&](CommonRsp& rsp) {
    NumericBody body;
    for (const char* field : {"club_id", "user_id", "app_index", "platform"})
      body[field] = Atoi(c.PostForm(field));
    RelayPartnerData(rsp, recordPath(c.PostForm("type")), body);
  });
}

}  // namespace procurat::api
