// What every key command needs of an open key: one exchange, the raw-frame
// switch, the last keep-alive status, cancellation and the operation lock.
// The Driver implements it for both programs; commands reach it through a
// KeySession (transport/KeySession.h) and never see a channel directly.
#pragma once
#include <cstdint>
#include <string>

#include "transport/DeviceTypes.h"

namespace vireo {

// Facts about the open key that operations read.
struct DeviceInfoSource {
  DeviceKind kind = DeviceKind::None;
  uint32_t typeCode = 0;      // the tool's type code (0x101, 0x102, 0x200)
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  int32_t fido21Type = 0;     // tool: FIDO 2.1 probe result (0 failed, 1 no, 2 yes)
  std::string path;
  bool logs = false;          // the program logs its operations' steps (the tool)
};

class IDeviceIo {
 public:
  virtual ~IDeviceIo() = default;

  virtual const DeviceInfoSource& Source() const = 0;
  DeviceKind Kind() const { return Source().kind; }

  // One exchange. `responseLength` holds the buffer's capacity on entry and
  // the reply's length on return. In ApduMode the request is an APDU and the
  // reply its data and status word; in RawFrameMode the request is a whole
  // CTAPHID frame and the reply the whole reply frame followed by 90 00.
  virtual uint32_t Transmit(const uint8_t* request, uint32_t requestLength,
                            uint8_t* response, uint32_t* responseLength) = 0;
  virtual uint32_t SetRawMode(uint8_t on) = 0;
  virtual uint32_t GetStatus(uint8_t* status, uint32_t* count) = 0;
  // Stores the four bytes as a big-endian cancel request (callers pass FF FF FF FF).
  virtual uint32_t SetCancel(const uint8_t bytes[4]) = 0;
  // Posts a cancel request; on a feature-report key also sends 80 57 05 00 00.
  virtual uint32_t FidoCancleSend() = 0;
  // One APDU sent beside a running exchange, on a handle of its own and
  // without waiting for the operation lock: how a feature-report key is told
  // to stop a wait. `responseLength` as for Transmit. 2 on other kinds.
  virtual uint32_t TransmitAside(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                                 uint32_t* responseLength) = 0;
  // Lets the exchanges of the running operation keep waiting up to `ms` in
  // all instead of their minute, for an operation that waits for a person
  // longer; the limit ends with the operation. 2 where the key's exchanges
  // have no such limit.
  virtual uint32_t SetExchangeLimit(uint32_t ms) {
    (void)ms;
    return 2;
  }

  // Keeps every other operation off the key until the matching unlock:
  // other threads of this process and, where the program shares a key lock
  // across processes, other processes. A thread that holds it may take it
  // again (Transmit takes it for each exchange). SetRawMode, GetStatus,
  // SetCancel, FidoCancleSend and TransmitAside never wait for it, so that a
  // cancel reaches a running operation.
  virtual void LockOperation() = 0;
  virtual void UnlockOperation() = 0;
};

// Holds a key's operation lock for its lifetime.
class OperationLock {
 public:
  explicit OperationLock(IDeviceIo& io) : io_(io) { io_.LockOperation(); }
  ~OperationLock() { io_.UnlockOperation(); }
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

 private:
  IDeviceIo& io_;
};

// Switches raw-frame mode on for its lifetime and off on every exit.
class RawFrameScope {
 public:
  explicit RawFrameScope(IDeviceIo& io) : io_(io) { io_.SetRawMode(1); }
  ~RawFrameScope() { io_.SetRawMode(0); }
  RawFrameScope(const RawFrameScope&) = delete;
  RawFrameScope& operator=(const RawFrameScope&) = delete;

 private:
  IDeviceIo& io_;
};

}  // namespace vireo
