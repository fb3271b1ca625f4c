#include "virtualkey/ReaderCard.h"

#include <algorithm>
#include <cstring>

namespace vireo::vk {
namespace {

bool Matches(std::span<const uint8_t> bytes, std::span<const uint8_t> expected) {
  return bytes.size() == expected.size() && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

// Ne: how many data bytes the host takes in one response.
size_t ResponseLimit(const CommandApdu& apdu) {
  const size_t ne = apdu.u4Le ? *apdu.u4Le : (apdu.extended ? 65536u : 256u);
  return std::min(ne, card::kMaxResponseData);
}

constexpr char kFidoVersion[] = "FIDO_2_0";

}  // namespace

ReaderCard::ReaderCard(KeyCore& core, std::function<void(const Bytes&)> respond)
    : core_(core), respond_(std::move(respond)) {}

void ReaderCard::Reset() {
  gate_ = Gate::Closed;
  fidoSelected_ = false;
  chained_.clear();
  pending_.clear();
  pendingOffset_ = 0;
  ++u8Serial_;
}

void ReaderCard::RespondStatus(uint16_t u2Sw) { Respond(ResponseApdu::Status(u2Sw).Serialize()); }

void ReaderCard::OnApdu(std::span<const uint8_t> bytes) {
  if (Matches(bytes, card::kEnterApdu)) {
    gate_ = Gate::Open;
    RespondStatus(sw::kSuccess);
    return;
  }
  if (Matches(bytes, card::kLeaveApdu)) {
    gate_ = Gate::Closed;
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
  if (fidoSelected_ && (cla == 0x00 || cla == 0x80) && ins == 0xC0) {
    GetResponse(*apdu);
    return;
  }
  pending_.clear();
  RunFramed(bytes);
}

void ReaderCard::Select(const CommandApdu& apdu) {
  pending_.clear();
  if (apdu.u1P1 != 0x04 || apdu.u1P2 != 0x00) {
    RespondStatus(sw::kIncorrectP1P2);
    return;
  }
  fidoSelected_ = Matches(apdu.data, card::kFidoAid);
  if (!fidoSelected_) {
    RespondStatus(card::kFileNotFound);
    return;
  }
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
  const size_t limit = ResponseLimit(apdu);
  const uint64_t serial = u8Serial_;
  job.onDone = [this, limit, serial](const Bytes& reply) {
    if (serial != u8Serial_) return;
    pending_ = reply;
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
    pending_.clear();
    RespondStatus(sw::kIncorrectP1P2);
    return;
  }
  SendPart(ResponseLimit(apdu));
}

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
    rapdu.push_back(0x90);
    rapdu.push_back(0x00);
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
  gate_ = Gate::Used;
  CommandJob job;
  job.ctap2 = false;
  job.route = ApduRoute::Reader;
  job.request.assign(bytes.begin(), bytes.end());
  const uint64_t serial = u8Serial_;
  job.onDone = [this, serial](const Bytes& reply) {
    if (serial != u8Serial_) return;
    // The reader channel takes the whole response in one transmit.
    if (reply.size() > card::kMaxResponseData + 2) {
      RespondStatus(sw::kNoPreciseDiagnosis);
    } else {
      Respond(reply);
    }
  };
  core_.Submit(std::move(job));
}

}  // namespace vireo::vk
