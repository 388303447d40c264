// The JSON answer writer and the device cipher's decoding.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <vector>

#include "codec/authcode.h"
#include "json/json_record.h"

namespace procurat {
namespace {

// The shape of a club list answer: a record with a list of dynamic objects.
struct ClubList {
  int64_t Status = 0;
  std::string Msg = "done";
  std::optional<std::vector<DynObject>> OData;
  std::optional<std::vector<int64_t>> XData;
  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("status", &ClubList::Status), JsonField("msg", &ClubList::Msg),
                      JsonField("odata", &ClubList::OData), JsonField("xdata", &ClubList::XData));
};

ClubList MakeClubList(int clubs) {
  ClubList r;
  // Reading through an empty optional is undefined, so both get a list before the loop pushes into
  // them. With clubs = 0 the record then carries two empty lists instead of two absent ones.
  r.OData.emplace();
  r.XData.emplace();
  for (int i = 0; i < clubs; ++i) {
    // One object mixes whole doubles, fractions (0.125 * 3 = 0.375), non-ASCII text and the
    // characters <, > and &.
    r.OData->push_back(DynObject{{"club_id", 100000.0 + i},
                                 {"name", "亲友圈 <" + std::to_string(i) + ">"},
                                 {"members", 37.0},
                                 {"rate", 0.125 * i},
                                 {"leader", "player&co"}});
    r.XData->push_back(100000 + i);
  }
  return r;
}

void BM_EncodeClubList(benchmark::State& state) {
  ClubList r = MakeClubList(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = EncodeJson(r);
    // The record never changes between passes, so the last size stands for each pass in the total
    // below.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeClubList)->Arg(1)->Arg(20)->Arg(500);

void BM_EncodeNumbers(benchmark::State& state) {
  std::vector<double> values;
  // The values run from plain 0 at i = 0 to long fractions: i = 7 gives about 1234.5678007.
  for (int i = 0; i < 1000; ++i) values.push_back(i * 1234.5678 / 7 + 1e-7 * i);
  for (auto _ : state) {
    // A fresh string per pass puts the growth of the buffer into the measured time.
    std::string out;
    for (double v : values) AppendJsonDouble(out, v);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_EncodeNumbers);

void BM_AuthcodeDecode(benchmark::State& state) {
  const std::string key = "wx010123456789ABCDEF0123456789ABCDEFwx01";
  std::string doc(static_cast<size_t>(state.range(0)), 'x');
  // Encoded once, outside the timed loop; decoding must use this same key.
  std::string enc = Authcode("userid=4242&jsonStr=" + doc, true, key);
  for (auto _ : state) {
    std::string plain = Authcode(enc, false, key);
    benchmark::DoNotOptimize(plain);
  }
  // Throughput counts the encoded text, not the plain text that comes out.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(enc.size()));
}
BENCHMARK(BM_AuthcodeDecode)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace
}  // namespace procurat

BENCHMARK_MAIN();
