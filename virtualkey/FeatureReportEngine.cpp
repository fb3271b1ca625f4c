#include "virtualkey/FeatureReportEngine.h"

#include <algorithm>
#include <cstring>

namespace vireo::vk {
using namespace feature;

FeatureReportEngine::FeatureReportEngine(KeyCore& core, size_t interfaceIndex)
    : core_(core), interfaceIndex_(interfaceIndex) {}

void FeatureReportEngine::OnMessage(int fd, char type, std::span<const uint8_t> body) {
  if (type == 'S') {
    // The set itself always succeeds, as on the USB control pipe; what the
    // chunk means is answered through the next get-feature.
    if (body[0] != 0x00) {
      Answer(fd, kStatusDeviceNotFunctioning);
      return;
    }
    Answer(fd, 0);
    OnSetFeature(fd, body.data() + 1);
  } else if (type == 'G') {
    if (body[0] != 0x00) {
      Answer(fd, kStatusDeviceNotFunctioning);
      return;
    }
    OnGetFeature(fd);
  }
  // Output reports mean nothing on this interface.
}

void FeatureReportEngine::Answer(int fd, uint32_t u4Status) {
  const uint8_t body[4] = {static_cast<uint8_t>(u4Status >> 24), static_cast<uint8_t>(u4Status >> 16),
                           static_cast<uint8_t>(u4Status >> 8), static_cast<uint8_t>(u4Status)};
  core_.SendMessage(interfaceIndex_, fd, 'A', body);
}

void FeatureReportEngine::SendFeature(int fd, const uint8_t* payload) {
  uint8_t report[65];
  report[0] = 0x00;
  std::memcpy(report + 1, payload, 64);
  core_.SendMessage(interfaceIndex_, fd, 'F', report);
}

// A transfer that breaks the chunk rules (sequence gap, length 0 or over 61,
// unknown control bits, more than 4096 bytes) is dropped and answered with
// 67 00 in place of a response, so that the host's exchange ends with a
// status word instead of waiting for a reply that never comes. Chunks of the
// broken transfer that still arrive are ignored until a chunk with sequence 0
// starts the next request.
void FeatureReportEngine::RejectTransfer(int fd) {
  receiving_ = false;
  discarding_ = true;
  request_.clear();
  QueueResponse(fd, ResponseApdu::Status(sw::kWrongLength).Serialize());
}

void FeatureReportEngine::OnSetFeature(int fd, const uint8_t* payload) {
  // A report without the marker is not ours to read: ignored, like the host
  // ignores responses without it.
  if (payload[0] != kMarker) return;
  const uint8_t control = payload[1];
  const size_t length = payload[2];
  if (control == 0 && length == 0) return;  // a poll: the answer comes with the next get-feature
  const uint8_t seq = control & 0x0F;
  if (discarding_ && seq != 0) return;
  if ((control & ~(kMoreFollows | 0x0F)) != 0 || length == 0 || length > kChunkData) {
    RejectTransfer(fd);
    return;
  }
  if (!receiving_ || (seq == 0 && u1NextSeq_ != 0)) {
    // The first chunk of a request (a host that starts over restarts it).
    if (seq != 0) {
      RejectTransfer(fd);
      return;
    }
    receiving_ = true;
    discarding_ = false;
    request_.clear();
    u1NextSeq_ = 0;
  }
  if (seq != u1NextSeq_) {
    RejectTransfer(fd);
    return;
  }
  request_.insert(request_.end(), payload + 3, payload + 3 + length);
  u1NextSeq_ = static_cast<uint8_t>((u1NextSeq_ + 1) & 0x0F);
  if (request_.size() > kMaxRequest) {
    RejectTransfer(fd);
    return;
  }
  if ((control & kMoreFollows) == 0) CompleteRequest(fd);
}

void FeatureReportEngine::CompleteRequest(int fd) {
  Bytes request = std::move(request_);
  request_.clear();
  receiving_ = false;
  u1NextSeq_ = 0;

  FaultPlan& faults = core_.Faults();
  if (faults.noResponse > 0) {
    --faults.noResponse;  // lost on the way: the host hears 0xC4 and sends it again
    return;
  }
  if (faults.unplugMidExchange) {
    faults.unplugMidExchange = false;
    core_.UnplugAfterThisPacket();
    return;
  }
  // A new request makes the answers that this connection did not collect stale.
  if (outstanding_[fd] == 0) {
    std::erase_if(responses_, [fd](const Response& r) { return r.fd == fd; });
  }
  if (core_.CommandPending()) {
    if (auto apdu = ParseCommandApdu(request); apdu && core_.ModuleCancels(*apdu)) {
      core_.CancelRunningCommand();
    }
  }
  ++outstanding_[fd];
  CommandJob job;
  job.ctap2 = false;
  job.route = ApduRoute::FeatureReport;
  job.request = std::move(request);
  job.onDone = [this, fd](const Bytes& reply) {
    if (--outstanding_[fd] == 0) outstanding_.erase(fd);
    FaultPlan& plan = core_.Faults();
    if (plan.dropNextReply) {
      plan.dropNextReply = false;
      return;
    }
    if (reply.size() > kMaxResponse) {
      QueueResponse(fd, ResponseApdu::Status(sw::kNoPreciseDiagnosis).Serialize());
    } else {
      QueueResponse(fd, reply);
    }
  };
  core_.Submit(std::move(job));
}

void FeatureReportEngine::QueueResponse(int fd, Bytes response) {
  responses_.push_back(Response{fd, std::move(response), 0, 0});
}

void FeatureReportEngine::OnGetFeature(int fd) {
  FaultPlan& faults = core_.Faults();
  if (faults.getFeatureFailures > 0) {
    --faults.getFeatureFailures;
    Answer(fd, faults.getFeatureError);
    return;
  }
  uint8_t payload[64] = {};
  payload[0] = kMarker;
  const auto own = std::find_if(responses_.begin(), responses_.end(), [fd](const Response& r) { return r.fd == fd; });
  if (own == responses_.end()) {
    if (outstanding_.count(fd) != 0) {
      payload[1] = kProcessing;
      payload[2] = 1;
      payload[3] = static_cast<uint8_t>(core_.RunningStatus());
    } else {
      payload[1] = kNoResponse;
      payload[2] = 0;
    }
    SendFeature(fd, payload);
    return;
  }
  if (own->offset == 0 && faults.processingStorm > 0) {
    --faults.processingStorm;
    payload[1] = kProcessing;
    payload[2] = 1;
    payload[3] = static_cast<uint8_t>(KeepAliveStatus::Processing);
    SendFeature(fd, payload);
    return;
  }
  Response& response = *own;
  const size_t take = std::min(kChunkData, response.bytes.size() - response.offset);
  const bool more = response.offset + take < response.bytes.size();
  payload[1] = static_cast<uint8_t>(response.u1Seq | (more ? kMoreFollows : 0));
  payload[2] = static_cast<uint8_t>(take);
  std::memcpy(payload + 3, response.bytes.data() + response.offset, take);
  SendFeature(fd, payload);
  if (more) {
    response.offset += take;
    response.u1Seq = static_cast<uint8_t>((response.u1Seq + 1) & 0x0F);
  } else {
    responses_.erase(own);
  }
}

Clock::time_point FeatureReportEngine::OnTick(Clock::time_point now) {
  return now + std::chrono::seconds(1);
}

}  // namespace vireo::vk
