#include "platform/SharedLogRing.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "support/Result.h"

namespace vireo::logring {
namespace {

// The process and thread ids that every record carries, asked of the system
// once: on some machines each of those calls costs more than the record's
// whole copy. A forked child asks again.
std::atomic<uint32_t> gProcessId{0};
thread_local uint32_t tThreadId = 0;

void ForgetIdsInChild() {
  gProcessId.store(0);
  tThreadId = 0;  // the forking thread is the child's only thread
}

uint32_t ProcessId() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, ForgetIdsInChild); });
  uint32_t pid = gProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint32_t>(getpid());
    gProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint32_t ThreadId() {
  if (tThreadId == 0) tThreadId = static_cast<uint32_t>(gettid());
  return tThreadId;
}

// The ring's block, opened (or created, when `create`) and checked, under
// the ring sink's mutex.
uint32_t OpenRing(bool create, std::unique_ptr<named::NamedMutex>& sinkMutex,
                  std::unique_ptr<named::SharedMemoryBlock>& block) {
  if (sinkMutex == nullptr) {
    if (const uint32_t rc = named::NamedMutex::Create(kSinkMutexName, sinkMutex); rc != result::kOk) return rc;
  }
  const named::NamedMutexHold hold(sinkMutex.get(), kSinkMutexWaitMs);
  if (hold.Result() != result::kOk) return hold.Result();
  bool created = false;
  // The block's own size word comes first, so the ring asks for the rest.
  const uint32_t rc = named::SharedMemoryBlock::Open(kBlockName, create ? kBlockSize - 4 : 0, block, &created);
  if (rc != result::kOk) return rc;
  if (created) LogRingView(block->Base()).InitializeNew();
  if (const uint32_t valid = LogRingView::Validate(block->Base(), block->Size()); valid != result::kOk) {
    block.reset();
    return valid;
  }
  return result::kOk;
}

}  // namespace

uint32_t ShmLogger::Attach() {
  if (block_ != nullptr) return result::kOk;
  if (const uint32_t rc = OpenRing(true, sinkMutex_, block_); rc != result::kOk) return rc;
  LogRingView(block_->Base()).Attach();
  counted_ = true;
  return result::kOk;
}

void ShmLogger::Close() {
  if (block_ == nullptr) return;
  const named::NamedMutexHold hold(sinkMutex_.get(), kSinkMutexWaitMs);
  if (counted_) LogRingView(block_->Base()).Detach();
  counted_ = false;
  block_.reset();
}

void ShmLogger::Write(int level, const char* file, int line, std::string_view text) {
  if (block_ == nullptr) return;
  uint8_t record[kRecordSize];
  BuildRecord(record, level, file != nullptr ? file : "", line, text, FileTimeNow(), ProcessId(), ThreadId());
  LogRingView(block_->Base()).Push(record);
}

uint32_t LogRingReader::Open() {
  if (block_ != nullptr) return result::kOk;
  std::unique_ptr<named::NamedMutex> sinkMutex;
  return OpenRing(false, sinkMutex, block_);
}

std::optional<LogEntry> LogRingReader::Next() {
  if (block_ == nullptr) return std::nullopt;
  uint8_t record[kRecordSize];
  if (!LogRingView(block_->Base()).Pop(record)) return std::nullopt;
  return DecodeRecord(record);
}

}  // namespace vireo::logring
