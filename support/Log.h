// The tool's logging calls. Records go to the process's log sink; until one
// is installed (the shared-memory ring, by the support library's start in
// platform/SupportLibrary.h, or stderr when VIREO_LOG=stderr), a write only
// formats and a hex dump does nothing. Logging never changes an operation's
// result.
// The companion's build of the library does not log: its code paths pass
// Program::Companion and skip these calls (device/Profile.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vireo {

// Level 1 notable events, 2 routine traces and "u4Result = %08X" lines,
// 3 transport faults.
using LogSink = std::function<void(int level, const char* file, int line, std::string_view text)>;

// Installs the process-wide sink (nullptr: none). Returns the previous one.
LogSink SetLogSink(LogSink sink);

// Whether a sink is installed: what only a reader would want (report dumps)
// is not formatted for nobody.
bool LogHasSink();

// Formats at most 4096 characters and hands them to the sink. Returns the
// formatted length. A null format logs nothing.
int OxLogWrite(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Upper-case hex text, 2048 bytes per record; nothing without a sink.
void OxLogHexDump(int level, const char* file, int line, const uint8_t* bytes, size_t count);

}  // namespace vireo

#define OX_LOG(level, ...) ::vireo::OxLogWrite((level), __FILE__, __LINE__, __VA_ARGS__)
#define OX_LOG_HEX(level, bytes, count) ::vireo::OxLogHexDump((level), __FILE__, __LINE__, (bytes), (count))
