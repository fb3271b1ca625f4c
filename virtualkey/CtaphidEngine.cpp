/*
 * Turns 64-byte CTAPHID packets into commands for the core and cuts the answers back into packets.
 * OnPacket collects a message in assembly_, Complete hands it to Run, and Run either answers at
 * once or submits a job whose onDone callback ends in Reply. A message starts only while
 * transaction_ is idle, and assembly_ is reset before Run, so the two are not active together.
 * OnTick must be called by the time it last returned, because it drives both the receive time-out
 * and the keep-alives. The core's FaultPlan is consulted along the way and can spoil, delay or
 * swallow answers.
 */
#include "virtualkey/CtaphidEngine.h"

#include <algorithm>
#include <cstring>

namespace vireo::vk {
using namespace ctaphid;

namespace {
uint32_t ReadU32(const uint8_t* p) {
  // The bytes are widened before shifting: as a plain int, a first byte of 0x80 or more shifted by
  // 24 would not fit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void WriteU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}
}  // namespace

CtaphidEngine::CtaphidEngine(KeyCore& core, size_t interfaceIndex)
    : core_(core), interfaceIndex_(interfaceIndex) {
  // The random start is itself not handed out first, since AllocateChannel increments before it
  // tests an id.
  uint8_t seed[4];
  core_.RandomBytes(seed, sizeof seed);
  nextCid_ = ReadU32(seed);
}

void CtaphidEngine::OnMessage(int /*fd*/, char type, std::span<const uint8_t> body) {
  // Only output reports carry CTAPHID; report id 0 is the only report there is.
  if (type != 'W' || body.size() != 1 + kPacketSize || body[0] != 0x00) return;
  OnPacket(body.data() + 1);
}

uint32_t CtaphidEngine::AllocateChannel() {
  // Skip the reserved id 0, the broadcast id and ids still in use.
  do {
    // The counter wraps through both reserved values: after 0xFFFFFFFE it skips 0xFFFFFFFF and 0
    // and tries 1.
    ++nextCid_;
  } while (nextCid_ == 0 || nextCid_ == kBroadcastCid || channels_.count(nextCid_) != 0);
  // Bounded table: a host that never closes channels recycles the oldest.
  if (channels_.size() >= 64) channels_.erase(channels_.begin());
  channels_.insert(nextCid_);
  return nextCid_;
}

void CtaphidEngine::OnPacket(const uint8_t* packet) {
  const uint32_t cid = ReadU32(packet);
  // Bit 7 of byte 4 separates a command from a sequence number. The longest message needs 128
  // continuations, numbered 0 to 127, so a valid sequence number leaves the bit clear.
  if ((packet[4] & 0x80) == 0) {
    // Continuation packet. One that belongs to no message being received is
    // ignored, as are continuations of another channel while we are busy.
    if (!assembly_.active || assembly_.cid != cid) return;
    if (packet[4] != assembly_.nextSeq) {
      assembly_ = {};
      SendError(cid, kErrInvalidSeq);
      return;
    }
    // Cuts off the padding of the last packet: of a 100-byte message, 57 bytes came in the first
    // packet, so only 43 of the 59 bytes here are taken.
    const size_t take = std::min(kContPayload, assembly_.total - assembly_.data.size());
    assembly_.data.insert(assembly_.data.end(), packet + 5, packet + 5 + take);
    ++assembly_.nextSeq;
    // Each accepted continuation restarts the time-out, which therefore limits the gap between
    // packets and not the whole message.
    assembly_.deadline = Clock::now() + core_.MessageTimeout();
    if (assembly_.data.size() == assembly_.total) Complete();
    return;
  }

  const uint8_t cmd = packet[4];
  const size_t bcnt = (static_cast<size_t>(packet[5]) << 8) | packet[6];
  if (cid == 0) {
    SendError(cid, kErrInvalidChannel);
    return;
  }
  // INIT has to come before the channel and busy checks: it is the one command accepted on the
  // broadcast channel, and it must get through to resynchronise a busy one.
  if (cmd == kInit) {
    OnInit(cid, packet);
    return;
  }
  if (cid == kBroadcastCid || channels_.count(cid) == 0) {
    SendError(cid, kErrInvalidChannel);
    return;
  }
  // transaction_ stays active here, unlike in OnInit, so a reply the core still delivers for the
  // cancelled command is passed on to the host.
  if (cmd == kCancel) {
    // Never answered. It cancels the running command of its own channel, or
    // drops a message of that channel still being received.
    if (transaction_.active && transaction_.cid == cid) core_.CancelRunningCommand();
    if (assembly_.active && assembly_.cid == cid) assembly_ = {};
    return;
  }
  if (transaction_.active) {
    SendError(cid, kErrChannelBusy);
    return;
  }
  if (assembly_.active) {
    if (assembly_.cid != cid) {
      SendError(cid, kErrChannelBusy);
    } else {
      // A new message on a channel that is still sending the previous one.
      assembly_ = {};
      SendError(cid, kErrInvalidSeq);
    }
    return;
  }
  FaultPlan& faults = core_.Faults();
  // Only a message that would otherwise be accepted uses up this counter; INIT, CANCEL and packets
  // refused above do not.
  if (faults.channelBusy > 0) {
    --faults.channelBusy;
    SendError(cid, kErrChannelBusy);
    return;
  }
  if (bcnt > kMaxMessage) {
    SendError(cid, kErrInvalidLen);
    return;
  }
  assembly_.active = true;
  assembly_.cid = cid;
  assembly_.cmd = cmd;
  assembly_.total = bcnt;
  // With bcnt 0 the data is complete at once and Complete runs below; with bcnt 58, 57 bytes are
  // stored and one continuation is awaited.
  assembly_.data.assign(packet + 7, packet + 7 + std::min(bcnt, kInitPayload));
  assembly_.nextSeq = 0;
  assembly_.deadline = Clock::now() + core_.MessageTimeout();
  if (assembly_.data.size() == assembly_.total) Complete();
}

// INIT is handled straight from its single packet and leaves assembly_ alone, so a broadcast INIT
// does not disturb a message arriving on another channel.
void CtaphidEngine::OnInit(uint32_t cid, const uint8_t* packet) {
  const size_t bcnt = (static_cast<size_t>(packet[5]) << 8) | packet[6];
  if (bcnt != 8) {
    SendError(cid, kErrInvalidLen);
    return;
  }
  uint32_t replyCid = 0;
  if (cid == kBroadcastCid) {
    // Allocation is answered even while another channel is busy: it does not
    // touch that channel's transaction.
    replyCid = AllocateChannel();
  } else if (channels_.count(cid) != 0) {
    // Resynchronisation: whatever this channel was doing is abandoned.
    if (assembly_.active && assembly_.cid == cid) assembly_ = {};
    if (transaction_.active && transaction_.cid == cid) {
      core_.CancelRunningCommand();
      // With the transaction cleared, the onDone of the abandoned job finds no match and drops its
      // reply.
      transaction_ = {};
    }
    replyCid = cid;
  } else {
    SendError(cid, kErrInvalidChannel);
    return;
  }
  const FirmwareVersion& firmware = core_.Firmware();
  // The reply is 17 bytes: the host's nonce in 0 to 7, the channel id in 8 to 11, then the
  // protocol version, three firmware bytes and the capability flags.
  Bytes payload(packet + 7, packet + 15);
  payload.resize(17);
  WriteU32(payload.data() + 8, replyCid);
  payload[12] = kProtocolVersion;
  payload[13] = firmware.u1Major;
  payload[14] = firmware.u1Minor;
  payload[15] = firmware.u1Patch;
  payload[16] = kCapWink | kCapCbor | kCapNmsg;

  FaultPlan& faults = core_.Faults();
  // The false reply inverts every nonce byte, so none of them matches. It goes out first and
  // through Reply, so it also uses up any one-shot reply faults before the true one is sent.
  if (faults.wrongInitNonce) {
    faults.wrongInitNonce = false;
    Bytes wrong = payload;
    for (size_t i = 0; i < 8; ++i) wrong[i] = static_cast<uint8_t>(~wrong[i]);
    WriteU32(wrong.data() + 8, replyCid ^ 0x5A5A5A5A);
    Reply(cid, kInit, wrong);
  }
  // The reply travels on the channel the request used; after a broadcast INIT the new id is found
  // only in the payload.
  Reply(cid, kInit, payload);
}

void CtaphidEngine::Complete() {
  const uint32_t cid = assembly_.cid;
  const uint8_t cmd = assembly_.cmd;
  // Everything is taken out before assembly_ is reset, so Run starts with the assembly already
  // free.
  Bytes payload = std::move(assembly_.data);
  assembly_ = {};
  Run(cid, cmd, std::move(payload));
}

void CtaphidEngine::Run(uint32_t cid, uint8_t cmd, Bytes payload) {
  FaultPlan& faults = core_.Faults();
  if (faults.unplugMidExchange) {
    faults.unplugMidExchange = false;
    core_.UnplugAfterThisPacket();
    return;
  }
  // PING and WINK are answered on the spot without a transaction, so they get no periodic
  // keep-alives and do not consume dropNextReply.
  switch (cmd) {
    case kPing:
      Reply(cid, kPing, payload);
      return;
    case kWink:
      if (!payload.empty()) {
        SendError(cid, kErrInvalidLen);
        return;
      }
      Reply(cid, kWink, {});
      return;
    case kCbor:
    case kVendorApdu:
    case kSerial:
      break;
    default:  // kMsg included: the key speaks no CTAP1 (NMSG in the INIT reply)
      SendError(cid, kErrInvalidCmd);
      return;
  }
  if (payload.empty()) {
    SendError(cid, kErrInvalidLen);
    return;
  }
  transaction_.active = true;
  transaction_.cid = cid;
  transaction_.cmd = cmd;
  transaction_.u8Serial = ++u8TransactionCounter_;
  // Counts the start as a transmission, so the first periodic keep-alive falls due one full
  // interval from now.
  lastSentOnTransaction_ = Clock::now();

  CommandJob job;
  job.ctap2 = cmd == kCbor;
  job.route = cmd == kVendorApdu ? ApduRoute::CtaphidVendor
              : cmd == kSerial   ? ApduRoute::CtaphidSerial
                                 : ApduRoute::Internal;
  job.request = std::move(payload);
  const uint64_t serial = transaction_.u8Serial;
  // The callback keeps a bare pointer to this engine, which must outlive the job. The serial is
  // captured because the same channel may already be running a newer command when an old reply
  // arrives.
  job.onDone = [this, cid, cmd, serial](const Bytes& reply) {
    if (!transaction_.active || transaction_.u8Serial != serial) return;  // resynchronised meanwhile
    // Cleared before the drop test, so that a swallowed reply still frees the key for the next
    // message and ends the keep-alives.
    transaction_ = {};
    FaultPlan& plan = core_.Faults();
    if (plan.dropNextReply) {
      plan.dropNextReply = false;
      return;
    }
    Reply(cid, cmd, reply);
  };
  core_.Submit(std::move(job));
}

void CtaphidEngine::SendPacket(const uint8_t* packet) {
  uint8_t report[1 + kPacketSize];
  report[0] = 0x00;
  std::memcpy(report + 1, packet, kPacketSize);
  core_.SendMessage(interfaceIndex_, -1, 'I', report);
  // Any packet on the running command's channel postpones the next keep-alive, including an error
  // sent there.
  if (transaction_.active && ReadU32(packet) == transaction_.cid) lastSentOnTransaction_ = Clock::now();
}

void CtaphidEngine::SendKeepAlive(uint32_t cid, uint8_t u1Status) {
  uint8_t packet[kPacketSize] = {};
  WriteU32(packet, cid);
  packet[4] = kKeepAlive;
  packet[6] = 1;
  packet[7] = u1Status;
  SendPacket(packet);
}

void CtaphidEngine::KeepAliveNow() {
  if (transaction_.active) SendKeepAlive(transaction_.cid, static_cast<uint8_t>(core_.RunningStatus()));
}

void CtaphidEngine::SendError(uint32_t cid, uint8_t code) {
  uint8_t packet[kPacketSize] = {};
  WriteU32(packet, cid);
  packet[4] = kError;
  packet[6] = 1;
  packet[7] = code;
  SendPacket(packet);
}

void CtaphidEngine::Reply(uint32_t cid, uint8_t cmd, const Bytes& payload) {
  // Planned faults apply in a fixed order: keep-alives, the foreign packet, then an error that
  // replaces the reply. An error sent through SendError bypasses them all.
  FaultPlan& faults = core_.Faults();
  uint8_t packet[kPacketSize];
  for (; faults.keepAliveStorm > 0; --faults.keepAliveStorm) {
    SendKeepAlive(cid, static_cast<uint8_t>(KeepAliveStatus::Processing));
  }
  if (faults.foreignPacketBeforeReply) {
    faults.foreignPacketBeforeReply = false;
    std::memset(packet, 0, sizeof packet);
    // Flipping one bit gives an id that differs from the real one, while the command byte stays
    // the same, so the host can reject the packet by its channel id.
    WriteU32(packet, cid == kBroadcastCid ? 0x01020304 : cid ^ 0x00010000);
    packet[4] = cmd;
    packet[6] = 1;
    packet[7] = 0x6F;
    SendPacket(packet);
  }
  if (faults.errorInsteadOfReply >= 0) {
    const auto code = static_cast<uint8_t>(faults.errorInsteadOfReply);
    faults.errorInsteadOfReply = -1;
    SendError(cid, code);
    return;
  }
  if (payload.size() > kMaxMessage) {
    SendError(cid, kErrOther);
    return;
  }
  std::memset(packet, 0, sizeof packet);
  WriteU32(packet, cid);
  packet[4] = cmd;
  packet[5] = static_cast<uint8_t>(payload.size() >> 8);
  packet[6] = static_cast<uint8_t>(payload.size() & 0xFF);
  size_t offset = std::min(payload.size(), kInitPayload);
  std::memcpy(packet + 7, payload.data(), offset);
  SendPacket(packet);

  const bool multiPacket = offset < payload.size();
  const bool shiftSequence = multiPacket && faults.outOfSequenceReply;
  if (shiftSequence) faults.outOfSequenceReply = false;
  if (multiPacket && faults.errorInsteadOfContinuation >= 0) {
    const auto code = static_cast<uint8_t>(faults.errorInsteadOfContinuation);
    faults.errorInsteadOfContinuation = -1;
    SendError(cid, code);
    return;
  }
  // A 200-byte payload leaves as 57 bytes, then 59, 59 and 25 with sequence 0, 1 and 2, or 1, 2
  // and 3 when shifted.
  for (uint8_t seq = 0; offset < payload.size(); ++seq) {
    std::memset(packet, 0, sizeof packet);
    WriteU32(packet, cid);
    packet[4] = static_cast<uint8_t>(shiftSequence ? seq + 1 : seq);
    const size_t take = std::min(kContPayload, payload.size() - offset);
    std::memcpy(packet + 5, payload.data() + offset, take);
    offset += take;
    SendPacket(packet);
  }
}

Clock::time_point CtaphidEngine::OnTick(Clock::time_point now) {
  // The caller is asked back within a second at the latest, sooner if a receive deadline or a
  // keep-alive falls due first.
  Clock::time_point next = now + std::chrono::seconds(1);
  if (assembly_.active) {
    if (now >= assembly_.deadline) {
      const uint32_t cid = assembly_.cid;
      assembly_ = {};
      SendError(cid, kErrMsgTimeout);
    } else {
      next = std::min(next, assembly_.deadline);
    }
  }
  if (transaction_.active) {
    const Clock::time_point due = lastSentOnTransaction_ + core_.KeepAliveInterval();
    if (now >= due) {
      SendKeepAlive(transaction_.cid, static_cast<uint8_t>(core_.RunningStatus()));
      next = std::min(next, now + core_.KeepAliveInterval());
    } else {
      next = std::min(next, due);
    }
  }
  return next;
}

}  // namespace vireo::vk
