// vireo log [--follow]: the records of the shared-memory log ring, oldest
// first. The viewer is the ring's reader: what it prints it consumes (the
// read index and the progress counter move on), so writers that wait on a
// full ring go on. With --follow it keeps printing until interrupted.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/Cli.h"
#include "cli/Json.h"
#include "platform/SharedLogRing.h"
#include "support/Result.h"

namespace vireo::cli {
namespace {

constexpr auto kFollowPause = std::chrono::milliseconds(50);
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;
constexpr uint64_t kUnixEpochInFileTimeSeconds = 11644473600ULL;

std::atomic<bool> gStop{false};

void OnStopSignal(int) { gStop.store(true); }

// SIGINT and SIGTERM end a follow cleanly, with everything read so far printed.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, or ISO 8601 in UTC with the
// record's full precision.
std::string TimeText(uint64_t fileTime, bool utc) {
  const uint64_t seconds = fileTime / kFileTimeUnitsPerSecond;
  const uint64_t fraction = fileTime % kFileTimeUnitsPerSecond;
  if (seconds < kUnixEpochInFileTimeSeconds) return utc ? "1970-01-01T00:00:00Z" : "(before 1970)";
  const auto unixSeconds = static_cast<time_t>(seconds - kUnixEpochInFileTimeSeconds);
  tm parts{};
  if ((utc ? gmtime_r(&unixSeconds, &parts) : localtime_r(&unixSeconds, &parts)) == nullptr) return "(bad time)";
  char date[32];
  std::strftime(date, sizeof date, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  char text[48];
  if (utc) {
    std::snprintf(text, sizeof text, "%s.%07lluZ", date, static_cast<unsigned long long>(fraction));
  } else {
    std::snprintf(text, sizeof text, "%s.%03llu", date, static_cast<unsigned long long>(fraction / 10000));
  }
  return text;
}

// Records come from any process of the user: nothing in them reaches the
// terminal as a control character (C0, DEL, or C1 such as CSI) or as bytes
// that are not UTF-8 (the cuts of the source and the message may split a
// character). Controls show as \xNN or \u00NN, stray bytes as \xNN, and a
// backslash as \\, so that a record's own text "\x1B" never reads as an
// escaped control.
std::string Printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t codePoint = 0;
    const size_t length = Utf8CharacterAt(text, at, &codePoint);
    char escaped[8];
    if (length == 1 && codePoint == '\\') {
      shown += "\\\\";
      ++at;
    } else if (length == 0 || codePoint < 0x20 || codePoint == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
      shown += escaped;
      ++at;
    } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(codePoint));
      shown += escaped;
      at += length;
    } else {
      shown.append(text, at, length);
      at += length;
    }
  }
  return shown;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void Print(Context& ctx, const logring::LogEntry& entry) {
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject()
        .String("time", TimeText(entry.fileTime, true))
        .Number("process", entry.processId)
        .Number("thread", entry.threadId)
        .Number("level", entry.level)
        .String("source", entry.file)
        .Number("line", entry.line)
        .String("message", entry.message)
        .Bool("complete", entry.complete)
        .EndObject();
    ctx.out << json.Text() << '\n';
    return;
  }
  ctx.out << TimeText(entry.fileTime, false) << "  pid " << entry.processId << "  tid " << entry.threadId << "  L"
          << entry.level << "  " << Printable(BaseName(entry.file)) << ':' << entry.line << "  "
          << Printable(entry.message) << (entry.complete ? "" : "  [incomplete record]") << '\n';
}

int RunLog(Context& ctx) {
  const bool follow = TakeFlag(ctx.args, "--follow");
  if (!ctx.args.empty()) return ReportUsage(ctx, "log takes only --follow");
  if (follow) CatchStopSignals();

  logring::LogRingReader reader;
  for (;;) {
    // A stop seen here still lets this pass print what arrived before it.
    const bool stopping = gStop.load();
    if (!reader.IsOpen()) {
      const uint32_t rc = reader.Open();
      // No ring yet means no process has logged: nothing to show (or, when
      // following, wait for the first).
      if (rc != result::kOk && rc != result::kOsFileNotFound) return ReportFailure(ctx, rc);
    }
    if (reader.IsOpen()) {
      while (const auto entry = reader.Next()) Print(ctx, *entry);
      ctx.out.flush();
    }
    if (!follow || stopping) return kExitOk;
    std::this_thread::sleep_for(kFollowPause);
  }
}

const CommandRegistrar kLog{
    "log", "[--follow]", RunLog,
    {.summary = "print the records of the shared-memory log ring of this user's programs",
     .items = {{"--follow", "keep printing new records until interrupted"}},
     .json = R"(one object per record: {"time","process","thread","level","source","line","message","complete"})"},
    /*startsLibrary=*/false};

}  // namespace
}  // namespace vireo::cli
