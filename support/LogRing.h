// The shared-memory log ring: the layout of its records and header, and the
// lock-free writer and reader that work on a mapped block. Writers in many
// threads and processes claim and commit slots with 32-bit compare-and-swap
// on the header; nothing here blocks for long or allocates. Which block is
// mapped, and how, is the platform's business (platform/SharedLogRing.h).
//
// The block, little-endian:
//   0   size of the whole block, this word included
//   4   capacity (32768 slots)
//   8   reserve index: the next slot a writer claims (counts up; slot = index & (capacity - 1))
//   12  read index: the oldest record not yet consumed
//   16  commit index: records below it are complete
//   20  reader progress counter (writers only read it)
//   24  attach count: writers attached; 0xFFFFFFFF freezes it
//   28  40 reserved bytes
//   68  the slots, one 5120-byte record each, then one spare byte
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vireo::logring {

inline constexpr uint32_t kRecordSize = 5120;
inline constexpr uint32_t kCapacity = 32768;
inline constexpr size_t kHeaderSize = 68;
inline constexpr size_t kBlockSize = 4 + 65 + size_t{kRecordSize} * kCapacity;
inline constexpr uint32_t kFrozenAttachCount = 0xFFFFFFFF;

// A record's fields and their offsets.
inline constexpr size_t kLevelOffset = 0;
inline constexpr size_t kFileOffset = 4;
inline constexpr size_t kFileField = 128;
inline constexpr size_t kTimeOffset = 132;  // FILETIME: 100-ns units since 1601-01-01 UTC
inline constexpr size_t kProcessOffset = 140;
inline constexpr size_t kThreadOffset = 144;
inline constexpr size_t kLineOffset = 148;
inline constexpr size_t kMessageOffset = 152;
inline constexpr size_t kMessageField = 4104;
inline constexpr size_t kTimeCopyOffset = 4256;
static_assert(kTimeCopyOffset + 8 + 856 == kRecordSize);
static_assert(kMessageOffset + kMessageField == kTimeCopyOffset);

// The full-ring rule: with a writer attached, wait this many looks, 1 ms
// apart, for a reader to make progress; then drop this many of the oldest.
inline constexpr int kFullRingLooks = 100;
inline constexpr uint32_t kDiscardBatch = 4096;
// Waiting for another writer's commit: this many yields, then 1 ms looks
// until it has been this long; a writer still not done is taken as dead.
// A busy machine can hold a live writer off its CPU for a good part of a
// second, and taking it for dead would let a reader see its half-copied
// slot, so the wait is long; it is paid only when a writer really died.
inline constexpr int kCommitWaitYields = 1000;
inline constexpr auto kDeadWriterAfter = std::chrono::milliseconds(1000);
// A write gives up (drops its record) after this long in all, whatever the
// header says: logging never holds the caller up for long.
inline constexpr auto kPushLimit = std::chrono::milliseconds(2000);

// The FILETIME of now.
uint64_t FileTimeNow();

// Fills a record: the file's last 127 characters, the message cut to 4103,
// the time twice.
void BuildRecord(uint8_t* record, int32_t level, std::string_view file, int32_t line, std::string_view message,
                 uint64_t fileTime, uint32_t processId, uint32_t threadId);

// A record's fields as read back. The record is outside input: text fields
// end at their NUL or their field's end; `complete` is false when the two
// copies of the time differ or the time is zero (a slot that was never
// fully written: a writer died in it, or it was never written at all).
struct LogEntry {
  int32_t level = 0;
  std::string file;
  uint64_t fileTime = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  int32_t line = 0;
  std::string message;
  bool complete = false;
};
LogEntry DecodeRecord(const uint8_t* record);
// Makes a slot read as incomplete: its second time no longer matches the
// first. Done to the slot of a writer taken as dead before the commit index
// passes it, since the slot holds no record of that writer's.
void MarkAbandoned(uint8_t* record);
// More slots than this between commit and reserve is a broken header, not
// dead writers: they are passed without marking.
inline constexpr uint32_t kMaxAbandonedMarks = 64;

// The header words and the algorithms over one mapped block. The block must
// be at least kBlockSize bytes, checked by Validate before use.
class LogRingView {
 public:
  explicit LogRingView(uint8_t* base) : base_(base) {}

  // A block just created (zero but its size word): capacity set, header zero.
  void InitializeNew();
  // 0 when the block can be used: capacity 32768 and at least kBlockSize
  // bytes, in its size word and in `mappedSize`; else 0xE0600003.
  static uint32_t Validate(const uint8_t* base, size_t mappedSize);

  // Writers.
  void Attach();  // the attach count up (unless frozen)
  void Detach();  // and down, never below 0 (unless frozen)
  // Stores one record. Never fails the caller: a ring that stays full, or a
  // header that makes no sense, drops the record after a bounded wait.
  void Push(const uint8_t* record);

  // The reader: copies the oldest complete record, advances the read index
  // and the progress counter. False when there is none.
  bool Pop(uint8_t* record);

  uint32_t SizeWord() const { return Load(0); }
  uint32_t Capacity() const { return Load(4); }
  uint32_t ReserveIndex() const { return Load(8); }
  uint32_t ReadIndex() const { return Load(12); }
  uint32_t CommitIndex() const { return Load(16); }
  uint32_t Progress() const { return Load(20); }
  uint32_t AttachCount() const { return Load(24); }
  // Records between the read and the commit index.
  uint32_t Pending() const;
  void SetAttachCount(uint32_t value) { Word(24).store(value); }

 private:
  std::atomic_ref<uint32_t> Word(size_t offset) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset));
  }
  uint32_t Load(size_t offset) const { return Word(offset).load(std::memory_order_acquire); }
  uint8_t* Slot(uint32_t index) const {
    return base_ + kHeaderSize + size_t{index & (kCapacity - 1)} * kRecordSize;
  }
  bool Full() const;
  // Drops up to kDiscardBatch of the oldest complete records.
  void Discard();
  // The full-ring rule: wait for a reader, or drop the oldest.
  void MakeRoom();

  uint8_t* base_;
};

}  // namespace vireo::logring
