// The round trip of one ApduMode exchange through the tool's driver to a
// virtual key over vhid, beside the bare round trip of the same number of
// 65-byte reports over a SOCK_SEQPACKET socket pair. Prints both and their
// ratio: what the transport and the key model add to the socket.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "device/ToolDriver.h"
#include "virtualkey/VirtualKey.h"

namespace {

using Clock = std::chrono::steady_clock;

double BareRoundTripUs(int reportsOut, int reportsIn, int rounds) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return -1;
  std::thread peer([&] {
    uint8_t message[66];
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < reportsOut; ++i) {
        if (read(fds[1], message, sizeof message) <= 0) return;
      }
      message[0] = 'I';
      for (int i = 0; i < reportsIn; ++i) {
        if (write(fds[1], message, sizeof message) <= 0) return;
      }
    }
  });
  uint8_t message[66] = {'W'};
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < reportsOut; ++i) {
      if (write(fds[0], message, sizeof message) <= 0) break;
    }
    for (int i = 0; i < reportsIn; ++i) {
      if (read(fds[0], message, sizeof message) <= 0) break;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  peer.join();
  close(fds[0]);
  close(fds[1]);
  return us;
}

int ReportsFor(size_t bcnt) { return bcnt <= 57 ? 1 : static_cast<int>((bcnt + 1) / 59 + 1); }

}  // namespace

int main() {
  char pattern[] = "/tmp/vireo-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  setenv("VIREO_VHID_DIR", dir.c_str(), 1);
  setenv("PCSCLITE_CSOCK_NAME", (dir + "/none").c_str(), 1);

  vireo::vk::KeyOptions options;
  options.preset = *vireo::vk::FindPreset("ctaphid");
  options.directory = dir;
  vireo::vk::VirtualKey key(options);
  if (!key.Plug()) return 1;

  vireo::tool::DeviceHandle handle = 0;
  if (vireo::tool::FidoHIDConnect(key.Interfaces().at(0).devicePath.c_str(), &handle) != 0) return 1;
  auto io = vireo::tool::FindDeviceIo(handle);

  std::printf("%-28s %12s %12s %8s\n", "exchange", "vhid us", "socket us", "ratio");
  struct Case {
    const char* name;
    std::vector<uint8_t> apdu;
    size_t replyLength;
  };
  std::vector<Case> cases = {
      {"GET CHALLENGE 8 bytes", {0x00, 0x84, 0x00, 0x00, 0x08}, 10},
      {"GET CHALLENGE 255 bytes", {0x00, 0x84, 0x00, 0x00, 0xFF}, 257},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> reply(5120);
    const int rounds = 300;
    uint32_t length = 5120;
    io->Transmit(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), reply.data(), &length);  // channel allocated
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      length = 5120;
      if (io->Transmit(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), reply.data(), &length) != 0 ||
          length != c.replyLength) {
        std::fprintf(stderr, "exchange failed\n");
        return 1;
      }
    }
    const double vhidUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    const double bareUs = BareRoundTripUs(ReportsFor(c.apdu.size()), ReportsFor(c.replyLength), rounds);
    std::printf("%-28s %12.1f %12.1f %8.1f\n", c.name, vhidUs, bareUs, vhidUs / bareUs);
  }
  vireo::tool::FidoHIDDisconnect(handle);
  key.Unplug();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
