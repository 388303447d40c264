/*
 * Opens the encrypted "data" header into query fields, from which OpenDeviceRequest takes the user
 * id.
 */
#include "api/device_payload.h"

#include "codec/authcode.h"
#include "config/settings.h"
#include "io/console_log.h"
#include "web/context.h"

namespace procurat::api {

QueryValues Decrypt(const web::Context& c, std::string_view key) {
  std::string data = c.Header("data");
  // A key given by the caller is used as it is, without the appid around it.
  if (!key.empty()) return DecryptPayload(data, key);
  std::string shared = config::Global().GetString("authcode.key");
  if (shared.empty()) {
    console::Printf("authcode error:the device key \"authcode.key\" is not set");
    return {};
  }
  std::string appid = c.Header("appid");
  // With appid "12" and shared key "k", the payload key is "12k12".
  return DecryptPayload(data, appid + shared + appid);
}

DeviceRequest OpenDeviceRequest(const web::Context& c) {
  DeviceRequest req;
  req.fields = Decrypt(c, "");
  req.userId = Atoi64(FirstValue(req.fields, "userid"), 0);
  return req;
}

}  // namespace procurat::api
