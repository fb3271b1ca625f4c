#include "support/LogRing.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/Result.h"

namespace vireo::logring {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochInFileTimeSeconds = 11644473600ULL;

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::string FieldText(const uint8_t* field, size_t size) {
  const auto* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, size));
}

}  // namespace

uint64_t FileTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + kUnixEpochInFileTimeSeconds) * 10000000ULL +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

void BuildRecord(uint8_t* record, int32_t level, std::string_view file, int32_t line, std::string_view message,
                 uint64_t fileTime, uint32_t processId, uint32_t threadId) {
  std::memset(record, 0, kRecordSize);
  PutU32(record + kLevelOffset, static_cast<uint32_t>(level));
  if (file.size() > kFileField - 1) file.remove_prefix(file.size() - (kFileField - 1));
  std::memcpy(record + kFileOffset, file.data(), file.size());
  PutU64(record + kTimeOffset, fileTime);
  PutU32(record + kProcessOffset, processId);
  PutU32(record + kThreadOffset, threadId);
  PutU32(record + kLineOffset, static_cast<uint32_t>(line));
  const size_t messageLength = std::min(message.size(), kMessageField - 1);
  std::memcpy(record + kMessageOffset, message.data(), messageLength);
  PutU64(record + kTimeCopyOffset, fileTime);
}

LogEntry DecodeRecord(const uint8_t* record) {
  LogEntry entry;
  entry.level = static_cast<int32_t>(GetU32(record + kLevelOffset));
  entry.file = FieldText(record + kFileOffset, kFileField);
  entry.fileTime = GetU64(record + kTimeOffset);
  entry.processId = GetU32(record + kProcessOffset);
  entry.threadId = GetU32(record + kThreadOffset);
  entry.line = static_cast<int32_t>(GetU32(record + kLineOffset));
  entry.message = FieldText(record + kMessageOffset, kMessageField);
  // Every writer stamps a time; a slot without one was never written.
  entry.complete = entry.fileTime != 0 && entry.fileTime == GetU64(record + kTimeCopyOffset);
  return entry;
}

void MarkAbandoned(uint8_t* record) {
  const uint64_t time = GetU64(record + kTimeOffset);
  if (GetU64(record + kTimeCopyOffset) == time) PutU64(record + kTimeCopyOffset, ~time);
}

// ---- the ring -------------------------------------------------------------------

void LogRingView::InitializeNew() {
  std::memset(base_ + 4, 0, kHeaderSize - 4);
  Word(4).store(kCapacity, std::memory_order_release);
}

uint32_t LogRingView::Validate(const uint8_t* base, size_t mappedSize) {
  if (base == nullptr || mappedSize < kBlockSize) return result::kSourceMissing;
  uint32_t sizeWord = 0;
  uint32_t capacity = 0;
  std::memcpy(&sizeWord, base, 4);
  std::memcpy(&capacity, base + 4, 4);
  if (capacity != kCapacity || sizeWord < kBlockSize) return result::kSourceMissing;
  return result::kOk;
}

void LogRingView::Attach() {
  auto count = Word(24);
  uint32_t value = count.load();
  while (value != kFrozenAttachCount && !count.compare_exchange_weak(value, value + 1)) {
  }
}

void LogRingView::Detach() {
  auto count = Word(24);
  uint32_t value = count.load();
  while (value != 0 && value != kFrozenAttachCount && !count.compare_exchange_weak(value, value - 1)) {
  }
}

uint32_t LogRingView::Pending() const {
  const uint32_t pending = CommitIndex() - ReadIndex();
  return pending < kCapacity ? pending : 0;
}

bool LogRingView::Full() const { return ((ReserveIndex() + 1) & (kCapacity - 1)) == (ReadIndex() & (kCapacity - 1)); }

void LogRingView::Discard() {
  auto read = Word(12);
  uint32_t oldest = read.load(std::memory_order_acquire);
  const uint32_t complete = CommitIndex() - oldest;
  // A read index ahead of the commit index (a header someone else broke)
  // leaves nothing to count from: start again at the commit index.
  const uint32_t count = complete <= kCapacity ? std::min(complete, kDiscardBatch) : complete;
  if (count > 0) read.compare_exchange_strong(oldest, oldest + count);
}

void LogRingView::MakeRoom() {
  const uint32_t attached = AttachCount();
  if (attached != 0) {
    const uint32_t progress = Progress();
    for (int look = 0; look < kFullRingLooks; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (Progress() != progress || !Full()) {
        std::this_thread::yield();
        return;  // a reader is at work (or another writer made room): look again
      }
    }
    Discard();
    if (attached != kFrozenAttachCount) {
      uint32_t expected = attached;
      Word(24).compare_exchange_strong(expected, 0);
    }
    return;
  }
  Discard();
}

void LogRingView::Push(const uint8_t* record) {
  const auto giveUp = std::chrono::steady_clock::now() + kPushLimit;
  auto reserve = Word(8);
  auto commit = Word(16);
  int commitWaits = 0;
  uint32_t waitingFor = 0;
  auto waitStart = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < giveUp) {
    uint32_t claimed = reserve.load(std::memory_order_acquire);
    const uint32_t read = ReadIndex();
    uint32_t committed = commit.load(std::memory_order_acquire);
    if (((claimed + 1) & (kCapacity - 1)) == (read & (kCapacity - 1))) {
      MakeRoom();
      continue;
    }
    if (committed != claimed) {
      // Another writer is between its claim and its commit.
      if (commitWaits == 0 || committed != waitingFor) {
        commitWaits = 0;
        waitingFor = committed;
        waitStart = std::chrono::steady_clock::now();
      }
      if (++commitWaits <= kCommitWaitYields) {
        std::this_thread::yield();
        continue;
      }
      // Yields can pass in moments while that writer is merely preempted in
      // its copy; only one that stays there for long is taken as dead.
      if (std::chrono::steady_clock::now() - waitStart < kDeadWriterAfter) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // A writer that died there must not stop the ring. What its slot
      // holds is not its record (zeros, an older record, or part of its
      // copy): marked, so that a reader shows it as incomplete. (A writer
      // that comes back and finishes its copy makes the record whole again.)
      if (claimed - committed <= kMaxAbandonedMarks) {
        for (uint32_t index = committed; index != claimed; ++index) MarkAbandoned(Slot(index));
      }
      commit.compare_exchange_strong(committed, claimed);
      commitWaits = 0;
      continue;
    }
    if (!reserve.compare_exchange_strong(claimed, claimed + 1)) continue;
    std::memcpy(Slot(claimed), record, kRecordSize);
    uint32_t expected = claimed;
    commit.compare_exchange_strong(expected, claimed + 1, std::memory_order_release);
    return;
  }
}

bool LogRingView::Pop(uint8_t* record) {
  auto read = Word(12);
  for (;;) {
    uint32_t oldest = read.load(std::memory_order_acquire);
    const uint32_t committed = CommitIndex();
    if (oldest == committed) return false;
    if (committed - oldest > kCapacity) {
      // Nothing sensible lies between them: skip to the commit index (or,
      // when the index moved meanwhile, look again).
      if (read.compare_exchange_strong(oldest, committed)) return false;
      continue;
    }
    std::memcpy(record, Slot(oldest), kRecordSize);
    // Success means no writer dropped records meanwhile, so the slot was not
    // being overwritten while it was copied.
    if (read.compare_exchange_strong(oldest, oldest + 1)) {
      Word(20).fetch_add(1, std::memory_order_release);
      return true;
    }
  }
}

}  // namespace vireo::logring
