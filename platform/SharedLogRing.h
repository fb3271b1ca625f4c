// The log ring in named shared memory (layout and algorithms in
// support/LogRing.h): the writer's side that the logger attaches, and the
// reader's side that `vireo log` uses. Both open the block under the ring
// sink's named mutex, which keeps attaching and detaching of processes apart.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/NamedObjects.h"
#include "support/LogRing.h"

namespace vireo::logring {

inline constexpr const char* kBlockName = "{OxShmLogByLockfreeCirculayArray-4b1a}";
inline constexpr const char* kSinkMutexName = "{OxMutexForShmLog-4b1a}";
// How long attaching or opening waits for another process's attach.
inline constexpr uint32_t kSinkMutexWaitMs = 1000;

// The writer: attached while the logger writes to the ring.
class ShmLogger {
 public:
  ShmLogger() = default;
  ~ShmLogger() { Close(); }
  ShmLogger(const ShmLogger&) = delete;
  ShmLogger& operator=(const ShmLogger&) = delete;

  // Opens the ring, creating it (its room reserved, header zero, capacity
  // 32768) when there is none, and counts this process among the attached
  // writers. An existing ring keeps its records. 0; 0xE0600003 for a block
  // that is not a ring of this layout (it is let go); 0xE0600002 when the
  // shared memory cannot hold the ring (nothing is attached, and every write
  // does nothing); or the failure of the shared objects.
  uint32_t Attach();
  // Uncounts this process (never below 0) and lets the ring go.
  void Close();
  bool Attached() const { return block_ != nullptr; }

  // One record with this process's and thread's ids and the time of now.
  void Write(int level, const char* file, int line, std::string_view text);

 private:
  std::unique_ptr<named::NamedMutex> sinkMutex_;
  std::unique_ptr<named::SharedMemoryBlock> block_;
  bool counted_ = false;
};

// The reader: consumes records, advancing the read index and the reader
// progress counter, so that writers waiting on a full ring go on.
class LogRingReader {
 public:
  // 0; 2 when there is no ring yet; 0xE0600003 when the block is not a ring
  // of this layout; or the failure of the shared objects.
  uint32_t Open();
  bool IsOpen() const { return block_ != nullptr; }
  // The oldest record not yet consumed, if any.
  std::optional<LogEntry> Next();
  LogRingView View() const { return LogRingView(block_->Base()); }

 private:
  std::unique_ptr<named::SharedMemoryBlock> block_;
};

}  // namespace vireo::logring
