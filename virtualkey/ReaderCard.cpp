/*
 * Answers the command APDUs a reader passes on. OnApdu picks out the enter and leave frames,
 * parses the rest and routes it to the FIDO applet, to GET RESPONSE or to the framed command set.
 * KeyCore runs the commands; each submitted job carries a callback that sends the reply. gate_
 * decides whether a framed command may run, chained_ and framedChain_ collect command parts, and
 * pending_ holds a reply until SendPart has sent all of it. The callbacks capture this, so the
 * card has to outlive the jobs it submitted.
 */
#include "virtualkey/ReaderCard.h"

#include <algorithm>
#include <cstring>

namespace vireo::vk {
namespace {

// The sizes are compared first, so std::equal never reads past the end of the expected bytes.
bool Matches(std::span<const uint8_t> bytes, std::span<const uint8_t> expected) {
  return bytes.size() == expected.size() && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

// Ne: how many data bytes the host takes in one response.
size_t ResponseLimit(const CommandApdu& apdu) {
  // An absent Le means the largest value of the form used. An extended command without Le gives
  // 65536, which the next line cuts to 65533.
  const size_t ne = apdu.u4Le ? *apdu.u4Le : (apdu.extended ? 65536u : 256u);
  return std::min(ne, card::kMaxResponseData);
}

constexpr char kFidoVersion[] = "FIDO_2_0";

}  // namespace

ReaderCard::ReaderCard(KeyCore& core, std::function<void(const Bytes&)> respond, CardOptions options)
    : core_(core), respond_(std::move(respond)), options_(options) {}

std::span<const uint8_t> ReaderCard::Atr() const {
  if (options_.t0Only) return card::kAtrT0;
  return card::kAtr;
}

void ReaderCard::Reset() {
  gate_ = Gate::Closed;
  fidoSelected_ = false;
  chained_.clear();
  framedChain_.clear();
  pending_.clear();
  pendingSw_ = sw::kSuccess;
  pendingOffset_ = 0;
  // Jobs submitted before the reset still run, but their callbacks hold the old number and drop
  // the reply, so the new session never sees it.
  ++u8Serial_;
}

void ReaderCard::RespondStatus(uint16_t u2Sw) { Respond(ResponseApdu::Status(u2Sw).Serialize()); }

void ReaderCard::OnApdu(std::span<const uint8_t> bytes) {
  // A reader of short APDUs only refuses the extended form itself: the
  // card never sees it.
  if (options_.shortApdusOnly && bytes.size() >= 7 && bytes[4] == 0x00) {
    RespondStatus(sw::kWrongLength);
    return;
  }
  // A new enter also abandons a half-sent chain: the gate goes from Chaining to Open and the
  // collected parts are dropped.
  if (Matches(bytes, card::kEnterApdu)) {
    gate_ = Gate::Open;
    framedChain_.clear();
    RespondStatus(sw::kSuccess);
    return;
  }
  if (Matches(bytes, card::kLeaveApdu)) {
    gate_ = Gate::Closed;
    framedChain_.clear();
    RespondStatus(sw::kSuccess);
    return;
  }
  const std::optional<CommandApdu> apdu = ParseCommandApdu(bytes);
  if (!apdu) {
    RespondStatus(sw::kWrongLength);
    return;
  }
  const uint8_t cla = apdu->u1Cla;
  const uint8_t ins = apdu->u1Ins;
  // A part of a chained CTAP2 message must be followed by the next part.
  if (!chained_.empty() && !((cla & ~0x10) == 0x80 && ins == 0x10 && fidoSelected_)) chained_.clear();
  if (cla == 0x00 && ins == 0xA4) {
    Select(*apdu);
    return;
  }
  if (fidoSelected_ && (cla & ~0x10) == 0x80 && ins == 0x10) {
    NfcCtapMessage(*apdu);
    return;
  }
  // With no applet selected and nothing waiting, C0 is treated like another framed command and
  // falls through to the gate.
  if ((cla == 0x00 || cla == 0x80) && ins == 0xC0 && (fidoSelected_ || !pending_.empty())) {
    GetResponse(*apdu);
    return;
  }
  // A command other than GET RESPONSE gives up what was left of the previous reply.
  pending_.clear();
  // The last part of a chain has no chaining bit, so only the gate state shows that it belongs to
  // one.
  if ((cla & 0x10) != 0 || gate_ == Gate::Chaining) {
    ChainFramed(*apdu);
    return;
  }
  RunFramed(bytes);
}

void ReaderCard::Select(const CommandApdu& apdu) {
  pending_.clear();
  if (apdu.u1P1 != 0x04 || apdu.u1P2 != 0x00) {
    RespondStatus(sw::kIncorrectP1P2);
    return;
  }
  // Selecting an unknown applet also deselects FIDO, while a SELECT refused above for its P1 or P2
  // leaves the selection as it was.
  fidoSelected_ = Matches(apdu.data, card::kFidoAid);
  if (!fidoSelected_) {
    RespondStatus(card::kFileNotFound);
    return;
  }
  // strlen leaves out the terminating zero, so eight characters are sent.
  Bytes version(kFidoVersion, kFidoVersion + std::strlen(kFidoVersion));
  Respond(ResponseApdu::Ok(std::move(version)).Serialize());
}

void ReaderCard::NfcCtapMessage(const CommandApdu& apdu) {
  pending_.clear();
  // P1 0x80 only says the client could take NFCCTAP_GETRESPONSE; the key answers when done.
  if ((apdu.u1P1 & ~0x80) != 0 || apdu.u1P2 != 0x00) {
    chained_.clear();
    RespondStatus(sw::kIncorrectP1P2);
    return;
  }
  // Checked before the part is added, so chained_ never grows past the limit. Going over it loses
  // the whole message, not just this part.
  if (chained_.size() + apdu.data.size() > card::kMaxResponseData) {
    chained_.clear();
    RespondStatus(sw::kWrongLength);
    return;
  }
  chained_.insert(chained_.end(), apdu.data.begin(), apdu.data.end());
  if ((apdu.u1Cla & 0x10) != 0) {
    RespondStatus(sw::kSuccess);  // more parts follow
    return;
  }
  Bytes message = std::move(chained_);
  chained_.clear();
  if (message.empty()) {
    RespondStatus(sw::kWrongLength);
    return;
  }
  CommandJob job;
  job.ctap2 = true;
  job.route = ApduRoute::Reader;
  job.request = std::move(message);
  // A T=0 card answers a command that carried data with 61 xx alone.
  const size_t limit = options_.t0Only ? 0 : ReplyLimit(ResponseLimit(apdu));
  const uint64_t serial = u8Serial_;
  job.onDone = [this, limit, serial](const Bytes& reply) {
    if (serial != u8Serial_) return;
    pending_ = reply;
    pendingSw_ = sw::kSuccess;
    pendingOffset_ = 0;
    SendPart(limit);
  };
  core_.Submit(std::move(job));
}

void ReaderCard::GetResponse(const CommandApdu& apdu) {
  if (pending_.empty()) {
    RespondStatus(card::kNothingToGet);
    return;
  }
  if (apdu.u1P1 != 0x00 || apdu.u1P2 != 0x00 || !apdu.data.empty()) {
    // A malformed GET RESPONSE loses the waiting reply; the host has to repeat the command.
    pending_.clear();
    RespondStatus(sw::kIncorrectP1P2);
    return;
  }
  SendPart(ReplyLimit(ResponseLimit(apdu)));
}

// Moves pendingOffset_ on by what was sent. With 600 bytes waiting and a limit of 256, the parts
// are 256 bytes with 61 00 (344 left), 256 bytes with 61 58 (88 left), then 88 bytes with the
// final status word.
void ReaderCard::SendPart(size_t limit) {
  const size_t left = pending_.size() - pendingOffset_;
  const size_t take = std::min(left, limit);
  Bytes rapdu(pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_),
              pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ + take));
  pendingOffset_ += take;
  const size_t rest = pending_.size() - pendingOffset_;
  if (rest == 0) {
    pending_.clear();
    pendingOffset_ = 0;
    rapdu.push_back(static_cast<uint8_t>(pendingSw_ >> 8));
    rapdu.push_back(static_cast<uint8_t>(pendingSw_));
    pendingSw_ = sw::kSuccess;
  } else {
    rapdu.push_back(0x61);
    rapdu.push_back(static_cast<uint8_t>(std::min<size_t>(rest, 256) & 0xFF));  // 00: 256 or more
  }
  Respond(rapdu);
}

void ReaderCard::RunFramed(std::span<const uint8_t> bytes) {
  if (gate_ != Gate::Open) {
    RespondStatus(card::kNotEntered);
    return;
  }
  // The enter is used up before the job is submitted, because the reply callback may open the gate
  // again and a later assignment would undo that.
  gate_ = Gate::Used;
  const std::optional<CommandApdu> apdu = ParseCommandApdu(bytes);
  // The command goes on byte for byte as it came; parsing only tells how a T=0 reply has to be
  // sent.
  SubmitFramed(Bytes(bytes.begin(), bytes.end()), apdu && !apdu->data.empty(), apdu ? apdu->u4Le : std::nullopt);
}

void ReaderCard::ChainFramed(const CommandApdu& apdu) {
  const uint8_t cla = apdu.u1Cla & static_cast<uint8_t>(~0x10);
  const bool more = (apdu.u1Cla & 0x10) != 0;
  // The first part opens the chain. Its header is stored without the chaining bit, so later parts,
  // with or without the bit, can be compared with it.
  if (gate_ == Gate::Open && more) {
    if (!options_.acceptsChaining) {
      gate_ = Gate::Used;
      RespondStatus(card::kChainingUnsupported);
      return;
    }
    framedChain_ = {cla, apdu.u1Ins, apdu.u1P1, apdu.u1P2};
    framedChain_.insert(framedChain_.end(), apdu.data.begin(), apdu.data.end());
    gate_ = Gate::Chaining;
    RespondStatus(sw::kSuccess);
    return;
  }
  // The size check guards the four header bytes read below.
  if (gate_ != Gate::Chaining || framedChain_.size() < 4) {
    RespondStatus(card::kNotEntered);
    return;
  }
  // Every part of one command has the same header.
  if (framedChain_[0] != cla || framedChain_[1] != apdu.u1Ins || framedChain_[2] != apdu.u1P1 ||
      framedChain_[3] != apdu.u1P2) {
    framedChain_.clear();
    gate_ = Gate::Used;
    RespondStatus(0x6883);  // the last part of the chain was expected
    return;
  }
  // The four stored header bytes do not count towards the data limit.
  if (framedChain_.size() - 4 + apdu.data.size() > card::kMaxResponseData) {
    framedChain_.clear();
    gate_ = Gate::Used;
    RespondStatus(sw::kWrongLength);
    return;
  }
  framedChain_.insert(framedChain_.end(), apdu.data.begin(), apdu.data.end());
  if (more) {
    RespondStatus(sw::kSuccess);
    return;
  }
  // The parts are joined into one unchained APDU, so the modules need not know about chaining. Le
  // comes from the last part.
  CommandApdu whole;
  whole.u1Cla = framedChain_[0];
  whole.u1Ins = framedChain_[1];
  whole.u1P1 = framedChain_[2];
  whole.u1P2 = framedChain_[3];
  whole.data.assign(framedChain_.begin() + 4, framedChain_.end());
  whole.u4Le = apdu.u4Le;
  framedChain_.clear();
  gate_ = Gate::Used;
  const bool carriedData = !whole.data.empty();
  SubmitFramed(SerializeCommandApdu(whole), carriedData, whole.u4Le);
}

size_t ReaderCard::ReplyLimit(size_t limit) const {
  // A T=0 reply carries at most 256 bytes too.
  return options_.shortApdusOnly || options_.t0Only ? std::min<size_t>(limit, 256) : limit;
}

void ReaderCard::SubmitFramed(Bytes bytes, bool carriedData, std::optional<uint32_t> le) {
  CommandJob job;
  job.ctap2 = false;
  job.route = ApduRoute::Reader;
  job.request = std::move(bytes);
  const uint64_t serial = u8Serial_;
  job.onDone = [this, serial, carriedData, le](const Bytes& reply) {
    if (serial != u8Serial_) return;
    if (reply.size() > card::kMaxResponseData + 2) {
      RespondStatus(sw::kNoPreciseDiagnosis);
      return;
    }
    const size_t dataLength = reply.size() >= 2 ? reply.size() - 2 : 0;
    // Splits the status word from the data and holds it back until the last part. It reads
    // reply[dataLength + 1], so it is called only where dataLength is above 0.
    const auto inParts = [&](size_t first) {
      pending_.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(dataLength));
      pendingSw_ = static_cast<uint16_t>((reply[dataLength] << 8) | reply[dataLength + 1]);
      pendingOffset_ = 0;
      SendPart(first);
    };
    if (dataLength > 0 && options_.t0Only) {
      // T=0: data both ways is never in one exchange; a wrong Le is told.
      if (carriedData || !le) {
        inParts(0);
        return;
      }
      // If Le is 256 and the reply has 20 bytes, the host gets 6C 14 and repeats the command with
      // Le 20, which runs it a second time. A 256-byte reply is told as 6C 00.
      if (dataLength != *le && dataLength <= 256) {
        // Not answered: the same command with the right Le is let in again.
        if (gate_ == Gate::Used) gate_ = Gate::Open;
        RespondStatus(static_cast<uint16_t>(0x6C00 | (dataLength & 0xFF)));
        return;
      }
    }
    // The reader channel takes the whole response in one transmit, unless
    // the reader takes at most 256 bytes at once.
    if (dataLength > ReplyLimit(card::kMaxResponseData)) {
      inParts(ReplyLimit(card::kMaxResponseData));
      return;
    }
    Respond(reply);
  };
  core_.Submit(std::move(job));
}

}  // namespace vireo::vk
