#include "cli/Cli.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>

#include "transport/Profile.h"
#include "support/Result.h"

namespace vireo::cli {
namespace {

std::map<std::string, Command>& Registry() {
  static std::map<std::string, Command> commands;
  return commands;
}

void PrintUsage(std::ostream& os) {
  os << "usage: vireo [--device PATH] [--json] COMMAND [ARGS]\n\ncommands:\n";
  for (const auto& [name, command] : Registry()) {
    os << "  " << name;
    if (!command.usage.empty()) os << ' ' << command.usage;
    os << '\n';
  }
}

}  // namespace

CommandRegistrar::CommandRegistrar(std::string name, std::string usage, CommandFunction run) {
  Command command{name, std::move(usage), std::move(run)};
  Registry()[std::move(name)] = std::move(command);
}

const std::map<std::string, Command>& Commands() { return Registry(); }

int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  Context ctx{Options{}, {}, out, err};
  std::vector<std::string> rest;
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
    } else if (arg == "--help" || arg == "-h") {
      PrintUsage(out);
      return kExitOk;
    } else {
      rest.push_back(arg);
    }
  }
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

std::string ToHex(const uint8_t* bytes, size_t length, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>((high << 4) | nibble));
      high = -1;
    }
  }
  return high < 0;
}

std::string JsonEscape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      case '\b': escaped += "\\b"; break;
      case '\f': escaped += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          escaped += buf;
        } else {
          escaped.push_back(ch);
        }
    }
  }
  return escaped;
}

void JsonWriter::Separator() {
  if (!first_.back()) text_ += ',';
  first_.back() = false;
}

void JsonWriter::Key(const std::string& key) {
  Separator();
  if (!key.empty()) text_ += "\"" + JsonEscape(key) + "\":";
}

JsonWriter& JsonWriter::BeginObject() {
  Key({});
  text_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::BeginObjectIn(const std::string& key) {
  Key(key);
  text_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  text_ += '}';
  if (first_.size() > 1) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray(const std::string& key) {
  Key(key);
  text_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  text_ += ']';
  if (first_.size() > 1) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& key, const std::string& value) {
  Key(key);
  text_ += "\"" + JsonEscape(value) + "\"";
  return *this;
}

JsonWriter& JsonWriter::Number(const std::string& key, int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(const std::string& key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

bool ReadSecret(const std::string& prompt, bool fromStdin, SecretBytes& secret) {
  secret.Clear();
  std::string line;
  bool ok = false;
  if (fromStdin) {
    ok = static_cast<bool>(std::getline(std::cin, line));
  } else {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    const int fd = fileno(tty);
    termios saved{};
    const bool isTerminal = tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
      termios quiet = saved;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      quiet.c_lflag |= ECHONL;
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    int c;
    while ((c = std::fgetc(tty)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    ok = c != EOF || !line.empty();
    if (isTerminal) tcsetattr(fd, TCSAFLUSH, &saved);
    std::fclose(tty);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (ok) secret.Assign(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  if (!line.empty()) SecureWipe(line.data(), line.size());
  return ok;
}

std::optional<std::string> PickDevice(Context& ctx, int* exitCode) {
  if (ctx.options.device) return ctx.options.device;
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
