// Shared pieces of the vireo command-line tool: the command registry (a new
// command is one new file with a CommandRegistrar, main.cpp stays as it is),
// the common options, exit codes, error reports, and opening the picked key.
// JSON output is in cli/Json.h, secret input in cli/TerminalInput.h, hex in
// support/Hex.h.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ctap/ResultText.h"
#include "transport/DeviceIo.h"
#include "device/ToolDriver.h"

namespace vireo::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,   // the key or the library refused or failed
  kExitUsage = 2,
  kExitNoKey = 3,
};

struct Options {
  std::optional<std::string> device;  // --device PATH
  bool json = false;                  // --json
  bool pinStdin = false;              // --pin-stdin
  bool secretStdin = false;           // --secret-stdin
};

struct Context {
  Options options;
  std::vector<std::string> args;  // the command's own arguments, in order
  std::ostream& out;
  std::ostream& err;
};

using CommandFunction = std::function<int(Context&)>;

// One option of a command, read from its usage line: "[--digits 6|8]" is
// {"--digits", "6|8", {"6", "8"}}, "[--finger]" is {"--finger", "", {}}.
struct CommandOption {
  std::string name;
  std::string value;                 // what follows it ("NAME", "6|8"); "" for a flag
  std::vector<std::string> choices;  // the fixed values, when the value is "a|b"
};

// One positional argument: "ID", "FILE", or fixed words "on|off".
struct CommandOperand {
  std::string name;
  std::vector<std::string> choices;
};

// What `vireo help COMMAND`, the man page and the shell completions say
// beyond the usage line.
struct CommandHelp {
  std::string summary;  // one line, for `vireo help`
  // Lines of text about the options and operands, in the order shown:
  // {"--digits", "the code's length"}. Every name is one of the usage line's.
  std::vector<std::pair<std::string, std::string>> items;
  std::string json;  // what --json prints ("" when the command prints nothing more)
};

struct Command {
  std::string name;     // "list", "apdu", or "fido set-pin" for a sub-command
  std::string usage;    // one line, after the name: operands and [options]
  CommandFunction run;
  // Runs with the tool's support library started, so that the device
  // layer's log lines go to the shared-memory ring (the log viewer does not).
  bool startsLibrary = true;
  CommandHelp help;
  // Read from `usage` when the command registers.
  std::vector<CommandOption> options;
  std::vector<CommandOperand> operands;
};

// Every command registers itself at start-up:
//   static const CommandRegistrar kList{"list", "", RunList, {.summary = "the key listing"}};
// The usage line is the syntax: UPPER-CASE words and "a|b" words are
// operands ("[WORD]" an optional one), "[--flag]" and "[--option VALUE]"
// options, "a|b" values fixed; "(...)" is a note for people. Help, the
// completions and the man page's check (tests/cli) are made from it. A help
// item that names nothing of the usage line stops the program at start-up.
class CommandRegistrar {
 public:
  CommandRegistrar(std::string name, std::string usage, CommandFunction run, bool startsLibrary = true);
  CommandRegistrar(std::string name, std::string usage, CommandFunction run, CommandHelp help,
                   bool startsLibrary = true);
};

// The options every command takes (before or after the command's words).
const std::vector<CommandOption>& CommonOptions();

// The usage line's options and operands. Throws std::invalid_argument on a
// line that does not follow the rules above.
void ParseUsage(const std::string& usage, std::vector<CommandOption>& options, std::vector<CommandOperand>& operands);

// The registry, by name.
const std::map<std::string, Command>& Commands();

// Parses argv (without argv[0]) and runs the command. The process's exit code.
int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// ---- results and errors ---------------------------------------------------

// Prints "error: TEXT (u4Result=0xXXXXXXXX)" on standard error; returns 1.
int ReportFailure(Context& ctx, uint32_t u4Result, ResultContext resultContext = ResultContext::Generic);
// Prints "error: TEXT" for a usage mistake; returns 2.
int ReportUsage(Context& ctx, const std::string& text);
// A command that succeeded with nothing more to say: `{"result":0}` under
// --json, else `text` on its own line. Returns 0.
int ReportDone(Context& ctx, const std::string& text);

// ---- argument helpers -------------------------------------------------------

// Removes `flag` from args when present; true when it was there.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag);
// Removes `flag VALUE` from args; false (and ok=false) when the value is missing.
std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& flag, bool* ok);

// ---- the picked key ---------------------------------------------------------

// The path from --device when the listing holds it, or the tool's pick from
// the listing. On failure an error has been printed and `exitCode` holds 1
// or 3 ("no key found").
std::optional<std::string> PickDevice(Context& ctx, int* exitCode);

// A connection to the picked key for the life of the object.
class ConnectedKey {
 public:
  ConnectedKey() = default;
  ~ConnectedKey();
  ConnectedKey(const ConnectedKey&) = delete;
  ConnectedKey& operator=(const ConnectedKey&) = delete;

  // Picks and connects. kExitOk, or the exit code after printing the error.
  int Open(Context& ctx);
  IDeviceIo& Io() { return *io_; }
  IDevManager& Manager() { return *manager_; }
  tool::DeviceHandle Handle() const { return handle_; }

 private:
  tool::DeviceHandle handle_ = 0;
  std::shared_ptr<IDevManager> manager_;
  std::shared_ptr<IDeviceIo> io_;
};

}  // namespace vireo::cli
