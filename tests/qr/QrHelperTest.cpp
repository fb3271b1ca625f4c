// The QR helper round trip: images made by qrencode, decoded by vireo-qr as
// the programs start it (no shell, a private directory removed afterwards),
// and the screen of an X11 server captured through Qt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/QrHelper.h"
#include "support/WaitFor.h"

namespace vireo {
namespace {

#ifndef VIREO_QR_BIN
// Runs ScanQrCodes against generated images, damaged input, a missing or hanging helper, and the
// screen of a real or absent display. The fixture gives each test its own directory and points the
// helper variable and TMPDIR into its setup, so a test can swap the helper or check that nothing
// was left behind. Tests that change the display variables do so around the scan, since the scan
// takes its surroundings from the environment. Without VIREO_QR_BIN this skipped test is the only
// one built.
TEST(QrHelperTest, NotBuilt) { GTEST_SKIP() << "vireo-qr needs Qt 6 and ZXing-cpp"; }
#else

// Returns the first PATH entry that holds an executable of this name. Empty entries are passed
// over, and an unset PATH finds nothing.
std::optional<std::string> OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  }
  return std::nullopt;
}

// Runs a program with its arguments (no shell) and waits; its exit status.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  // The pointers lead into the caller's strings, which have to live until the exec; the array must
  // end in a null pointer.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(raw[0], raw.data());
    // Reached only if the exec failed. _exit keeps the child, a copy of the test process, from
    // running the parent's exit handlers or flushing its buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status; -1 keeps it from passing for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads up to the first NUL and not by size, so the bytes have to contain one.
std::string Text(const SecretBytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }

class QrHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("qrencode")) GTEST_SKIP() << "qrencode is not installed (scripts/install-deps.sh)";
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/vireo-qr-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The images lie in dir_ and temporary files in this directory below it, so an empty tmp_
    // after a scan shows that the helper's files are gone.
    tmp_ = dir_ + "/tmp";
    std::filesystem::create_directory(tmp_);
    setenv(kQrHelperVariable, VIREO_QR_BIN, 1);
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) previousTmp_ = previous;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kQrHelperVariable);
    if (previousTmp_) {
      setenv("TMPDIR", previousTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // The name is still empty when SetUp skipped before making the directory, as TearDown runs
    // then too.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Encode(const std::string& name, const std::string& text, const std::vector<std::string>& options = {}) {
    const std::string path = dir_ + "/" + name;
    std::vector<std::string> argv = {"qrencode", "-o", path};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(text);
    // EXPECT because a function that returns a value cannot use ASSERT; the path comes back even
    // if qrencode failed.
    EXPECT_EQ(RunProgram(argv), 0) << name;
    return path;
  }

  std::string dir_, tmp_;
  std::optional<std::string> previousTmp_;
};

TEST_F(QrHelperTest, RoundTripOfAnOtpauthUri) {
  const std::string uri = "otpauth://totp/B%C3%A4ckerei:j%C3%BCrgen?secret=JBFHX9CSUMMI2IFV&issuer=B%C3%A4ckerei";
  const QrScanResult scan = ScanQrCodes(Encode("code.png", uri));
  ASSERT_EQ(scan.outcome, QrScanOutcome::Found) << scan.message;
  ASSERT_EQ(scan.texts.size(), 1u);
  // The percent escapes must come back as they went in: %C3%A4 is not decoded on the way.
  EXPECT_EQ(Text(scan.texts[0]), uri);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "the helper's private directory is left behind";
}

TEST_F(QrHelperTest, EveryCodeOfAnImageAndTextsWithLineBreaks) {
  const std::string first = Encode("a.png", "otpauth://totp/a?secret=JBFHX9CSUMMI2IFV", {"-s", "4"});
  const std::string second = Encode("b.png", "two\nlines", {"-s", "4"});
  const std::string both = dir_ + "/both.png";
  if (!OnPath("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  ASSERT_EQ(RunProgram({"convert", first, second, "+append", both}), 0);
  const QrScanResult scan = ScanQrCodes(both);
  ASSERT_EQ(scan.outcome, QrScanOutcome::Found) << scan.message;
  std::vector<std::string> texts;
  for (const auto& t : scan.texts) texts.push_back(Text(t));
  // The order in which the codes are found is not part of the check, so both sides are compared
  // sorted.
  std::sort(texts.begin(), texts.end());
  // The line break inside the second code comes back as a space, so each code still gives one
  // text.
  EXPECT_EQ(texts, (std::vector<std::string>{"otpauth://totp/a?secret=JBFHX9CSUMMI2IFV", "two lines"}));
}

TEST_F(QrHelperTest, ImageWithoutCodeUnreadableImageAndMissingHelper) {
  const std::string blank = dir_ + "/blank.pgm";
  {
    FILE* f = std::fopen(blank.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A valid binary PGM of 32 by 32 white pixels: it can be read, so the outcome must be
    // NoneFound and not Failed.
    std::fprintf(f, "P5 32 32 255\n");
    for (int i = 0; i < 32 * 32; ++i) std::fputc(0xFF, f);
    std::fclose(f);
  }
  EXPECT_EQ(ScanQrCodes(blank).outcome, QrScanOutcome::NoneFound);

  const std::string garbage = dir_ + "/garbage.png";
  {
    FILE* f = std::fopen(garbage.c_str(), "wb");
    std::fputs("\x89PNG not really", f);
    std::fclose(f);
  }
  QrScanResult scan = ScanQrCodes(garbage);
  EXPECT_EQ(scan.outcome, QrScanOutcome::Failed);
  EXPECT_NE(scan.message.find("cannot read an image"), std::string::npos) << scan.message;

  setenv(kQrHelperVariable, (dir_ + "/no-such-helper").c_str(), 1);
  // The same image was readable above, so this failure can only come from the helper's path.
  scan = ScanQrCodes(blank);
  EXPECT_EQ(scan.outcome, QrScanOutcome::Failed);
  EXPECT_NE(scan.message.find("cannot be started"), std::string::npos) << scan.message;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(QrHelperTest, HelperThatHangsIsStoppedAtTheDeadline) {
  // A stand-in helper that never ends.
  const std::string hang = dir_ + "/hang.sh";
  {
    FILE* f = std::fopen(hang.c_str(), "w");
    // exec turns the shell into the sleep, so stopping the helper's process leaves no child
    // running.
    std::fputs("#!/bin/sh\nexec sleep 600\n", f);
    std::fclose(f);
    // A new file is not executable by itself. It is closed first because Linux refuses to run a
    // file that is open for writing.
    chmod(hang.c_str(), 0700);
  }
  setenv(kQrHelperVariable, hang.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  const QrScanResult scan = ScanQrCodes(dir_ + "/x.png", std::chrono::milliseconds(300));
  EXPECT_EQ(scan.outcome, QrScanOutcome::Failed);
  EXPECT_NE(scan.message.find("in time"), std::string::npos) << scan.message;
  // Well above the 300 ms limit for slow machines, yet far below 600 seconds, so the helper was
  // stopped and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// The screen of an X server (Xvfb) whose root window shows a QR code.
TEST_F(QrHelperTest, ScreenOfAnX11ServerIsCaptured) {
  const auto xvfb = OnPath("Xvfb");
  if (!xvfb || !OnPath("display")) GTEST_SKIP() << "Xvfb and ImageMagick's display are needed";
  const std::string uri = "otpauth://totp/Screen:eve?secret=JBFHX9CSUMMI2IFV";
  const std::string image = Encode("screen.png", uri, {"-s", "8"});
  // Starts between 90 and 189 by process number, so that parallel runs tend to begin apart:
  // process 1234 starts at 124. The loop then passes displays that already have a socket.
  int number = 90 + static_cast<int>(getpid() % 100);
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string display = ":" + std::to_string(number);
  const pid_t server = fork();
  if (server == 0) {
    execl(xvfb->c_str(), "Xvfb", display.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The socket appears once the server can be reached. The result is kept rather than asserted
  // here, because leaving the test now would leave the server running.
  const bool up = test::WaitFor(
      [&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)); }, std::chrono::seconds(20));
  std::optional<std::string> previousDisplay;
  if (const char* d = std::getenv("DISPLAY")) previousDisplay = d;
  if (up) {
    // The picture as the root window's background; the X server keeps it.
    RunProgram({"display", "-display", display, "-window", "root", image});
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }
  // An empty path asks for the screen instead of a file.
  const QrScanResult scan = up ? ScanQrCodes("") : QrScanResult{};
  kill(server, SIGTERM);
  // Server and DISPLAY are dealt with before the first ASSERT, which would return and skip this.
  waitpid(server, nullptr, 0);
  if (previousDisplay) {
    setenv("DISPLAY", previousDisplay->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_TRUE(up) << "Xvfb did not start";
  ASSERT_EQ(scan.outcome, QrScanOutcome::Found) << scan.message;
  // X repeats a background picture to fill the window, so several copies may be found; each must
  // hold the same text.
  for (const auto& text : scan.texts) EXPECT_EQ(Text(text), uri);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(QrHelperTest, NoGraphicalSessionSaysSo) {
  // Copies, since the pointers from getenv may not stay valid once the variables are removed.
  std::optional<std::string> display, wayland;
  if (const char* d = std::getenv("DISPLAY")) display = d;
  if (const char* w = std::getenv("WAYLAND_DISPLAY")) wayland = w;
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  const QrScanResult scan = ScanQrCodes("");
  if (display) setenv("DISPLAY", display->c_str(), 1);
  if (wayland) setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
  EXPECT_EQ(scan.outcome, QrScanOutcome::Failed);
  EXPECT_NE(scan.message.find("neither X11 nor Wayland"), std::string::npos) << scan.message;
}
#endif

}  // namespace
}  // namespace vireo
