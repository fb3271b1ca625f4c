// Listing 150 accounts (OTPEnumAccount: the list query, its continuations,
// accumulation and reading) beside the bare exchange of the same replies
// (the same APDUs through the same driver, nothing read) and the reading
// alone (accumulator and reader over the captured replies). On a CTAPHID
// key and on a feature-report key of the virtual key over vhid. Prints the
// figures; it passes or fails nothing.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/ToolDriver.h"
#include "mgmt/AccountRecord.h"
#include "mgmt/AccountStore.h"
#include "mgmt/VendorCommand.h"
#include "support/Clock.h"
#include "transport/KeySession.h"
#include "virtualkey/VirtualKey.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTime = 1700000000;

// 150 time-based accounts with an issuer and a name of usual lengths.
void StoreAccounts(vireo::vk::VirtualKey& key) {
  key.EditState([](vireo::vk::KeyState& state) {
    state.otp.accounts.clear();
    for (int i = 0; i < 150; ++i) {
      const std::string issuer = "Issuer " + std::to_string(i % 17);
      const std::string name = "user" + std::to_string(i) + "@example.com";
      std::vector<uint8_t> record = {0x01, 0xC1, 0x00, 0x1E, 0x06, 0x00, static_cast<uint8_t>(issuer.size())};
      record.insert(record.end(), issuer.begin(), issuer.end());
      record.push_back(static_cast<uint8_t>(name.size()));
      record.insert(record.end(), name.begin(), name.end());
      record.push_back(20);
      for (int b = 0; b < 20; ++b) record.push_back(static_cast<uint8_t>(i + b));
      state.otp.accounts.push_back(vireo::vk::StoredAccountRecord{record});
    }
  });
}

std::vector<uint8_t> TimeField() {
  std::vector<uint8_t> t;
  for (int shift = 56; shift >= 0; shift -= 8) t.push_back(static_cast<uint8_t>(kTime >> shift));
  return t;
}

// The listing's APDUs alone, on one session; the replies are kept.
bool BareListing(vireo::IDeviceIo& io, std::vector<std::vector<uint8_t>>& replies) {
  replies.clear();
  std::vector<uint8_t> first = {0x03};
  const std::vector<uint8_t> time = TimeField();
  first.insert(first.end(), time.begin(), time.end());
  vireo::KeySession session(io);
  std::vector<uint8_t> data;
  std::vector<uint8_t> apdu = vireo::BuildApdu(0x80, 0xC5, 0x05, 0x00, first.data(), static_cast<uint32_t>(first.size()));
  const std::vector<uint8_t> more = vireo::BuildApdu(0x80, 0xC5, 0x05, 0x01, time.data(), static_cast<uint32_t>(time.size()));
  while (true) {
    if (vireo::VendorApdu(session, apdu, data) != 0 || data.empty()) return false;
    replies.push_back(data);
    if ((data[0] & 0x80) == 0) return true;
    apdu = more;
  }
}

void Measure(const char* label, const std::string& preset, const std::string& dir) {
  vireo::vk::KeyOptions options;
  options.preset = *vireo::vk::FindPreset(preset);
  options.directory = dir;
  vireo::vk::VirtualKey key(options);
  if (!key.Plug()) return;
  StoreAccounts(key);
  vireo::tool::DeviceHandle handle = 0;
  if (vireo::tool::FidoHIDConnect(key.Interfaces().back().devicePath.c_str(), &handle) != 0) return;
  auto io = vireo::tool::FindDeviceIo(handle);
  vireo::ScopedUnixClock clock([] { return kTime; });

  auto list = std::make_unique<vireo::OTPAccountList>();
  uint32_t count = 0;
  std::vector<std::vector<uint8_t>> replies;
  // Warm-up (the driver's channel, the key's first agreement).
  if (vireo::OTPEnumAccount(*io, list.get(), &count) != 0 || count != 150 || !BareListing(*io, replies)) {
    std::fprintf(stderr, "%s: listing failed\n", label);
    return;
  }
  size_t bytes = 0;
  for (const auto& r : replies) bytes += r.size();

  const int rounds = preset == "feature" ? 5 : 50;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) vireo::OTPEnumAccount(*io, list.get(), &count);
  const double listMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;

  start = Clock::now();
  for (int r = 0; r < rounds; ++r) BareListing(*io, replies);
  const double bareMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;

  const int readRounds = 2000;
  start = Clock::now();
  for (int r = 0; r < readRounds; ++r) {
    vireo::AccountListAccumulator accumulator;
    for (const auto& reply : replies) accumulator.Add(reply.data(), reply.size());
    vireo::ReadAccumulatedList(accumulator, list.get(), &count);
  }
  const double readUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / readRounds;

  std::printf("%-22s %8zu %8zu %12.2f %12.2f %8.3f %12.1f\n", label, replies.size(), bytes, listMs, bareMs,
              listMs / bareMs, readUs);
  vireo::tool::FidoHIDDisconnect(handle);
  key.Unplug();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vireo-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  setenv("VIREO_VHID_DIR", dir.c_str(), 1);
  setenv("PCSCLITE_CSOCK_NAME", (dir + "/none").c_str(), 1);

  std::printf("listing 150 accounts, per listing\n");
  std::printf("%-22s %8s %8s %12s %12s %8s %12s\n", "key", "replies", "bytes", "list ms", "bare ms", "ratio",
              "reading us");
  Measure("CTAPHID (pro, mi_01)", "pro", dir);
  Measure("feature reports", "feature", dir);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
