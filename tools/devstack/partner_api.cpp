// Stand-in for the partner's export API on 127.0.0.1.
//
//   devstack_partner_api [--port N] [--data FILE]
//
// Prints "port=NNNN" as its first line. Answers JSON posts (Content-Type application/json,
// a JSON object body) to the seven partner paths from demo data (--data, default
// demo_partner.json beside this file):
//   /user/prop  /user/record  /user/record-mj  /user/record-jjc-list  /user/club
//   /user/record-jjc-total  /user/jjc
// The demo file maps each path to a list of {"match": {...}, "data": ...}; the first entry
// whose "match" members all equal those of the request body answers
// {"code":0,"msg":"success","data":<data>}; none answers {"code":1,"msg":"not found",
// "data":null}. /user/prop first checks "sign" = lower-case MD5 of the decimal "app_index"
// followed by the decimal "t", and answers {"code":1,"msg":"sign error","data":null} when
// it differs. A body that is not a JSON object, or sent as another content type, gets 400.
// Control paths for tests: see request_script.h (failures are scripted answers there).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/md5.h"
#include "json/json_record.h"
#include "mini_http.h"
#include "request_script.h"

namespace procurat::devstack {
namespace {

constexpr std::string_view kPaths[] = {
    "/user/prop", "/user/record",           "/user/record-mj", "/user/record-jjc-list",
    "/user/club", "/user/record-jjc-total", "/user/jjc"};

bool sameMember(const Dynamic& want, const Dynamic& got) {
  if (want.is_number() && got.is_number()) return ToInt(want) == ToInt(got);
  return want == got;
}

std::string answer(int64_t code, std::string_view msg, const Dynamic& data) {
  JsonWriter w;
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("msg");
  w.String(msg);
  w.Key("data");
  w.Value(data);
  w.EndObject();
  return w.Take();
}

class PartnerApi {
 public:
  explicit PartnerApi(DynObject demo) : demo_(std::move(demo)) {}

  HttpAnswer Handle(const HttpRequest& req) {
    if (auto control = script_.Control(req)) return *control;
    bool known = false;
    for (auto p : kPaths) known = known || req.path == p;
    if (!known || req.method != "POST")
      return {404, "Not Found", "text/plain", "404 page not found"};
    if (auto scripted = script_.Record(req)) return *scripted;

    auto ct = req.headers.find("content-type");
    if (ct == req.headers.end() || !ct->second.starts_with("application/json"))
      return {400, "Bad Request", "text/plain", "want application/json"};
    auto [body, err] = json::Parse(req.body, false);
    if (err || !body.is_object()) return {400, "Bad Request", "text/plain", "want a JSON object"};
    const DynObject& fields = body.get_object();

    if (req.path == "/user/prop" && !signatureOk(fields))
      return RequestScript::Json(answer(1, "sign error", nullptr));
    if (const Dynamic* data = lookup(req.path, fields))
      return RequestScript::Json(answer(0, "success", *data));
    return RequestScript::Json(answer(1, "not found", nullptr));
  }

 private:
  static bool signatureOk(const DynObject& fields) {
    auto member = [&](const char* k) { return fields.contains(k) ? ToInt(fields.at(k)) : 0; };
    std::string sign = fields.contains("sign") ? Tostring(fields.at("sign")) : "";
    return sign == Md5Sum(std::to_string(member("app_index")) + std::to_string(member("t")));
  }

  const Dynamic* lookup(const std::string& path, const DynObject& fields) const {
    auto entries = demo_.find(path);
    if (entries == demo_.end() || !entries->value().is_array()) return nullptr;
    for (const auto& e : entries->value().get_array()) {
      if (!e.is_object()) continue;
      const DynObject& entry = e.get_object();
      bool match = true;
      if (auto m = entry.find("match"); m != entry.end() && m->value().is_object()) {
        for (const auto& kv : m->value().get_object()) {
          auto got = fields.find(kv.key());
          match = match && got != fields.end() && sameMember(kv.value(), got->value());
        }
      }
      if (match) return entry.if_contains("data");
    }
    return nullptr;
  }

  DynObject demo_;
  RequestScript script_;
};

std::string readAll(const char* path) {
  std::string out;
  FILE* f = std::fopen(path, "rb");
  if (!f) return out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace
}  // namespace procurat::devstack

int main(int argc, char** argv) {
  using namespace procurat::devstack;
  long port = 0;
  const char* dataFile = PROCURAT_DEVSTACK_DIR "/demo_partner.json";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--port")
      port = std::strtol(argv[i + 1], nullptr, 10);
    else if (flag == "--data")
      dataFile = argv[i + 1];
  }
  auto [demo, err] = procurat::json::Parse(readAll(dataFile), false);
  if (err || !demo.is_object()) {
    std::fprintf(stderr, "partner demo data %s: %s\n", dataFile,
                 err ? err.Text().c_str() : "not a JSON object");
    return 1;
  }
  int fd = Listen(static_cast<uint16_t>(port));
  if (fd < 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("port=%u\n", BoundPort(fd));
  std::fflush(stdout);
  static PartnerApi api(std::move(demo.get_object()));
  Serve(fd, [](const HttpRequest& req) { return api.Handle(req); });
}
