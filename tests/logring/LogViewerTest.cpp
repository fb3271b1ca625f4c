// `vireo log`: the viewer reads the ring as its reader while other
// processes write, prints each record once, and follows until told to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SharedLogRing.h"
#include "support/ChildProcess.h"
#include "support/LogRing.h"
#include "support/ObjectNamespace.h"
#include "support/Result.h"

namespace vireo {
namespace {

using test::ChildRun;

// Well-formed UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF): the length of the character at `at`, 0 when there is none.
size_t Utf8Length(std::string_view text, size_t at) {
  // Plain char may be signed, in which case 0xC3 would read as a negative number and fail the
  // range tests below. The cast prevents that.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // Only the lead bytes E0, ED, F0 and F4 narrow this range. ED A0 80, a surrogate, has length 3
  // but high 0x9F, so its second byte A0 fails. C0 AF, an overlong form, fails earlier because no
  // branch takes the lead C0.
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead == 0xE0) length = 3, low = 0xA0;
  else if (lead == 0xED) length = 3, high = 0x9F;
  else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
  else if (lead == 0xF0) length = 4, low = 0x90;
  else if (lead == 0xF4) length = 4, high = 0x8F;
  else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
  else return 0;
  // The length test must come first, since it keeps byte(at + 1) inside the text. A lone E2 at the
  // end wants three bytes, finds one and gives 0.
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// What a terminal would act on: bytes that are not UTF-8, or a C0, DEL or C1
// control other than the line ends. Empty when there is none.
std::string TerminalHazard(std::string_view text) {
  // The header has no increment. The step is the character's length, and a length of 0 returns
  // first, so the loop advances on each turn.
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8Length(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    if (length == 0) return "byte " + std::to_string(c) + " at " + std::to_string(at);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so after a C2 lead the second byte decides.
    // Reading it stays in range because Utf8Length has already accepted both bytes. A tab or
    // carriage return counts as a hazard too.
    if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0)) {
      return "control at " + std::to_string(at);
    }
    at += length;
  }
  return {};
}

// A strict reader of one JSON text (RFC 8259): true when a JSON parser
// would take `text` whole.
class JsonText {
 public:
  // Keeps a view, not a copy, so the caller's text must outlive this object.
  explicit JsonText(std::string_view text) : text_(text) {}
  // Good for one call per object: at_ stays where reading stopped, so a second call would not
  // start at the beginning again.
  bool Valid() {
    Space();
    if (!Value()) return false;
    Space();
    // Anything left after the value and its trailing space makes the text invalid, so two objects
    // on one line are refused.
    return at_ == text_.size();
  }

 private:
  // Stands in for a bounds check in the callers. At the end it gives NUL, which no branch of the
  // grammar accepts, so cut text fails instead of being read past its end.
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void Space() {
    while (at_ < text_.size() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
  }
  // substr shortens itself near the end, so a cut "tru" compares unequal to "true" and is not read
  // out of range.
  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // The first character alone selects the rule, with no going back. Nested arrays and objects
  // recurse through Members, one level of stack for each level of nesting.
  bool Value() {
    switch (Peek()) {
      case '{': return Members('}', true);
      case '[': return Members(']', false);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  // Entered with at_ on the opening bracket, and on success leaves it just past the closing one.
  // `keyed` adds the string and colon before each value. The empty form is taken only before the
  // loop, so in "[1,]" the bracket after the comma is handed to Value, which refuses it.
  bool Members(char close, bool keyed) {
    ++at_;
    Space();
    if (Peek() == close) return ++at_, true;
    for (;;) {
      Space();
      if (keyed) {
        if (!String()) return false;
        Space();
        if (Peek() != ':') return false;
        ++at_;
        Space();
      }
      if (!Value()) return false;
      Space();
      if (Peek() == close) return ++at_, true;
      if (Peek() != ',') return false;
      ++at_;
    }
  }
  bool String() {
    if (Peek() != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return ++at_, true;
      // A raw control byte, even a line feed, is not allowed inside a string; it has to be written
      // as an escape.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        const char e = Peek();
        if (e == 'u') {
          // Here at_ is on the 'u', so the digits are at offsets 1 to 4. Once all four are known
          // to exist, the jump of 5 passes the 'u' and the digits and cannot leave the text.
          for (int i = 1; i <= 4; ++i) {
            if (at_ + i >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_ + i]))) return false;
          }
          at_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos && e != '\0') {
          ++at_;
        } else {
          return false;
        }
        continue;
      }
      const size_t length = Utf8Length(text_, at_);
      // A raw byte that is not UTF-8 fails the whole text, which is how a record byte the viewer
      // passed through unchanged would show up.
      if (length == 0) return false;
      at_ += length;
    }
    return false;
  }
  bool Number() {
    const size_t start = at_;
    if (Peek() == '-') ++at_;
    if (!std::isdigit(static_cast<unsigned char>(Peek()))) return false;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) ++at_;
    return at_ > start;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Text after the last newline is dropped: "a\nb" gives only "a". A count of lines therefore also
// demands that the last record's line was ended.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class LogViewerTest : public ::testing::Test {
 protected:
  ChildRun Vireo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VIREO_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunChild(argv);
  }
  // Steps by one character, so overlapping matches would count separately. It is static so that
  // the lambdas without captures in the follow test can call it.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Built before each test's body and destroyed after the body's own objects. The tests rely on
  // seeing no records but their own.
  test::PrivateObjectNamespace objects_;
};

TEST_F(LogViewerTest, NoRingYetIsNothingToShow) {
  const ChildRun run = Vireo({"log"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // A bad option has its own exit code, which keeps a usage error apart from an empty ring.
  EXPECT_EQ(Vireo({"log", "--bogus"}).exitCode, 2);
}

TEST_F(LogViewerTest, PrintsEachRecordOnceAndConsumesIt) {
  logring::ShmLogger writer;
  ASSERT_EQ(writer.Attach(), result::kOk);
  writer.Write(2, "/src/transport/Driver.cpp", 36, "u4Result = 80100016");
  writer.Write(3, "/src/x/Odd.cpp", 7, "bell\a and \"quotes\"");
  ChildRun run = Vireo({"log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The records are written by this very process and thread, so their ids are known here and can
  // be matched exactly.
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(gettid());
  EXPECT_NE(run.out.find("  pid " + pid + "  tid " + tid + "  L2  Driver.cpp:36  u4Result = 80100016\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("L3  Odd.cpp:7  bell\\x07 and \"quotes\"\n"), std::string::npos)
      << "control characters never reach the terminal: " << run.out;
  // Read once: the viewer is the ring's reader.
  EXPECT_EQ(Vireo({"log"}).out, "");
  logring::LogRingReader reader;
  ASSERT_EQ(reader.Open(), result::kOk);
  // Two records were written and both were read by the first run, so the reading position stands
  // at 2. The second, empty run did not move it.
  EXPECT_EQ(reader.View().Progress(), 2u);
  EXPECT_EQ(reader.View().AttachCount(), 1u) << "the viewer does not count as a writer";

  writer.Write(1, "/src/a/B.cpp", 5, "one");
  run = Vireo({"--json", "log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string json = run.out;
  ASSERT_EQ(json.back(), '\n');
  // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
  // that the two records consumed earlier do not come back.
  EXPECT_EQ(json.rfind("{\"time\":\"", 0), 0u) << json;
  EXPECT_NE(json.find("Z\",\"process\":" + pid + ",\"thread\":" + tid +
                      ",\"level\":1,\"source\":\"/src/a/B.cpp\",\"line\":5,\"message\":\"one\",\"complete\":true}\n"),
            std::string::npos)
      << json;
}

// Records are outside input: any bytes, cut anywhere, and slots whose writer
// died. The text output escapes what a terminal would act on; the JSON
// output is valid JSON whatever the bytes.
TEST_F(LogViewerTest, CraftedRecordsPrintSafelyAndDeadWritersSlotsAsIncomplete) {
  logring::ShmLogger writer;
  ASSERT_EQ(writer.Attach(), result::kOk);
  // The source's last 127 bytes begin inside a two-byte character; the
  // message cut at 4103 bytes ends inside a three-byte one.
  std::string source;
  // This makes 200 bytes. The last 127 start at offset 73, and odd offsets hold the second byte,
  // A9. After that orphan, 126 bytes remain, which are 63 whole characters.
  for (int i = 0; i < 100; ++i) source += "\xC3\xA9";
  // 4102 letters and the first byte of the three-byte character make 4103, so the cut leaves a
  // lone E2.
  writer.Write(2, source.c_str(), 1, std::string(4102, 'a') + "\xE2\x82\xAC");
  // The literal is split before "2J" because a hex escape takes every hex digit that follows, and
  // would swallow the 2. The same C1 control appears twice, once encoded as C2 9B and once as the
  // bare byte 9B.
  writer.Write(2, "Odd.cpp", 2, "\x1B[31mred\xC2\x9B" "2J\x9B raw C1\xFF end\xED\xA0\x80\xC0\xAF");
  // A writer claims the next slot and dies there: the slot holds nothing of
  // its own (here zeros). The next record waits for it, then passes it.
  std::unique_ptr<named::SharedMemoryBlock> block;
  ASSERT_EQ(named::SharedMemoryBlock::Open(logring::kBlockName, 0, block), result::kOk);
  // Two records are in the ring, so a count of 3 at offset 8 claims a third slot that nobody
  // fills. The next Write then lands in the fourth.
  const uint32_t claimed = 3;
  std::memcpy(block->Base() + 8, &claimed, 4);
  writer.Write(2, "Last.cpp", 3, "after the dead writer");

  ChildRun run = Vireo({"--json", "log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  // Three written records and the abandoned slot make four; the slot is reported, not skipped.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  for (const std::string& line : lines) EXPECT_TRUE(JsonText(line).Valid()) << line;
  std::string sourceShown = "\\ufffd";
  for (int i = 0; i < 63; ++i) sourceShown += "\xC3\xA9";
  EXPECT_NE(lines[0].find("\"source\":\"" + sourceShown + "\",\"line\":1,\"message\":\"" + std::string(4102, 'a') +
                          "\\ufffd\",\"complete\":true}"),
            std::string::npos)
      << lines[0].substr(0, 300);
  // An encoded control keeps its code point as an escape, while each undecodable byte becomes one
  // replacement character. The five at the end are ED, A0, 80, C0 and AF.
  EXPECT_NE(lines[1].find("\"message\":\"\\u001b[31mred\\u009b2J\\ufffd raw C1\\ufffd end"
                          "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\",\"complete\":true}"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"complete\":false}"), std::string::npos) << "the dead writer's slot: " << lines[2];
  EXPECT_NE(lines[3].find("\"message\":\"after the dead writer\",\"complete\":true}"), std::string::npos) << lines[3];

  // The same records again, as text.
  const uint32_t first = 0;
  // Puts the reading position at offset 12 back to 0, so the next run reads the four slots it has
  // already consumed.
  std::memcpy(block->Base() + 12, &first, 4);
  run = Vireo({"log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(TerminalHazard(run.out), "");
  lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  std::string sourceText = "\\xA9";
  for (int i = 0; i < 63; ++i) sourceText += "\xC3\xA9";
  const std::string cutLine = "  L2  " + sourceText + ":1  " + std::string(4102, 'a') + "\\xE2";
  // Keeps the subtraction below from wrapping around when the line is too short.
  ASSERT_GE(lines[0].size(), cutLine.size());
  // Only the end is compared, since the line starts with parts that vary from run to run.
  EXPECT_EQ(lines[0].substr(lines[0].size() - cutLine.size()), cutLine) << lines[0].substr(0, 300);
  EXPECT_NE(lines[1].find("Odd.cpp:2  \\x1B[31mred\\u009B2J\\x9B raw C1\\xFF end\\xED\\xA0\\x80\\xC0\\xAF"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].find("[incomplete record]"), std::string::npos);
  EXPECT_NE(lines[2].find("[incomplete record]"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("Last.cpp:3  after the dead writer"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find("[incomplete record]"), std::string::npos);
}

// A backslash shows doubled, so that every escape in the text output is one
// the viewer made: a record's own "\x1B" reads apart from the control.
TEST_F(LogViewerTest, BackslashesShowDoubledApartFromEscapes) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"text \\x1B", "text \\\\x1B"},
      {"control \x1B", "control \\x1B"},
      {"both \\x1B\x1B", "both \\\\x1B\\x1B"},
      {"C:\\keys\\", "C:\\\\keys\\\\"},
      {"\\u009B and \xC2\x9B", "\\\\u009B and \\u009B"},
  };
  logring::ShmLogger writer;
  ASSERT_EQ(writer.Attach(), result::kOk);
  for (const Case& c : cases) writer.Write(2, "Slash.cpp", 4, c.message);
  const ChildRun run = Vireo({"log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), std::size(cases)) << run.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string ending = "Slash.cpp:4  " + cases[i].shown;
    ASSERT_GE(lines[i].size(), ending.size()) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].size() - ending.size()), ending) << cases[i].message;
  }
}

TEST_F(LogViewerTest, FollowShowsWhatOtherProcessesWriteUntilStopped) {
  test::ChildProcess follow({VIREO_CLI_BIN, "--json", "log", "--follow"});
  ASSERT_TRUE(follow.Started());
  // The viewer waits for the ring to exist; this process makes it and writes.
  logring::ShmLogger writer;
  ASSERT_EQ(writer.Attach(), result::kOk);
  for (int i = 0; i < 200; ++i) writer.Write(2, "Writer.cpp", i, "while following");
  ASSERT_TRUE(follow.WaitForOutput([](const std::string& out) { return Count(out, "while following") == 200; }));
  // Written only after the first 200 were seen, so it shows that the viewer goes on following once
  // it has caught up.
  writer.Write(2, "Writer.cpp", 999, "the last one");
  ASSERT_TRUE(follow.WaitForOutput([](const std::string& out) { return out.find("the last one") != std::string::npos; }));
  const ChildRun run = follow.Stop(SIGTERM);
  // The signal must lead to an ordinary exit with code 0, not to death by signal.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Count(run.out, "\n"), 201u) << "one line per record, none twice";
}

}  // namespace
}  // namespace vireo
