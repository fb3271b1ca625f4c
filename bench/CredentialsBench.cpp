// Listing the discoverable credentials of a key holding 25 over 5 relying
// parties, through the virtual key over vhid (CTAPHID): the host CPU time
// per listing of this library beside python-fido2's for the same listing,
// and beside the transport's floor, measured in one run against the same key.
//
//   vireo-bench-credentials [--rounds N]
//
// A listing is getCredsMetadata, enumerateRPs and each relying party's
// enumerateCredentials, with a credential management token taken once
// before (outside the figures, for all three).
//   vireo   CLOCK_THREAD_CPUTIME_ID of the thread that runs the listing (the
//           virtual key answers on threads of its own in this process and
//           is not counted);
//   floor   the same clock around a replay of the very frames that one of
//           our listings sent (INIT included, the same token, so the key
//           answers them as it did) over a vhid connection of its own with
//           nothing but send and recv, every reply read whole and nothing
//           decoded (bench/FrameReplay.h): what any client pays this
//           machine's sockets and thread wake-ups for these 32 exchanges;
//   python  time.process_time() of the python-fido2 process around its
//           listing calls only: the interpreter's start-up, the imports and
//           the token are outside.
// Each figure is the median over the rounds, after one warm-up round. The
// three run one after the other, each on a connection of its own while the
// others are closed: every connection to a HID interface sees every input
// report. "Above the floor" is a client's median less the floor's. The credentials are made by python-fido2
// (bench/python_fido2_listing.py), which needs the Debian package
// python3-fido2 and /usr/bin/python3.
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

    vireo::tool::DeviceHandle handle = 0;
    if (vireo::tool::FidoHIDConnect(key.Interfaces().at(0).devicePath.c_str(), &handle) != 0) return 1;
    auto io = vireo::tool::FindDeviceIo(handle);
    vireo::CredentialManagementForm form = vireo::CredentialManagementForm::None;
    uint8_t token[64] = {};
    uint32_t tokenLength = sizeof token;
    if (vireo::FidoCredentialManagementForm(*io, &form) != 0 ||
        vireo::FidoGetCredentialManagementToken(*io, form, "1234", 4, token, &tokenLength) != 0) {
      std::fprintf(stderr, "no credential management token\n");
      return 1;
    }
    // One listing through the recorder gives the frames that the floor replays.
    vireo::PasskeyList list;
    vireo::bench::RecordingIo recorder(*io);
    if (vireo::FidoCredentialsList(recorder, form, token, tokenLength, &list) != 0 || list.credentials.size() != 25) {
      std::fprintf(stderr, "the recorded listing failed\n");
      return 1;
    }
    std::vector<double> ours;
    for (int r = 0; r < rounds + 1; ++r) {  // the first is a warm-up
      const double start = ThreadCpuMicros();
      const uint32_t rc = vireo::FidoCredentialsList(*io, form, token, tokenLength, &list);
      const double spent = ThreadCpuMicros() - start;
      if (rc != 0 || list.credentials.size() != 25) {
        std::fprintf(stderr, "listing failed (%u, %zu credentials)\n", rc, list.credentials.size());
        return 1;
      }
      if (r > 0) ours.push_back(spent);
    }
    vireo::SecureWipe(token, sizeof token);
    vireo::tool::FidoHIDDisconnect(handle);

    // Every connection to a HID interface sees every input report, so the
    // floor connects only now that ours is closed.
    std::vector<double> floors;
    {
      vireo::bench::FrameReplay floor;
      if (!floor.Prepare(key.Interfaces().at(0).socketPath, recorder.Frames(), &error)) {
        std::fprintf(stderr, "the floor's connection: %s\n", error.c_str());
        return 1;
      }
      for (int r = 0; r < rounds + 1; ++r) {  // the first is a warm-up
        const double start = ThreadCpuMicros();
        const bool replayed = floor.Run();
        const double spent = ThreadCpuMicros() - start;
        if (!replayed || !floor.RepliesMatch(&error)) {
          std::fprintf(stderr, "the floor's replay failed%s%s\n", replayed ? ": " : "", replayed ? error.c_str() : "");
          return 1;
        }
        if (r > 0) floors.push_back(spent);
      }
    }

    std::string out;
    if (Python("list " + std::to_string(rounds + 1), &out) != 0) {
      std::fprintf(stderr, "python-fido2's listing failed\n");
      code = 1;
    } else {
      std::vector<double> theirs;
      size_t at = 0;
      bool first = true;
      while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && !first) theirs.push_back(std::atof(line.c_str()));
        if (!line.empty()) first = false;
        if (end == std::string::npos) break;
        at = end + 1;
      }
      const double oursMedian = Median(ours);
      const double theirsMedian = Median(theirs);
      const double floorMedian = Median(floors);
      const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf("listing 25 credentials over 5 relying parties (virtual key, CTAPHID over vhid, %zu exchanges)\n",
                  recorder.Frames().size());
      std::printf("host CPU per listing, median of %d\n", rounds);
      std::printf("%-16s %12s %16s\n", "client", "cpu us", "above floor us");
      std::printf("%-16s %12.1f %16s\n", "transport floor", floorMedian, "-");
      std::printf("%-16s %12.1f %16.1f\n", "vireo", oursMedian, oursMedian - floorMedian);
      std::printf("%-16s %12.1f %16.1f\n", "python-fido2", theirsMedian, theirsMedian - floorMedian);
      std::printf("ratio vireo / python-fido2: %.3f\n", ratio(oursMedian, theirsMedian));
      std::printf("ratio floor / python-fido2: %.3f\n", ratio(floorMedian, theirsMedian));
      std::printf("ratio above the floor, vireo / python-fido2: %.3f\n",
                  ratio(oursMedian - floorMedian, theirsMedian - floorMedian));
    }
    key.Unplug();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return code;
}
