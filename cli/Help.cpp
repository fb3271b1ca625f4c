// vireo help [COMMAND], and the usage the dispatcher prints.
#include "cli/Help.h"

#include <algorithm>

namespace vireo::cli {
namespace {

constexpr int kColumn = 24;  // where the summaries start

const char* const kCommonHelp[][2] = {
    {"--device PATH", "the key to use (a path from `vireo list`); default: the first key found"},
    {"--json", "print one JSON object on standard output"},
    {"--pin-stdin", "read PINs one per line from standard input, not from the terminal"},
    {"--secret-stdin", "read OTP secrets one per line from standard input"},
    {"--help", "help about the command named (also: vireo help COMMAND)"},
    {"--version", "print the version"},
};

// A name without a blank comes back whole: find gives npos, and substr then runs to the end of the
// string.
std::string FirstWord(const std::string& name) { return name.substr(0, name.find(' ')); }

void Columns(std::ostream& os, const std::string& left, const std::string& right) {
  os << "  " << left;
  if (right.empty()) {
    os << '\n';
    return;
  }
  // The two leading blanks count towards the column, and at least one blank must stay before the
  // summary. `--json` (6 characters) gets 24 - 2 - 6 = 16 blanks and 21 characters get one; from
  // 22 on the summary moves to its own line, which also keeps the unsigned subtraction below from
  // wrapping.
  if (left.size() + 2 < kColumn) {
    os << std::string(kColumn - 2 - left.size(), ' ');
  } else {
    os << '\n' << std::string(kColumn, ' ');
  }
  os << right << '\n';
}

void PrintCommand(std::ostream& os, const Command& command) {
  os << "usage: vireo " << command.name;
  if (!command.usage.empty()) os << ' ' << command.usage;
  os << '\n';
  if (!command.help.summary.empty()) os << '\n' << command.help.summary << '\n';
  if (!command.help.items.empty()) {
    os << '\n';
    for (const auto& [item, text] : command.help.items) {
      std::string left = item;
      for (const CommandOption& option : command.options) {
        // The value's name comes from the option table, not from the help item; an item that
        // matches no option, such as a plain argument, prints as it stands.
        if (option.name == item && !option.value.empty()) left += ' ' + option.value;
      }
      Columns(os, left, text);
    }
  }
  if (!command.help.json.empty()) os << "\nwith --json: " << command.help.json << '\n';
}

void PrintGroup(std::ostream& os, const std::string& group) {
  os << "usage: vireo " << group << " SUB-COMMAND [ARGS]\n\nsub-commands:\n";
  for (const auto& [name, command] : Commands()) {
    // The second test matters when the group word is also a command of its own: `totp` passes the
    // first test too, and substr(5) on its 4 characters would throw std::out_of_range.
    if (FirstWord(name) == group && name != group) Columns(os, name.substr(group.size() + 1), command.help.summary);
  }
  os << "\n'vireo help " << group << " SUB-COMMAND' tells more about one.\n";
}

int RunHelp(Context& ctx) { return PrintHelp(ctx, ctx.args); }

const CommandRegistrar kHelp{"help", "[COMMAND]", RunHelp,
                             {.summary = "show the usage of vireo or of one command",
                              .items = {{"COMMAND", "a command, a command group or a sub-command: help totp add"}},
                              .json = {}},
                             /*startsLibrary=*/false};

}  // namespace

void PrintUsage(std::ostream& os) {
  os << "usage: vireo [--device PATH] [--json] [--pin-stdin] [--secret-stdin] COMMAND [ARGS]\n"
        "       vireo help [COMMAND] | vireo COMMAND --help\n"
        "       vireo --version\n\noptions:\n";
  for (const auto& item : kCommonHelp) Columns(os, item[0], item[1]);
  os << "\ncommands:\n";
  for (const auto& [name, command] : Commands()) Columns(os, name, command.help.summary);
  os << "\nexit status: 0 success, 1 the key or the library refused or failed, 2 usage error, 3 no key found\n";
}

int PrintHelp(Context& ctx, const std::vector<std::string>& words) { return PrintHelp(ctx, words, ctx.out); }

int PrintHelp(Context& ctx, const std::vector<std::string>& words, std::ostream& os) {
  if (words.empty()) {
    PrintUsage(os);
    return kExitOk;
  }
  std::string name = words[0];
  // Single blanks give the form of the table's names, so the words `totp` and `add` look up `totp
  // add`.
  for (size_t i = 1; i < words.size(); ++i) name += ' ' + words[i];
  const auto& commands = Commands();
  // The exact name is tried before the group, so a word that is both gets the command's help and
  // not the list of sub-commands.
  if (const auto found = commands.find(name); found != commands.end()) {
    PrintCommand(os, found->second);
    return kExitOk;
  }
  if (words.size() == 1 && IsCommandGroup(name)) {
    PrintGroup(os, name);
    return kExitOk;
  }
  // An unknown name leaves `os` untouched: the usage goes to ctx.err, whichever stream the caller
  // chose.
  PrintUsage(ctx.err);
  return ReportUsage(ctx, "unknown command '" + name + "'");
}

bool IsCommandGroup(const std::string& word) { return !SubCommands(word).empty(); }

std::vector<std::string> TopLevelWords() {
  std::vector<std::string> words;
  for (const auto& [name, command] : Commands()) {
    const std::string first = FirstWord(name);
    // The linear search keeps the order of first appearance: `totp add` followed by another `totp`
    // command yields `totp` once, at the place of the first.
    if (std::find(words.begin(), words.end(), first) == words.end()) words.push_back(first);
  }
  return words;
}

std::vector<std::string> SubCommands(const std::string& group) {
  std::vector<std::string> subs;
  for (const auto& [name, command] : Commands()) {
    // The length test comes first so that name[group.size()] exists and at least one character
    // follows the blank. Testing for the blank keeps `fido` from matching a longer first word that
    // merely starts with it.
    if (name.size() > group.size() + 1 && name.compare(0, group.size(), group) == 0 && name[group.size()] == ' ') {
      subs.push_back(name.substr(group.size() + 1));
    }
  }
  return subs;
}

}  // namespace vireo::cli
