// The card's end of vsmartcard's virtual reader driver (vpcd). The driver
// listens on a TCP port per reader slot; a card is in the reader while it
// holds a connection to that port. Both ways a message is a 2-byte
// big-endian length and that many bytes. From the driver, a 1-byte message
// is a control code (0 power off, 1 power on, 2 reset, 4 "send your ATR",
// which alone wants an answer) and a longer one a command APDU, which wants
// the response APDU. The driver checks presence by asking for the ATR every
// few hundred milliseconds; a connection that closes is a card taken out.
//
// While the card is inserted the link keeps trying to connect (the reader
// may come up after the card). One thread connects and reads. It shares the
// key's lock like VhidServer: the thread holds it while it calls the
// listener, and every public call except Start, Stop and Wake expects the
// caller to hold it. The listener may Remove() the card from its callback.
#pragma once
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vireo::vk {

namespace vpcd {
inline constexpr uint8_t kPowerOff = 0;
inline constexpr uint8_t kPowerOn = 1;
inline constexpr uint8_t kReset = 2;
inline constexpr uint8_t kAskAtr = 4;
inline constexpr uint16_t kDefaultPort = 35963;
inline constexpr size_t kMaxMessage = 0xFFFF;
}  // namespace vpcd

class VpcdLink {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // One whole message from the driver (at least one byte). Lock held.
    virtual void OnReaderMessage(std::span<const uint8_t> body) = 0;
  };

  VpcdLink(std::mutex& keyLock, Listener& listener, std::string host, uint16_t port);
  ~VpcdLink();  // Stop(), then closes; call without the lock
  VpcdLink(const VpcdLink&) = delete;
  VpcdLink& operator=(const VpcdLink&) = delete;

  void Start();
  void Stop();
  void Wake();

  // The card goes into the reader: connect now and whenever the connection drops.
  void Insert();
  // The card comes out: the connection closes and stays closed.
  void Remove();
  bool Connected() const { return fd_ >= 0; }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }

  // One message to the driver. A message over 65535 bytes is not sent; a
  // driver that does not take it within a few seconds loses the card.
  void Send(std::span<const uint8_t> body);

 private:
  void Run();
  void TryConnect();
  void Drop();
  void HandleReadable();

  std::mutex& lock_;
  Listener& listener_;
  std::string host_;
  uint16_t port_;
  bool inserted_ = false;
  bool stopping_ = false;
  bool toldWaiting_ = false;
  int fd_ = -1;
  uint64_t u8Generation_ = 0;  // +1 whenever the connection opens or closes
  std::vector<uint8_t> inbound_;  // bytes of messages not yet whole
  std::vector<uint8_t> message_;  // the message being handed to the listener
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vireo::vk
