// Secret lines (support/SecretLine.h): what a line is, what is refused, and
// that nothing is left behind in the buffer or consumed past the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/SecretLine.h"

namespace vireo {
namespace {

constexpr size_t kCapacity = 8;

// A pipe holding `input`, its write end closed: reads see the input, then
// its end.
class InputPipe {
 public:
  explicit InputPipe(const std::string& input) {
    if (pipe(fds_) != 0) return;
    EXPECT_EQ(write(fds_[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds_[1]);
  }
  ~InputPipe() { close(fds_[0]); }
  int Fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

struct Read {
  LineRead outcome;
  std::string line;
};

std::string Name(LineRead r) {
  switch (r) {
    case LineRead::kLine: return "line";
    case LineRead::kEndOfInput: return "end of input";
    case LineRead::kTooLong: return "too long";
    case LineRead::kInterrupted: return "interrupted";
    case LineRead::kFailed: return "failed";
  }
  return "?";
}

TEST(SecretLineTest, LinesOneAfterAnother) {
  const std::string full(kCapacity, 'x');
  const struct {
    std::string input;
    std::vector<Read> reads;
  } cases[] = {
      {"1234\n", {{LineRead::kLine, "1234"}, {LineRead::kEndOfInput, ""}}},
      {"1234\r\n", {{LineRead::kLine, "1234"}, {LineRead::kEndOfInput, ""}}},
      {"1234", {{LineRead::kLine, "1234"}, {LineRead::kEndOfInput, ""}}},  // no line end before the input ends
      {"1234\r", {{LineRead::kLine, "1234"}}},
      {"", {{LineRead::kEndOfInput, ""}}},
      {"\n", {{LineRead::kLine, ""}, {LineRead::kEndOfInput, ""}}},
      {"\r\n", {{LineRead::kLine, ""}}},
      {"a\rb\n", {{LineRead::kLine, "a\rb"}}},  // only a "\r" at the end belongs to the line end
      {"12\r\r\n", {{LineRead::kLine, "12\r"}}},
      // Standard input is read one byte at a time: the next line stays there.
      {"1111\n2222\r\n3333", {{LineRead::kLine, "1111"}, {LineRead::kLine, "2222"}, {LineRead::kLine, "3333"}}},
      // The bound: a full buffer is a line, one byte more is refused.
      {full + "\n", {{LineRead::kLine, full}, {LineRead::kEndOfInput, ""}}},
      {full + "\r\n", {{LineRead::kLine, full}, {LineRead::kEndOfInput, ""}}},
      {full, {{LineRead::kLine, full}}},
      {full + "\r", {{LineRead::kLine, full}}},
      {full + "9\n", {{LineRead::kTooLong, ""}}},
      {full + "\r9\n", {{LineRead::kTooLong, ""}}},
      {full + "99999999999999999999", {{LineRead::kTooLong, ""}}},
  };
  for (const auto& c : cases) {
    InputPipe in(c.input);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      uint8_t buffer[kCapacity];
      size_t length = 99;
      const LineRead outcome = ReadSecretLine(in.Fd(), buffer, kCapacity, &length);
      EXPECT_EQ(Name(outcome), Name(c.reads[i].outcome)) << testing::PrintToString(c.input) << " read " << i;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), length), c.reads[i].line)
          << testing::PrintToString(c.input) << " read " << i;
    }
  }
}

TEST(SecretLineTest, NothingIsLeftBehindInTheBuffer) {
  const struct {
    std::string input;
    size_t length;
  } cases[] = {
      {"1234\r\n", 4},          // the line end and its "\r" are wiped
      {"123456789\n", 0},       // a refused line is wiped whole
      {"", 0},
  };
  for (const auto& c : cases) {
    InputPipe in(c.input);
    uint8_t buffer[kCapacity];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    size_t length = 99;
    ReadSecretLine(in.Fd(), buffer, kCapacity, &length);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.input);
    for (size_t i = c.length; i < kCapacity; ++i) {
      EXPECT_EQ(buffer[i], 0) << testing::PrintToString(c.input) << " byte " << i;
    }
  }
}

TEST(SecretLineTest, EndlessInputIsRefusedWithoutReadingItAll) {
  const int zeros = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zeros, 0);
  uint8_t buffer[kCapacity];
  size_t length = 99;
  EXPECT_EQ(ReadSecretLine(zeros, buffer, kCapacity, &length), LineRead::kTooLong);
  EXPECT_EQ(length, 0u);
  close(zeros);
}

TEST(SecretLineTest, ReadFailuresAndBadArguments) {
  uint8_t buffer[kCapacity];
  size_t length = 99;
  EXPECT_EQ(ReadSecretLine(-1, buffer, kCapacity, &length), LineRead::kFailed);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ReadSecretLine(0, nullptr, kCapacity, &length), LineRead::kFailed);
  EXPECT_EQ(ReadSecretLine(0, buffer, kCapacity, nullptr), LineRead::kFailed);
}

TEST(SecretLineTest, FixedLineReadsClearsAndRefuses) {
  SecretLine<4> line;
  InputPipe in("abcd\r\nabcde\n");
  ASSERT_EQ(line.ReadFrom(in.Fd()), LineRead::kLine);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(line.data()), line.size()), "abcd");
  line.Clear();
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(line.ReadFrom(in.Fd()), LineRead::kTooLong);
  EXPECT_EQ(line.size(), 0u);
}

}  // namespace
}  // namespace vireo
