// The transport's floor under a CTAPHID operation: the raw frames that the
// library sent in one run of the operation (recorded through RecordingIo),
// sent again over a vhid connection of their own with nothing but send and
// recv. Each replay opens its channel with the recorded INIT, puts the new
// channel id into the prepared reports and reads every reply whole; nothing
// is decoded. What the library spends above this is its own work.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/DeviceIo.h"

namespace vireo::bench {

// One exchange in raw-frame mode: the request frame and the reply frame
// (without the 90 00 that the transport appends).
struct RecordedFrame {
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
};

// Passes everything through to `io` and keeps every successful raw-frame
// exchange.
class RecordingIo final : public IDeviceIo {
 public:
  explicit RecordingIo(IDeviceIo& io) : io_(io) {}

  const std::vector<RecordedFrame>& Frames() const { return frames_; }

  const DeviceInfoSource& Source() const override { return io_.Source(); }
  uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                    uint32_t* responseLength) override;
  uint32_t SetRawMode(uint8_t on) override {
    raw_ = on != 0;
    return io_.SetRawMode(on);
  }
  uint32_t GetStatus(uint8_t* status, uint32_t* count) override { return io_.GetStatus(status, count); }
  uint32_t SetCancel(const uint8_t bytes[4]) override { return io_.SetCancel(bytes); }
  uint32_t FidoCancleSend() override { return io_.FidoCancleSend(); }
  uint32_t TransmitAside(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                         uint32_t* responseLength) override {
    return io_.TransmitAside(request, requestLength, response, responseLength);
  }
  uint32_t SetExchangeLimit(uint32_t ms) override { return io_.SetExchangeLimit(ms); }
  void LockOperation() override { io_.LockOperation(); }
  void UnlockOperation() override { io_.UnlockOperation(); }

 private:
  IDeviceIo& io_;
  bool raw_ = false;
  std::vector<RecordedFrame> frames_;
};

class FrameReplay {
 public:
  // A vhid message: its type byte, report id 0 and the 64-byte packet.
  static constexpr size_t kMessageLength = 66;
  using Message = std::array<uint8_t, kMessageLength>;

  FrameReplay() = default;
  ~FrameReplay();
  FrameReplay(const FrameReplay&) = delete;
  FrameReplay& operator=(const FrameReplay&) = delete;

  // Connects to the interface's socket and prepares the reports of
  // `frames`, whose first one must be the INIT on the broadcast channel.
  // False with the reason.
  bool Prepare(const std::string& socketPath, const std::vector<RecordedFrame>& frames, std::string* error);

  // One replay: the sends and receives alone. False when a send or a
  // receive fails or a reply does not come whole.
  bool Run();

  // Whether every reply of the last run is the recorded one (its channel id
  // aside); checked outside the measured part.
  bool RepliesMatch(std::string* error) const;

 private:
  struct Exchange {
    std::vector<Message> reports;  // the request as vhid write messages
    size_t firstReceived = 0;      // where its reply's reports start in received_
    size_t replyReports = 0;       // how many the last run received
  };

  int fd_ = -1;
  const std::vector<RecordedFrame>* frames_ = nullptr;
  std::vector<Exchange> exchanges_;
  std::vector<Message> received_;  // every reply report of the last run, in order
};

}  // namespace vireo::bench
