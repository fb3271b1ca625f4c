// The round trip of one ApduMode exchange through the tool's driver to a
// virtual key over vhid, beside the bare round trip of the same messages
// over a SOCK_SEQPACKET socket pair with a peer that answers at once. Prints
// both and their ratio: what the transport and the key model add to the
// socket, for CTAPHID and feature-report keys and requests of 64 bytes to
// 4 KB (each answered by a reply of the same size).
//
//   vireo-bench-exchange [--trials N] [--ms-per-trial M] [--only ctaphid|feature]
//
// Each figure is the median over the trials; the exchange and the bare
// socket trials alternate, so that a busy machine weighs on both alike.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/ToolDriver.h"
#include "virtualkey/VirtualKey.h"

namespace {

using Clock = std::chrono::steady_clock;

// vhid messages: a type byte and a 65-byte report, or a 4-byte answer.
constexpr size_t kReportMessage = 66;
constexpr size_t kAnswerMessage = 5;
constexpr size_t kGetMessage = 2;

// One step of the host's side of an exchange on the wire: it sends
// `hostSends` bytes and then, when `keyAnswers` is non-zero, waits for an
// answer of that size.
struct WireStep {
  size_t hostSends;
  size_t keyAnswers;
};

// What the key sends on its own after the host's last step (CTAPHID input
// reports), as a count of report messages.
struct WirePattern {
  std::vector<WireStep> steps;
  int unaskedReports = 0;
};

int CtaphidReports(size_t bcnt) { return bcnt <= 57 ? 1 : static_cast<int>((bcnt + 1) / 59 + 1); }
int FeatureChunks(size_t length) { return static_cast<int>((length + 60) / 61); }

// CTAPHID: the request's reports go out, the reply's reports come back.
WirePattern CtaphidPattern(size_t requestLength, size_t replyLength) {
  WirePattern pattern;
  pattern.steps.assign(static_cast<size_t>(CtaphidReports(requestLength)), WireStep{kReportMessage, 0});
  pattern.unaskedReports = CtaphidReports(replyLength);
  return pattern;
}

// Feature reports: every chunk is a set answered by 'A', every reply chunk a
// get answered by 'F'. The fewest messages possible: no processing notice.
WirePattern FeaturePattern(size_t requestLength, size_t replyLength) {
  WirePattern pattern;
  pattern.steps.assign(static_cast<size_t>(FeatureChunks(requestLength)), WireStep{kReportMessage, kAnswerMessage});
  pattern.steps.insert(pattern.steps.end(), static_cast<size_t>(FeatureChunks(replyLength)),
                       WireStep{kGetMessage, kReportMessage});
  return pattern;
}

// The same messages over a bare socket pair; microseconds per round.
double BareRoundTripUs(const WirePattern& pattern, int rounds) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return -1;
  std::thread peer([&] {
    uint8_t message[kReportMessage] = {};
    for (int r = 0; r < rounds; ++r) {
      for (const WireStep& step : pattern.steps) {
        if (read(fds[1], message, sizeof message) <= 0) return;
        if (step.keyAnswers > 0 && write(fds[1], message, step.keyAnswers) <= 0) return;
      }
      message[0] = 'I';
      for (int i = 0; i < pattern.unaskedReports; ++i) {
        if (write(fds[1], message, kReportMessage) <= 0) return;
      }
    }
  });
  uint8_t message[kReportMessage] = {'W'};
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const WireStep& step : pattern.steps) {
      if (write(fds[0], message, step.hostSends) <= 0) break;
      if (step.keyAnswers > 0 && read(fds[0], message, sizeof message) <= 0) break;
    }
    for (int i = 0; i < pattern.unaskedReports; ++i) {
      if (read(fds[0], message, sizeof message) <= 0) break;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  shutdown(fds[0], SHUT_RDWR);
  peer.join();
  close(fds[0]);
  close(fds[1]);
  return us;
}

// Answers 80 20 P1 P2 [data] with P1P2 bytes in all: a byte pattern and 90 00.
class SizedReplyModule final : public vireo::vk::ICommandModule {
 public:
  std::string_view Name() const override { return "bench"; }
  std::optional<vireo::vk::ResponseApdu> HandleApdu(const vireo::vk::CommandApdu& apdu,
                                                    vireo::vk::KeyContext&) override {
    if (apdu.u1Cla != 0x80 || apdu.u1Ins != 0x20) return std::nullopt;
    const size_t total = (size_t{apdu.u1P1} << 8) | apdu.u1P2;
    std::vector<uint8_t> data(total >= 2 ? total - 2 : 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    return vireo::vk::ResponseApdu::Ok(std::move(data));
  }
};

// An APDU of exactly `length` bytes (short or extended Lc) asking for a reply
// of `replyLength` bytes.
std::vector<uint8_t> SizedApdu(size_t length, size_t replyLength) {
  std::vector<uint8_t> apdu = {0x80, 0x20, static_cast<uint8_t>(replyLength >> 8),
                               static_cast<uint8_t>(replyLength)};
  if (length <= 5 + 255) {
    apdu.push_back(static_cast<uint8_t>(length - 5));
  } else {
    const size_t data = length - 7;
    apdu.push_back(0x00);
    apdu.push_back(static_cast<uint8_t>(data >> 8));
    apdu.push_back(static_cast<uint8_t>(data));
  }
  while (apdu.size() < length) apdu.push_back(static_cast<uint8_t>(apdu.size() * 7));
  return apdu;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Options {
  int trials = 7;
  int msPerTrial = 150;
  std::string only;
};

struct Case {
  std::string name;
  std::vector<uint8_t> apdu;
  size_t replyLength;
};

// Runs `exchange` repeatedly for about `ms`; microseconds per exchange, or a
// negative figure when an exchange fails.
double TimeExchanges(const std::function<bool()>& exchange, int ms) {
  const auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(ms);
  int rounds = 0;
  do {
    if (!exchange()) return -1;
    ++rounds;
  } while (rounds < 5 || Clock::now() < until);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

bool RunTransport(const std::string& dir, const char* preset, bool feature, const Options& options) {
  vireo::vk::KeyOptions keyOptions;
  keyOptions.preset = *vireo::vk::FindPreset(preset);
  keyOptions.directory = dir;
  vireo::vk::VirtualKey key(keyOptions);
  key.AddModule(std::make_shared<SizedReplyModule>());
  if (!key.Plug()) return false;

  vireo::tool::DeviceHandle handle = 0;
  if (vireo::tool::FidoHIDConnect(key.Interfaces().at(0).devicePath.c_str(), &handle) != 0) return false;
  auto io = vireo::tool::FindDeviceIo(handle);

  std::vector<Case> cases = {
      {"GET CHALLENGE 8", {0x00, 0x84, 0x00, 0x00, 0x08}, 10},
      {"GET CHALLENGE 255", {0x00, 0x84, 0x00, 0x00, 0xFF}, 257},
  };
  for (size_t length : {64, 255, 512, 1024, 2048, 4096}) {
    cases.push_back({std::to_string(length) + " / " + std::to_string(length), SizedApdu(length, length), length});
  }

  std::printf("\n%s key (preset %s), request / reply bytes\n", feature ? "feature-report" : "CTAPHID", preset);
  std::printf("%-22s %12s %12s %8s %10s\n", "exchange", "vhid us", "socket us", "ratio", "us/report");
  bool ok = true;
  for (const Case& c : cases) {
    std::vector<uint8_t> reply(5120);
    const auto exchange = [&] {
      uint32_t length = static_cast<uint32_t>(reply.size());
      return io->Transmit(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), reply.data(), &length) == 0 &&
             length == c.replyLength;
    };
    if (!exchange()) {  // the channel is allocated here, outside the figures
      std::fprintf(stderr, "%s: exchange failed\n", c.name.c_str());
      ok = false;
      continue;
    }
    const WirePattern pattern = feature ? FeaturePattern(c.apdu.size(), c.replyLength)
                                        : CtaphidPattern(c.apdu.size(), c.replyLength);
    std::vector<double> vhid;
    std::vector<double> bare;
    for (int t = 0; t < options.trials; ++t) {
      const double us = TimeExchanges(exchange, options.msPerTrial);
      if (us < 0) {
        std::fprintf(stderr, "%s: exchange failed\n", c.name.c_str());
        ok = false;
        break;
      }
      vhid.push_back(us);
      const int rounds = std::max(5, static_cast<int>(options.msPerTrial * 1000.0 / std::max(us, 1.0)));
      bare.push_back(BareRoundTripUs(pattern, rounds));
    }
    if (vhid.empty()) continue;
    const double vhidUs = Median(vhid);
    const double bareUs = Median(bare);
    size_t messages = pattern.steps.size() + static_cast<size_t>(pattern.unaskedReports);
    std::printf("%-22s %12.1f %12.1f %8.2f %10.2f\n", c.name.c_str(), vhidUs, bareUs, vhidUs / bareUs,
                vhidUs / static_cast<double>(messages));
    std::fflush(stdout);
  }
  vireo::tool::FidoHIDDisconnect(handle);
  key.Unplug();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--trials" && i + 1 < argc) {
      options.trials = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--ms-per-trial" && i + 1 < argc) {
      options.msPerTrial = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      options.only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--trials N] [--ms-per-trial M] [--only ctaphid|feature]\n", argv[0]);
      return 2;
    }
  }

  char pattern[] = "/tmp/vireo-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  setenv("VIREO_VHID_DIR", dir.c_str(), 1);
  setenv("PCSCLITE_CSOCK_NAME", (dir + "/none").c_str(), 1);

  std::printf("median of %d trials of about %d ms each; us/report: vhid us per message the host sends or reads\n",
              options.trials, options.msPerTrial);
  bool ok = true;
  if (options.only.empty() || options.only == "ctaphid") ok = RunTransport(dir, "ctaphid", false, options) && ok;
  if (options.only.empty() || options.only == "feature") ok = RunTransport(dir, "feature", true, options) && ok;

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return ok ? 0 : 1;
}
