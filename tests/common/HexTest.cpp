// The hex codec of support/Hex.h, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Hex.h"

namespace vireo {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(HexTest, DigitValues) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1},
               {static_cast<char>(0xB0), -1}};
  for (const auto& c : cases) EXPECT_EQ(hex::DigitValue(c.c), c.value) << static_cast<int>(c.c);
}

TEST(HexTest, Format) {
  const Bytes bytes = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
  EXPECT_EQ(hex::Format(bytes.data(), bytes.size()), "000FA0FF5C");
  EXPECT_EQ(hex::Format(bytes.data(), bytes.size(), hex::LetterCase::Lower), "000fa0ff5c");
  EXPECT_EQ(hex::Format(bytes.data(), 0), "");
  EXPECT_EQ(hex::Format(nullptr, 4), "");
}

TEST(HexTest, Parse) {
  const struct {
    std::string text;
    std::string separators;
    bool ok;
    Bytes bytes;
  } cases[] = {
      {"", "", true, {}},
      {"00ff7A", "", true, {0x00, 0xFF, 0x7A}},
      {"80 12 00 00", " :", true, {0x80, 0x12, 0x00, 0x00}},
      {"de:ad:BE:ef", " :", true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"  ab  cd ", " :", true, {0xAB, 0xCD}},        // separators at the ends and repeated
      {"80 12", "", false, {}},                        // a separator that was not allowed
      {"8 012", " :", false, {}},                      // a separator inside a byte
      {"801", "", false, {}},                          // a lone digit at the end
      {"80 1", " :", false, {}},
      {"0x80", "", false, {}},
      {"8g", "", false, {}},
      {"80-12", " :", false, {}},
      {std::string("80\0" "12", 5), " :", false, {}},  // an embedded NUL is not a separator
  };
  for (const auto& c : cases) {
    Bytes bytes = {0xEE};  // a failed parse leaves nothing behind
    EXPECT_EQ(hex::Parse(c.text, bytes, c.separators), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(bytes, c.bytes) << '"' << c.text << '"';
  }
}

TEST(HexTest, FormatAndParseRoundTripEveryByte) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  for (const hex::LetterCase letters : {hex::LetterCase::Upper, hex::LetterCase::Lower}) {
    Bytes back;
    ASSERT_TRUE(hex::Parse(hex::Format(all.data(), all.size(), letters), back));
    EXPECT_EQ(back, all);
  }
}

TEST(HexTest, ParseExact) {
  const struct {
    std::string text;
    size_t length;
    bool ok;
    Bytes bytes;
  } cases[] = {
      {"00112233", 4, true, {0x00, 0x11, 0x22, 0x33}},
      {"aAbBcCdD", 4, true, {0xAA, 0xBB, 0xCC, 0xDD}},
      {"", 0, true, {}},
      {"0011223", 4, false, {}},    // one digit short
      {"001122334", 4, false, {}},  // one digit over
      {"0011223g", 4, false, {}},
      {"00 11 22", 3, false, {}},   // no separators here
  };
  for (const auto& c : cases) {
    Bytes out(c.length + 1, 0xEE);
    EXPECT_EQ(hex::ParseExact(c.text, out.data(), c.length), c.ok) << c.text;
    // Written only on success, and never past `length`.
    Bytes expected = c.ok ? c.bytes : Bytes(c.length, 0xEE);
    expected.push_back(0xEE);
    EXPECT_EQ(out, expected) << c.text;
  }
  EXPECT_FALSE(hex::ParseExact("00", nullptr, 1));
}

TEST(HexTest, ParseNumberAt) {
  const struct {
    std::string text;
    size_t pos;
    size_t count;
    hex::Accept accept;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"vid_2c7b", 4, 4, hex::Accept::AnyCase, true, 0x2C7B},
      {"vid_2C7B", 4, 4, hex::Accept::AnyCase, true, 0x2C7B},
      {"vid_2c7b", 4, 4, hex::Accept::LowerCaseOnly, true, 0x2C7B},
      {"vid_2C7B", 4, 4, hex::Accept::LowerCaseOnly, false, 0},
      {"0003:2C7B:FC26.0001", 15, 4, hex::Accept::AnyCase, true, 0x0001},
      {"ffffffff", 0, 8, hex::Accept::AnyCase, true, 0xFFFFFFFF},
      {"123456789", 0, 9, hex::Accept::AnyCase, false, 0},  // more than 32 bits
      {"mi_0", 3, 2, hex::Accept::AnyCase, false, 0},       // the text ends early
      {"mi_0", 5, 1, hex::Accept::AnyCase, false, 0},       // starts past the end
      {"abc", 0, 0, hex::Accept::AnyCase, false, 0},        // no digits
      {"12x4", 0, 4, hex::Accept::AnyCase, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(hex::ParseNumberAt(c.text, c.pos, c.count, &value, c.accept), c.ok) << c.text << " @" << c.pos;
    EXPECT_EQ(value, c.ok ? c.value : 0xDEADBEEF) << c.text << " @" << c.pos;
  }
  EXPECT_FALSE(hex::ParseNumberAt("12", 0, 2, nullptr));
}

}  // namespace
}  // namespace vireo
