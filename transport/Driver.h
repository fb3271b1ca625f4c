// The transport object of one connected key: its HID and reader channels,
// its record and (in the tool) its cross-process lock. It is the IDeviceIo
// that every operation uses: each exchange goes to the channel that reaches
// the key, under the key's operation lock; reader keys get the enter/leave
// APDUs around every APDU. The companion's open records use the same class
// with the companion's profile.
#pragma once
#include <memory>
#include <mutex>

#include "transport/CcidChannel.h"
#include "transport/DeviceIo.h"
#include "platform/DeviceLock.h"
#include "transport/DeviceRecord.h"
#include "transport/HidChannel.h"

namespace vireo {

inline constexpr uint8_t kEnterReaderApdu[12] = {0xEE, 0xEE, 0xEE, 0xEE, 0x07, 'O', 'X', 'C', 'O', 'S', 0x08, 0x00};
inline constexpr uint8_t kLeaveReaderApdu[13] = {0xEE, 0xEE, 0xEE, 0xEE, 0x08, 'O', 'X', 'C', 'O', 'S', 0x08, 0x02, 0x01};

class Driver final : public IDeviceIo {
 public:
  explicit Driver(Program program);
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Opens the key at `path` through the channel its type code names and
  // creates its lock (tool). The channel's result on failure; nothing stays
  // open then.
  uint32_t Connect(const char* path);
  uint32_t DisConnect();
  bool Connected() const { return connected_; }
  Program GetProgram() const { return profile_.program; }
  const Profile& GetProfile() const { return profile_; }
  // The FIDO 2.1 probe's result, found by the connect step above.
  void SetFido21Type(int32_t type);

  const DeviceInfoSource& Source() const override { return source_; }
  uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                    uint32_t* responseLength) override;
  uint32_t SetRawMode(uint8_t on) override;
  uint32_t GetStatus(uint8_t* status, uint32_t* count) override;
  uint32_t SetCancel(const uint8_t bytes[4]) override;
  uint32_t FidoCancleSend() override;
  uint32_t TransmitAside(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                         uint32_t* responseLength) override;
  uint32_t SetExchangeLimit(uint32_t ms) override;
  void LockOperation() override;
  void UnlockOperation() override;

  // How long an operation waits for the key's lock held elsewhere, and how
  // long one exchange with a reader-attached key may take (long enough for
  // a touch or a finger on the sensor).
  struct WaitLimits {
    uint32_t keyLockMs = 90000;
    uint32_t readerExchangeMs = 60000;
  };
  void SetWaitLimits(const WaitLimits& limits);

  DeviceRecord& Record() { return record_; }
  HidChannel& Hid() { return hidChannel_; }
  DeviceLock* Lock() { return lock_.get(); }

 private:
  IChannel& ChannelOf();
  uint32_t TransmitReader(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                          uint32_t* responseLength);

  const Profile& profile_;
  HidChannel hidChannel_;
  CcidChannel readerChannel_;
  std::unique_ptr<DeviceLock> lock_;
  // The operation lock: threads of this process queue here; the first hold
  // on a thread also takes the cross-process key lock (tool).
  std::recursive_mutex operation_;
  int operationDepth_ = 0;  // guarded by operation_
  // Why the current operation sends nothing more (key busy, a card lost or
  // a reader that stopped answering); 0 while it may. Guarded by operation_.
  uint32_t operationFailure_ = 0;
  bool keyLockHeld_ = false;     // guarded by operation_
  bool transactionOpen_ = false;  // guarded by operation_
  WaitLimits limits_;             // guarded by operation_
  DeviceRecord record_;
  DeviceInfoSource source_;
  bool connected_ = false;
};

}  // namespace vireo
