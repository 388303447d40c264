// The user-service client's wire: the RPC value reader on any bytes (a value that reads
// must write, read back and write again to the same bytes), and the full-duplex frame
// reader on a byte stream in pieces of random size (the frames must be those of the stream
// read whole).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patron/fullduplex_tcp_client.h"
#include "patron/hprose_reader.h"
#include "patron/hprose_writer.h"

using namespace procurat;
using namespace procurat::patron;

namespace {

void Values(std::string_view bytes) {
  hprose::Reader r(bytes);
  for (int i = 0; i < 64 && !r.AtEnd(); ++i) {
    hprose::Value v;
    if (r.ReadValue(v)) return;
    (void)v.Debug();
    hprose::Writer w;
    if (w.WriteValue(v)) continue;
    // Compared as written: the format writes empty bytes as the empty string.
    hprose::Reader back(w.Bytes());
    hprose::Value again;
    if (back.ReadValue(again)) abort();
    hprose::Writer w2;
    if (w2.WriteValue(again) || w2.Bytes() != w.Bytes()) abort();
  }
}

struct Seen {
  std::vector<std::pair<int64_t, std::string>> frames;  // id or -1, body
  std::string error;
  bool atFrameStart = true;
  bool operator==(const Seen&) const = default;
};

Seen Frames(std::string_view stream, uint32_t seed) {
  // A small limit: bodies of up to 64 MiB, allocated on announcement, would only slow it down.
  FrameReader reader(1 << 16);
  Seen seen;
  size_t pos = 0;
  uint32_t rnd = seed;
  while (pos < stream.size()) {
    std::span<char> want = reader.Want();
    if (want.empty()) abort();
    size_t n = std::min(want.size(), stream.size() - pos);
    if (seed != 0) {
      rnd = rnd * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (rnd >> 16) % 16);
    }
    std::memcpy(want.data(), stream.data() + pos, n);
    pos += n;
    Error err;
    auto frame = reader.Filled(n, err);
    if (err) {
      seen.error = err.Text();
      break;
    }
    if (frame) seen.frames.emplace_back(frame->id ? int64_t{*frame->id} : -1, frame->body);
  }
  seen.atFrameStart = reader.AtFrameStart();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool frames = in.ConsumeBool();
  const uint32_t seed = in.ConsumeIntegral<uint32_t>() | 1;
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  if (!frames) {
    Values(bytes);
    return 0;
  }
  if (!(Frames(bytes, seed) == Frames(bytes, 0))) abort();
  return 0;
}
