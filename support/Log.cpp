#include "support/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <string>

#include "support/Hex.h"

namespace vireo {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

// Whether a sink is installed; read without the lock, so that a dump nobody
// receives costs no formatting.
std::atomic<bool> gHasSink{false};

LogSink& Sink() {
  static LogSink sink = [] {
    const char* env = std::getenv("VIREO_LOG");
    if (env != nullptr && std::strcmp(env, "stderr") == 0) {
      gHasSink.store(true, std::memory_order_relaxed);
      return LogSink([](int level, const char* file, int line, std::string_view text) {
        std::fprintf(stderr, "[%d] %s:%d %.*s\n", level, file, line, static_cast<int>(text.size()),
                     text.data());
      });
    }
    return LogSink();
  }();
  return sink;
}

void Emit(int level, const char* file, int line, std::string_view text) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) sink(level, file != nullptr ? file : "", line, text);
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  LogSink previous = std::move(Sink());
  Sink() = std::move(sink);
  gHasSink.store(static_cast<bool>(Sink()), std::memory_order_relaxed);
  return previous;
}

bool LogHasSink() {
  static const bool environmentRead = [] {
    std::lock_guard<std::mutex> lock(SinkMutex());
    return static_cast<bool>(Sink());
  }();
  (void)environmentRead;
  return gHasSink.load(std::memory_order_relaxed);
}

int OxLogWrite(int level, const char* file, int line, const char* format, ...) {
  if (format == nullptr) return 0;
  char text[4097];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return 0;
  const size_t length = std::min<size_t>(static_cast<size_t>(n), sizeof text - 1);
  Emit(level, file, line, std::string_view(text, length));
  return static_cast<int>(length);
}

void OxLogHexDump(int level, const char* file, int line, const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || !LogHasSink()) return;
  constexpr size_t kChunk = 2048;
  for (size_t offset = 0; offset < count; offset += kChunk) {
    const size_t n = std::min(kChunk, count - offset);
    Emit(level, file, line, hex::Format(bytes + offset, n));
  }
}

}  // namespace vireo
