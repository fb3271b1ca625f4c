// Listing the discoverable credentials of a key holding 25 over 5 relying
// parties, through the virtual key over vhid (CTAPHID): the host CPU time
// per listing of this library beside python-fido2's for the same listing,
// and beside the transport's floor, measured in one run against the same key.
//
//   vireo-bench-credentials [--rounds N]
//
// A listing is getCredsMetadata, enumerateRPs and each relying party's
// enumerateCredentials, with a credential management token taken before
// (outside the figures, for all three).
//   vireo   CLOCK_THREAD_CPUTIME_ID of the thread that runs the listing (the
//           virtual key answers on threads of its own in this process and
//           is not counted): the tool's connection with no log sink
//           installed, as a caller that has not started the support
//           library (with the log ring, every report's dump adds to it);
//   floor   the same clock around a replay of the very frames that one of
//           our listings sent (INIT included, the same token, so the key
//           answers them as it did) over a vhid connection of its own with
//           nothing but send and recv, every reply read whole and nothing
//           decoded (bench/FrameReplay.h): what any client pays this
//           machine's sockets and thread wake-ups for these 32 exchanges;
//   python  time.process_time() of the python-fido2 process around its
//           listing calls only: the interpreter's start-up, the imports,
//           its channel's INIT and the token are outside.
// Each figure is the median over all rounds. The rounds run in blocks (five,
// or one per round when there are fewer), and in each block the three take
// turns: ours, the floor, python-fido2, each on a connection of its own
// while the others are closed (every connection to a HID interface sees
// every input report) and each after a warm-up round of its own. So a
// change in the machine's load while the benchmark runs reaches all three
// alike. Each block takes a fresh token for ours (python-fido2's token of
// the block before ends it) and records the frames the floor replays anew.
// "Above the floor" is a client's median less the floor's. The credentials
// are made by python-fido2 (bench/python_fido2_listing.py), which needs the
// Debian package python3-fido2 and /usr/bin/python3.
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/FrameReplay.h"
#include "ctap/CredentialManagement.h"
#include "device/ToolDriver.h"
#include "support/Secure.h"
#include "virtualkey/VirtualKey.h"

namespace {

constexpr size_t kCredentials = 25;
constexpr int kBlocks = 5;

double ThreadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs the python side; its exit code, its output in `out`.
int Python(const std::string& arguments, std::string* out) {
  const std::string script = std::string(VIREO_SOURCE_DIR) + "/bench/python_fido2_listing.py";
  FILE* pipe = popen(("/usr/bin/python3 '" + script + "' " + arguments).c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) *out += buffer;
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Figures {
  std::vector<double> ours, floor, python;
  size_t exchanges = 0;
};

// Our side of a block: a token, one listing through the recorder, the
// warm-up and `rounds` measured listings. False with the reason.
bool OurRounds(const vireo::vk::VirtualKey& key, int rounds, std::vector<vireo::bench::RecordedFrame>* frames,
               Figures& figures, std::string* error) {
  vireo::tool::DeviceHandle handle = 0;
  if (vireo::tool::FidoHIDConnect(key.Interfaces().at(0).devicePath.c_str(), &handle) != 0) {
    *error = "no connection";
    return false;
  }
  auto io = vireo::tool::FindDeviceIo(handle);
  vireo::CredentialManagementForm form = vireo::CredentialManagementForm::None;
  uint8_t token[64] = {};
  uint32_t tokenLength = sizeof token;
  bool ok = vireo::FidoCredentialManagementForm(*io, &form) == 0 &&
            vireo::FidoGetCredentialManagementToken(*io, form, "1234", 4, token, &tokenLength) == 0;
  if (!ok) *error = "no credential management token";
  vireo::PasskeyList list;
  if (ok) {
    vireo::bench::RecordingIo recorder(*io);
    ok = vireo::FidoCredentialsList(recorder, form, token, tokenLength, &list) == 0 &&
         list.credentials.size() == kCredentials;
    *frames = recorder.Frames();
    if (!ok) *error = "the recorded listing failed";
  }
  for (int r = 0; ok && r < rounds + 1; ++r) {  // the first is a warm-up
    const double start = ThreadCpuMicros();
    const uint32_t rc = vireo::FidoCredentialsList(*io, form, token, tokenLength, &list);
    const double spent = ThreadCpuMicros() - start;
    ok = rc == 0 && list.credentials.size() == kCredentials;
    if (!ok) *error = "listing failed (" + std::to_string(rc) + ", " + std::to_string(list.credentials.size()) + ")";
    if (ok && r > 0) figures.ours.push_back(spent);
  }
  vireo::SecureWipe(token, sizeof token);
  vireo::tool::FidoHIDDisconnect(handle);
  return ok;
}

// The floor's side of a block: the recorded frames replayed, a warm-up and
// `rounds` measured replays, every reply compared with the recorded one
// outside the measurement.
bool FloorRounds(const vireo::vk::VirtualKey& key, int rounds, const std::vector<vireo::bench::RecordedFrame>& frames,
                 Figures& figures, std::string* error) {
  vireo::bench::FrameReplay floor;
  if (!floor.Prepare(key.Interfaces().at(0).socketPath, frames, error)) return false;
  for (int r = 0; r < rounds + 1; ++r) {  // the first is a warm-up
    const double start = ThreadCpuMicros();
    const bool replayed = floor.Run();
    const double spent = ThreadCpuMicros() - start;
    if (!replayed) {
      *error = "a send or a receive failed";
      return false;
    }
    if (!floor.RepliesMatch(error)) return false;
    if (r > 0) figures.floor.push_back(spent);
  }
  figures.exchanges = frames.size();
  return true;
}

// python-fido2's side of a block: its own warm-up and `rounds` listings.
bool PythonRounds(int rounds, Figures& figures) {
  std::string out;
  if (Python("list " + std::to_string(rounds + 1), &out) != 0) return false;
  size_t at = 0;
  bool first = true;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && !first) figures.python.push_back(std::atof(line.c_str()));
    if (!line.empty()) first = false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return true;
}

void Print(const Figures& figures, int rounds, int blocks) {
  const double ours = Median(figures.ours);
  const double floor = Median(figures.floor);
  const double python = Median(figures.python);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("listing 25 credentials over 5 relying parties (virtual key, CTAPHID over vhid, %zu exchanges)\n",
              figures.exchanges);
  std::printf("host CPU per listing, median of %d (%d blocks, each client after a warm-up in each)\n", rounds,
              blocks);
  std::printf("%-16s %12s %16s\n", "client", "cpu us", "above floor us");
  std::printf("%-16s %12.1f %16s\n", "transport floor", floor, "-");
  std::printf("%-16s %12.1f %16.1f\n", "vireo", ours, ours - floor);
  std::printf("%-16s %12.1f %16.1f\n", "python-fido2", python, python - floor);
  std::printf("ratio vireo / python-fido2: %.3f\n", ratio(ours, python));
  std::printf("ratio floor / python-fido2: %.3f\n", ratio(floor, python));
  std::printf("ratio above the floor, vireo / python-fido2: %.3f\n", ratio(ours - floor, python - floor));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  char pattern[] = "/tmp/vireo-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  // Removed on every way out, after the key (declared below) has gone.
  struct RemovedAtExit {
    std::string dir;
    ~RemovedAtExit() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removed{dir};
  setenv("VIREO_VHID_DIR", dir.c_str(), 1);
  setenv("PCSCLITE_CSOCK_NAME", (dir + "/none").c_str(), 1);
  int code = 0;
  {
    vireo::vk::KeyOptions options;
    options.preset = *vireo::vk::FindPreset("ctaphid");
    options.directory = dir;
    vireo::vk::VirtualKey key(options);
    std::string error;
    if (!key.Plug(&error)) {
      std::fprintf(stderr, "the virtual key: %s\n", error.c_str());
      return 1;
    }
    std::string made;
    const int makeCode = Python("make", &made);
    if (makeCode == 77) {
      std::fprintf(stderr, "python3-fido2 is not installed (scripts/install-deps.sh)\n");
      return 77;
    }
    if (makeCode != 0) {
      std::fprintf(stderr, "python-fido2 could not make the credentials (%d)\n", makeCode);
      return 1;
    }

    Figures figures;
    const int blocks = std::min(rounds, kBlocks);
    for (int b = 0; b < blocks && code == 0; ++b) {
      const int blockRounds = rounds / blocks + (b < rounds % blocks ? 1 : 0);
      std::vector<vireo::bench::RecordedFrame> frames;
      if (!OurRounds(key, blockRounds, &frames, figures, &error)) {
        std::fprintf(stderr, "ours: %s\n", error.c_str());
        code = 1;
      } else if (!FloorRounds(key, blockRounds, frames, figures, &error)) {
        std::fprintf(stderr, "the floor: %s\n", error.c_str());
        code = 1;
      } else if (!PythonRounds(blockRounds, figures)) {
        std::fprintf(stderr, "python-fido2's listing failed\n");
        code = 1;
      }
    }
    if (code == 0) Print(figures, rounds, blocks);
    key.Unplug();
  }
  return code;
}
