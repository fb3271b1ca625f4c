#include "support/StoppedHost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "support/ProcessMemory.h"

extern char** environ;

namespace vireo::test {

namespace {

std::vector<uint8_t> Utf8(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> Utf16(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (unsigned char c : text) {
    bytes.push_back(c);
    bytes.push_back(0);
  }
  return bytes;
}

}  // namespace

int HostPipe(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return -1;
  return std::atoi(value);
}

void HostCheckpoint(int pipe, int index) {
  if (write(pipe, &index, sizeof index) != static_cast<ssize_t>(sizeof index)) _exit(4);
  raise(SIGSTOP);
}

void SearchHostAfterEachStep(const char* variable, const std::vector<HostStep>& steps, const std::string& present) {
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(variable) + "=" + std::to_string(results[1]));
  std::vector<char*> rawEnv;
  for (std::string& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);
  char* argv[] = {self, nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(results[0]);
    execve(self, argv, rawEnv.data());
    _exit(127);
  }
  close(results[1]);

  std::vector<SecretNeedle> needles;
  needles.push_back({"(present)", Utf16(present)});
  for (size_t i = 0; i < steps.size(); ++i) {
    const HostStep& step = steps[i];
    for (const std::string& secret : step.secrets) {
      needles.push_back({secret + " in UTF-8", Utf8(secret)});
      needles.push_back({secret + " in UTF-16", Utf16(secret)});
    }
    needles.insert(needles.end(), step.bytes.begin(), step.bytes.end());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << step.name << ": the host ended early, status " << status;
    int index = -1;
    ASSERT_EQ(read(results[0], &index, sizeof index), static_cast<ssize_t>(sizeof index));
    ASSERT_EQ(index, static_cast<int>(i)) << step.name;

    const MemorySearch search = SearchWritableMemory(child, needles);
    std::map<std::string, int> count;
    std::vector<MemoryFinding> left;
    for (const MemoryFinding& finding : search.findings) {
      ++count[finding.needle];
      bool allowed = false;
      for (const std::string& shown : step.shown) allowed |= finding.needle == shown + " in UTF-16";
      if (finding.needle != "(present)" && !allowed) left.push_back(finding);
    }
    EXPECT_GT(count["(present)"], 0) << step.name << ": the search did not find what the host holds ("
                                     << search.searchedBytes << " bytes searched)";
    EXPECT_TRUE(left.empty()) << "after \"" << step.name << "\":\n" << Describe(left);
    for (const std::string& shown : step.shown) {
      EXPECT_LE(count[shown + " in UTF-16"], 1) << step.name << ": " << shown << " is held more than once";
    }
    kill(child, SIGCONT);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status;
  close(results[0]);
}

}  // namespace vireo::test
