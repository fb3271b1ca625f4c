#include "platform/SharedLogRing.h"

#include <unistd.h>

#include "support/Result.h"

namespace vireo::logring {
namespace {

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
  BuildRecord(record, level, file != nullptr ? file : "", line, text, FileTimeNow(),
              static_cast<uint32_t>(getpid()), static_cast<uint32_t>(gettid()));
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
