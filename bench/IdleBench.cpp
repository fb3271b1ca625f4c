// What the desktop programs cost while a key sits connected (or none does)
// and nothing happens. Both programs' watchers wait for the change monitor
// (platform/DeviceChanges) and look once a second; where a source cannot be
// watched they fall back to the companion's polls: FidoHIDEnumDevices and
// FidoHIDCheckState every 150 ms. The key is a virtual key in a process of
// its own (vireo-virtual-key), as a real key is outside the companion; only
// this process's CPU time is the companion's cost.
//
//   vireo-bench-idle [--seconds S] [--calls N] [--preset NAME]
//                    [--program-seconds P] [--only-programs]
//
// Prints, as a percentage of one core:
// - per call: N back-to-back calls of each poll, CPU time per call, scaled
//   to one call of each per 150 ms (the fallback);
// - watched: both polls on two threads at 150 ms for S seconds (0 skips it),
//   this process's CPU time over the wall time; and what the key's process
//   spent meanwhile (answering the polls, and its own timers);
// - floor: two threads that wake every 150 ms and do nothing else, for a
//   third of that time: what waking costs on this machine whatever a poll
//   does (the watched figure cannot go below it);
// - programs: the real LumoCompanion and Vireo_FIDO_Tool, each started on
//   Qt's offscreen platform with the virtual key connected and with none,
//   left alone for a few seconds and then measured from outside for P
//   seconds (0 skips it): the process's share of one core, its wake-ups a
//   second, and the threads that cost most. Other processes on the machine
//   make these figures noisy; read them as an upper bound.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/Companion.h"
#include "transport/DevicePath.h"
#include "transport/Profile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPollIntervalMs = 150.0;

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// utime + stime of another process, in ms (0 when it cannot be read).
double OtherProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields after the command name start at 3 (state); utime is 14, stime 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::string> ListKeys() {
  std::vector<char> buffer(vireo::companion::kListBufferLength);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  if (vireo::companion::FidoHIDEnumDevices(buffer.data(), &length) != 0) return {};
  return vireo::SplitDeviceList(buffer.data(), length);
}

bool CheckPresent(const std::string& path) {
  uint32_t present = 0;
  return vireo::companion::FidoHIDCheckState(path.c_str(), &present) == 0 && present == 1;
}

struct Options {
  int seconds = 30;
  int calls = 300;
  std::string preset = "bio";
  int programSeconds = 20;
  bool onlyPrograms = false;
};

// CPU time and wake-ups of one thread, from /proc: the scheduler's own
// count of time on a CPU in nanoseconds (the tick counts of `stat` step by
// 10 ms, too coarse for an idle program), and its context switches.
struct Usage {
  double cpuMs = 0;
  unsigned long long switches = 0;  // voluntary and involuntary context switches
};

Usage ReadUsage(const std::string& taskDir) {
  Usage usage;
  {
    std::ifstream in(taskDir + "/schedstat");
    unsigned long long runNs = 0;
    if (in >> runNs) usage.cpuMs = static_cast<double>(runNs) / 1e6;
  }
  std::ifstream status(taskDir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      usage.switches += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return usage;
}

std::string ThreadName(const std::string& taskDir) {
  std::ifstream in(taskDir + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every thread of a process, by id.
std::vector<std::pair<std::string, Usage>> ThreadUsages(pid_t pid) {
  std::vector<std::pair<std::string, Usage>> threads;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    const std::string dir = entry.path().string();
    threads.emplace_back(entry.path().filename().string() + " " + ThreadName(dir), ReadUsage(dir));
  }
  return threads;
}

pid_t Spawn(const std::vector<std::string>& command, const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& extra : extraEnvironment) {
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) environment.push_back(entry);
  }
  for (const std::string& extra : extraEnvironment) environment.push_back(extra);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, command[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Runs one program, lets it settle, and prints what it costs while nothing
// happens. False when it did not stay up.
bool MeasureProgram(const std::string& label, const std::string& binary, const std::string& vhidDir,
                    const std::string& tag, int seconds) {
  const pid_t pid = Spawn({binary}, {"QT_QPA_PLATFORM=offscreen", "VIREO_VHID_DIR=" + vhidDir,
                                     "VIREO_OBJECT_NAMESPACE=" + tag});
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return false;
  }
  // Start-up (fonts, the first listing, reading the key) is not idling.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto threadsStart = ThreadUsages(pid);
  const auto wallStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto threadsEnd = ThreadUsages(pid);
  const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wallStart).count();
  int status = 0;
  const bool running = waitpid(pid, &status, WNOHANG) == 0;
  if (running) Stop(pid);
  if (!running || threadsEnd.empty()) {
    std::fprintf(stderr, "%s: the program ended early\n", label.c_str());
    return false;
  }
  // The threads summed: a thread that ended meanwhile is not counted.
  unsigned long long switches = 0;
  double cpuMs = 0;
  std::vector<std::pair<double, std::string>> costs;
  for (const auto& [name, usage] : threadsEnd) {
    double cpu = usage.cpuMs;
    unsigned long long count = usage.switches;
    for (const auto& [before, was] : threadsStart) {
      if (before == name) {
        cpu -= was.cpuMs;
        count -= was.switches;
      }
    }
    switches += count;
    cpuMs += cpu;
    char text[160];
    std::snprintf(text, sizeof text, "%s %.3f %% (%.1f wake-ups/s)", name.c_str(), cpu / wallMs * 100.0,
                  static_cast<double>(count) * 1e3 / wallMs);
    costs.emplace_back(cpu, text);
  }
  std::sort(costs.begin(), costs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::printf("%s for %.1f s: %.3f %% of one core, %.1f wake-ups/s\n", label.c_str(), wallMs / 1e3,
              cpuMs / wallMs * 100.0, static_cast<double>(switches) * 1e3 / wallMs);
  for (size_t i = 0; i < costs.size() && i < 4; ++i) std::printf("    thread %s\n", costs[i].second.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      options.seconds = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--calls" && i + 1 < argc) {
      options.calls = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--preset" && i + 1 < argc) {
      options.preset = argv[++i];
    } else if (arg == "--program-seconds" && i + 1 < argc) {
      options.programSeconds = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--only-programs") {
      options.onlyPrograms = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--calls N] [--preset NAME] [--program-seconds P] [--only-programs]\n",
                   argv[0]);
      return 2;
    }
  }

  char pattern[] = "/tmp/vireo-idle-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  setenv("VIREO_VHID_DIR", dir.c_str(), 1);

  const std::string keyBinary = VIREO_VIRTUAL_KEY_BIN;
  std::vector<std::string> args = {keyBinary, "--dir", dir, "--preset", options.preset};
  std::vector<char*> argvKey;
  for (std::string& a : args) argvKey.push_back(a.data());
  argvKey.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t keyPid = -1;
  const int spawned = posix_spawn(&keyPid, keyBinary.c_str(), &actions, nullptr, argvKey.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", keyBinary.c_str());
    return 1;
  }

  int rc = 0;
  std::string path;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (path.empty() && Clock::now() < deadline) {
    path = vireo::PickDevicePath(vireo::Program::Companion, ListKeys());
    if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  vireo::companion::DeviceHandle handle = 0;
  if (path.empty() || vireo::companion::FidoHIDConnect(path.c_str(), &handle) != 0) {
    std::fprintf(stderr, "the virtual key did not come up\n");
    rc = 1;
  } else {
    std::printf("key: %s (preset %s), polls every %.0f ms\n", path.c_str(), options.preset.c_str(),
                kPollIntervalMs);
  }
  if (rc == 0 && !options.onlyPrograms) {

    // Per call.
    double start = ProcessCpuMs();
    for (int i = 0; i < options.calls; ++i) {
      if (PickDevicePath(vireo::Program::Companion, ListKeys()) != path) rc = 1;
    }
    const double listUs = (ProcessCpuMs() - start) * 1e3 / options.calls;
    start = ProcessCpuMs();
    for (int i = 0; i < options.calls; ++i) {
      if (!CheckPresent(path)) rc = 1;
    }
    const double checkUs = (ProcessCpuMs() - start) * 1e3 / options.calls;
    std::printf("per call (%d calls each): FidoHIDEnumDevices %.1f us, FidoHIDCheckState %.1f us CPU\n",
                options.calls, listUs, checkUs);
    std::printf("  = %.3f %% of one core at one call of each per %.0f ms\n",
                (listUs + checkUs) / (kPollIntervalMs * 1e3) * 100.0, kPollIntervalMs);

    // Watched, as the companion runs its two watchers; then the floor.
    if (options.seconds > 0) {
      std::atomic<int> failures{0};
      const auto watch = [&](bool poll, int seconds) {
        std::atomic<bool> stop{false};
        const auto run = [&](bool list) {
          auto next = Clock::now();
          while (!stop.load()) {
            if (poll) {
              const bool ok = list ? vireo::PickDevicePath(vireo::Program::Companion, ListKeys()) == path
                                   : CheckPresent(path);
              if (!ok) ++failures;
            }
            next += std::chrono::milliseconds(static_cast<int>(kPollIntervalMs));
            std::this_thread::sleep_until(next);
          }
        };
        const double keyStart = OtherProcessCpuMs(keyPid);
        const double cpuStart = ProcessCpuMs();
        const auto wallStart = Clock::now();
        std::thread listWatcher(run, true);
        std::thread connectionWatcher(run, false);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop.store(true);
        listWatcher.join();
        connectionWatcher.join();
        const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wallStart).count();
        const double cpuMs = ProcessCpuMs() - cpuStart;
        const double keyMs = OtherProcessCpuMs(keyPid) - keyStart;
        std::printf("%s for %.1f s: companion side %.1f ms CPU = %.3f %% of one core "
                    "(key process meanwhile %.0f ms = %.3f %%)\n",
                    poll ? "watched" : "floor (wake-ups only)", wallMs / 1e3, cpuMs, cpuMs / wallMs * 100.0,
                    keyMs, keyMs / wallMs * 100.0);
      };
      watch(true, options.seconds);
      watch(false, std::max(1, options.seconds / 3));
      if (failures.load() != 0) rc = 1;
    }
    if (rc != 0) std::fprintf(stderr, "a poll did not see the key\n");
  }
  if (handle != 0) vireo::companion::FidoHIDDisconnect(handle);

  // The real programs, idle, with the key and without.
  if (rc == 0 && options.programSeconds > 0) {
    char emptyPattern[] = "/tmp/vireo-idle-nokey-XXXXXX";
    const std::string emptyDir = mkdtemp(emptyPattern) != nullptr ? emptyPattern : std::string();
    const std::string tag = "idlebench-" + std::to_string(getpid());
    struct Program {
      const char* name;
      std::string binary;
    };
    const Program programs[] = {{"LumoCompanion", VIREO_COMPANION_BIN}, {"Vireo_FIDO_Tool", VIREO_TOOL_BIN}};
    std::printf("programs, idle on the offscreen platform (measured from outside, %d s each):\n",
                options.programSeconds);
    for (const Program& program : programs) {
      if (program.binary.empty()) {
        std::printf("%s: not built\n", program.name);
        continue;
      }
      for (bool connected : {true, false}) {
        if (!connected && emptyDir.empty()) continue;
        const std::string label = std::string(program.name) + (connected ? ", key connected" : ", no key");
        if (!MeasureProgram(label, program.binary, connected ? dir : emptyDir, tag, options.programSeconds)) rc = 1;
      }
    }
    std::error_code ignored;
    if (!emptyDir.empty()) std::filesystem::remove_all(emptyDir, ignored);
  }

  kill(keyPid, SIGTERM);
  int status = 0;
  waitpid(keyPid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return rc;
}
