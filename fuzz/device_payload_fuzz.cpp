// The device payload of the "data" header: any text through the decoder, and any message
// encoded under a key, carried in transport form and opened again, must give back exactly
// the fields of the message.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/device_payload.h"
#include "codec/authcode.h"
#include "config/settings.h"
#include "web/context.h"

using namespace procurat;

namespace {

// A request that carries only the headers the payload is read from.
class HeaderOnly final : public web::Context {
 public:
  HeaderOnly(std::string data, std::string appid)
      : data_(std::move(data)), appid_(std::move(appid)) {}
  std::string_view Method() const override { return "POST"; }
  std::string_view Path() const override { return "/"; }
  std::string_view Body() const override { return {}; }
  std::string Header(std::string_view name) const override {
    if (name == "data") return data_;
    if (name == "appid") return appid_;
    return {};
  }
  std::string RemoteAddr() const override { return {}; }
  std::string Param(std::string_view) const override { return {}; }
  std::string PostForm(std::string_view) const override { return {}; }
  bool HasPostForm(std::string_view) const override { return false; }
  const std::vector<std::pair<std::string, std::string>>& PostFormFields() const override {
    return none_;
  }
  std::string Query(std::string_view) const override { return {}; }
  void Write(int, std::string, std::string) override {}
  bool Written() const override { return false; }

 private:
  std::string data_;
  std::string appid_;
  std::vector<std::pair<std::string, std::string>> none_;
};

// Clients write "/" as "-" and "+" as ",".
std::string TransportForm(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '-';
    if (c == '+') c = ',';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::Global().SetOverride("authcode.key", "fuzz-shared-key");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string appid = in.ConsumeRandomLengthString(16);
  const std::string key = in.ConsumeRandomLengthString(40);
  const bool encodeFirst = in.ConsumeBool();
  const int cKeyLen = in.ConsumeIntegralInRange<int>(-2, 40);
  const std::string text = in.ConsumeRemainingBytesAsString();

  if (!encodeFirst) {
    (void)Authcode(text, false, key, 0, cKeyLen);
    (void)api::Decrypt(HeaderOnly(text, appid), key);
    (void)api::OpenDeviceRequest(HeaderOnly(text, appid));
    return 0;
  }
  // An empty key refuses to encode; the device key is appid + shared key + appid.
  const std::string used = key.empty() ? appid + "fuzz-shared-key" + appid : key;
  const std::string sealed = AuthcodeAt(1700000000, text, true, used, 0, 10);
  if (sealed.empty()) abort();
  if (AuthcodeAt(1700000000, sealed, false, used, 0, 10) != text) abort();
  QueryValues got = api::Decrypt(HeaderOnly(TransportForm(sealed), appid), key);
  if (got != ParseQuery(text)) abort();
  return 0;
}
