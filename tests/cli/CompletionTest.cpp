// The completion scripts that `vireo completion bash|zsh|fish` prints: the
// bash one sourced into bash and asked, as bash asks it, what it offers at
// several positions (commands, sub-commands, options, fixed values, files,
// the device paths of `vireo list`); the zsh one's walker and the fish one
// asked the same where those shells are installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/VirtualKeyFixture.h"

namespace vireo::test {
namespace {

// Empty lines are dropped because bash's `printf '%s\n'` prints one blank line when `COMPREPLY` is
// empty. No offers thus become an empty list. Sorting makes the comparison independent of the
// order a shell prints in.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

class CompletionTest : public VirtualKeyFixture {
 protected:
  // The base fixture is set up first, and the work directory takes its name from that fixture's
  // directory. `mkdir` fails on a directory that already exists, so files left by another run
  // cannot be mixed in.
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    work_ = VhidDir() + "-work";
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    for (const char* shell : {"bash", "zsh", "fish"}) {
      const ChildRun run = RunChild({VIREO_CLI_BIN, "completion", shell});
      ASSERT_EQ(run.exitCode, 0) << shell << ": " << run.err;
      // The unnamed stream is closed at the end of the statement, so the script is completely
      // written before a shell sources it.
      std::ofstream(work_ + "/completion." + shell) << run.out;
    }
    // Gives file completion something to find; the name is what counts, not the content.
    std::ofstream(work_ + "/qr-code.png") << "not really an image";
  }
  // The work directory lies beside the fixture's directory, not in it, and is therefore removed
  // here.
  void TearDown() override {
    RunChild({"/bin/rm", "-rf", work_});
    VirtualKeyFixture::TearDown();
  }

  // Runs `script` in `shell` inside the work directory, with the CLI under
  // test first on PATH as `vireo` and no smart-card service.
  ChildRun RunShell(const std::string& shell, const std::string& script) {
    const std::string bin = work_ + "/bin";
    // `-p` here and `-sf` below make the set-up repeatable, since one test may call this function
    // many times.
    RunChild({"/bin/mkdir", "-p", bin});
    RunChild({"/bin/ln", "-sf", VIREO_CLI_BIN, bin + "/vireo"});
    // The script is named after the last part of the shell's path, so `/usr/bin/zsh` gives
    // `run.zsh`. A further call for the same shell overwrites it.
    const std::string file = work_ + "/run." + shell.substr(shell.rfind('/') + 1);
    // The paths are put between single quotes, so they must not contain one. Exit code 9 marks a
    // failed `cd`, and the callers use 8 for a completion script that could not be sourced.
    std::ofstream(file) << "cd '" << work_ << "' || exit 9\n"
                                            << "export PATH='" << bin << "':$PATH\n"
                                            << "export PCSCLITE_CSOCK_NAME=/nonexistent/pcscd.comm\n"
                                            << script;
    return RunChild({shell, file});
  }

  // What bash's completion of `line` (the cursor at its end) offers.
  std::vector<std::string> Bash(const std::string& line) {
    // Rebuilds the variables bash sets for a completion function. `read -a` drops a trailing
    // space, so an empty word is added back for it: `vireo to` gives two words with the cursor on
    // `to`, while `vireo ` gives `vireo` and an empty word. In both cases `COMP_CWORD` ends up as
    // 1. `line` stands in single quotes and must not contain one.
    const ChildRun run = RunShell("/bin/bash",
                                  "source ./completion.bash || exit 8\n"
                                  "read -r -a COMP_WORDS <<< '" + line + "'\n"
                                  "COMP_CWORD=${#COMP_WORDS[@]}\n"
                                  "case '" + line + "' in *' ') COMP_WORDS+=(''); esac\n"
                                  "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                                  "_vireo\n"
                                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    EXPECT_EQ(run.exitCode, 0) << line << ": " << run.err;
    return Lines(run.out);
  }

  // The device paths of `vireo --json list`, sorted.
  std::vector<std::string> ListedPaths() {
    const ChildRun list = RunChild({VIREO_CLI_BIN, "--json", "list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    std::vector<std::string> paths;
    // Scans for the key text instead of parsing JSON. The value begins 8 characters on, the length
    // of `"path":"`.
    for (size_t at = list.out.find("\"path\":\""); at != std::string::npos;
         at = list.out.find("\"path\":\"", at + 1)) {
      std::string path;
      for (size_t i = at + 8; i < list.out.size() && list.out[i] != '"'; ++i) {
        // Skipping the backslash takes the next character literally, so an escaped quote does not
        // end the path and a doubled backslash becomes one.
        if (list.out[i] == '\\') ++i;  // the JSON escapes of \\ and \"
        path += list.out[i];
      }
      paths.push_back(path);
    }
    return Sorted(paths);
  }

  std::string work_;
};

// A trailing space in `line` matters: without it the last word is being completed, with it a new
// word begins.
struct Position {
  const char* line;
  std::vector<std::string> offered;  // exactly these, in any order
};

// Compares complete lists, so a command or option added to the table needs its rows updated here.
// An empty list says nothing may be offered, as after `--name`, where the text is free, or after
// the last operand of `hotp keypad on `.
TEST_F(CompletionTest, BashOffersWhatTheTableHoldsAtEachPosition) {
  const std::vector<std::string> common = {"--device", "--help", "--json", "--pin-stdin", "--secret-stdin",
                                           "--version"};
  std::vector<std::string> featureOptions = {"--fido", "--otp"};
  // A bare `--` after a command offers its own options together with the common ones.
  featureOptions.insert(featureOptions.end(), common.begin(), common.end());
  const Position positions[] = {
      {"vireo ", {"apdu", "completion", "features", "fido", "fp", "help", "hotp", "info", "list", "log", "totp"}},
      {"vireo to", {"totp"}},
      {"vireo --json f", {"features", "fido", "fp"}},
      {"vireo totp ", {"add", "add-uri", "code", "delete", "import-qr", "list", "reset"}},
      {"vireo fido ", {"always-uv", "change-pin", "credentials", "min-pin-length", "reset", "set-pin"}},
      {"vireo fido credentials ", {"delete", "list", "rename"}},
      {"vireo fido credentials delete 0a1b2c3d --f", {"--force"}},
      {"vireo totp add alice --period ", {"30", "60"}},
      {"vireo totp add --issuer Example --digits ", {"6", "8"}},
      {"vireo hotp generate --digits ", {"6", "8"}},
      {"vireo hotp keypad ", {"off", "on"}},
      {"vireo --json hotp enter o", {"off", "on"}},
      {"vireo features --fido ", {"off", "on"}},
      {"vireo features --", featureOptions},
      {"vireo fido reset --f", {"--force"}},
      {"vireo fp enroll --n", {"--name"}},
      {"vireo fp enroll --name ", {}},
      {"vireo fp rename ", {}},
      {"vireo completion ", {"bash", "fish", "zsh"}},
      {"vireo help h", {"help", "hotp"}},
      {"vireo totp import-qr qr", {"qr-code.png"}},
      {"vireo hotp keypad on ", {}},
  };
  for (const Position& position : positions) {
    // Every position starts a new bash, so no state passes between them. The closing `|` in the
    // message makes a trailing space visible.
    EXPECT_EQ(Bash(position.line), Sorted(position.offered)) << "at: " << position.line << "|";
  }
}

TEST_F(CompletionTest, BashOffersTheDevicePathsThatListPrints) {
  StartKey("bio");
  const std::vector<std::string> paths = ListedPaths();
  // Stops the test if the key's interfaces are not listed, since two empty lists would otherwise
  // compare equal.
  ASSERT_EQ(paths.size(), 2u);  // the bio key's two interfaces
  EXPECT_EQ(Bash("vireo --device "), Sorted(paths));
  // The common option has to work after a sub-command as well as directly after `vireo`.
  EXPECT_EQ(Bash("vireo totp list --device "), Sorted(paths));
}

TEST_F(CompletionTest, ZshWalkerAgreesWithBash) {
  if (access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  // `-n` parses the script without running it, so a syntax error is reported separately from a
  // wrong answer.
  const ChildRun syntax = RunShell("/usr/bin/zsh", "zsh -n ./completion.zsh\n");
  ASSERT_EQ(syntax.exitCode, 0) << syntax.err;
  // `compdef` belongs to zsh's completion system, which is not loaded here, so an empty function
  // takes its place. The walker is then called directly, with the word being completed (here
  // empty) first and the words before it after that.
  const ChildRun run = RunShell("/usr/bin/zsh",
                                "compdef() { :; }\n"
                                "source ./completion.zsh || exit 8\n"
                                "_vireo_candidates '' totp add alice --period\n"
                                "_vireo_candidates '' hotp keypad\n"
                                "_vireo_candidates '' fido\n"
                                "_vireo_candidates '' totp import-qr\n"
                                "_vireo_candidates '' --device\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The walker answers with a kind: `words` followed by fixed candidates, or `files` or `devices`
  // for what is looked up later. The output is compared unsorted, hence `on off` here where the
  // bash test has `off`, `on`.
  EXPECT_EQ(run.out,
            "words 30 60\n"
            "words on off\n"
            "words always-uv change-pin credentials min-pin-length reset set-pin\n"
            "files\n"
            "devices\n");
}

TEST_F(CompletionTest, FishCompletesFromTheSameTable) {
  if (access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
  StartKey("bio");
  const std::vector<std::string> paths = ListedPaths();
  // Also guards the indexing of `paths[0]` and `paths[1]` below.
  ASSERT_EQ(paths.size(), 2u);
  // `complete -C` prints the candidates for a command line, and the `==` lines keep the four
  // answers apart.
  const ChildRun run = RunShell("/usr/bin/fish",
                                "source ./completion.fish; or exit 8\n"
                                "complete -C 'vireo hotp keypad '\n"
                                "echo ==\n"
                                "complete -C 'vireo totp add x --digits '\n"
                                "echo ==\n"
                                "complete -C 'vireo fido '\n"
                                "echo ==\n"
                                "complete -C 'vireo --json --device '\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Fish's own output order is compared as it comes; the device paths are expected in the sorted
  // order of `ListedPaths`.
  EXPECT_EQ(run.out,
            "off\non\n==\n6\n8\n==\n"
            "always-uv\nchange-pin\ncredentials\nmin-pin-length\nreset\nset-pin\n==\n" +
                paths[0] + "\n" + paths[1] + "\n");
}

}  // namespace
}  // namespace vireo::test
