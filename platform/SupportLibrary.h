// The tool's support library: a reference-counted start and stop around
// everything that the library shares with other processes. The first start
// makes the user's private object directory and the logger, which writes to
// the shared-memory log ring; the last stop removes the logger. Until the
// first start and after the last stop, OX_LOG only formats.
//
// VIREO_LOG chooses another destination for a process: "stderr" keeps the
// log on standard error, "off" logs nothing.
#pragma once
#include <cstdint>
#include <string_view>

namespace vireo {

// The logger's configuration: a mode and, for a file, its path.
struct LoggerConfiguration {
  static constexpr uint32_t kModeRing = 1;
  static constexpr uint32_t kModeFile = 2;  // selected nowhere: logs nothing here
  uint32_t mode = 0;
  char path[2048] = {};
};
static_assert(sizeof(LoggerConfiguration) == 2052);

class ILogger {
 public:
  virtual ~ILogger() = default;
  // 0; 0xE0600007 when the ring cannot be attached (the previous
  // configuration stays). A configuration equal to the current one changes
  // nothing.
  virtual uint32_t Configure(const LoggerConfiguration& configuration) = 0;
  virtual void Write(int level, const char* file, int line, std::string_view text) = 0;
};

// Counted: only the first call does the work. 0.
uint32_t OxLibraryStart();
// The last call removes the logger. 0, or 0xFFFFFFFF without a matching start.
uint32_t OxLibraryStop();
// The process's logger while the library is started, else null.
ILogger* OxLogger();

// Starts the library for a scope.
class SupportLibraryScope {
 public:
  SupportLibraryScope() { OxLibraryStart(); }
  ~SupportLibraryScope() { OxLibraryStop(); }
  SupportLibraryScope(const SupportLibraryScope&) = delete;
  SupportLibraryScope& operator=(const SupportLibraryScope&) = delete;
};

}  // namespace vireo
