// Prop frame codec throughput and prop operations per second over loopback against the
// stand-in prop server.
#include <benchmark/benchmark.h>

#include <mutex>

#include "prop/client.h"
#include "prop/codec.h"
#include "stand_in.h"
#include "test_support.h"

namespace procurat::prop {
namespace {

// Times the frame codec in memory, then whole operations through a client connected over loopback.
// The codec benchmarks take their payload from this function, which fills byte i with i * 13
// modulo 256, so runs are repeatable. The operation benchmark's threads share one Loopback, built
// on first use. Main tears it down after the last benchmark, and it cannot be built again, since
// its once_flag is spent.
Bytes Body(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

void BM_Encode(benchmark::State& state) {
  const Bytes body = Body(static_cast<size_t>(state.range(0)));
  Bytes out;
  for (auto _ : state) {
    // Built inside the loop, so the time includes making the message and copying the body.
    Message msg = NewMessage(4001);
    msg.Body = body;
    out.clear();
    Encode(msg, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Encode)->Arg(3)->Arg(400)->Arg(20000);

void BM_Decode(benchmark::State& state) {
  Message msg = NewMessage(4002);
  msg.Body = Body(static_cast<size_t>(state.range(0)));
  Bytes stream;
  Encode(msg, stream);
  Decoder decoder;
  for (auto _ : state) {
    // Each pass rereads the same encoded bytes from the start, while the decoder carries over
    // between passes.
    std::span<const uint8_t> in(stream);
    for (;;) {
      size_t consumed = 0;
      Message out;
      Error err;
      auto st = decoder.Step(in, consumed, out, err);
      in = in.subspan(consumed);
      if (st == DecodeStatus::Message) {
        benchmark::DoNotOptimize(out.Body.data());
        break;
      }
      // Chunk means the message is not whole yet, so the loop steps on through the remaining
      // bytes; a status other than Message or Chunk ends the benchmark.
      if (st != DecodeStatus::Chunk) {
        state.SkipWithError("decode failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_Decode)->Arg(3)->Arg(400)->Arg(20000);

// One stand-in and one client for the whole run, as the service has one connection.
struct Loopback {
  // Members are destroyed in reverse order: the client pointer is released first, then the io
  // threads, then the server.
  testing::PropStandIn server;
  testing::IoThreads io{2};
  std::shared_ptr<Client> client;
  Loopback() {
    Config cfg;
    cfg.Addr = server.Addr();
    // Only the client is kept from the returned pair; BM_PropOperation checks it for null.
    client = Client::NewClient(io.ioc, cfg).first;
  }
};

std::unique_ptr<Loopback> shared;
std::once_flag sharedOnce;

Loopback& Shared() {
  // Benchmark threads may arrive here together; call_once makes the others wait until the object
  // is built.
  std::call_once(sharedOnce, [] { shared = std::make_unique<Loopback>(); });
  return *shared;
}

void BM_PropOperation(benchmark::State& state) {
  auto client = Shared().client;
  if (!client) {
    state.SkipWithError("no connection to the stand-in");
    return;
  }
  // Thread indexes start at 0, so 256 threads act as users 1 to 256, one each.
  uint32_t user = 1 + static_cast<uint32_t>(state.thread_index());
  const Awards awards{{17, 1}, {3, -1}};
  for (auto _ : state) {
    Result r = client->Action("bench", user, awards, 0);
    if (!r.IsOK()) {
      state.SkipWithError(r.Err.Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Threads spend much of an operation waiting for the reply, so rates are taken from wall-clock
// time instead of CPU time.
BENCHMARK(BM_PropOperation)->Threads(1)->Threads(16)->Threads(256)->UseRealTime();

void StopLoopback() {
  // Null when a filter left out the operation benchmark.
  if (!shared) return;
  // Closed while the io threads and the server still exist.
  if (shared->client) shared->client->Close();
  shared.reset();  // stops the stand-in
}

}  // namespace
}  // namespace procurat::prop

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  procurat::prop::StopLoopback();
  return 0;
}
