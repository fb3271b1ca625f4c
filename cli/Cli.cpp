#include "cli/Cli.h"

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
  static std::map<std::string, Command> commands;
  return commands;
}

void PrintUsage(std::ostream& os) {
  os << "usage: vireo [--device PATH] [--json] COMMAND [ARGS]\n"
        "       vireo --version\n\ncommands:\n";
  for (const auto& [name, command] : Registry()) {
    os << "  " << name;
    if (!command.usage.empty()) os << ' ' << command.usage;
    os << '\n';
  }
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

}  // namespace

CommandRegistrar::CommandRegistrar(std::string name, std::string usage, CommandFunction run, bool startsLibrary) {
  Command command{name, std::move(usage), std::move(run), startsLibrary};
  Registry()[std::move(name)] = std::move(command);
}

const std::map<std::string, Command>& Commands() { return Registry(); }

int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  Context ctx{Options{}, {}, out, err};
  std::vector<std::string> rest;
  bool version = false;
  // The common options may stand anywhere before "--".
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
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
      ctx.options.device = argv[++i];
    } else if (arg == "--version") {
      version = true;  // answered once every option is known (--json may follow)
    } else if (arg == "--help" || arg == "-h") {
      PrintUsage(out);
      return kExitOk;
    } else {
      rest.push_back(arg);
    }
  }
  if (version) return PrintVersion(ctx);
  if (rest.empty()) {
    PrintUsage(err);
    return kExitUsage;
  }
  const auto& commands = Registry();
  auto found = commands.end();
  size_t words = 0;
  if (rest.size() >= 2) {
    found = commands.find(rest[0] + " " + rest[1]);
    words = 2;
  }
  if (found == commands.end()) {
    found = commands.find(rest[0]);
    words = 1;
  }
  if (found == commands.end()) {
    PrintUsage(err);
    return ReportUsage(ctx, "unknown command '" + rest[0] + "'");
  }
  ctx.args.assign(rest.begin() + static_cast<std::ptrdiff_t>(words), rest.end());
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

bool TakeFlag(std::vector<std::string>& args, const std::string& flag) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == flag) {
      args.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& flag, bool* ok) {
  if (ok != nullptr) *ok = true;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it != flag) continue;
    if (it + 1 == args.end()) {
      if (ok != nullptr) *ok = false;
      args.erase(it);
      return std::nullopt;
    }
    std::string value = *(it + 1);
    args.erase(it, it + 2);
    return value;
  }
  return std::nullopt;
}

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

ConnectedKey::~ConnectedKey() {
  io_.reset();
  manager_.reset();
  if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
}

int ConnectedKey::Open(Context& ctx) {
  int exitCode = kExitOk;
  const std::optional<std::string> path = PickDevice(ctx, &exitCode);
  if (!path) return exitCode;
  if (const uint32_t rc = tool::FidoHIDConnect(path->c_str(), &handle_); rc != result::kOk) {
    handle_ = 0;
    return ReportFailure(ctx, rc);
  }
  manager_ = tool::FindManager(handle_);
  io_ = tool::FindDeviceIo(handle_);
  if (manager_ == nullptr || io_ == nullptr) return ReportFailure(ctx, result::kUnexpectedReply);
  return kExitOk;
}

}  // namespace vireo::cli
