// A byte stream from the prop server, read in pieces of random size, through the frame
// decoder with the reassembly of split messages. The messages and the final error must
// not depend on where the stream was split.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "prop/codec.h"

using namespace procurat::prop;

namespace {

struct Outcome {
  std::vector<std::string> messages;
  std::string error;
  bool cleanEOF = false;
  bool operator==(const Outcome&) const = default;
};

Outcome DecodeAll(const std::vector<uint8_t>& stream, uint32_t seed, bool routeIds) {
  size_t pos = 0;
  uint32_t rnd = seed;
  StreamDecoder dec([&](std::span<uint8_t> into, bool& eof, std::string&) -> size_t {
    if (pos == stream.size()) {
      eof = true;
      return 0;
    }
    size_t n = stream.size() - pos;
    if (seed != 0) {
      rnd = rnd * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (rnd >> 16) % 64);
    }
    n = std::min(n, into.size());
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, into.begin());
    pos += n;
    return n;
  });
  if (routeIds) dec.Frames().SetRouteMessage(7, 1);
  Outcome out;
  for (int i = 0; i < 10000; ++i) {
    StreamDecoder::Result r = dec.Decode();
    if (r.err) {
      out.error = r.err.Text();
      out.cleanEOF = r.cleanEOF;
      break;
    }
    if (!r.msg) continue;
    const Message& m = *r.msg;
    std::string one = std::to_string(m.Header.MessageID) + ":" + std::to_string(m.Header.Flag) +
                      ":" + (m.Route ? "r" : "-") + ":";
    one.append(m.Body.begin(), m.Body.end());
    out.messages.push_back(std::move(one));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool routeIds = in.ConsumeBool();
  const uint32_t seed = in.ConsumeIntegral<uint32_t>() | 1;
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();
  if (!(DecodeAll(stream, seed, routeIds) == DecodeAll(stream, 0, routeIds))) abort();
  return 0;
}
