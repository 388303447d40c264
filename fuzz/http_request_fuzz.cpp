// Raw request bytes, in pieces of random size, through the path every connection takes
// before the handler pool: the parser with the service's limits (or small ones, to reach
// them), the route table of the service with its path parameters and percent-decoding,
// the identity precheck, and the url-encoded and multipart forms and the query.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/handlers/router.h"
#include "config/settings.h"
#include "web/intake.h"
#include "web/server.h"

using namespace procurat;

namespace {

const web::Router* router = nullptr;

// What a handler reads from the request; the answer itself is left to the handler tests.
void ReadLikeAHandler(web::Context& c) {
  for (const char* p : {"app_id", "channel_id", "version", "region"}) (void)c.Param(p);
  for (const auto& [k, v] : c.PostFormFields()) {
    if (c.PostForm(k) != v || !c.HasPostForm(k)) abort();
  }
  (void)c.Query("userid");
  (void)c.Header("data");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::Global().SetOverride("runmode", "release");
  static auto r = api::New("procurat");
  router = r.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  web::ServerOptions opts;
  if (in.ConsumeBool()) {
    opts.maxHeaderBytes = in.ConsumeIntegralInRange<size_t>(1, 600);
    opts.maxBodyBytes = in.ConsumeIntegralInRange<size_t>(0, 600);
  }
  const uint32_t seed = in.ConsumeIntegral<uint32_t>();
  const std::string stream = in.ConsumeRemainingBytesAsString();

  web::Intake intake(*router, opts);
  intake.SetRemote("127.0.0.1:40000");
  intake.Begin();
  // Pieces as a socket might deliver them; unconsumed bytes stay in front of the next ones.
  std::string buffered;
  size_t pos = 0;
  uint32_t rnd = seed;
  while (pos < stream.size()) {
    rnd = rnd * 1103515245u + 12345u;
    size_t piece = (rnd >> 16) % 4 == 0 ? 1 : 1 + (rnd >> 8) % 97;
    buffered.append(stream, pos, piece);
    pos += piece;
    while (true) {
      size_t n = 0;
      auto fed = intake.Put(buffered, n);
      if (n > buffered.size()) abort();
      buffered.erase(0, n);
      if (fed == web::Intake::Fed::NeedMore) {
        (void)intake.ExpectsContinue();
        break;
      }
      web::Intake::Next next = intake.Dispatch();
      if (next == web::Intake::Next::Handler) next = intake.RunInline();
      if (next == web::Intake::Next::Handler) ReadLikeAHandler(intake.Ctx());
      if (next == web::Intake::Next::Answer && intake.Status() == 0) abort();
      if (fed == web::Intake::Fed::Refused || !intake.KeepAlive()) return 0;
      intake.Begin();
      if (buffered.empty()) break;
    }
  }
  return 0;
}
