/*
 * Keeps the table of commands and runs one of them. CommandRegistrar objects fill the table, each
 * usage text being parsed into options and operands on the way in, so registration has to precede
 * Run. Run takes out the common options, finds the command by its first two words or its first,
 * and calls it with the rest. The other functions serve the commands: taking their own options
 * from the arguments, choosing and opening a key, and turning outcomes into text and an exit code.
 */
#include "cli/Cli.h"

#include <stdexcept>

#include "cli/Help.h"
#include "cli/Json.h"
#include "platform/SupportLibrary.h"
#include "support/Result.h"
#include "transport/Profile.h"

#ifndef VIREO_VERSION
#error "the build defines VIREO_VERSION (the project version)"
#endif

namespace vireo::cli {
namespace {

std::map<std::string, Command>& Registry() {
  // Built on first use, so registrars that are static objects in other files find it ready
  // whatever the order of initialisation.
  static std::map<std::string, Command> commands;
  return commands;
}

int PrintVersion(const Context& ctx) {
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().String("version", VIREO_VERSION).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    ctx.out << "vireo " << VIREO_VERSION << '\n';
  }
  return kExitOk;
}

// Gives on and off for "on|off". A word without a bar gives an empty list, meaning that the value
// is not limited to fixed choices.
std::vector<std::string> SplitChoices(const std::string& word) {
  std::vector<std::string> choices;
  if (word.find('|') == std::string::npos) return choices;
  size_t start = 0;
  for (;;) {
    const size_t bar = word.find('|', start);
    // At the last choice bar is npos, and the oversized count makes substr run to the end of the
    // word.
    choices.push_back(word.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return choices;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Trailing spaces leave start at the end of the text, and no empty word is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Checks that each item the help explains is in the usage or among the common options. A mismatch
// throws at registration, not when somebody first asks for that help.
void Register(Command command) {
  ParseUsage(command.usage, command.options, command.operands);
  for (const auto& [item, text] : command.help.items) {
    bool known = false;
    for (const CommandOption& option : command.options) known |= option.name == item;
    for (const CommandOperand& operand : command.operands) known |= operand.name == item;
    for (const CommandOption& option : CommonOptions()) known |= option.name == item;
    if (!known) throw std::invalid_argument("vireo " + command.name + ": help names " + item + ", not in its usage");
  }
  // The name is copied out first because the next line moves the whole command, its name included,
  // before the map is indexed. A second command of the same name replaces the first.
  std::string name = command.name;
  Registry()[std::move(name)] = std::move(command);
}

}  // namespace

// From "NAME [--mode fast|full] (note)" come the operand NAME without choices and the option
// --mode with the value text fast|full and the choices fast and full. Malformed usage throws,
// possibly with the lists partly filled.
void ParseUsage(const std::string& usage, std::vector<CommandOption>& options, std::vector<CommandOperand>& operands) {
  options.clear();
  operands.clear();
  size_t i = 0;
  while (i < usage.size()) {
    const char c = usage[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(') {  // a note for people
      const size_t end = usage.find(')', i);
      if (end == std::string::npos) throw std::invalid_argument("unclosed ( in usage: " + usage);
      i = end + 1;
    } else if (c == '[') {
      const size_t end = usage.find(']', i);
      if (end == std::string::npos) throw std::invalid_argument("unclosed [ in usage: " + usage);
      const std::vector<std::string> words = Words(usage.substr(i + 1, end - i - 1));
      // Brackets hold a flag, an option with its value, or a single operand. An operand in
      // brackets is stored just like one outside, so the lists do not tell optional from required.
      if (words.empty() || words.size() > 2) throw std::invalid_argument("bad [...] in usage: " + usage);
      if (words[0].rfind("--", 0) == 0) {
        CommandOption option{words[0], words.size() == 2 ? words[1] : "", {}};
        if (words.size() == 2) option.choices = SplitChoices(words[1]);
        options.push_back(std::move(option));
      } else {
        if (words.size() != 1) throw std::invalid_argument("bad [...] in usage: " + usage);
        operands.push_back({words[0], SplitChoices(words[0])});
      }
      i = end + 1;
    } else {
      size_t end = i;
      while (end < usage.size() && usage[end] != ' ') ++end;
      const std::string word = usage.substr(i, end - i);
      if (word.rfind("--", 0) == 0) throw std::invalid_argument("an option outside [...] in usage: " + usage);
      operands.push_back({word, SplitChoices(word)});
      i = end;
    }
  }
}

// The second field names the option's value and is empty for a plain flag. Run matches these names
// by itself, so an option added here needs a branch there too.
const std::vector<CommandOption>& CommonOptions() {
  static const std::vector<CommandOption> options = {
      {"--device", "PATH", {}},
      {"--json", "", {}},
      {"--pin-stdin", "", {}},
      {"--secret-stdin", "", {}},
      {"--help", "", {}},
      {"--version", "", {}},
  };
  return options;
}

CommandRegistrar::CommandRegistrar(std::string name, std::string usage, CommandFunction run, bool startsLibrary) {
  // Register fills in the options and operands left empty here.
  Register(Command{std::move(name), std::move(usage), std::move(run), startsLibrary, {}, {}, {}});
}

CommandRegistrar::CommandRegistrar(std::string name, std::string usage, CommandFunction run, CommandHelp help,
                                   bool startsLibrary) {
  Register(Command{std::move(name), std::move(usage), std::move(run), startsLibrary, std::move(help), {}, {}});
}

const std::map<std::string, Command>& Commands() { return Registry(); }

// Options it does not know stay among the words for the command to judge. Problems found here
// return kExitUsage; otherwise the exit code is that of the command or of the printed help or
// version.
int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  Context ctx{Options{}, {}, out, err};
  std::vector<std::string> rest;
  bool version = false;
  bool help = false;
  // The common options may stand anywhere before "--".
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      // Everything after "--" is taken as it stands and the "--" itself is dropped, so a command
      // can receive a literal --json.
      rest.insert(rest.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    if (arg == "--json") {
      ctx.options.json = true;
    } else if (arg == "--pin-stdin") {
      ctx.options.pinStdin = true;
    } else if (arg == "--secret-stdin") {
      ctx.options.secretStdin = true;
    } else if (arg == "--device") {
      if (i + 1 >= argv.size()) return ReportUsage(ctx, "--device needs a path");
      // The next word is the path even if it begins with dashes.
      ctx.options.device = argv[++i];
    } else if (arg == "--version") {
      version = true;  // answered once every option is known (--json may follow)
    } else if (arg == "--help" || arg == "-h") {
      help = true;  // about the command named, once its words are known
    } else {
      rest.push_back(arg);
    }
  }
  // The version wins over --help and over any command named.
  if (version) return PrintVersion(ctx);
  if (help) {
    if (rest.empty()) {
      PrintUsage(out);
      return kExitOk;
    }
    return PrintHelp(ctx, rest);
  }
  if (rest.empty()) {
    // Usage goes to the error stream here, as nobody asked for it; with --help it goes to the
    // output and counts as success.
    PrintUsage(err);
    return kExitUsage;
  }
  const auto& commands = Registry();
  auto found = commands.end();
  size_t words = 0;
  // The two-word name is tried first, so a command "a b" is preferred to a command "a" with the
  // argument b.
  if (rest.size() >= 2) {
    found = commands.find(rest[0] + " " + rest[1]);
    words = 2;
  }
  if (found == commands.end()) {
    found = commands.find(rest[0]);
    words = 1;
  }
  if (found == commands.end()) {
    // The first word alone may name a group: its help is printed, and the error says whether the
    // sub-command is absent or unknown.
    if (IsCommandGroup(rest[0])) {
      PrintHelp(ctx, {rest[0]}, err);
      return ReportUsage(ctx, rest.size() == 1 ? rest[0] + " needs a sub-command"
                                               : "unknown command '" + rest[0] + " " + rest[1] + "'");
    }
    PrintUsage(err);
    return ReportUsage(ctx, "unknown command '" + rest[0] + "'");
  }
  ctx.args.assign(rest.begin() + static_cast<std::ptrdiff_t>(words), rest.end());
  // Started only for commands that ask for it, and kept until run has returned, since the scope
  // ends after the return value is computed.
  std::optional<SupportLibraryScope> library;
  if (found->second.startsLibrary) library.emplace();
  return found->second.run(ctx);
}

int ReportFailure(Context& ctx, uint32_t u4Result, ResultContext resultContext) {
  ctx.err << ErrorLine(resultContext, u4Result) << '\n';
  return kExitFailed;
}

int ReportUsage(Context& ctx, const std::string& text) {
  ctx.err << "error: " << text << '\n';
  return kExitUsage;
}

// With --json the text is dropped and the object holds only a result of 0.
int ReportDone(Context& ctx, const std::string& text) {
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().Number("result", 0).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    ctx.out << text << '\n';
  }
  return kExitOk;
}

// Removes only the first occurrence; a repeated flag stays in the arguments.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == flag) {
      args.erase(it);
      return true;
    }
  }
  return false;
}

// An absent option and one without a value both give nullopt; only ok tells them apart. From
// --slot 2 x it returns 2 and leaves x.
std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& flag, bool* ok) {
  if (ok != nullptr) *ok = true;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it != flag) continue;
    if (it + 1 == args.end()) {
      if (ok != nullptr) *ok = false;
      args.erase(it);
      return std::nullopt;
    }
    // Copied before the erase, which destroys the element.
    std::string value = *(it + 1);
    args.erase(it, it + 2);
    return value;
  }
  return std::nullopt;
}

// Writes exitCode only when it returns nullopt, so the caller has to set a starting value.
std::optional<std::string> PickDevice(Context& ctx, int* exitCode) {
  if (ctx.options.device) {
    // A named path is checked against the listing before anything is opened:
    // connecting would send reports to whatever the path names, and a path
    // that is not there must read as no key, not as the open's system error
    // (file-not-found is 2, which the result table reads as "not available
    // on this key").
    uint32_t present = 0;
    if (const uint32_t rc = tool::FidoHIDCheckState(ctx.options.device->c_str(), &present); rc != result::kOk) {
      *exitCode = ReportFailure(ctx, rc);
      return std::nullopt;
    }
    if (present == 0) {
      ctx.err << "error: no key found\n";
      *exitCode = kExitNoKey;
      return std::nullopt;
    }
    return ctx.options.device;
  }
  std::vector<std::string> paths;
  if (const uint32_t rc = tool::ListDevicePaths(paths); rc != result::kOk) {
    *exitCode = ReportFailure(ctx, rc);
    return std::nullopt;
  }
  std::string picked = PickDevicePath(Program::Tool, paths);
  if (picked.empty()) {
    ctx.err << "error: no key found\n";
    *exitCode = kExitNoKey;
    return std::nullopt;
  }
  return picked;
}

// What was looked up through the handle is released before the handle is disconnected. A handle of
// 0 means there is no connection to end.
ConnectedKey::~ConnectedKey() {
  io_.reset();
  manager_.reset();
  if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
}

// Call it once per object, as the destructor disconnects only the handle stored last.
int ConnectedKey::Open(Context& ctx) {
  int exitCode = kExitOk;
  const std::optional<std::string> path = PickDevice(ctx, &exitCode);
  if (!path) return exitCode;
  if (const uint32_t rc = tool::FidoHIDConnect(path->c_str(), &handle_); rc != result::kOk) {
    // Whatever a failed connect left here is reset, so the destructor does not disconnect it.
    handle_ = 0;
    return ReportFailure(ctx, rc);
  }
  manager_ = tool::FindManager(handle_);
  io_ = tool::FindDeviceIo(handle_);
  // The handle stays set on this failure, and the destructor disconnects it.
  if (manager_ == nullptr || io_ == nullptr) return ReportFailure(ctx, result::kUnexpectedReply);
  return kExitOk;
}

}  // namespace vireo::cli
