// Every parser a request reaches, fed the worst inputs we know of up to 1 MiB: each must
// take time in proportion to its input (the reported complexity is O(N); the old multipart
// search was O(N * boundary) and took minutes on 400 KB).
#include <benchmark/benchmark.h>

#include <string>

#include "json/json_value.h"
#include "web/form.h"
#include "web/intake.h"
#include "web/server.h"

namespace procurat::web {
namespace {

constexpr int64_t kMin = 64 << 10;
constexpr int64_t kMax = 1 << 20;

std::string Repeat(const std::string& unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

const std::string kBoundary(kMaxBoundary, '-');

// Multipart bodies: lines that nearly start a delimiter; dashes with no line start (every
// position began a full comparison before); many tiny fields with distinct names.
std::string MultipartNearMisses(size_t n) {
  return Repeat("--" + kBoundary.substr(0, kMaxBoundary - 1) + "x\n", n);
}
std::string MultipartNoLineStart(size_t n) { return "x" + std::string(n, '-'); }
std::string MultipartManyFields(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
           "\"\r\n\r\nv\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

template <std::string (*Make)(size_t)>
void BM_Multipart(benchmark::State& state) {
  const std::string body = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FieldList out;
    benchmark::DoNotOptimize(ParseMultipart(body, kBoundary, out));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK_TEMPLATE(BM_Multipart, MultipartNearMisses)->Range(kMin, kMax)->Complexity();
BENCHMARK_TEMPLATE(BM_Multipart, MultipartNoLineStart)->Range(kMin, kMax)->Complexity();
BENCHMARK_TEMPLATE(BM_Multipart, MultipartManyFields)->Range(kMin, kMax)->Complexity();

// URL-encoded forms: distinct keys (the index), one key repeated, escapes only.
std::string UrlDistinctKeys(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) out += "k" + std::to_string(i) + "=&";
  return out;
}
std::string UrlRepeatedKey(size_t n) { return Repeat("k=v&", n); }
std::string UrlEscapes(size_t n) { return "k=" + Repeat("%41", n); }

template <std::string (*Make)(size_t)>
void BM_UrlEncoded(benchmark::State& state) {
  const std::string body = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FieldList out;
    ParseUrlEncoded(body, out);
    benchmark::DoNotOptimize(out.items().size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK_TEMPLATE(BM_UrlEncoded, UrlDistinctKeys)->Range(kMin, kMax)->Complexity();
BENCHMARK_TEMPLATE(BM_UrlEncoded, UrlRepeatedKey)->Range(kMin, kMax)->Complexity();
BENCHMARK_TEMPLATE(BM_UrlEncoded, UrlEscapes)->Range(kMin, kMax)->Complexity();

// Content-Type parameters: many of them, and a quoted value of escapes.
std::string TypeManyParams(size_t n) { return "multipart/form-data" + Repeat("; a=b", n); }
std::string TypeQuotedEscapes(size_t n) {
  return "multipart/form-data; boundary=\"" + Repeat("\\\"", n) + "\"";
}

template <std::string (*Make)(size_t)>
void BM_ContentType(benchmark::State& state) {
  const std::string value = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MediaTypeParam(value, "boundary"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(value.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK_TEMPLATE(BM_ContentType, TypeManyParams)->Range(kMin, kMax)->Complexity();
BENCHMARK_TEMPLATE(BM_ContentType, TypeQuotedEscapes)->Range(kMin, kMax)->Complexity();

// Whole requests through the intake, as a connection reads them in 16 KiB pieces: a header
// block of many short fields, a body of one-byte chunks, and a form body the route parses.
std::string ManyFields(size_t n) {
  std::string fields;
  for (int i = 0; fields.size() < n; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  return "POST /f HTTP/1.1\r\n" + fields + "Content-Length: 0\r\n\r\n";
}
std::string TinyChunks(size_t n) {
  return "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + Repeat("1\r\nx\r\n", n) +
         "0\r\n\r\n";
}
std::string LargeForm(size_t n) {
  std::string body = MultipartManyFields(n);
  return "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

template <std::string (*Make)(size_t)>
void BM_Intake(benchmark::State& state) {
  static const Router* router = [] {
    auto* r = new Router();
    r->SetMode(Mode::Release);
    r->NewGroup("").POST("/f", [](Context&) {});
    return r;
  }();
  ServerOptions opts;
  opts.maxHeaderBytes = 2 * kMax;
  opts.maxBodyBytes = 8 * kMax;
  const std::string raw = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Intake in(*router, opts);
    in.Begin();
    size_t fed = 0;
    Intake::Fed result = Intake::Fed::NeedMore;
    std::string buffered;
    while (result == Intake::Fed::NeedMore && fed < raw.size()) {
      size_t piece = std::min<size_t>(16384, raw.size() - fed);
      buffered.append(raw, fed, piece);
      fed += piece;
      size_t used = 0;
      result = in.Put(buffered, used);
      buffered.erase(0, used);
    }
    if (result != Intake::Fed::Complete || in.Dispatch() != Intake::Next::Handler) {
      state.SkipWithError("request not complete");
      break;
    }
    benchmark::DoNotOptimize(in.Ctx().PostFormFields().size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK_TEMPLATE(BM_Intake, ManyFields)->Range(kMin, kMax)->Complexity();
BENCHMARK_TEMPLATE(BM_Intake, TinyChunks)->Range(kMin, kMax)->Complexity();
BENCHMARK_TEMPLATE(BM_Intake, LargeForm)->Range(kMin, kMax)->Complexity();

// The club pairing list of procsyntagma: deep nesting, and a long list of objects.
std::string JsonDeep(size_t n) { return std::string(n / 2, '[') + std::string(n / 2, ']'); }
std::string JsonWideList(size_t n) {
  std::string out = "[";
  while (out.size() < n) out += R"({"old_group_id":"12345678","new_group_id":"87654321"},)";
  out.back() = ']';
  return out;
}

template <std::string (*Make)(size_t)>
void BM_Json(benchmark::State& state) {
  const std::string text = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(JsonDecodeWithError(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK_TEMPLATE(BM_Json, JsonDeep)->Range(kMin, kMax)->Complexity();
BENCHMARK_TEMPLATE(BM_Json, JsonWideList)->Range(kMin, kMax)->Complexity();

}  // namespace
}  // namespace procurat::web

BENCHMARK_MAIN();
