// CTAPHID on the interrupt reports of a kind-2 interface, as the FIDO CTAP
// 2.1 HID transport describes it for the device side: channel allocation,
// message reassembly with sequence checks and time-out, busy channels,
// keep-alives, cancel, and fragmentation of the replies.
#pragma once
#include <cstdint>
#include <set>

#include "virtualkey/KeyCore.h"

namespace vireo::vk {

namespace ctaphid {
inline constexpr uint32_t kBroadcastCid = 0xFFFFFFFF;
inline constexpr size_t kPacketSize = 64;
inline constexpr size_t kInitPayload = 57;
inline constexpr size_t kContPayload = 59;
inline constexpr size_t kMaxMessage = 7609;  // 57 + 128 * 59

inline constexpr uint8_t kPing = 0x81;
inline constexpr uint8_t kMsg = 0x83;
inline constexpr uint8_t kInit = 0x86;
inline constexpr uint8_t kWink = 0x88;
inline constexpr uint8_t kSerial = 0x89;  // vendor: the serial-number path
inline constexpr uint8_t kCbor = 0x90;
inline constexpr uint8_t kCancel = 0x91;
inline constexpr uint8_t kVendorApdu = 0xC1;
inline constexpr uint8_t kKeepAlive = 0xBB;
inline constexpr uint8_t kError = 0xBF;

inline constexpr uint8_t kErrInvalidCmd = 0x01;
inline constexpr uint8_t kErrInvalidPar = 0x02;
inline constexpr uint8_t kErrInvalidLen = 0x03;
inline constexpr uint8_t kErrInvalidSeq = 0x04;
inline constexpr uint8_t kErrMsgTimeout = 0x05;
inline constexpr uint8_t kErrChannelBusy = 0x06;
inline constexpr uint8_t kErrInvalidChannel = 0x0B;
inline constexpr uint8_t kErrOther = 0x7F;

// INIT reply capability flags: WINK and CBOR; NMSG because the key has no
// CTAP1/U2F message command.
inline constexpr uint8_t kCapWink = 0x01;
inline constexpr uint8_t kCapCbor = 0x04;
inline constexpr uint8_t kCapNmsg = 0x08;
inline constexpr uint8_t kProtocolVersion = 2;
}  // namespace ctaphid

class CtaphidEngine final : public TransportEngine {
 public:
  CtaphidEngine(KeyCore& core, size_t interfaceIndex);
  void OnMessage(int fd, char type, std::span<const uint8_t> body) override;
  Clock::time_point OnTick(Clock::time_point now) override;
  void KeepAliveNow() override;

 private:
  void SendKeepAlive(uint32_t cid, uint8_t u1Status);
  struct Assembly {
    bool active = false;
    uint32_t cid = 0;
    uint8_t cmd = 0;
    size_t total = 0;
    Bytes data;
    uint8_t nextSeq = 0;
    Clock::time_point deadline;
  };
  struct Transaction {
    bool active = false;
    uint32_t cid = 0;
    uint8_t cmd = 0;
    uint64_t u8Serial = 0;  // tells a late reply of an aborted transaction from the current one
  };

  void OnPacket(const uint8_t* packet);
  void OnInit(uint32_t cid, const uint8_t* packet);
  void Complete();
  void Run(uint32_t cid, uint8_t cmd, Bytes payload);
  void Reply(uint32_t cid, uint8_t cmd, const Bytes& payload);
  void SendError(uint32_t cid, uint8_t code);
  void SendPacket(const uint8_t* packet);
  uint32_t AllocateChannel();

  KeyCore& core_;
  size_t interfaceIndex_;
  std::set<uint32_t> channels_;
  uint32_t nextCid_ = 0;
  Assembly assembly_;
  Transaction transaction_;
  uint64_t u8TransactionCounter_ = 0;
  Clock::time_point lastSentOnTransaction_;
};

}  // namespace vireo::vk
