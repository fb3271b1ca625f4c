// The support library's bounds-checked routines, size-query copies and
// conversions, with the log lines their failures leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/Log.h"
#include "support/OxRoutines.h"
#include "support/Result.h"

namespace vireo {
namespace {

// Catches what the routines log for the life of the object.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };
  LogCapture() {
    previous_ = SetLogSink([this](int level, const char*, int, std::string_view text) {
      // The text arrives as a view, so it is copied into a string that can be read after the
      // logging call has returned.
      lines_.push_back({level, std::string(text)});
    });
  }
  // Puts back the sink that SetLogSink handed over, so captures have to end in the reverse order
  // of their start. One declared in a loop body starts each round with no lines.
  ~LogCapture() { SetLogSink(std::move(previous_)); }
  const std::vector<Line>& Lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
  LogSink previous_;
};

TEST(SupportRoutinesTest, StrCopyOfTenCharactersIntoFiveBytesKeepsFourAndLogsWhy) {
  LogCapture log;
  char dest[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_FALSE(OxStrCopy(dest, sizeof dest, "0123456789"));
  // Five bytes hold four characters and the NUL: 10 > 5 - 1, so the text is cut after "0123", and
  // the call still returns false.
  EXPECT_STREQ(dest, "0123");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, 3);
  EXPECT_EQ(log.Lines()[0].text, "OxStrCopy failed due to srclen > (cchDest-1)");
}

TEST(SupportRoutinesTest, MemCpyOfNothingIntoNothingSucceedsSilently) {
  LogCapture log;
  EXPECT_EQ(OxMemCpy(nullptr, 0, nullptr, 0), result::kOk);
  // A count of 0 wins over the pointer checks: a null destination is accepted even with a stated
  // size of 16.
  EXPECT_EQ(OxMemCpy(nullptr, 16, "abc", 0), result::kOk);
  EXPECT_TRUE(OxMemMove(nullptr, 0, nullptr, 0));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SupportRoutinesTest, MemCpyFailuresZeroTheDestinationAndSayWhy) {
  struct Case {
    bool nullDest;
    bool nullSrc;
    size_t destSize;
    size_t count;
    uint32_t expected;
    const char* reason;
    bool zeroed;
  };
  // The null destination leaves nothing to clear, while the other two refusals must wipe the
  // destination. The last row is the exact fit, 8 bytes into 8.
  const Case cases[] = {
      {true, false, 8, 4, result::kSupportBadArgument, "NULL == pvDest", false},
      {false, true, 8, 4, result::kSourceMissing, "NULL == pvSrc", true},
      {false, false, 3, 4, result::kDestinationTooSmall, "cchDest < cchCount", true},
      {false, false, 8, 8, result::kOk, nullptr, false},
  };
  const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason != nullptr ? c.reason : "success");
    LogCapture log;
    uint8_t dest[8];
    // 0xAA is neither zero nor one of the source bytes 1 to 8, so cleared, copied and untouched
    // bytes can be told apart.
    std::memset(dest, 0xAA, sizeof dest);
    EXPECT_EQ(OxMemCpy(c.nullDest ? nullptr : dest, c.destSize, c.nullSrc ? nullptr : source, c.count), c.expected);
    if (c.reason == nullptr) {
      EXPECT_EQ(std::memcmp(dest, source, 8), 0);
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, std::string("OxMemCpy failed due to ") + c.reason);
    if (c.zeroed) {
      for (size_t i = 0; i < c.destSize; ++i) EXPECT_EQ(dest[i], 0) << i;
      // With a size of 3 and a count of 4, bytes 0 to 2 must be zero and bytes 3 to 7 still 0xAA:
      // the clearing goes by the destination's size, not the count.
      for (size_t i = c.destSize; i < sizeof dest; ++i) EXPECT_EQ(dest[i], 0xAA) << "past the given size " << i;
    }
  }
}

TEST(SupportRoutinesTest, MemMoveHandlesOverlapAndRefusesWhatDoesNotFit) {
  LogCapture log;
  char text[] = "abcdef";
  // Bytes 0 to 4 move to places 1 to 5, and the NUL at 6 stays. A plain forward copy would read
  // bytes it had just overwritten and give "aaaaaa".
  EXPECT_TRUE(OxMemMove(text + 1, sizeof text - 1, text, 5));
  EXPECT_STREQ(text, "aabcde");
  char small[2] = {'x', 'y'};
  EXPECT_FALSE(OxMemMove(small, sizeof small, "abc", 3));
  // Unlike OxMemCpy, a refused move leaves the destination as it was.
  EXPECT_EQ(small[0], 'x');
  EXPECT_FALSE(OxMemMove(small, sizeof small, nullptr, 1));
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0].text,
            "OxMemMove failed due to NULL == pvDest || NULL == pvSrc || cchDest < cchCount");
}

TEST(SupportRoutinesTest, StrCatAppendsWhatFitsAndTellsEachRefusalApart) {
  struct Case {
    const char* start;   // nullptr: a destination without a terminator
    size_t size;
    const char* append;
    bool ok;
    // Null where the row has no resulting string to compare, as when the destination holds no NUL.
    const char* result;
    const char* reason;
  };
  // In the third row 5 - 2 - 1 leaves room for two characters, so "cd" is appended and the call
  // still returns false. In the fourth the first 4 bytes hold no NUL, so there is no end to append
  // at.
  const Case cases[] = {
      {"ab", 8, "cd", true, "abcd", nullptr},
      {"ab", 8, "", true, "ab", nullptr},
      {"ab", 5, "cdef", false, "abcd", "srclen > (cchDest - dstlen - 1)"},
      {nullptr, 4, "x", false, nullptr, "cchDest <= dstlen"},
      {"ab", 0, "x", false, nullptr, "paramters are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason != nullptr ? c.reason : c.result);
    LogCapture log;
    char dest[8];
    std::memset(dest, 'z', sizeof dest);
    if (c.start != nullptr) std::strcpy(dest, c.start);
    EXPECT_EQ(OxStrCat(dest, c.size, c.append), c.ok);
    if (c.result != nullptr) {
      EXPECT_STREQ(dest, c.result);
    }
    if (c.reason == nullptr) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(log.Lines()[0].text, std::string("OxStrCat failed due to ") + c.reason);
    }
  }
}

// OxStrVPrintf takes a pointer to a va_list, which only a variadic function can build. The
// null-list case calls the routine directly instead.
bool Format(char* dest, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = OxStrVPrintf(dest, size, format, &args);
  va_end(args);
  return ok;
}

TEST(SupportRoutinesTest, StrVPrintfTruncatesAndSaysTheBufferMayBeTooSmall) {
  LogCapture log;
  char dest[8];
  EXPECT_TRUE(Format(dest, sizeof dest, "%d-%s", 12, "ab"));
  EXPECT_STREQ(dest, "12-ab");
  EXPECT_FALSE(Format(dest, sizeof dest, "%s", "0123456789"));
  EXPECT_STREQ(dest, "0123456");
  EXPECT_FALSE(OxStrVPrintf(dest, sizeof dest, "%d", nullptr));
  EXPECT_FALSE(Format(nullptr, sizeof dest, "x"));
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[0].text, "OxStrVPrintf failed due to buffer may be too small");
  EXPECT_EQ(log.Lines()[1].text, "OxStrVPrintf failed due to argList is NULL");
  EXPECT_EQ(log.Lines()[2].text, "OxStrVPrintf failed due to paramters are invalid");
}

TEST(SupportRoutinesTest, SizeQueryCopyGivesTheNeededLengthFirst) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  uint32_t length = 0;
  // The length goes in as the buffer's capacity and comes out as the size needed. With a null
  // output the call only asks for that size.
  EXPECT_EQ(OxCopyOut(data, 5, nullptr, &length), result::kOk);
  EXPECT_EQ(length, 5u);
  uint8_t out[8] = {};
  // One byte short: the call refuses but sets the length to 5, so a caller can allocate and try
  // again.
  length = 4;
  EXPECT_EQ(OxCopyOut(data, 5, out, &length), result::kOutputTooSmall);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(out[0], 0) << "nothing written into a buffer that is too small";
  length = sizeof out;
  EXPECT_EQ(OxCopyOut(data, 5, out, &length), result::kOk);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::memcmp(out, data, 5), 0);
  EXPECT_EQ(OxCopyOut(data, 5, out, nullptr), result::kSupportBadArgument);

  // The text form counts the terminating NUL.
  char text[4];
  length = 0;
  EXPECT_EQ(OxCopyOutText("abc", nullptr, &length), result::kOk);
  EXPECT_EQ(length, 4u);
  length = 3;
  EXPECT_EQ(OxCopyOutText("abc", text, &length), result::kOutputTooSmall);
  EXPECT_EQ(length, 4u);
  // The refused call left the length at 4, which serves here as the capacity and is the size of
  // the array.
  EXPECT_EQ(OxCopyOutText("abc", text, &length), result::kOk);
  EXPECT_STREQ(text, "abc");
}

TEST(SupportRoutinesTest, ConversionsRoundTripAndRefuseBrokenText) {
  const char* samples[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "key \xF0\x9F\x94\x91"};
  for (const char* sample : samples) {
    SCOPED_TRACE(sample);
    uint32_t units = 0;
    ASSERT_EQ(OxMultiByteToUtf16(sample, nullptr, &units), result::kOk);
    std::u16string wide(units, u'\0');
    // The count includes the NUL, so it is 1 even for the empty sample and this cannot wrap. A
    // capacity of 0 with a real pointer must then be refused, not taken as a size query.
    uint32_t tooFew = units - 1;
    EXPECT_EQ(OxMultiByteToUtf16(sample, wide.data(), &tooFew), result::kOutputTooSmall);
    EXPECT_EQ(tooFew, units);
    ASSERT_EQ(OxMultiByteToUtf16(sample, wide.data(), &units), result::kOk);
    EXPECT_EQ(wide.back(), u'\0');
    uint32_t bytes = 0;
    ASSERT_EQ(OxUtf16ToMultiByte(wide.data(), nullptr, &bytes), result::kOk);
    // Bytes and units differ outside ASCII: the third sample takes 5 bytes plus the NUL, but 4
    // units plus the NUL.
    EXPECT_EQ(bytes, std::strlen(sample) + 1);
    std::string back(bytes, '\0');
    ASSERT_EQ(OxUtf16ToMultiByte(wide.data(), back.data(), &bytes), result::kOk);
    EXPECT_STREQ(back.c_str(), sample);
  }
  EXPECT_EQ(std::u16string(u"\U0001F511").size(), 2u);
  uint32_t length = 0;
  // In turn: a sequence cut short, an overlong form of the slash, an encoded surrogate, a value
  // above U+10FFFF, and a byte that UTF-8 does not use.
  for (const char* broken : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_EQ(OxMultiByteToUtf16(broken, nullptr, &length), kNoUnicodeTranslation) << broken;
  }
  // A high surrogate followed by an ordinary letter; the next array has a low one with nothing
  // before it. Neither half has a UTF-8 form alone.
  const char16_t loneHigh[] = {0xD83D, u'a', 0};
  const char16_t loneLow[] = {0xDC11, 0};
  EXPECT_EQ(OxUtf16ToMultiByte(loneHigh, nullptr, &length), kNoUnicodeTranslation);
  EXPECT_EQ(OxUtf16ToMultiByte(loneLow, nullptr, &length), kNoUnicodeTranslation);
}

TEST(SupportRoutinesTest, HexTextAndProgramDirectory) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  uint32_t length = 0;
  ASSERT_EQ(OxBytesToHexText(bytes, 3, nullptr, &length), result::kOk);
  // Two digits for each of the 3 bytes and the NUL. The zero byte must give "00", not end the
  // text.
  EXPECT_EQ(length, 7u);
  char text[7];
  ASSERT_EQ(OxBytesToHexText(bytes, 3, text, &length), result::kOk);
  EXPECT_STREQ(text, "00AB7F");

  length = 0;
  ASSERT_EQ(OxProgramDirectory(nullptr, &length), result::kOk);
  std::string dir(length, '\0');
  ASSERT_EQ(OxProgramDirectory(dir.data(), &length), result::kOk);
  // Drops the NUL that the length counts, so that back() is the last character of the path.
  dir.resize(length - 1);
  EXPECT_EQ(dir.back(), '/');
  char self[4096] = {};
  // readlink adds no NUL; the zeroed buffer and the size reduced by one provide it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(std::string(self).rfind(dir, 0), 0u) << self;
  // No slash after the directory means it is the one that holds the program, not one further up.
  EXPECT_EQ(std::string(self).find('/', dir.size()), std::string::npos);
}

}  // namespace
}  // namespace vireo
