/*
 * Checks the message encoding in both directions: masking, mixing and compression of bodies,
 * splitting of large messages into chunks, and the byte pools. Most decoding tests build a byte
 * stream, either with the encoder or by hand from a raw header, and feed it to a decoder through
 * an in-memory reader that can limit the bytes per read. Hand-built frames cover what the encoder
 * would not produce, such as contradictory lengths. The mix tables are shared by encoder and
 * decoder, so the test that replaces them has to restore them.
 */
#include "prop/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace procurat::prop {
namespace {

// Neighbouring bytes differ (3, 10, 17 and so on, wrapping at 256), so shifted or swapped data
// does not compare equal.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Frames of an encoded stream, each `Len` bytes long.
std::vector<Bytes> SplitFrames(const Bytes& stream) {
  std::vector<Bytes> frames;
  for (size_t pos = 0; pos < stream.size();) {
    // The first two bytes of a frame hold its whole length, low byte first, with header and
    // trailer included. The walk trusts that length, and zero would make it loop forever, so it is
    // meant for encoder output only.
    size_t len = stream[pos] | stream[pos + 1] << 8;
    frames.emplace_back(stream.begin() + pos, stream.begin() + pos + len);
    pos += len;
  }
  return frames;
}

MsgHeader HeaderOf(const Bytes& frame) {
  return MsgHeader::Parse(std::span<const uint8_t>(frame).first<kMsgHeaderSize>());
}
// The trailer is found from the end of the frame, so this is valid only for frames that have the
// subpack flag.
MsgSubpackHeader TrailerOf(const Bytes& frame) {
  return MsgSubpackHeader::Parse(std::span<const uint8_t>(frame).last<kMsgSubpackSize>());
}

// Decodes from an in-memory stream, handing out at most `step` bytes a read.
struct MemoryStream {
  // The decoder's reader keeps a pointer to this object, so an instance must stay where it was
  // built and not be copied or moved.
  explicit MemoryStream(Bytes data, size_t step = 1 << 20)
      : data(std::move(data)),
        step(step),
        decoder([this](std::span<uint8_t> into, bool& eof, std::string&) -> size_t {
          // The member has to be named through this, because the constructor parameter of the same
          // name hides it and has been moved from.
          size_t n = std::min({into.size(), this->data.size() - pos, this->step});
          // Running out of data is reported as end of stream together with a count of zero, not as
          // an error.
          if (n == 0) eof = true;
          std::copy_n(this->data.begin() + pos, n, into.begin());
          pos += n;
          return n;
        }) {}
  // Declaration order is initialization order: the data, step and position are ready before the
  // decoder that reads through them.
  Bytes data;
  size_t step;
  size_t pos = 0;
  StreamDecoder decoder;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes EncodeBody(uint16_t id, Bytes body) {
  Message m = NewMessage(id);
  m.Body = std::move(body);
  Bytes out;
  Encode(m, out);
  return out;
}

TEST(Pack, XorMaskWorkedExample) {
  MsgHeader h = NewDefaultMsgHeader();
  h.Flag = FlagXorMask;
  Bytes body{0x01, 0x02, 0x03};
  PackBodyWithMask(body, h, 0x5A);
  EXPECT_EQ(body, (Bytes{0x5B, 0x58, 0x58}));
  // The stored mask is 0x59 and not the seed 0x5A. Unpacking is given only the header and the
  // body, so this value must be enough to undo the masking.
  EXPECT_EQ(h.Mask, 0x59);
  EXPECT_EQ(h.Flag, 0x42);
  // Packing also updates the length: 8 header bytes plus 3 body bytes.
  EXPECT_EQ(h.Len, 11);
  ASSERT_FALSE(unpackByHeader(h, body));
  EXPECT_EQ(body, (Bytes{0x01, 0x02, 0x03}));
  // Packing twice must not change the body again.
  Bytes again = body;
  PackBodyWithMask(again, h, 0x11);
  EXPECT_EQ(again, body);
}

TEST(Encode, SmallBodies) {
  struct Case {
    size_t bodyLen;
    uint16_t len;
    uint8_t flag;
  } cases[] = {
      {0, 8, 0x4E},   // only the packed bit added, nothing to mask
      {3, 11, 0x46},  // zlib dropped: a stored stream is longer than the body
  };
  for (const auto& c : cases) {
    Bytes out = EncodeBody(9, Pattern(c.bodyLen));
    ASSERT_EQ(out.size(), c.len) << c.bodyLen;
    MsgHeader h = HeaderOf(out);
    EXPECT_EQ(h.Len, c.len);
    EXPECT_EQ(h.Flag, c.flag);
    EXPECT_EQ(h.Offset, 8);
    EXPECT_EQ(h.MessageID, 9);
    if (c.bodyLen == 0) {
      EXPECT_EQ(h.Mask, 0);
    }

    MemoryStream s(out);
    auto r = s.decoder.Decode();
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.msg);
    EXPECT_EQ(r.msg->Body, Pattern(c.bodyLen));
  }
}

TEST(Encode, SplitThresholdAndChunkLayout) {
  // Raw size is body + 8: 8,192 fits one frame, 8,193 is split.
  EXPECT_EQ(SplitFrames(EncodeBody(1, Pattern(8184))).size(), 1u);
  // One body byte more gives 8185 + 8 = 8193, just over the threshold.
  auto split = SplitFrames(EncodeBody(1, Pattern(8185)));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_TRUE(HeaderOf(split[0]).Flag & FlagSubpack);

  Bytes stream = EncodeBody(1, Pattern(12001));
  auto frames = SplitFrames(stream);
  ASSERT_EQ(frames.size(), 3u);
  // A body of 12001 is cut into 6000, 6000 and 1. Each chunk adds an 8-byte header and a 28-byte
  // trailer, giving 6036, 6036 and 37.
  const uint16_t lens[] = {6036, 6036, 37};
  for (uint32_t i = 0; i < 3; ++i) {
    MsgHeader h = HeaderOf(frames[i]);
    MsgSubpackHeader t = TrailerOf(frames[i]);
    EXPECT_EQ(h.Len, lens[i]);
    EXPECT_EQ(h.Flag & FlagSubpack, FlagSubpack);
    EXPECT_EQ(h.Mask, HeaderOf(frames[0]).Mask);
    EXPECT_EQ(t.Index, i);
    // The sizes in the trailer describe the whole message, 12001 + 8, and are repeated in each
    // chunk.
    EXPECT_EQ(t.MessageSize, 12009u);
    EXPECT_EQ(t.RealSize, 12009u);
    EXPECT_EQ(t.GUID, TrailerOf(frames[0]).GUID);
  }
  MemoryStream s(stream, 1000);  // chunks arrive in pieces
  auto r = s.decoder.Decode();
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->Body, Pattern(12001));
  // The header of the assembled message has the full length, not the 6036 of a single chunk.
  EXPECT_EQ(r.msg->Header.Len, 12009);
}

TEST(Decode, InterleavedFrameIsReturnedAndAssemblyContinues) {
  auto chunks = SplitFrames(EncodeBody(1, Pattern(12001)));
  Bytes single = EncodeBody(2, Pattern(10));
  // A complete frame between two chunks is delivered first, although its message started later.
  // The decoder has to keep the half-built message across calls to Decode().
  MemoryStream s(Concat({chunks[0], single, chunks[1], chunks[2]}));
  auto first = s.decoder.Decode();
  ASSERT_TRUE(first.msg) << first.err.Text();
  EXPECT_EQ(first.msg->GetMessageID(), 2);
  EXPECT_EQ(first.msg->Body, Pattern(10));
  auto second = s.decoder.Decode();
  ASSERT_TRUE(second.msg) << second.err.Text();
  EXPECT_EQ(second.msg->GetMessageID(), 1);
  EXPECT_EQ(second.msg->Body, Pattern(12001));
}

TEST(Decode, ChunkOfAnotherMessageFails) {
  auto a = SplitFrames(EncodeBody(1, Pattern(12001)));
  auto b = SplitFrames(EncodeBody(1, Pattern(12001)));
  // Both streams carry the same body, and the second chunk has the expected index and sizes. Only
  // the GUID, new for each encoding, tells them apart.
  MemoryStream s(Concat({a[0], b[1]}));
  auto r = s.decoder.Decode();
  ASSERT_TRUE(r.err);
  // Mirrors the form used in the error text: sixteen decimal byte values separated by spaces, in
  // square brackets.
  auto guidText = [](const UUID& u) {
    std::string t = "[";
    for (size_t i = 0; i < 16; ++i) t += (i ? " " : "") + std::to_string(u.bytes[i]);
    return t + "]";
  };
  EXPECT_EQ(r.err.Text(), "subpack guid error " + guidText(TrailerOf(a[0]).GUID) +
                              " != " + guidText(TrailerOf(b[1]).GUID) + ", total length: 6036");
}

// Writes the header exactly as given and corrects nothing, so the caller must set the length, or
// set it wrong on purpose.
Bytes RawFrame(MsgHeader h, const Bytes& afterHeader) {
  Bytes out;
  h.Write(out);
  out.insert(out.end(), afterHeader.begin(), afterHeader.end());
  return out;
}

TEST(Decode, RouteRecordReadWhenOffsetAboveHeader) {
  MsgHeader h;
  h.Flag = 0;
  // An offset above 8 announces a route record, whatever its exact value. The length counts 8
  // header bytes, 24 route bytes and 5 body bytes, and the decoder reports the real body offset of
  // 32.
  h.Offset = 12;
  h.Len = 32 + 5;
  Bytes route(24, 0);
  route[16] = 7;  // FromServer
  route[18] = 9;  // ToServer
  Bytes body{1, 2, 3, 4, 5};
  MemoryStream s(RawFrame(h, Concat({route, body})));
  auto r = s.decoder.Decode();
  ASSERT_TRUE(r.msg) << r.err.Text();
  ASSERT_TRUE(r.msg->Route);
  EXPECT_EQ(r.msg->Route->FromServer, 7);
  r.msg->Route->Swap();
  EXPECT_EQ(r.msg->Route->FromServer, 9);
  EXPECT_EQ(r.msg->Body, body);
  EXPECT_EQ(r.msg->Header.Offset, 32);
}

TEST(Decode, UnpackedFrameIsDeliveredUntouched) {
  MsgHeader h;
  // Without the packed bit the other flags have no effect, so the body must come out as it went in
  // despite a nonzero mask.
  h.Flag = FlagXorMask | FlagMix | FlagZlib;  // requested but never applied
  h.Mask = 0x33;
  h.Len = 8 + 4;
  Bytes body{9, 8, 7, 6};
  MemoryStream s(RawFrame(h, body));
  auto r = s.decoder.Decode();
  ASSERT_TRUE(r.msg) << r.err.Text();
  EXPECT_EQ(r.msg->Body, body);
}

TEST(Decode, ZlibBodiesAreInflated) {
  Bytes plain = Pattern(300);
  MsgHeader h;
  // Only compression is flagged, so the body is inflated without any unmasking or unmixing.
  h.Flag = FlagPacked | FlagZlib;
  Bytes z = Compress(plain);
  h.Len = static_cast<uint16_t>(8 + z.size());
  MemoryStream ok(RawFrame(h, z));
  auto r = ok.decoder.Decode();
  ASSERT_TRUE(r.msg) << r.err.Text();
  EXPECT_EQ(r.msg->Body, plain);

  // Damages a byte of the compressed data and the last byte of the checksum that ends a zlib
  // stream, so inflating has to fail.
  z[z.size() / 2] ^= 0xFF;
  z.back() ^= 0xFF;
  MemoryStream bad(RawFrame(h, z));
  auto e = bad.decoder.Decode();
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.err.Text().rfind("failed to unpack body: ", 0), 0u) << e.err.Text();
}

TEST(Decode, FramesBreakingTheSizeRulesFail) {
  // The frame length is a separate argument and is not derived from the chunk size, so a case can
  // make them disagree. The trailer is appended behind the chunk bytes.
  auto chunkFrame = [](uint16_t len, uint32_t msgSize, uint32_t index, size_t chunkBytes) {
    MsgHeader h;
    h.Flag = FlagSubpack;
    h.Len = len;
    MsgSubpackHeader t;
    t.MessageSize = msgSize;
    t.RealSize = msgSize;
    t.Index = index;
    Bytes rest(chunkBytes, 0xAB);
    t.Write(rest);
    return RawFrame(h, rest);
  };
  MsgHeader zero;
  zero.Len = 0;
  MsgHeader shortLen;
  shortLen.Len = 5;
  struct Case {
    const char* name;
    Bytes stream;
    std::string error;  // prefix
  } cases[] = {
      {"len zero", RawFrame(zero, {}), "message length error"},
      {"len below offset", RawFrame(shortLen, {}), "message length error: length 5 below offset 8"},
      {"chunk len below offset + trailer",
       RawFrame(
           [] {
             MsgHeader h;
             h.Flag = FlagSubpack;
             // A chunk needs at least 8 + 28 = 36 bytes for header and trailer, so 20 cannot hold
             // both.
             h.Len = 20;
             return h;
           }(),
           Bytes(40, 0)),
       "message length error: subpack"},
      {"message size below offset", chunkFrame(8 + 4 + 28, 4, 0, 4), "subpack size error"},
      {"message size above 65535", chunkFrame(8 + 4 + 28, 70000, 0, 4), "subpack size error"},
      {"chunks beyond the announced size",
       Concat({chunkFrame(8 + 4 + 28, 8 + 6, 0, 4),
               [&] {
                 Bytes f = chunkFrame(8 + 4 + 28, 8 + 6, 1, 4);
                 return f;
               }()}),
       "subpack size error"},
  };
  for (auto& c : cases) {
    MemoryStream s(c.stream);
    auto r = s.decoder.Decode();
    EXPECT_FALSE(r.msg) << c.name;
    EXPECT_EQ(r.err.Text().rfind(c.error, 0), 0u) << c.name << ": " << r.err.Text();
  }
  // The table compares prefixes only. This pins the full text for length zero, which has no detail
  // after it, unlike the length below the offset.
  EXPECT_EQ(MemoryStream(RawFrame(zero, {})).decoder.Decode().err.Text(), "message length error");
}

TEST(Decode, EmptyTrailerIsSkipped) {
  MsgHeader h;
  h.Flag = FlagSubpack;
  h.Len = 8 + 2 + 28;
  Bytes rest{1, 2};
  MsgSubpackHeader t;  // MessageSize 0
  t.Write(rest);
  MemoryStream s(Concat({RawFrame(h, rest), EncodeBody(5, Pattern(3))}));
  auto skipped = s.decoder.Decode();
  // Neither a message nor an error comes back for the skipped frame, so a caller has to handle an
  // empty result by decoding again.
  EXPECT_FALSE(skipped.msg);
  EXPECT_FALSE(skipped.err);
  auto next = s.decoder.Decode();
  ASSERT_TRUE(next.msg);
  EXPECT_EQ(next.msg->GetMessageID(), 5);
}

// A message whose size equals its offset: an empty body in one chunk, with no storage behind it.
TEST(Decode, EmptyBodyInASubpackIsDelivered) {
  MsgHeader h;
  h.Flag = FlagSubpack;
  h.MessageID = 4;
  // The frame is just header and trailer, 36 bytes, with no chunk bytes between them.
  h.Len = 8 + 28;
  Bytes rest;
  MsgSubpackHeader t;
  t.MessageSize = 8;
  t.RealSize = 8;
  t.Write(rest);
  MemoryStream s(RawFrame(h, rest));
  auto r = s.decoder.Decode();
  ASSERT_TRUE(r.msg) << r.err.Text();
  EXPECT_EQ(r.msg->GetMessageID(), 4);
  EXPECT_TRUE(r.msg->Body.empty());
}

TEST(Decode, StreamEndingInsideAFrame) {
  Bytes frame = EncodeBody(3, Pattern(20));
  auto chunks = SplitFrames(EncodeBody(1, Pattern(12001)));
  struct Case {
    Bytes stream;
    std::string error;
    bool clean;
  } cases[] = {
      {{}, "failed to reading message header: EOF", true},
      {Bytes(frame.begin(), frame.begin() + 5), "failed to reading message header: unexpected EOF",
       false},
      {Bytes(frame.begin(), frame.begin() + 8), "failed to reading body: EOF", true},
      {Bytes(frame.begin(), frame.begin() + 12), "failed to reading body: unexpected EOF", false},
      {Bytes(chunks[0].begin(), chunks[0].begin() + 100),
       "failed to reading subpack message: unexpected EOF", false},
      {Bytes(chunks[0].begin(), chunks[0].end() - 3),
       "failed to reading message subpack: unexpected EOF", false},
  };
  for (auto& c : cases) {
    MemoryStream s(c.stream);
    auto r = s.decoder.Decode();
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_EQ(r.cleanEOF, c.clean) << c.error;
  }
}

TEST(MixTables, ConfiguredPairRoundTrips) {
  // A shuffled pack table and the unpack table that inverts it: unpack[pack[b]] = ~b.
  MixTable pack = DefaultPackMixTable();
  std::iota(pack.begin(), pack.end(), 0);
  // The fixed seed gives the same shuffle on each run.
  std::shuffle(pack.begin(), pack.end(), std::mt19937(42));
  MixTable unpack{};
  // The pack table is a permutation, so each slot of the unpack table is filled exactly once. If
  // pack[5] is 200, unpack[200] becomes 250, the complement of 5.
  for (int b = 0; b < 256; ++b) unpack[pack[b]] = static_cast<uint8_t>(~b);
  SetMixTables(pack, unpack);
  MemoryStream s(EncodeBody(1, Pattern(500)));
  auto r = s.decoder.Decode();
  // The defaults are restored before the first ASSERT, which would leave the function on failure
  // and let the changed tables reach later tests.
  SetMixTables(DefaultPackMixTable(), DefaultUnpackMixTable());
  ASSERT_TRUE(r.msg) << r.err.Text();
  EXPECT_EQ(r.msg->Body, Pattern(500));
}

TEST(Zlib, CompressIsStoredAndRoundTrips) {
  Bytes in = Pattern(1000);
  Bytes z = Compress(in);
  EXPECT_GT(z.size(), in.size());  // level 0: stored blocks
  auto [out, err] = zlibUnCompress(z);
  ASSERT_FALSE(err);
  EXPECT_EQ(out, in);
}

TEST(BytePools, MultiRatedClasses) {
  // Fifteen classes double from 64 up to 64 * 2^14 = 1048576.
  auto [pool, err] = NewMutliRatedBytePool(64, 15, 1024);
  ASSERT_FALSE(err);
  EXPECT_EQ(pool->MaxSize(), 1048576u);
  EXPECT_EQ(NewMutliRatedBytePool(64, 26, 1).second.Text(),
            "when minSize is 64, count cannot be greater than 25");
  // A minimum size that is not a power of two is rounded up, here from 100 to 128.
  EXPECT_EQ(NewMutliRatedBytePool(100, 2, 1).first->MinSize(), 128u);

  struct Case {
    size_t n;
    size_t capacity;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {6000, 8192}, {1048576, 1048576}, {1048577, 2097152}};
  for (auto c : cases) {
    Bytes b = pool->Get(c.n);
    EXPECT_EQ(b.size(), c.n);
    EXPECT_EQ(b.capacity(), c.capacity) << c.n;
  }
  // A returned buffer is handed out again.
  Bytes b = pool->Get(5000);
  // The address is noted before the buffer is moved away. 5000 and 4097 both fall in the 8192
  // class, so the same storage must come back.
  const uint8_t* data = b.data();
  pool->Put(std::move(b));
  EXPECT_EQ(pool->Get(4097).data(), data);
  // Buffers outside the classes are dropped: they are not handed out again.
  Bytes tiny;
  tiny.reserve(10);
  pool->Put(std::move(tiny));
  EXPECT_EQ(pool->Get(1).capacity(), 64u);
  Bytes huge;
  huge.reserve(2097152);
  pool->Put(std::move(huge));
  // The larger buffer was not kept, or its capacity of 2097152 would show here.
  EXPECT_EQ(pool->Get(1048576).capacity(), 1048576u);
}

TEST(BytePools, RatedKeepsAtMostCapacityAndWidth) {
  RatedBytePool pool(2, 8);
  // The pool holds two buffers of width 8, so the third is dropped.
  for (int i = 0; i < 3; ++i) pool.Put(Bytes(16));
  EXPECT_EQ(pool.Spare(), 2u);
  pool.Put(Bytes(4));  // too small: dropped
  // The stored buffers were 16 bytes long, but what comes out has the width of the pool.
  EXPECT_EQ(pool.Get().size(), 8u);
  EXPECT_EQ(pool.Spare(), 1u);
}

TEST(BytePools, Log2OfPowersOfTwo) {
  // Covers each power of two that fits in 32 bits, up to the top bit. The unsigned literal keeps
  // the shift by 31 well defined.
  for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(Log2Pow2(1u << k), k);
}

}  // namespace
}  // namespace procurat::prop
