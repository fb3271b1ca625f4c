// Raw CTAPHID frames on a channel that an operation opens for itself: the
// INIT on the broadcast channel with the library's fixed nonce, then frames
// of the operation's own (CBOR 0x90, vendor 0xC1 or 0x89) on the new
// channel. The primitives under KeySession, which holds raw-frame mode and
// the key's lock around them; operations use the session.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "support/Secure.h"
#include "transport/DeviceIo.h"

namespace vireo {

namespace ctaphid {
inline constexpr uint8_t kInit = 0x86;
inline constexpr uint8_t kCbor = 0x90;
inline constexpr uint8_t kCancel = 0x91;
inline constexpr uint8_t kVendorApdu = 0xC1;   // vendor command 0x41
inline constexpr uint8_t kVendorSerial = 0x89; // alternative serial-number frame
inline constexpr uint8_t kKeepAlive = 0xBB;
inline constexpr uint8_t kError = 0xBF;
inline constexpr uint8_t kErrChannelBusy = 0x06;
inline constexpr uint32_t kBroadcastCid = 0xFFFFFFFF;
inline constexpr std::array<uint8_t, 8> kFixedNonce = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
inline constexpr uint32_t kReplyBufferLength = 2048;
}  // namespace ctaphid

using ChannelId = std::array<uint8_t, 4>;

// A reply frame in raw mode: CID(4) CMD(1) BCNT(2) payload(BCNT) 90 00.
// Accessors never read past what arrived. The bytes are wiped on
// destruction (a reply may carry random bytes that become a seed).
class RawReply {
 public:
  RawReply() = default;
  RawReply(const RawReply&) = default;
  RawReply& operator=(const RawReply&) = default;
  ~RawReply() { Wipe(bytes); }

  std::vector<uint8_t> bytes;  // as the transport returned it, 90 00 included

  // Whether the header is there and BCNT payload bytes plus the appended
  // 90 00 fit in what arrived.
  bool Complete() const;
  uint8_t Command() const { return bytes.size() > 4 ? bytes[4] : 0; }
  uint16_t Bcnt() const;
  bool ChannelIs(const ChannelId& cid) const;
  // The payload (BCNT bytes), empty unless Complete().
  const uint8_t* Payload() const { return Complete() ? bytes.data() + 7 : nullptr; }
  uint32_t PayloadLength() const { return Complete() ? Bcnt() : 0; }
  // Payload byte i, or -1 when it is not there.
  int PayloadByte(uint32_t i) const;
};

// Sends the INIT frame FF FF FF FF 86 00 08 <fixed nonce> and reads the new
// channel id from bytes 15..18 of a reply that begins FF FF FF FF 86 00 11.
// Returns 0, the transport's result, or `badInitResult` for a reply of
// another shape (1 in the CTAP2 operations, 0xFFFFFFFF in some vendor ones).
uint32_t OpenFreshChannel(IDeviceIo& io, ChannelId& cid, uint32_t badInitResult);

// Sends one frame CID, command, BCNT, payload and collects the reply frame.
// Returns the transport's result (0 when a reply arrived).
uint32_t SendFrame(IDeviceIo& io, const ChannelId& cid, uint8_t command, const uint8_t* payload,
                   uint16_t payloadLength, RawReply& reply,
                   uint32_t replyCapacity = ctaphid::kReplyBufferLength);

}  // namespace vireo
