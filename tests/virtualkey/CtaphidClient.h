// A minimal CTAPHID host for the key's tests, built on RawHost.
#pragma once
#include <gtest/gtest.h>

#include "virtualkey/VirtualKey.h"
#include "RawHost.h"

namespace vireo::test {

// Speaks CTAPHID over one RawHost connection: Send cuts a message into packets and writes them as
// 'W' reports, and Read joins incoming packets into a Frame again. Init must come before other
// commands, as it yields the channel number they are sent on. Channels opened through the same
// client share one socket, so Read returns the next frame of whichever channel it belongs to, and
// callers check its cid.
class CtaphidClient {
 public:
  explicit CtaphidClient(const std::string& socketPath) : host_(socketPath) {}
  RawHost& Host() { return host_; }

  void Send(uint32_t cid, uint8_t cmd, const Bytes& payload) {
    for (const Bytes& packet : Fragment(cid, cmd, payload)) ASSERT_TRUE(host_.SendReport('W', packet));
  }
  void SendPacket(const Bytes& packet) { ASSERT_TRUE(host_.SendReport('W', packet)); }

  // Reads one whole message; keep-alives are collected in keepAlives (and
  // skipped) unless stopAtKeepAlive. Nothing when the key does not answer.
  std::optional<Frame> Read(std::vector<uint8_t>* keepAlives = nullptr, bool stopAtKeepAlive = false) {
    while (true) {
      auto packet = host_.ReceivePacket();
      if (!packet) return std::nullopt;
      Frame frame;
      frame.cid = ReadU32(*packet, 0);
      frame.cmd = (*packet)[4];
      // Big-endian length of the whole message, not of this packet: 100 arrives as 0x00 0x64, with
      // 57 bytes here and 43 in a continuation.
      const size_t bcnt = (static_cast<size_t>((*packet)[5]) << 8) | (*packet)[6];
      if (frame.cmd == 0xBB && !stopAtKeepAlive) {
        if (keepAlives != nullptr) keepAlives->push_back((*packet)[7]);
        continue;
      }
      frame.payload.assign(packet->begin() + 7, packet->begin() + 7 + static_cast<std::ptrdiff_t>(std::min<size_t>(bcnt, 57)));
      uint8_t seq = 0;
      while (frame.payload.size() < bcnt) {
        auto cont = host_.ReceivePacket();
        // Sequence numbers start at 0. A keep-alive or another channel's packet between the parts
        // also ends the read with nothing.
        if (!cont || ReadU32(*cont, 0) != frame.cid || (*cont)[4] != seq++) return std::nullopt;
        const size_t take = std::min<size_t>(59, bcnt - frame.payload.size());
        frame.payload.insert(frame.payload.end(), cont->begin() + 5, cont->begin() + 5 + static_cast<std::ptrdiff_t>(take));
      }
      return frame;
    }
  }

  // Allocates a channel with INIT on the broadcast channel.
  uint32_t Init() {
    const Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
    Send(0xFFFFFFFF, 0x86, nonce);
    auto reply = Read();
    EXPECT_TRUE(reply.has_value());
    // Returns 0, a reserved channel, on failure; ASSERT macros cannot be used in a function that
    // returns a value.
    if (!reply || reply->payload.size() != 17) return 0;
    EXPECT_EQ(reply->cid, 0xFFFFFFFFu);
    EXPECT_EQ(Bytes(reply->payload.begin(), reply->payload.begin() + 8), nonce);
    return ReadU32(reply->payload, 8);
  }

  // Sends a message and reads its answer.
  std::optional<Frame> Exchange(uint32_t cid, uint8_t cmd, const Bytes& payload,
                                std::vector<uint8_t>* keepAlives = nullptr) {
    Send(cid, cmd, payload);
    return Read(keepAlives);
  }

 private:
  RawHost host_;
};

// Takes the first interface with that transport; an empty path means the key has none.
inline std::string SocketOf(const vk::VirtualKey& key, vk::InterfaceTransport transport) {
  for (const auto& iface : key.Interfaces()) {
    if (iface.spec.transport == transport) return iface.socketPath;
  }
  return {};
}

}  // namespace vireo::test
