// The feature-report protocol of kind-1 interfaces: request APDUs arrive in
// chunks of at most 61 bytes (marker 0x21, control = sequence | 0x20 while
// more follow, length), and each get-feature returns a processing notice
// (0xC3), "nothing to answer" (0xC4, length 0) or the next chunk of the
// response. Answers go to the connection that asked (the vhid rule): a host
// that cancels a wait with an APDU from a second handle while the first
// still polls gets each answer where it belongs.
#pragma once
#include <deque>
#include <map>

#include "virtualkey/KeyCore.h"

namespace vireo::vk {

namespace feature {
inline constexpr uint8_t kMarker = 0x21;
inline constexpr uint8_t kMoreFollows = 0x20;
inline constexpr uint8_t kProcessing = 0xC3;
inline constexpr uint8_t kNoResponse = 0xC4;
inline constexpr size_t kChunkData = 61;
inline constexpr size_t kMaxRequest = 4096;
inline constexpr size_t kMaxResponse = 4096;
// vhid status codes for a failed get-feature.
inline constexpr uint32_t kStatusDeviceNotFunctioning = 31;
}  // namespace feature

class FeatureReportEngine final : public TransportEngine {
 public:
  FeatureReportEngine(KeyCore& core, size_t interfaceIndex);
  void OnMessage(int fd, char type, std::span<const uint8_t> body) override;
  Clock::time_point OnTick(Clock::time_point now) override;
  bool HoldsUndeliveredReply() const override { return !responses_.empty(); }

 private:
  void OnSetFeature(int fd, const uint8_t* payload);
  void OnGetFeature(int fd);
  void RejectTransfer(int fd);
  void CompleteRequest(int fd);
  void QueueResponse(int fd, Bytes response);
  void Answer(int fd, uint32_t u4Status);
  void SendFeature(int fd, const uint8_t* payload);

  KeyCore& core_;
  size_t interfaceIndex_;

  // Request being received.
  bool receiving_ = false;
  bool discarding_ = false;  // after a broken transfer: ignore chunks until one with sequence 0
  uint8_t u1NextSeq_ = 0;
  Bytes request_;

  // Requests handed to the command thread and not yet answered, per connection.
  std::map<int, uint32_t> outstanding_;
  // Complete responses waiting to be read, oldest first; a connection reads
  // the oldest of its own, from its offset on.
  struct Response {
    int fd = -1;
    Bytes bytes;
    size_t offset = 0;
    uint8_t u1Seq = 0;
  };
  std::deque<Response> responses_;
};

}  // namespace vireo::vk
