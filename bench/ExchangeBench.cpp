// The round trip of one ApduMode exchange through the tool's driver over
// vhid, for CTAPHID and feature-report keys and requests of 64 bytes to 4 KB
// (each answered by a reply of the same size), beside the bare round trip of
// the same messages over a SOCK_SEQPACKET socket pair with a peer that
// answers at once. Two keys answer the exchange:
//   key   the virtual key (virtualkey/): what the host and the key model add;
//   wire  a key reduced to its wire protocol (WirePeer.h): what the host
//         side adds on its own.
//
//   vireo-bench-exchange [--trials N] [--ms-per-trial M] [--only ctaphid|feature]
//                        [--sizes 64,512,...]   (request and reply bytes, 8 to 4096)
//                        [--face vhid|hidraw|both]
//
// Over hidraw (the key's nodes served through FUSE, reached through the
// kernel): the exchange through the tool's driver beside the bare round trip
// of the same reports on the node (write and read, or the feature ioctls)
// with a peer behind it that answers at once: the floor this path can reach.
//
// Each figure is the median over the trials; the trials of the three
// alternate, so that a busy machine weighs on all alike. "cpu" is the
// process's CPU time per exchange (both ends run in this process), which a
// busy machine disturbs less than the wall time.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "bench/WirePeer.h"
#include "device/ToolDriver.h"
#include "virtualkey/VirtualKey.h"
#ifdef VIREO_HAVE_FUSE
#include "virtualkey/HidrawFuse.h"
#endif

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

struct Figures {
  double wallUs = 0;
  double cpuUs = 0;
  double switches = 0;  // context switches of the process
};

double ProcessSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

double ProcessCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The same messages over a bare socket pair, per round.
Figures BareRoundTrip(const WirePattern& pattern, int rounds) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {-1, -1};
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
  const double cpuStart = ProcessCpuUs();
  const double switchesStart = ProcessSwitches();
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
  Figures figures;
  figures.wallUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  figures.cpuUs = (ProcessCpuUs() - cpuStart) / rounds;
  figures.switches = (ProcessSwitches() - switchesStart) / rounds;
  shutdown(fds[0], SHUT_RDWR);
  peer.join();
  close(fds[0]);
  close(fds[1]);
  return figures;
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

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Options {
  int trials = 7;
  int msPerTrial = 150;
  std::string only;
  std::string face = "both";
  std::vector<size_t> sizes;  // empty: the GET CHALLENGE cases and 64 B to 4 KB
};

struct Case {
  std::string name;
  std::vector<uint8_t> apdu;
  size_t replyLength;
};

// Runs `exchange` repeatedly for about `ms`; nothing when an exchange fails.
std::optional<Figures> TimeExchanges(const std::function<bool()>& exchange, int ms) {
  const double cpuStart = ProcessCpuUs();
  const double switchesStart = ProcessSwitches();
  const auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(ms);
  int rounds = 0;
  do {
    if (!exchange()) return std::nullopt;
    ++rounds;
  } while (rounds < 5 || Clock::now() < until);
  Figures figures;
  figures.wallUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  figures.cpuUs = (ProcessCpuUs() - cpuStart) / rounds;
  figures.switches = (ProcessSwitches() - switchesStart) / rounds;
  return figures;
}

struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<double> switches;
  void Add(const Figures& f) {
    wall.push_back(f.wallUs);
    cpu.push_back(f.cpuUs);
    switches.push_back(f.switches);
  }
  Figures Median() const { return {MedianOf(wall), MedianOf(cpu), MedianOf(switches)}; }
};

bool RunTransport(const std::string& dir, const char* preset, bool feature, const Options& options) {
  vireo::vk::KeyOptions keyOptions;
  keyOptions.preset = *vireo::vk::FindPreset(preset);
  keyOptions.directory = dir;
  vireo::vk::VirtualKey key(keyOptions);
  key.AddModule(std::make_shared<SizedReplyModule>());
  if (!key.Plug()) return false;
  // The wire peer takes the virtual key's USB ids, so that the driver
  // treats both alike.
  std::string identity = key.Interfaces().at(0).devicePath;
  identity = identity.substr(identity.find("vid_"), std::string("vid_xxxx&pid_xxxx").size());
  vireo::bench::WirePeer wire(dir, identity + "#wire",
                              feature ? vireo::bench::WirePeer::Transport::FeatureReports
                                      : vireo::bench::WirePeer::Transport::Ctaphid);
  if (!wire.Listening()) return false;

  vireo::tool::DeviceHandle keyHandle = 0;
  vireo::tool::DeviceHandle wireHandle = 0;
  if (vireo::tool::FidoHIDConnect(key.Interfaces().at(0).devicePath.c_str(), &keyHandle) != 0 ||
      vireo::tool::FidoHIDConnect(wire.DevicePath().c_str(), &wireHandle) != 0) {
    return false;
  }
  auto keyIo = vireo::tool::FindDeviceIo(keyHandle);
  auto wireIo = vireo::tool::FindDeviceIo(wireHandle);

  std::vector<Case> cases;
  std::vector<size_t> sizes = options.sizes;
  if (sizes.empty()) {
    cases = {
        {"GET CHALLENGE 8", {0x00, 0x84, 0x00, 0x00, 0x08}, 10},
        {"GET CHALLENGE 255", {0x00, 0x84, 0x00, 0x00, 0xFF}, 257},
    };
    sizes = {64, 255, 512, 1024, 2048, 4096};
  }
  for (size_t length : sizes) {
    cases.push_back({std::to_string(length) + " / " + std::to_string(length), SizedApdu(length, length), length});
  }

  std::printf("\n%s key (preset %s), request / reply bytes; wall us per exchange, ratios to the socket\n",
              feature ? "feature-report" : "CTAPHID", preset);
  std::printf("%-18s %9s %9s %9s %8s %8s %9s %13s\n", "exchange", "key us", "wire us", "socket us", "key", "wire",
              "wire cpu", "switches w/s");
  bool ok = true;
  for (const Case& c : cases) {
    std::vector<uint8_t> reply(5120);
    const auto exchangeOn = [&](vireo::IDeviceIo& io) {
      return [&] {
        uint32_t length = static_cast<uint32_t>(reply.size());
        return io.Transmit(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), reply.data(), &length) == 0 &&
               length == c.replyLength;
      };
    };
    const std::function<bool()> onKey = exchangeOn(*keyIo);
    const std::function<bool()> onWire = exchangeOn(*wireIo);
    if (!onKey() || !onWire()) {  // channels are allocated here, outside the figures
      std::fprintf(stderr, "%s: exchange failed\n", c.name.c_str());
      ok = false;
      continue;
    }
    const WirePattern pattern = feature ? FeaturePattern(c.apdu.size(), c.replyLength)
                                        : CtaphidPattern(c.apdu.size(), c.replyLength);
    Series keySeries;
    Series wireSeries;
    Series bareSeries;
    bool failed = false;
    for (int t = 0; t < options.trials && !failed; ++t) {
      const auto onKeyFigures = TimeExchanges(onKey, options.msPerTrial);
      const auto onWireFigures = TimeExchanges(onWire, options.msPerTrial);
      if (!onKeyFigures || !onWireFigures) {
        failed = true;
        break;
      }
      keySeries.Add(*onKeyFigures);
      wireSeries.Add(*onWireFigures);
      const int rounds = std::max(5, static_cast<int>(options.msPerTrial * 1000.0 / std::max(onWireFigures->wallUs, 1.0)));
      bareSeries.Add(BareRoundTrip(pattern, rounds));
    }
    if (failed) {
      std::fprintf(stderr, "%s: exchange failed\n", c.name.c_str());
      ok = false;
      continue;
    }
    const Figures onKeyMedian = keySeries.Median();
    const Figures onWireMedian = wireSeries.Median();
    const Figures bareMedian = bareSeries.Median();
    std::printf("%-18s %9.1f %9.1f %9.1f %8.2f %8.2f %9.2f %6.1f/%-6.1f\n", c.name.c_str(), onKeyMedian.wallUs,
                onWireMedian.wallUs, bareMedian.wallUs, onKeyMedian.wallUs / bareMedian.wallUs,
                onWireMedian.wallUs / bareMedian.wallUs, onWireMedian.cpuUs / bareMedian.cpuUs,
                onWireMedian.switches, bareMedian.switches);
    std::fflush(stdout);
  }
  vireo::tool::FidoHIDDisconnect(keyHandle);
  vireo::tool::FidoHIDDisconnect(wireHandle);
  key.Unplug();
  return ok;
}

#ifdef VIREO_HAVE_FUSE
// A peer on a vhid socket that plays the pattern's key side: each host
// message gets its answer at once ('A' for a set, 'F' for a get), and after
// the host's last step come the unasked input reports.
class PatternPeer {
 public:
  PatternPeer(const std::string& socketPath, WirePattern pattern) : pattern_(std::move(pattern)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 4) != 0) {
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~PatternPeer() {
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
  }
  // For the connections accepted from now on.
  void SetPattern(const WirePattern& pattern) {
    std::lock_guard lock(mutex_);
    pattern_ = pattern;
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      WirePattern pattern;
      {
        std::lock_guard lock(mutex_);
        pattern = pattern_;
      }
      uint8_t message[kReportMessage] = {};
      bool open = true;
      while (open) {
        for (const WireStep& step : pattern.steps) {
          if (read(fd, message, sizeof message) <= 0) {
            open = false;
            break;
          }
          if (step.keyAnswers == kAnswerMessage) {
            const uint8_t answer[kAnswerMessage] = {'A', 0, 0, 0, 0};
            if (write(fd, answer, sizeof answer) <= 0) open = false;
          } else if (step.keyAnswers > 0) {
            message[0] = 'F';
            message[2] = 0x21;
            if (write(fd, message, kReportMessage) <= 0) open = false;
          }
        }
        message[0] = 'I';
        for (int i = 0; open && i < pattern.unaskedReports; ++i) {
          if (write(fd, message, kReportMessage) <= 0) open = false;
        }
      }
      close(fd);
    }
  }

  std::mutex mutex_;
  WirePattern pattern_;
  int listenFd_ = -1;
  std::thread thread_;
};

// The pattern's host side in system calls on the node, per round.
std::optional<Figures> BareNodeRoundTrip(const std::string& node, const WirePattern& pattern, int rounds) {
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint8_t report[65] = {};
  const double cpuStart = ProcessCpuUs();
  const double switchesStart = ProcessSwitches();
  const auto start = Clock::now();
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    for (const WireStep& step : pattern.steps) {
      if (step.keyAnswers == 0) {
        ok = write(fd, report, sizeof report) == static_cast<ssize_t>(sizeof report);
      } else if (step.keyAnswers == kAnswerMessage) {
        ok = ioctl(fd, HIDIOCSFEATURE(sizeof report), report) == static_cast<int>(sizeof report);
      } else {
        report[0] = 0;
        ok = ioctl(fd, HIDIOCGFEATURE(sizeof report), report) == static_cast<int>(sizeof report);
      }
      if (!ok) break;
    }
    for (int i = 0; ok && i < pattern.unaskedReports; ++i) {
      pollfd fds{fd, POLLIN, 0};
      ok = poll(&fds, 1, 2000) == 1 && read(fd, report, 64) == 64;
    }
  }
  Figures figures;
  figures.wallUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  figures.cpuUs = (ProcessCpuUs() - cpuStart) / rounds;
  figures.switches = (ProcessSwitches() - switchesStart) / rounds;
  close(fd);
  if (!ok) return std::nullopt;
  return figures;
}

bool RunHidraw(const std::string& dir, const char* preset, bool feature, const Options& options) {
  const std::string keyDir = dir + "/vhid";
  mkdir(dir.c_str(), 0755);
  mkdir(keyDir.c_str(), 0700);
  vireo::vk::HidrawFuse nodes;
  std::string error;
  if (!nodes.Start(dir, keyDir, &error)) {
    std::fprintf(stderr, "hidraw nodes: %s\n", error.c_str());
    return false;
  }
  setenv("VIREO_HIDRAW_SYSFS", nodes.SysfsRoot().c_str(), 1);
  setenv("VIREO_HIDRAW_DEV", nodes.DevRoot().c_str(), 1);

  vireo::vk::KeyOptions keyOptions;
  keyOptions.preset = *vireo::vk::FindPreset(preset);
  keyOptions.directory = keyDir;
  vireo::vk::VirtualKey key(keyOptions);
  key.AddModule(std::make_shared<SizedReplyModule>());
  if (!key.Plug()) return false;
  std::vector<std::string> sockets;
  for (const auto& iface : key.Interfaces()) sockets.push_back(iface.socketPath);
  std::string identity = key.Interfaces().at(0).devicePath;
  identity = identity.substr(identity.find("vid_"), std::string("vid_xxxx&pid_xxxx").size());
  const std::string peerSocket = keyDir + "/" + identity + (feature ? "#bare-feature.vhid" : "#bare-ctaphid.vhid");
  PatternPeer peer(peerSocket, WirePattern{});
  const auto keyNodes = nodes.WaitForNodes(sockets, std::chrono::seconds(5));
  const auto peerNodes = nodes.WaitForNodes({peerSocket}, std::chrono::seconds(5));
  if (!keyNodes || !peerNodes) {
    std::fprintf(stderr, "hidraw nodes did not appear\n");
    return false;
  }

  vireo::tool::DeviceHandle keyHandle = 0;
  if (vireo::tool::FidoHIDConnect(keyNodes->at(0).devicePath.c_str(), &keyHandle) != 0) return false;
  auto keyIo = vireo::tool::FindDeviceIo(keyHandle);

  std::vector<size_t> sizes = options.sizes;
  if (sizes.empty()) sizes = {64, 255, 512, 1024, 2048, 4096};
  std::printf("\n%s key (preset %s) over a hidraw node, request / reply bytes; wall us per exchange\n",
              feature ? "feature-report" : "CTAPHID", preset);
  std::printf("%-18s %9s %9s %8s %9s %13s\n", "exchange", "key us", "node us", "key", "key cpu", "switches k/n");
  bool ok = true;
  for (size_t length : sizes) {
    const Case c{std::to_string(length) + " / " + std::to_string(length), SizedApdu(length, length), length};
    std::vector<uint8_t> reply(5120);
    const std::function<bool()> onKey = [&] {
      uint32_t replyLength = static_cast<uint32_t>(reply.size());
      return keyIo->Transmit(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), reply.data(), &replyLength) == 0 &&
             replyLength == c.replyLength;
    };
    if (!onKey()) {
      std::fprintf(stderr, "%s: exchange failed\n", c.name.c_str());
      ok = false;
      continue;
    }
    const WirePattern pattern = feature ? FeaturePattern(c.apdu.size(), c.replyLength)
                                        : CtaphidPattern(c.apdu.size(), c.replyLength);
    peer.SetPattern(pattern);  // no connection is open now
    Series keySeries;
    Series nodeSeries;
    bool failed = false;
    for (int t = 0; t < options.trials && !failed; ++t) {
      const auto onKeyFigures = TimeExchanges(onKey, options.msPerTrial);
      if (!onKeyFigures) {
        failed = true;
        break;
      }
      keySeries.Add(*onKeyFigures);
      const int rounds = std::max(5, static_cast<int>(options.msPerTrial * 1000.0 / std::max(onKeyFigures->wallUs, 1.0)));
      const auto onNode = BareNodeRoundTrip(peerNodes->at(0).nodePath, pattern, rounds);
      if (!onNode) {
        failed = true;
        break;
      }
      nodeSeries.Add(*onNode);
    }
    if (failed) {
      std::fprintf(stderr, "%s: exchange failed\n", c.name.c_str());
      ok = false;
      continue;
    }
    const Figures onKeyMedian = keySeries.Median();
    const Figures nodeMedian = nodeSeries.Median();
    std::printf("%-18s %9.1f %9.1f %8.2f %9.2f %6.1f/%-6.1f\n", c.name.c_str(), onKeyMedian.wallUs, nodeMedian.wallUs,
                onKeyMedian.wallUs / nodeMedian.wallUs, onKeyMedian.cpuUs / nodeMedian.cpuUs, onKeyMedian.switches,
                nodeMedian.switches);
    std::fflush(stdout);
  }
  vireo::tool::FidoHIDDisconnect(keyHandle);
  key.Unplug();
  unsetenv("VIREO_HIDRAW_SYSFS");
  unsetenv("VIREO_HIDRAW_DEV");
  return ok;
}
#endif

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
    } else if (arg == "--face" && i + 1 < argc) {
      options.face = argv[++i];
      if (options.face != "vhid" && options.face != "hidraw" && options.face != "both") return 2;
    } else if (arg == "--sizes" && i + 1 < argc) {
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        const unsigned long size = std::strtoul(p, &end, 10);
        if (end == p || size < 8 || size > 4096) return 2;
        options.sizes.push_back(size);
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr,
                   "usage: %s [--trials N] [--ms-per-trial M] [--only ctaphid|feature] [--sizes 64,512,...]\n"
                   "          [--face vhid|hidraw|both]\n",
                   argv[0]);
      return 2;
    }
  }

  char pattern[] = "/tmp/vireo-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  setenv("VIREO_VHID_DIR", dir.c_str(), 1);
  setenv("PCSCLITE_CSOCK_NAME", (dir + "/none").c_str(), 1);

  std::printf("median of %d trials of about %d ms each\n", options.trials, options.msPerTrial);
  bool ok = true;
  const bool ctaphid = options.only.empty() || options.only == "ctaphid";
  const bool feature = options.only.empty() || options.only == "feature";
  if (options.face != "hidraw") {
    if (ctaphid) ok = RunTransport(dir, "ctaphid", false, options) && ok;
    if (feature) ok = RunTransport(dir, "feature", true, options) && ok;
  }
  if (options.face != "vhid") {
#ifdef VIREO_HAVE_FUSE
    std::string why;
    if (!vireo::vk::HidrawFuse::Available(&why)) {
      std::printf("\nhidraw: not measured (%s)\n", why.c_str());
    } else {
      const std::string hidrawDir = dir + "/hidraw";
      if (ctaphid) ok = RunHidraw(hidrawDir, "ctaphid", false, options) && ok;
      if (feature) ok = RunHidraw(hidrawDir + "-feature", "feature", true, options) && ok;
    }
#else
    std::printf("\nhidraw: not measured (built without the FUSE library)\n");
#endif
  }

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return ok ? 0 : 1;
}
