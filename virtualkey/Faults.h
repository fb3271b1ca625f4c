// Faults the key can be told to commit, to test how hosts cope with keys that
// misbehave. Each counter is consumed as the fault happens; all zero = a
// well-behaved key.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vireo::vk {

struct FaultPlan {
  // --- CTAPHID ---
  uint32_t channelBusy = 0;            // the next N messages get CTAPHID_ERROR 0x06 instead of being run
  uint32_t keepAliveStorm = 0;         // N keep-alives (status 1) right before the next reply
  bool wrongInitNonce = false;         // next INIT: first a reply with a wrong nonce, then the right one
  bool foreignPacketBeforeReply = false;  // next reply: first a packet of another channel
  bool outOfSequenceReply = false;     // next multi-packet reply: its first continuation carries sequence 1
  bool dropNextReply = false;          // next message (either transport) is run but never answered
  int errorInsteadOfReply = -1;        // next reply replaced by CTAPHID_ERROR with this code
  int errorInsteadOfContinuation = -1;  // next multi-packet reply: first continuation replaced by this error
  // --- feature reports ---
  uint32_t processingStorm = 0;        // N 0xC3 notices before the next response
  uint32_t noResponse = 0;             // the next N requests are lost: 0xC4 with length 0
  uint32_t getFeatureFailures = 0;     // the next N get-feature requests fail with getFeatureError
  uint32_t getFeatureError = 121;      // 121 time-out, 31 device not functioning, 23 data error (CRC)
  // --- both ---
  bool unplugMidExchange = false;      // next request: the key is pulled once the request has arrived
  // The key pulls itself out right after the N-th report from now (0 = off;
  // cleared when it fires). Counted: output reports, set-feature and
  // get-feature requests from the host, input and feature reports to the
  // host; acknowledgements ('A') are not reports. A host report that is the
  // N-th is received but not acted on; a key report that is the N-th goes
  // out, and nothing after it. The key stays out until plugged in again.
  uint32_t unplugAfterReports = 0;
  uint32_t bareStatusReplies = 0;      // the next N vendor replies (0xC1 or feature) are the status word alone
  uint16_t u2BareStatusWord = 0x6D00;
  // --- a key played as a card ---
  // Command APDUs that begin with these bytes are taken and never answered
  // (a mute card), until the plan is cleared. Empty: off.
  std::vector<uint8_t> muteApdu;
};

// Applies one control command ("busy 3", "error-reply 0x7f", ... see
// FaultCommandHelp) to `plan`. Returns false with `error` set when the command
// is not understood.
bool ApplyFaultCommand(FaultPlan& plan, const std::vector<std::string>& words, std::string& error);
const char* FaultCommandHelp();

}  // namespace vireo::vk
