#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tinycrypto/Base32.h"

namespace vireo {
namespace {

std::string Encode(const std::string& bytes) {
  std::vector<char> text(Base32EncodedLength(bytes.size()) + 1, '#');
  const size_t n = Base32Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.data());
  EXPECT_EQ(n, Base32EncodedLength(bytes.size()));
  EXPECT_EQ(text[n], '\0');
  return std::string(text.data(), n);
}

// Decodes into a buffer of `capacity` bytes with a guard byte after it.
std::string Decode(const std::string& text, size_t capacity = 64) {
  std::vector<uint8_t> bytes(capacity + 1, 0xAB);
  size_t count = capacity;
  Base32Decode(text.data(), text.size(), bytes.data(), &count);
  EXPECT_LE(count, capacity);
  EXPECT_EQ(bytes[capacity], 0xAB) << "wrote past the capacity";
  if (count < capacity) {
    EXPECT_EQ(bytes[count], 0) << "no NUL after the bytes";
  }
  return std::string(bytes.begin(), bytes.begin() + static_cast<long>(count));
}

TEST(Base32Test, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(Encode(plain), encoded) << plain;
}

TEST(Base32Test, DecodesPaddedUnpaddedAndStopsAtNonDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"MZXW6YTBOI======", "foobar"},
      {"MZXW6YTBOI", "foobar"},
      {"mzxw6ytb", ""},                       // lower case is not decoded
      {"MZXW6YTB MZXW6YTB", "fooba"},         // stops at the space
      {"MY======MZXQ====", "f"},              // padding only in the last block
      {"MY", "f"},                            // unpadded last blocks of 2..7
      {"MZX", "f"},
      {"MZXQ", "fo"},
      {"MZXW6", "foo"},
      {"MZXW6Y", "foo"},
      {"MZXW6YQ", "foob"},
      {"M", ""},                              // a single trailing character
      {"MZXW6YTBM", "fooba"},
      {"MZXW6===", "foo"},
      {"MZXW6==", "foo"},                     // short padding is not the last 8 chars: stop
      {"MZXW6YT1", "foob"},                   // '1' is not a digit
      {"", ""},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(Decode(text), plain) << text;
}

TEST(Base32Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(Decode(Encode(bytes)), bytes) << i;
    bytes.push_back(static_cast<char>(i * 37 + 200));
  }
}

TEST(Base32Test, CapacityDropsBytesButKeepsDecoding) {
  std::vector<uint8_t> bytes(4, 0xAB);
  size_t count = 3;
  Base32Decode("MZXW6YTB", 8, bytes.data(), &count);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "foo");
  EXPECT_EQ(bytes[3], 0xAB);  // no room for the NUL: nothing written past the capacity

  EXPECT_EQ(Decode("MZXW6YTBOI======", 5), "fooba");
  EXPECT_EQ(Decode("MZXW6YTB", 0), "");
}

TEST(Base32Test, IsBase32TextStripsTrailingPadding) {
  struct Case {
    std::string text;
    int expected;
    std::string after;
  };
  const Case cases[] = {
      {"MZXW6===", 0, "MZXW6"}, {"mzxw6", 1, "mzxw6"}, {"MZX W6", 1, "MZX W6"},
      {"======", 0, ""},        {"", 0, ""},           {"MZ=XW", 1, "MZ=XW"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"},
      {"A0", 1, "A0"},          {"A8", 1, "A8"},
  };
  for (const auto& c : cases) {
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    EXPECT_EQ(IsBase32Text(buffer.data()), c.expected) << c.text;
    EXPECT_EQ(std::string(buffer.data()), c.after) << c.text;
  }
}

}  // namespace
}  // namespace vireo
