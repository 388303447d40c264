#include <cstdio>

#include "api/device_payload.h"
#include "api/handlers/handlers.h"
#include "api/model/apple_data.h"
#include "api/serve.h"
#include "io/console_log.h"

namespace procurat::api {

// Stores the device document sent in the encrypted "data" header.
void AppleSetJson(web::Context& c) {
  Serve<AppleRsp>(c, [&](AppleRsp& rsp) {
    DeviceRequest req = OpenDeviceRequest(c);
    if (req.userId == 0) {
      rsp.Status = kStatusBadUser;
      rsp.Msg = "userid was error";
      return;
    }
    model::AppleData doc{req.userId, FirstValue(req.fields, "jsonStr")};
    if (doc.JsonStr.empty()) {
      rsp.Status = kStatusBadUser;
      rsp.Msg = "jsonStr was error";
      return;
    }
    if (auto [id, err] = doc.InsertAppleData(); err) {
      console::Outf("新增错误 {}", err.Text());
      // The client must not believe a document was kept that was not.
      rsp.Status = kStatusDbFailed;
      rsp.Msg = "保存失败";
    }
  });
}

}  // namespace procurat::api
