/*
 * Checks the pieces the prop protocol is built from, in memory and without a server: identifiers
 * as text and raw bytes, little-endian reads from a buffer, and message descriptors registered at
 * run time. The identifier cases share one fixed value whose bytes count up from zero, while the
 * reader cases spell out their buffers. Bad or short input is expected to give a default value
 * instead of an exception.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>

#include "prop/reader.h"
#include "prop/records.h"
#include "prop/uuid.h"

namespace procurat::prop {
namespace {

// Byte i holds i, so a swapped or missing byte shows in the text at once.
UUID Sequential() {
  UUID u;
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(i);
  return u;
}

TEST(UUID, TextForms) {
  UUID u = Sequential();
  EXPECT_EQ(u.Str(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(u.String(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

// 0x40 is binary 01000000, so the top two bits are 01, where RFC 4122 identifiers carry 10.
TEST(UUID, GeneratedHaveVersion4AndVariantBits01) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Error err;
    UUID u = GenerateUUID(&err);
    ASSERT_FALSE(err);
    EXPECT_EQ(u.Version(), 4);
    EXPECT_EQ(u.Variant(), 0x40);
    seen.insert(u.Str());
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Rejected text yields UUID{}, not an error. Str() output reads back, but the dashed String() form
// does not.
TEST(UUID, StringToUUID) {
  const UUID seq = Sequential();
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true},
      {"000102030405060708090A0B0C0D0E0F", true},
      {"000102030405060708090a0b0c0d0e0f0", true},  // a lone trailing digit is not a pair
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", false},
      {"000102030405060708090a0b0c0d0e0f10", false},  // 17 bytes
      {"000102030405060708090a0b0c0d0e", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringToUUID(c.text), c.parses ? seq : UUID{}) << c.text;
  }
  std::vector<uint8_t> bytes(seq.bytes.begin(), seq.bytes.end());
  EXPECT_EQ(BytesToUUID(bytes), seq);
  // A 17th byte makes the input invalid; it is not cut to 16.
  bytes.push_back(0);
  EXPECT_EQ(BytesToUUID(bytes), UUID{});
}

// After four bytes two remain, too few for another uint32. That read returns 0, sets EOF and
// leaves the offset at 4, so ReadBytes(36) can still hand out the last two.
TEST(Reader, ShortReadsYieldZeroAndEndOfStream) {
  const std::vector<uint8_t> buf{0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB};
  Reader r(buf);
  EXPECT_EQ(r.ReadUint32(), 0x04030201u);
  EXPECT_FALSE(r.LastErr);
  EXPECT_EQ(r.ReadUint32(), 0u);
  EXPECT_EQ(r.LastErr.Text(), "EOF");
  EXPECT_EQ(r.Offset(), 4u);
  auto rest = r.ReadBytes(36);
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.end()), (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_TRUE(r.ReadBytes(1).empty());
}

// FE and seven FF form 0xFFFFFFFFFFFFFFFE, which is -2; the remaining FF and 80 are -1 and -128.
TEST(Reader, SignedLittleEndian) {
  const std::vector<uint8_t> buf{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  Reader r(buf);
  EXPECT_EQ(r.ReadInt64(), -2);
  EXPECT_EQ(r.ReadInt8(), -1);
  EXPECT_EQ(r.ReadInt8(), -128);
}

TEST(Records, RegisteredUnderTheProtocolPackage) {
  // Must run before the lookups, which search protobuf's global pool by full name.
  auto* file = RegisterRecords();
  ASSERT_NE(file, nullptr);
  auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name :
       {"protocol.FromHall", "protocol.ToHall", "protocol.ArgOpData", "protocol.ReplyOpData",
        "protocol.DataValue", "protocol.ReplyWhereUser", "protocol.FromHall.HallOperatedPropsEntry",
        "protocol.ArgSLS.DataEntry"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  auto* sls = pool->FindMessageTypeByName("protocol.ArgSLS");
  ASSERT_NE(sls, nullptr);
  EXPECT_EQ(sls->FindFieldByNumber(1)->json_name(), "table");
  auto* where = pool->FindMessageTypeByName("protocol.ReplyWhereUser");
  // Protobuf identifies fields on the wire by number, so the gap at 3 has to stay and Session has
  // to keep 4.
  EXPECT_EQ(where->FindFieldByNumber(4)->name(), "Session");
  EXPECT_EQ(where->FindFieldByNumber(3), nullptr);
}

}  // namespace
}  // namespace procurat::prop
