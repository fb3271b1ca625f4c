#include "transport/Driver.h"

#include <cstring>

#include "transport/DevicePath.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo {
namespace {
constexpr uint32_t kReaderFrameReplyLength = 32;
constexpr uint8_t kSetFeaturesPrefix[] = {0x80, 0xC5, 0x02, 0x01, 0x01};
}  // namespace

Driver::Driver(Program program) : profile_(ProfileOf(program)), hidChannel_(program) {}

Driver::~Driver() {
  if (connected_) DisConnect();
}

IChannel& Driver::ChannelOf() {
  if (record_.typeCode & typecode::kUsbHid) return hidChannel_;
  return readerChannel_;
}

uint32_t Driver::Connect(const char* path) {
  if (path == nullptr) return result::kBadArgument;
  std::lock_guard<std::recursive_mutex> hold(operation_);
  if (connected_) DisConnect();
  record_ = DeviceRecord{};
  const std::string devicePath(path);
  const bool reader = profile_.listsReaders && RecordTypeCode(profile_.program, devicePath) == typecode::kReader;
  IChannel& channel = reader ? static_cast<IChannel&>(readerChannel_) : static_cast<IChannel&>(hidChannel_);
  const uint32_t rc = channel.Connect(path, record_);
  if (rc != result::kOk) {
    if (profile_.logs) OX_LOG(2, "u4Result = %08X", rc);
    record_ = DeviceRecord{};
    return rc;
  }
  if (profile_.usesDeviceLock) lock_ = DeviceLock::Create(record_.path);
  source_.kind = record_.Kind();
  source_.typeCode = record_.typeCode;
  source_.vendorId = record_.vendorId;
  source_.productId = record_.productId;
  source_.fido21Type = record_.fido21Type;
  source_.path = record_.path;
  source_.logs = profile_.logs;
  connected_ = true;
  return result::kOk;
}

uint32_t Driver::DisConnect() {
  std::lock_guard<std::recursive_mutex> hold(operation_);
  if (!connected_) return result::kOk;
  // Disconnecting ends the service's transaction with the card.
  transactionOpen_ = false;
  const uint32_t rc = ChannelOf().DisConnect(record_);
  record_ = DeviceRecord{};
  // A disconnect from inside an operation of this thread keeps the key lock
  // until that operation lets go of it.
  if (operationDepth_ == 0) lock_.reset();
  connected_ = false;
  return rc;
}

uint32_t Driver::Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                          uint32_t* responseLength) {
  if (!connected_) return result::kTransportFailure;
  OperationLock guard(*this);
  if (operationFailure_ != result::kOk) return operationFailure_;
  if (!(record_.typeCode & typecode::kUsbHid)) {
    const uint32_t rc = TransmitReader(request, requestLength, response, responseLength);
    // A card reset or taken out by someone else, or one that stopped
    // answering, ends the operation: what it sent may have changed the key,
    // so nothing more of it is sent, and nothing is sent again.
    if (pcsc::CardWasLost(rc) || rc == pcsc::code::kTimeout) operationFailure_ = rc;
    return rc;
  }
  const uint32_t rc = hidChannel_.Transmit(record_, request, requestLength, response, responseLength);
  if (rc != result::kOk && profile_.logs) OX_LOG(2, "u4Result = %08X", rc);
  return rc;
}

uint32_t Driver::TransmitReader(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                                uint32_t* responseLength) {
  uint8_t frameReply[kReaderFrameReplyLength];
  uint32_t frameReplyLength = sizeof frameReply;
  uint32_t rc = readerChannel_.Transmit(record_, kEnterReaderApdu, sizeof kEnterReaderApdu, frameReply,
                                        &frameReplyLength);
  const uint32_t capacity = responseLength != nullptr ? *responseLength : 0;
  if (rc == result::kOk) rc = readerChannel_.Transmit(record_, request, requestLength, response, responseLength);
  // A reader that does not pass extended-length APDUs: the command again as
  // short APDUs, inside a framing of its own (the refused one reached no
  // command of the key).
  if (CcidChannel::RefusedAsTooLong(request, requestLength, rc, response, rc == result::kOk ? *responseLength : 0)) {
    frameReplyLength = sizeof frameReply;
    rc = readerChannel_.Transmit(record_, kEnterReaderApdu, sizeof kEnterReaderApdu, frameReply, &frameReplyLength);
    *responseLength = capacity;
    if (rc == result::kOk) {
      rc = readerChannel_.TransmitInParts(record_, request, requestLength, response, responseLength);
    }
  }
  const bool setsFeatures = request != nullptr && requestLength >= sizeof kSetFeaturesPrefix &&
                            std::memcmp(request, kSetFeaturesPrefix, sizeof kSetFeaturesPrefix) == 0;
  if (rc == result::kOk && !setsFeatures) {
    frameReplyLength = sizeof frameReply;
    rc = readerChannel_.Transmit(record_, kLeaveReaderApdu, sizeof kLeaveReaderApdu, frameReply, &frameReplyLength);
  }
  if (rc != result::kOk && profile_.logs) OX_LOG(2, "u4Result = %08X", rc);
  return rc;
}

// These reach a running exchange, so they never wait for the key's lock.
uint32_t Driver::SetRawMode(uint8_t on) { return ChannelOf().SetRawMode(on); }
uint32_t Driver::GetStatus(uint8_t* status, uint32_t* count) { return ChannelOf().GetStatus(status, count); }
uint32_t Driver::SetCancel(const uint8_t bytes[4]) { return ChannelOf().SetCancel(bytes); }
uint32_t Driver::FidoCancleSend() { return ChannelOf().FidoCancleSend(record_); }
uint32_t Driver::TransmitAside(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                               uint32_t* responseLength) {
  return ChannelOf().TransmitAside(record_, request, requestLength, response, responseLength);
}

uint32_t Driver::SetExchangeLimit(uint32_t ms) {
  if (!(record_.typeCode & typecode::kUsbHid)) return result::kNotAvailable;
  // Only for the operation this thread runs: it ends with it.
  std::lock_guard<std::recursive_mutex> hold(operation_);
  if (operationDepth_ == 0) return result::kBadArgument;
  hidChannel_.State().exchangeLimitMs.store(ms);
  return result::kOk;
}

void Driver::SetFido21Type(int32_t type) {
  std::lock_guard<std::recursive_mutex> hold(operation_);
  record_.fido21Type = type;
  source_.fido21Type = type;
}

void Driver::SetWaitLimits(const WaitLimits& limits) {
  std::lock_guard<std::recursive_mutex> hold(operation_);
  limits_ = limits;
}

// The first hold of an operation takes the key's lock (bounded: another
// holder past the limit makes this operation fail with "key busy") and, on
// a reader-attached key, a transaction of the smart-card service for the
// whole operation. A hold that could not be had is not an error here: the
// operation's first exchange returns why.
void Driver::LockOperation() {
  operation_.lock();
  if (operationDepth_++ != 0) return;
  // Cancel requests posted while it runs are this operation's, and end with it.
  hidChannel_.State().BeginOperation();
  operationFailure_ = result::kOk;
  if (lock_ != nullptr) {
    operationFailure_ = lock_->Lock(limits_.keyLockMs);
    keyLockHeld_ = operationFailure_ == result::kOk;
  }
  if (operationFailure_ == result::kOk && connected_ && !(record_.typeCode & typecode::kUsbHid) &&
      record_.card != nullptr) {
    operationFailure_ = readerChannel_.BeginOperation(record_, limits_.readerExchangeMs);
    transactionOpen_ = operationFailure_ == result::kOk;
  }
}

void Driver::UnlockOperation() {
  if (--operationDepth_ == 0) {
    hidChannel_.State().EndOperation();
    if (transactionOpen_) readerChannel_.EndOperation(record_);
    transactionOpen_ = false;
    if (keyLockHeld_ && lock_ != nullptr) lock_->Unlock();
    keyLockHeld_ = false;
    operationFailure_ = result::kOk;
  }
  operation_.unlock();
}

}  // namespace vireo
