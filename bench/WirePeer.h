// A key reduced to its wire protocol, for the exchange benchmark: one
// thread that serves one connection at a time on a vhid socket and answers
// CTAPHID messages (INIT and vendor command 0xC1) or feature-report chunks
// at once, with none of the virtual key's machinery (command thread,
// keep-alive timer, trace, modules). The host's exchange against it shows
// what the host side costs on its own; against the virtual key, what both
// sides cost.
//
// APDUs it answers: 80 20 P1 P2 [data] with P1P2 bytes in all (a byte
// pattern, then 90 00); 00 84 00 00 Le with Le bytes and 90 00; anything else
// with 90 00 alone.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vireo::bench {

class WirePeer {
 public:
  enum class Transport { Ctaphid, FeatureReports };

  // Listens on <dir>/<name>.vhid (name: `<identity>#<tag>`).
  WirePeer(const std::string& dir, const std::string& name, Transport transport);
  ~WirePeer();
  WirePeer(const WirePeer&) = delete;
  WirePeer& operator=(const WirePeer&) = delete;

  bool Listening() const { return listenFd_ >= 0; }
  std::string DevicePath() const;  // \\?\vhid#<name>

  // The reply to one APDU, status word included.
  static std::vector<uint8_t> ReplyTo(const std::vector<uint8_t>& apdu);

 private:
  void Serve();
  void OnMessage(int fd, const uint8_t* message, size_t length);
  void OnCtaphidPacket(int fd, const uint8_t* packet);
  void SendCtaphid(int fd, uint32_t cid, uint8_t command, const std::vector<uint8_t>& payload);
  void OnSetFeature(int fd, const uint8_t* payload);
  void OnGetFeature(int fd);

  std::string name_;
  std::string socketFile_;
  Transport transport_;
  int listenFd_ = -1;
  std::atomic<int> connection_{-1};
  std::thread thread_;

  // CTAPHID: the message being received.
  uint32_t cid_ = 0;
  uint8_t command_ = 0;
  size_t expected_ = 0;
  uint8_t nextSeq_ = 0;
  std::vector<uint8_t> message_;
  uint32_t nextCid_ = 1;
  // Feature reports: the request being received, the response being sent.
  std::vector<uint8_t> request_;
  bool receiving_ = false;
  std::vector<uint8_t> response_;
  size_t responseOffset_ = 0;
  uint8_t responseSeq_ = 0;
  bool haveResponse_ = false;
};

}  // namespace vireo::bench
