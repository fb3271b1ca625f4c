// One operation's hold on a key: every CTAP2 and management command travels
// through a KeySession, which is chosen once by the key's kind and carries
// the command there:
//
//   CTAPHID key     raw frames on a channel of the operation's own (INIT with
//                   the fixed nonce, then CBOR 0x90 or vendor 0xC1 / 0x89
//                   frames), or APDUs in ApduMode on the key's own channel
//   APDU keys       the APDU as it is (feature reports, or a reader, where the
//                   Driver adds the enter/leave framing); a CTAP2 command
//                   inside the pass-through APDU 80 C5 03 00
//
// For its whole life the session holds the key's operation lock, so no other
// operation on the key (another thread, or in the tool another process) can
// slip between its exchanges or see its raw-frame mode. Raw-frame mode is on
// exactly while the operation's channel is open, and off on every exit.
// Operations state their request bytes and their reply checks; how the bytes
// travel is decided here.
#pragma once
#include <cstdint>
#include <vector>

#include "transport/DeviceIo.h"
#include "support/Secure.h"
#include "transport/FreshChannel.h"

namespace vireo {

// Which Lc form the pass-through APDU uses; fixed per command, not chosen by
// length.
enum class LcForm { Short, Extended };

// Builds 80 C5 03 00 Lc <command> (Lc one byte, or 00 HH LL).
std::vector<uint8_t> BuildPassThroughApdu(const uint8_t* command, uint32_t length, LcForm form);

// An APDU reply split into its data and status word.
// Its data may be a secret (random bytes that become a seed): wiped on
// destruction.
struct ApduReply {
  ApduReply() = default;
  ApduReply(const ApduReply&) = default;
  ApduReply& operator=(const ApduReply&) = default;
  ApduReply(ApduReply&&) = default;
  ApduReply& operator=(ApduReply&&) = default;
  ~ApduReply() { Wipe(data); }

  std::vector<uint8_t> data;  // without the status word
  uint16_t sw = 0;
  bool StatusWordOk() const { return sw == 0x9000; }
  // Data byte 0 (the CTAP2 status of a pass-through reply), or -1 when empty.
  int Status() const { return data.empty() ? -1 : data[0]; }
  // 0, or 0xE0610000 + SW.
  uint32_t StatusWordResult() const;
};

inline constexpr uint32_t kDefaultReplyCapacity = 2048;

class KeySession {
 public:
  explicit KeySession(IDeviceIo& io);
  ~KeySession();
  KeySession(const KeySession&) = delete;
  KeySession& operator=(const KeySession&) = delete;

  DeviceKind Kind() const { return io_.Kind(); }
  const DeviceInfoSource& Source() const { return io_.Source(); }
  // Whether CTAP2 commands travel as frames on a channel of the operation's
  // own (CTAPHID keys) rather than inside pass-through APDUs.
  bool UsesFrames() const { return Kind() == DeviceKind::Ctaphid; }

  // ---- the operation's own channel (CTAPHID keys) -------------------------

  // Raw-frame mode on, INIT on the broadcast channel, the new channel id
  // kept. `badInitResult` for a reply of another shape (1 in the CTAP2
  // operations, 0xFFFFFFFF in some management ones). 0x1001 on a key that is
  // not reached through CTAPHID.
  uint32_t OpenChannel(uint32_t badInitResult);
  // Raw-frame mode off; frames need a new OpenChannel afterwards.
  void CloseChannel();
  bool ChannelOpen() const { return channelOpen_; }
  const ChannelId& Cid() const { return cid_; }

  // One frame on the open channel; the transport's result (0 when a reply
  // frame arrived, which the caller checks), 0x1001 without an open channel.
  uint32_t Frame(uint8_t command, const uint8_t* payload, uint16_t length, RawReply& reply,
                 uint32_t capacity = kDefaultReplyCapacity);
  uint32_t Frame(uint8_t command, const std::vector<uint8_t>& payload, RawReply& reply,
                 uint32_t capacity = kDefaultReplyCapacity);
  // A CTAP2 command (command byte and map) as a CBOR frame.
  uint32_t CborFrame(const std::vector<uint8_t>& command, RawReply& reply,
                     uint32_t capacity = kDefaultReplyCapacity);
  // Whether `reply` is a complete CBOR frame on the open channel.
  bool IsCborReply(const RawReply& reply) const;
  // Whether `reply` is a complete frame of `command` with `bcnt` payload
  // bytes (any length when `bcnt` < 0) on the open channel.
  bool IsFrameReply(const RawReply& reply, uint8_t command, int bcnt) const;
  // A CTAP2 command inside the pass-through APDU, in a vendor frame. 1 when
  // the reply is not a complete vendor frame on the channel with
  // `expectedBcnt` payload bytes (0: any length of at least 2).
  uint32_t PassThroughFrame(const std::vector<uint8_t>& command, LcForm form, ApduReply& reply,
                            uint16_t expectedBcnt = 0);

  // ---- APDUs as they are ----------------------------------------------------

  // One APDU in ApduMode (the operation's channel must be closed). The
  // transport's result, or 1 for a reply shorter than its status word.
  uint32_t Apdu(const std::vector<uint8_t>& apdu, ApduReply& reply, uint32_t capacity = kDefaultReplyCapacity);
  // On a feature-report key, a poll: no request, only the answer that the
  // key still owes this handle (the status word of a command the exchange
  // stopped waiting for). The transport's result (121 when nothing is owed),
  // or 1 for a reply shorter than its status word; 0x1001 on other kinds.
  uint32_t Poll(ApduReply& reply);
  // A CTAP2 command inside the pass-through APDU.
  uint32_t PassThrough(const std::vector<uint8_t>& command, LcForm form, ApduReply& reply,
                       uint32_t capacity = kDefaultReplyCapacity);

  // Cancel and keep-alive status reach the key without the lock.
  IDeviceIo& Io() { return io_; }

 private:
  IDeviceIo& io_;
  OperationLock lock_;
  bool channelOpen_ = false;
  ChannelId cid_{};
};

}  // namespace vireo
