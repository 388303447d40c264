#include <cstdio>

#include "api/device_payload.h"
#include "api/handlers/handlers.h"
#include "api/model/apple_data.h"
#include "api/serve.h"
#include "io/console_log.h"

namespace procurat::api {

// Returns the device document of the user named in the encrypted "data" header.
void AppleGetJson(web::Context& c) {
  Serve<AppleRsp>(c, [&](AppleRsp& rsp) {
    DeviceRequest req = OpenDeviceRequest(c);
    if (req.userId == 0) {
      rsp.Status = kStatusBadUser;
      rsp.Msg = "userid was error";
      return;
    }
    auto [json, err] = model::AppleData{req.userId, ""}.AppleGetJson();
    if (err) {
      console::Outf("新增错误 {}", err.Text());
    }
    rsp.JsonData = std::move(json);
  });
}

}  // namespace procurat::api
