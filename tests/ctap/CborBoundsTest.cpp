// What a key sends is walked before it is decoded: declared sizes that the
// received bytes cannot hold, indefinite lengths, tags, deep nesting and cut
// heads are refused; every reader then fails cleanly on them, and a boolean
// option that arrives as a float is read as absent instead of stopping the
// process. The strict walk refuses what the decoder refuses too, and the
// view reads what it passed in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctap/CborBounds.h"
#include "ctap/CtapCbor.h"
#include "support/Result.h"

namespace vireo {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(CborBounds, WalkRefusesWhatCannotFitOrIsNotSent) {
  struct Case {
    const char* bytes;
    bool bounded;
  } cases[] = {
      {"A1 01 02", true},                        // {1: 2}
      {"A2 01 42 AA BB 02 63 61 62 63", true},   // {1: h'AABB', 2: "abc"}
      {"F9 00 00", true},                        // half float
      {"FB 00 00 00 00 00 00 00 00", true},      // double
      {"F8 20", true},                           // simple value 32
      {"9A 78 78 78 78", false},                 // array of two billion items in 5 bytes
      {"9A 04 00 00 00", false},
      {"BA 00 01 00 00 01 02", false},           // map of 65536 pairs
      {"5A FF FF FF FF 00", false},              // byte string longer than the reply
      {"7B 00 00 00 01 00 00 00 00 61", false},  // text string of 4 GiB
      {"82 01", false},                          // array cut short
      {"9F 01 FF", false},                       // indefinite array
      {"5F 41 00 FF", false},                    // indefinite byte string
      {"C2 41 00", false},                       // tag
      {"19 01", false},                          // head cut short
      {"1C", false},                             // reserved additional information
      {"FF", false},                             // lone break
      {"81 81 81 81 81 81 81 81 00", true},      // eight levels deep
      {"81 81 81 81 81 81 81 81 81 00", false},  // nine
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Hex(c.bytes);
    EXPECT_EQ(CborItemIsBounded(bytes.data(), bytes.size()), c.bounded) << c.bytes;
  }
  EXPECT_FALSE(CborItemIsBounded(nullptr, 4));
}

// The strict walk also refuses what the decoder refuses, so that a reply read
// in place reads as the decoded one did.
TEST(CborBounds, StrictWalkRefusesWhatTheDecoderRefuses) {
  struct Case {
    const char* bytes;
    bool walked;
  } cases[] = {
      {"A1 01 02", true},
      {"63 C3 A9 61", true},          // "éa"
      {"64 F0 9F 94 91", true},       // a four-byte character
      {"63 EF BF BF", true},          // U+FFFF
      {"84 F4 F5 F6 F7", true},       // false, true, null, undefined
      {"F9 3C 00", true},             // half float
      {"62 C3 28", false},            // a lead byte without its continuation
      {"62 C0 80", false},            // overlong
      {"63 ED A0 80", false},         // surrogate
      {"64 F4 90 80 80", false},      // above U+10FFFF
      {"61 80", false},               // a lone continuation byte
      {"63 E2 82", false},            // cut inside a character
      {"E0", false},                  // unassigned simple values
      {"F3", false},
      {"F8 20", false},
      {"A1 01 62 C3 28", false},      // refused deep inside too
      {"82 01", false},               // and whatever the walk refuses
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Hex(c.bytes);
    EXPECT_EQ(CborView::Walked(bytes.data(), bytes.size()).Exists(), c.walked) << c.bytes;
  }
}

TEST(CborBounds, ViewReadsInPlace) {
  // {1: 7, "n": h'AABB', 1: 8, 2: {"t": true}, "x": 1.0} and a byte after it
  const auto bytes = Hex("A5 01 07 61 6E 42 AA BB 01 08 02 A1 61 74 F5 61 78 F9 3C 00 FF");
  const CborView map = CborView::Walked(bytes.data(), bytes.size());
  ASSERT_TRUE(map.IsMap());
  EXPECT_EQ(map.Argument(), 5u);
  EXPECT_EQ(map.Get(1).Argument(), 7u) << "the first of two equal keys";
  const CborView n = map.Member("n");
  ASSERT_TRUE(n.IsBytes());
  ASSERT_EQ(n.Argument(), 2u);
  EXPECT_EQ(n.Content()[0], 0xAA);
  EXPECT_EQ(n.Content()[1], 0xBB);
  EXPECT_TRUE(map.Get(2).Member("t").BoolValue());
  EXPECT_FALSE(map.Member("x").IsBool()) << "a float is no boolean";
  EXPECT_FALSE(map.Member("x").BoolValue());
  EXPECT_FALSE(map.Get(3).Exists());
  EXPECT_FALSE(map.Member("t").Exists()) << "only the map's own keys";
  EXPECT_FALSE(map.Get(1).Get(1).Exists()) << "no lookup in what is not a map";
  EXPECT_FALSE(CborView().Member("n").Exists());
  // A lookup ends with the walked item: the pair after it is not the map's.
  const auto trailing = Hex("A1 01 07 02 08");
  EXPECT_FALSE(CborView::Walked(trailing.data(), trailing.size()).Get(2).Exists());
  const auto cut = Hex("A2 01 07 02");
  EXPECT_FALSE(CborView::Walked(cut.data(), cut.size()).Exists());
}

TEST(CborBounds, HostileRepliesGiveCleanFailures) {
  // {4: {"alwaysUv": 0.0}} with a half float, then two replies that declare
  // arrays of billions of items in a handful of bytes.
  const auto floatOption = Hex("00 A1 04 A1 68 616C776179735576 F9 00 00");
  EXPECT_EQ(ReadAlwaysUvOption(floatOption.data(), static_cast<uint32_t>(floatOption.size())), 0);
  for (const char* hostile : {"00 9A 78 78 78 78", "00 9A 04 00 00 00"}) {
    const auto reply = Hex(hostile);
    const uint32_t length = static_cast<uint32_t>(reply.size());
    EXPECT_EQ(ReadAlwaysUvOption(reply.data(), length), 0) << hostile;
    uint8_t x[32], y[32], token[32];
    uint32_t tokenLength = 0, retries = 0;
    EXPECT_EQ(ReadKeyAgreementReply(reply.data(), length, x, y), result::kUnexpectedReply) << hostile;
    EXPECT_EQ(ReadPinTokenReply(reply.data(), length, token, &tokenLength), result::kUnexpectedReply) << hostile;
    EXPECT_EQ(ReadBioTokenReply(reply.data(), length, token, &tokenLength), result::kBadTokenHead) << hostile;
    EXPECT_EQ(ReadUvRetriesReply(reply.data(), length, &retries), result::kUnexpectedReply) << hostile;
    EnrollmentList list;
    EXPECT_EQ(ReadEnrollmentList(reply.data(), length, &list), result::kUnexpectedReply) << hostile;
    uint8_t id[2];
    uint8_t remaining = 0;
    EXPECT_EQ(ReadEnrollReply(reply.data(), length, id, &remaining), result::kUnexpectedReply) << hostile;
  }
}

}  // namespace
}  // namespace vireo
