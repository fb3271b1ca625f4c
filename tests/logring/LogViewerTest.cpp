// `vireo log`: the viewer reads the ring as its reader while other
// processes write, prints each record once, and follows until told to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/SharedLogRing.h"
#include "support/ChildProcess.h"
#include "support/ObjectNamespace.h"
#include "support/Result.h"

namespace vireo {
namespace {

using test::ChildRun;

class LogViewerTest : public ::testing::Test {
 protected:
  ChildRun Vireo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VIREO_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunChild(argv);
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  test::PrivateObjectNamespace objects_;
};

TEST_F(LogViewerTest, NoRingYetIsNothingToShow) {
  const ChildRun run = Vireo({"log"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Vireo({"log", "--bogus"}).exitCode, 2);
}

TEST_F(LogViewerTest, PrintsEachRecordOnceAndConsumesIt) {
  logring::ShmLogger writer;
  ASSERT_EQ(writer.Attach(), result::kOk);
  writer.Write(2, "/src/transport/Driver.cpp", 36, "u4Result = 80100016");
  writer.Write(3, "/src/x/Odd.cpp", 7, "bell\a and \"quotes\"");
  ChildRun run = Vireo({"log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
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
  EXPECT_EQ(reader.View().Progress(), 2u);
  EXPECT_EQ(reader.View().AttachCount(), 1u) << "the viewer does not count as a writer";

  writer.Write(1, "/src/a/B.cpp", 5, "one");
  run = Vireo({"--json", "log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string json = run.out;
  ASSERT_EQ(json.back(), '\n');
  EXPECT_EQ(json.rfind("{\"time\":\"", 0), 0u) << json;
  EXPECT_NE(json.find("Z\",\"process\":" + pid + ",\"thread\":" + tid +
                      ",\"level\":1,\"source\":\"/src/a/B.cpp\",\"line\":5,\"message\":\"one\",\"complete\":true}\n"),
            std::string::npos)
      << json;
}

TEST_F(LogViewerTest, FollowShowsWhatOtherProcessesWriteUntilStopped) {
  test::ChildProcess follow({VIREO_CLI_BIN, "--json", "log", "--follow"});
  ASSERT_TRUE(follow.Started());
  // The viewer waits for the ring to exist; this process makes it and writes.
  logring::ShmLogger writer;
  ASSERT_EQ(writer.Attach(), result::kOk);
  for (int i = 0; i < 200; ++i) writer.Write(2, "Writer.cpp", i, "while following");
  ASSERT_TRUE(follow.WaitForOutput([](const std::string& out) { return Count(out, "while following") == 200; }));
  writer.Write(2, "Writer.cpp", 999, "the last one");
  ASSERT_TRUE(follow.WaitForOutput([](const std::string& out) { return out.find("the last one") != std::string::npos; }));
  const ChildRun run = follow.Stop(SIGTERM);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Count(run.out, "\n"), 201u) << "one line per record, none twice";
}

}  // namespace
}  // namespace vireo
