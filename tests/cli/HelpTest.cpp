// The vireo command table and what is made from it: the usage line's
// grammar, `vireo help`, `vireo help COMMAND`, `vireo COMMAND --help`, and
// the man page, whose synopsis line for each command must be the table's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/Cli.h"
#include "cli/Help.h"

namespace vireo::cli {
namespace {

struct Ran {
  int code;
  std::string out;
  std::string err;
};

// Calls the CLI's `Run` inside the test process and keeps the two streams apart, so a test can
// tell help printed as a result from help printed with an error.
Ran RunCli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

// ---- the usage grammar --------------------------------------------------------

struct UsageCase {
  const char* usage;
  std::vector<CommandOption> options;
  std::vector<CommandOperand> operands;
};

// Shows how a usage line is split. Brackets with dashes make an option, and other words make
// operands. Alternatives stay in the text and are also split into choices: `[--period 30|60]` has
// the value `30|60` and the choices `30` and `60`. An operand such as `on|off` keeps the whole
// token as its name. Brackets around `COMMAND` and the trailing note in parentheses leave no trace
// in the result.
TEST(CommandTable, ReadsOptionsOperandsAndFixedValuesFromTheUsageLine) {
  const UsageCase cases[] = {
      {"", {}, {}},
      {"[--raw] HEX", {{"--raw", "", {}}}, {{"HEX", {}}}},
      {"on|off", {}, {{"on|off", {"on", "off"}}}},
      {"NAME [--issuer I] [--period 30|60] [--touch]",
       {{"--issuer", "I", {}}, {"--period", "30|60", {"30", "60"}}, {"--touch", "", {}}},
       {{"NAME", {}}}},
      {"ID NAME [--finger]", {{"--finger", "", {}}}, {{"ID", {}}, {"NAME", {}}}},
      {"[COMMAND]", {}, {{"COMMAND", {}}}},
      {"[--digits 6|8]   (a note for people)", {{"--digits", "6|8", {"6", "8"}}}, {}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.usage);
    std::vector<CommandOption> options;
    std::vector<CommandOperand> operands;
    ParseUsage(c.usage, options, operands);
    // The sizes must match before the loop indexes both vectors; a plain expectation would carry
    // on and could read past the shorter one.
    ASSERT_EQ(options.size(), c.options.size());
    for (size_t i = 0; i < options.size(); ++i) {
      EXPECT_EQ(options[i].name, c.options[i].name);
      EXPECT_EQ(options[i].value, c.options[i].value);
      EXPECT_EQ(options[i].choices, c.options[i].choices);
    }
    ASSERT_EQ(operands.size(), c.operands.size());
    for (size_t i = 0; i < operands.size(); ++i) {
      EXPECT_EQ(operands[i].name, c.operands[i].name);
      EXPECT_EQ(operands[i].choices, c.operands[i].choices);
    }
  }
}

TEST(CommandTable, RefusesUsageLinesOutsideTheGrammar) {
  // In turn: an unclosed bracket, an option without brackets, an option with two values, an
  // unclosed note, and two operands within one pair of brackets.
  for (const char* usage : {"[--raw", "--raw HEX", "[--a b c]", "(note", "[A B]"}) {
    std::vector<CommandOption> options;
    std::vector<CommandOperand> operands;
    EXPECT_THROW(ParseUsage(usage, options, operands), std::invalid_argument) << usage;
  }
}

TEST(CommandTable, EveryCommandHasASummaryAndTheGroupsTheirSubCommands) {
  for (const char* name : {"list", "apdu", "info", "features", "fido reset", "fp enroll", "hotp write", "totp add",
                           "log", "help", "completion"}) {
    EXPECT_EQ(Commands().count(name), 1u) << name;
  }
  for (const auto& [name, command] : Commands()) {
    EXPECT_FALSE(command.help.summary.empty()) << name;
    // The map key and the command's own name must agree, since other tests look up by one and
    // print the other.
    EXPECT_EQ(command.name, name);
  }
  // Sub-commands come back sorted and without the group's name in front.
  EXPECT_EQ(SubCommands("hotp"), (std::vector<std::string>{"delete", "enter", "generate", "keypad", "write"}));
  EXPECT_TRUE(IsCommandGroup("fido"));
  EXPECT_FALSE(IsCommandGroup("list"));
}

// ---- help -----------------------------------------------------------------------

TEST(Help, ListsEveryCommandWithItsSummary) {
  // The first element spells out its type so that the loop can deduce it for the bare braces after
  // it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help"}, {"--help"}, {"-h"}}) {
    const Ran ran = RunCli(args);
    EXPECT_EQ(ran.code, kExitOk);
    EXPECT_NE(ran.out.find("usage: vireo [--device PATH] [--json]"), std::string::npos);
    for (const auto& [name, command] : Commands()) {
      // The spaces around the name keep a short one from matching inside a longer one: `  list `
      // is not found in `  totp list `, which has a single space before `list`.
      EXPECT_NE(ran.out.find("  " + name + " "), std::string::npos) << name;
      EXPECT_NE(ran.out.find(command.help.summary), std::string::npos) << name;
    }
  }
}

TEST(Help, HelpCommandAndDashDashHelpPrintTheSameForEveryCommand) {
  for (const auto& [name, command] : Commands()) {
    SCOPED_TRACE(name);
    std::vector<std::string> words;
    std::istringstream split(name);
    // A table name can hold several words, as in `fido reset`, but the CLI takes them as separate
    // arguments.
    for (std::string word; split >> word;) words.push_back(word);
    std::vector<std::string> helpArgs{"help"};
    helpArgs.insert(helpArgs.end(), words.begin(), words.end());
    std::vector<std::string> dashArgs = words;
    dashArgs.push_back("--help");
    const Ran viaHelp = RunCli(helpArgs);
    const Ran viaDash = RunCli(dashArgs);
    EXPECT_EQ(viaHelp.code, kExitOk);
    EXPECT_EQ(viaDash.code, kExitOk);
    EXPECT_EQ(viaHelp.out, viaDash.out);
    // Without a usage text no space is added, so the line ends directly after the name.
    const std::string usage = "usage: vireo " + name + (command.usage.empty() ? "" : " " + command.usage) + "\n";
    // `rfind` with position 0 tests the beginning alone, so the usage line must be the very first
    // output.
    EXPECT_EQ(viaHelp.out.rfind(usage, 0), 0u) << viaHelp.out;
    for (const auto& [item, text] : command.help.items) EXPECT_NE(viaHelp.out.find(text), std::string::npos) << item;
    if (!command.help.json.empty()) {
      EXPECT_NE(viaHelp.out.find(command.help.json), std::string::npos);
    }
  }
}

TEST(Help, GroupsListTheirSubCommands) {
  const Ran ran = RunCli({"help", "totp"});
  EXPECT_EQ(ran.code, kExitOk);
  for (const std::string& sub : SubCommands("totp")) EXPECT_NE(ran.out.find("  " + sub), std::string::npos) << sub;
  // A group without its sub-command is a usage error that shows the group.
  const Ran bare = RunCli({"fido"});
  // The same group information is wanted here, but on the error stream and with the usage exit
  // code, unlike `help totp` above.
  EXPECT_EQ(bare.code, kExitUsage);
  EXPECT_NE(bare.err.find("set-pin"), std::string::npos);
  EXPECT_NE(bare.err.find("error: fido needs a sub-command"), std::string::npos);
}

// Covers an unknown name after `help`, before `--help`, alone, and below a known group. Standard
// output must stay empty, so that a script reading it does not take an error for a result.
TEST(Help, UnknownCommandsAreUsageErrors) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "frobnicate"}, {"frobnicate", "--help"}, {"frobnicate"}, {"totp", "frob"}}) {
    const Ran ran = RunCli(args);
    EXPECT_EQ(ran.code, kExitUsage) << args[0];
    EXPECT_TRUE(ran.out.empty());
    EXPECT_NE(ran.err.find("error: unknown command"), std::string::npos) << ran.err;
  }
}

// ---- the man page -----------------------------------------------------------------

std::string ReadSource(const std::string& relative) {
  // A file that cannot be opened gives an empty string rather than an error, so a caller that
  // needs a clear message has to check for that.
  std::ifstream in(std::string(VIREO_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A usage line in the man page's markup: *literal*, _PLACEHOLDER_, fixed
// values *a*|*b*.
std::string Value(const std::string& value, const std::vector<std::string>& choices) {
  // A free value such as `I` becomes `_I_`. With choices the original text is not used, and the
  // result is built from them: `30` and `60` give `*30*|*60*`.
  if (choices.empty()) return "_" + value + "_";
  std::string text;
  for (const std::string& choice : choices) text += (text.empty() ? "*" : "|*") + choice + "*";
  return text;
}

// Walks the usage text again to learn the order in which operands and options are mixed, and takes
// their details from the parsed lists. The two counters rely on those lists being in usage order.
// For a command `x` with the usage `NAME [--issuer I]` the result is `*x* _NAME_ [*--issuer*
// _I_]`.
std::string ManSynopsis(const Command& command) {
  std::string line = "*" + command.name + "*";
  // Operands and options in the usage line's order.
  size_t operand = 0, option = 0;
  for (size_t i = 0; i < command.usage.size();) {
    if (command.usage[i] == ' ') {
      ++i;
      continue;
    }
    const bool bracket = command.usage[i] == '[';
    // A bracketed token runs to its closing bracket, so the space between an option and its value
    // does not split it. Any other token ends at the next space, or at the end of the text when
    // `find` returns `npos`.
    const size_t end = bracket ? command.usage.find(']', i) + 1 : command.usage.find(' ', i);
    const std::string token = command.usage.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? command.usage.size() : end;
    if (token.rfind("[--", 0) == 0) {
      const CommandOption& o = command.options[option++];
      line += " [*" + o.name + "*" + (o.value.empty() ? "" : " " + Value(o.value, o.choices)) + "]";
    } else {
      const CommandOperand& o = command.operands[operand++];
      // An optional operand keeps its brackets, so `[COMMAND]` becomes `[_COMMAND_]`.
      line += bracket ? " [" + Value(o.name, o.choices) + "]" : " " + Value(o.name, o.choices);
    }
  }
  return line;
}

TEST(ManPage, HasTheTablesSynopsisLineAndJsonKeysOfEveryCommand) {
  const std::string page = ReadSource("man/vireo.1.scd");
  ASSERT_FALSE(page.empty()) << "man/vireo.1.scd not found";
  for (const auto& [name, command] : Commands()) {
    // The line breaks on both sides demand a whole line, so a synopsis with something extra at its
    // end does not pass.
    const std::string line = "\n" + ManSynopsis(command) + "\n";
    EXPECT_NE(page.find(line), std::string::npos) << "man/vireo.1.scd lacks the line" << line;
    const std::string& json = command.help.json;
    const size_t brace = json.find('{');
    // The comparison starts at the first brace, leaving out any words before it. Commands without
    // a JSON object, and those that answer with just a zero result, need no entry in the page.
    if (brace != std::string::npos && json != R"({"result":0})") {
      EXPECT_NE(page.find(json.substr(brace)), std::string::npos) << name << ": " << json;
    }
  }
}

TEST(ManPage, DocumentsEveryCommonOptionAndTheEnvironment) {
  const std::string page = ReadSource("man/vireo.1.scd");
  for (const CommandOption& option : CommonOptions()) {
    // The option must stand in bold at the start of a line, so a mention within a sentence does
    // not count as its documentation.
    EXPECT_NE(page.find("\n*" + option.name + "*"), std::string::npos) << option.name;
  }
  // Underscores are markup in the page's source, so the names appear there with a backslash before
  // each one, and the search has to use that form.
  for (const char* variable : {"VIREO\\_VHID\\_DIR", "VIREO\\_HIDRAW\\_SYSFS", "VIREO\\_HIDRAW\\_DEV"}) {
    EXPECT_NE(page.find(variable), std::string::npos) << variable;
  }
  for (const char* section : {"# EXIT STATUS", "# ENVIRONMENT", "# FILES", "# EXAMPLES"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
}

}  // namespace
}  // namespace vireo::cli
