// Shared pieces of the vireo command-line tool: the command registry (a new
// command is one new file with a CommandRegistrar, main.cpp stays as it is),
// the common options, exit codes, JSON and hex helpers, secret input, and
// opening the picked key.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ctap/ResultText.h"
#include "transport/DeviceIo.h"
#include "device/ToolDriver.h"
#include "support/Secure.h"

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

struct Command {
  std::string name;     // "list", "apdu", or "fido set-pin" for a sub-command
  std::string usage;    // one line, after the name
  CommandFunction run;
};

// Every command registers itself at start-up:
//   static const CommandRegistrar kList{"list", "", RunList};
class CommandRegistrar {
 public:
  CommandRegistrar(std::string name, std::string usage, CommandFunction run);
};

// The registry, by name.
const std::map<std::string, Command>& Commands();

// Parses argv (without argv[0]) and runs the command. The process's exit code.
int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// ---- results and errors ---------------------------------------------------

// Prints "error: TEXT (u4Result=0xXXXXXXXX)" on standard error; returns 1.
int ReportFailure(Context& ctx, uint32_t u4Result, ResultContext resultContext = ResultContext::Generic);
// Prints "error: TEXT" for a usage mistake; returns 2.
int ReportUsage(Context& ctx, const std::string& text);

// ---- argument helpers -------------------------------------------------------

// Removes `flag` from args when present; true when it was there.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag);
// Removes `flag VALUE` from args; false (and ok=false) when the value is missing.
std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& flag, bool* ok);

// ---- hex and JSON -----------------------------------------------------------

std::string ToHex(const uint8_t* bytes, size_t length, bool upper = true);
// Hex digits, optionally separated by spaces or colons; false for anything else
// or an odd count.
bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes);

std::string JsonEscape(const std::string& text);

// Builds one JSON object or array, members in insertion order.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray(const std::string& key = {});  // key empty: an array element
  JsonWriter& EndArray();
  JsonWriter& BeginObjectIn(const std::string& key);    // "key": {
  JsonWriter& String(const std::string& key, const std::string& value);
  JsonWriter& Number(const std::string& key, int64_t value);
  JsonWriter& Bool(const std::string& key, bool value);
  std::string Text() const { return text_; }

 private:
  void Separator();
  void Key(const std::string& key);
  std::string text_;
  std::vector<bool> first_{true};
};

// ---- secrets ----------------------------------------------------------------

// Reads one secret line: from standard input when `fromStdin`, else from the
// terminal without echo, after printing `prompt` on standard error. The line
// end is dropped. False when nothing could be read.
bool ReadSecret(const std::string& prompt, bool fromStdin, SecretBytes& secret);

// ---- the picked key ---------------------------------------------------------

// The path from --device, or the tool's pick from the listing. On failure an
// error has been printed and `exitCode` holds 1 or 3.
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
