// vireo-virtual-key: runs one or more virtual keys in a vhid directory.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "virtualkey/ControlServer.h"
#ifdef VIREO_HAVE_FUSE
#include "virtualkey/HidrawFuse.h"
#endif
#include "virtualkey/VirtualKey.h"
#include "virtualkey/VpcdLink.h"

namespace {

using namespace vireo::vk;

// Takes the stream as a parameter because the same text answers --help on stdout and a bad command
// line on stderr. The two %s at the end take the control and fault help, so a literal percent sign
// added to the text must be written twice.
void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: vireo-virtual-key [--dir DIR] --preset NAME [--serial S] [--state FILE]\n"
               "                         [--preset NAME ...] [--touch auto|manual] [--unplugged]\n"
               "                         [--pcsc [PORT]] [--card-t0] [--reader-short-apdus]\n"
               "                         [--card-no-chaining] [--hidraw DIR]\n"
               "       vireo-virtual-key ctl [--dir DIR] COMMAND...\n"
               "       vireo-virtual-key --list-presets\n"
               "\n"
               "Shows each key as vhid sockets in DIR (default $VIREO_VHID_DIR) until SIGINT,\n"
               "SIGTERM or the control command 'quit'. --serial and --state apply to the\n"
               "--preset before them. --touch auto (the default) answers every wait for a\n"
               "touch at once; manual waits for the control command 'touch'.\n"
               "--pcsc plays the keys as cards in vsmartcard's virtual reader instead: key N\n"
               "connects to the reader driver (vpcd) at 127.0.0.1:PORT+N (PORT default 35963);\n"
               "DIR is then optional and holds only the control socket. For the --preset\n"
               "before them: --card-t0 gives an ATR of T=0 only (replies fetched with GET\n"
               "RESPONSE after 61 xx), --reader-short-apdus a reader that refuses extended\n"
               "APDUs (67 00) and passes 256 reply bytes at a time, --card-no-chaining a\n"
               "key that refuses chained commands (68 84).\n"
               "--hidraw DIR shows the keys as hidraw nodes instead: DIR/dev (a FUSE mount)\n"
               "holds a node per interface, DIR/sys the sysfs tree the kernel would build\n"
               "(hosts take them through VIREO_HIDRAW_DEV and VIREO_HIDRAW_SYSFS); DIR also\n"
               "holds the control socket.\n"
               "\nControl commands (ctl):\n%s\nFaults:\n%s",
               ControlHelp(), FaultCommandHelp());
}

// Each row is built from the same column widths as the header. The number fields are first
// formatted into small buffers so that they can be padded as strings: vendor 0x2C7B and product
// 0xFC26 give "2C7B:FC26", nine characters, which fills the "usb id" column exactly.
void PrintPresets() {
  std::printf("%-11s %-9s %-10s %-8s %s\n", "preset", "usb id", "model", "firmware", "description");
  for (const KeyPreset& preset : AllPresets()) {
    char usb[16];
    char model[16];
    char firmware[16];
    std::snprintf(usb, sizeof usb, "%04X:%04X", preset.u2VendorId, preset.u2ProductId);
    std::snprintf(model, sizeof model, "%08X", preset.u4ModelId);
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u", preset.firmware.u1Major, preset.firmware.u1Minor,
                  preset.firmware.u1Patch);
    std::printf("%-11s %-9s %-10s %-8s %s\n", preset.name.c_str(), usb, model, firmware,
                preset.description.c_str());
  }
}

// An unset variable becomes an empty string, since a std::string must not be built from a null
// pointer. Callers test for empty to learn that no directory was given.
std::string DirFromEnvironment() {
  const char* env = std::getenv("VIREO_VHID_DIR");
  return env != nullptr ? env : "";
}

// The client side: sends one command to a running program and turns its reply into an exit status.
// That is 2 for bad usage, 1 when nothing answers or the command failed, and 0 otherwise.
int RunControl(int argc, char** argv) {
  std::string directory = DirFromEnvironment();
  std::string command;
  // Starts at 2 because argv[1] is "ctl" itself. Words other than --dir and its value are joined
  // with single spaces, so the shell words "a" "b" are sent as "a b" and need no quoting. A --dir
  // in last place has no value and becomes part of the command.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      directory = argv[++i];
    } else {
      if (!command.empty()) command += ' ';
      command += argv[i];
    }
  }
  if (directory.empty() || command.empty()) {
    PrintUsage(stderr);
    return 2;
  }
  std::string reply;
  if (!SendControlCommand(directory, command, reply)) {
    std::fprintf(stderr, "vireo-virtual-key: no virtual key program answers in %s\n", directory.c_str());
    return 1;
  }
  std::printf("%s\n", reply.c_str());
  // Only the last line of the reply decides the status, so a command may print other lines first:
  // "x\nerror: y" yields "error: y" and exit status 1. A one-line reply has no newline and is
  // tested whole.
  const size_t lastLine = reply.rfind('\n');
  const std::string last = lastLine == std::string::npos ? reply : reply.substr(lastLine + 1);
  return last.rfind("error:", 0) == 0 ? 1 : 0;
}

const char* TransportName(InterfaceTransport transport) {
  return transport == InterfaceTransport::Ctaphid ? "ctaphid" : "feature-report";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return RunControl(argc, argv);

  std::string directory = DirFromEnvironment();
  std::vector<KeyOptions> keys;
  TouchMode touch = TouchMode::Auto;
  bool startUnplugged = false;
  uint32_t pcscPort = 0;  // 0: the keys show vhid interfaces
  std::string hidrawDir;  // non-empty: the keys show hidraw nodes
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options that need a value test this in their condition, so one left without its value at the
    // end of the line drops through to the "unexpected argument" branch.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--list-presets") {
      PrintPresets();
      return 0;
    } else if (arg == "--dir" && hasValue) {
      directory = argv[++i];
    } else if (arg == "--preset" && hasValue) {
      const auto preset = FindPreset(argv[++i]);
      if (!preset) {
        std::fprintf(stderr, "vireo-virtual-key: unknown preset %s (see --list-presets)\n", argv[i]);
        return 2;
      }
      // From here on this entry is keys.back(), the one that the per-key options below modify.
      // Hence "--preset bio --serial A --preset bio --serial B" makes two keys with different
      // serials.
      KeyOptions options;
      options.preset = *preset;
      keys.push_back(options);
    } else if ((arg == "--serial" || arg == "--state") && hasValue && !keys.empty()) {
      const std::string value = argv[++i];
      if (arg == "--serial") {
        if (!IsValidSerial(value)) {
          std::fprintf(stderr, "vireo-virtual-key: a serial is 1-31 letters, digits, '-', '.', '_'\n");
          return 2;
        }
        keys.back().serial = value;
      } else {
        keys.back().stateFile = value;
      }
    } else if ((arg == "--card-t0" || arg == "--reader-short-apdus" || arg == "--card-no-chaining") &&
               !keys.empty()) {
      CardOptions& card = keys.back().card;
      if (arg == "--card-t0") card.t0Only = true;
      if (arg == "--reader-short-apdus") card.shortApdusOnly = true;
      if (arg == "--card-no-chaining") card.acceptsChaining = false;
    } else if (arg == "--touch" && hasValue && (std::strcmp(argv[i + 1], "auto") == 0 ||
                                                std::strcmp(argv[i + 1], "manual") == 0)) {
      // One setting for the whole program: it is copied into each key after parsing, so its place
      // among the presets does not matter and the last one given wins.
      touch = std::strcmp(argv[++i], "auto") == 0 ? TouchMode::Auto : TouchMode::Manual;
    } else if (arg == "--hidraw" && hasValue) {
      hidrawDir = argv[++i];
    } else if (arg == "--unplugged") {
      startUnplugged = true;
    } else if (arg == "--pcsc") {
      pcscPort = vpcd::kDefaultPort;
      // The port is optional, so the next argument is taken as one only if it does not begin with
      // '-'. "--pcsc --preset bio" keeps 35963, while "--pcsc 40000" uses 40000.
      if (hasValue && argv[i + 1][0] != '-') {
        const std::string port = argv[++i];
        char* end = nullptr;
        const unsigned long value = std::strtoul(port.c_str(), &end, 10);
        // strtoul stops at the first character it cannot use, so "40000x" leaves end on the 'x'
        // and is refused. Zero is refused too, because port 0 stands for "no card mode" both here
        // and in KeyOptions.
        if (port.empty() || *end != '\0' || value == 0 || value > 65535) {
          std::fprintf(stderr, "vireo-virtual-key: --pcsc takes a TCP port, not %s\n", port.c_str());
          return 2;
        }
        pcscPort = static_cast<uint32_t>(value);
      }
    } else {
      std::fprintf(stderr, "vireo-virtual-key: unexpected argument %s\n", arg.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  // As hidraw nodes the keys' vhid sockets stay in a private directory
  // below DIR; the control socket is in DIR itself.
  std::string keyDirectory = directory;
#ifdef VIREO_HAVE_FUSE
  // Declared before the keys, so on an early return it is destroyed after them. Their plug
  // listeners hold a pointer to it.
  HidrawFuse hidraw;
#endif
  if (!hidrawDir.empty()) {
#ifdef VIREO_HAVE_FUSE
    if (pcscPort != 0) {
      std::fprintf(stderr, "vireo-virtual-key: --hidraw and --pcsc exclude each other\n");
      return 2;
    }
    // Replaces whatever --dir or the environment gave, so the control socket moves to this
    // directory as well.
    directory = hidrawDir;
    keyDirectory = hidrawDir + "/vhid";
    ::mkdir(hidrawDir.c_str(), 0755);
    ::mkdir(keyDirectory.c_str(), 0700);
#else
    std::fprintf(stderr, "vireo-virtual-key: built without FUSE; --hidraw is not available\n");
    return 2;
#endif
  }
  // Card mode is the one case that may run without a directory; it then has no control socket.
  if (keys.empty() || (directory.empty() && pcscPort == 0)) {
    PrintUsage(stderr);
    return 2;
  }
  // Key k takes port pcscPort + k, so the last one must still fit in 16 bits: 65535 works for one
  // key, but two would need 65536. The check above guarantees at least one key, so the subtraction
  // cannot wrap, and the cast further down loses nothing.
  if (pcscPort != 0 && pcscPort + keys.size() - 1 > 65535) {
    std::fprintf(stderr, "vireo-virtual-key: not enough ports after %u for %zu keys\n", pcscPort, keys.size());
    return 2;
  }

  // Signals are taken by this thread alone (sigtimedwait below), so every
  // thread the keys start inherits the block.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Must come before anything below starts a thread. A signal that arrives during start-up stays
  // pending until the main loop collects it, so it still leads to the orderly shutdown.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

#ifdef VIREO_HAVE_FUSE
  if (!hidrawDir.empty()) {
    std::string error;
    if (!hidraw.Start(hidrawDir, keyDirectory, &error)) {
      std::fprintf(stderr, "vireo-virtual-key: %s\n", error.c_str());
      return 1;
    }
    std::printf("hidraw %s %s\n", hidraw.SysfsRoot().c_str(), hidraw.DevRoot().c_str());
  }
#endif

  // running owns the keys; pointers lists the same keys in the order of the options, so index k
  // means the same key in keys, running and pointers. The raw pointers are valid only until
  // running is cleared.
  std::vector<std::unique_ptr<VirtualKey>> running;
  std::vector<VirtualKey*> pointers;
  for (size_t k = 0; k < keys.size(); ++k) {
    KeyOptions& options = keys[k];
    options.directory = keyDirectory;
    options.touch = touch;
    if (pcscPort != 0) options.vpcdPort = static_cast<uint16_t>(pcscPort + k);
    // Passes a copy, because the port stored in keys[k] is read again when the card lines are
    // printed.
    running.push_back(std::make_unique<VirtualKey>(options));
    VirtualKey* key = running.back().get();
    pointers.push_back(key);
#ifdef VIREO_HAVE_FUSE
    HidrawFuse* nodes = hidrawDir.empty() ? nullptr : &hidraw;
    if (nodes != nullptr) nodes->SetInterfaceCount(key->Serial(), static_cast<int>(options.preset.interfaces.size()));
#else
    void* nodes = nullptr;
#endif
    // Set before Plug(), so that the first plug is reported too. It runs on the key's thread and
    // again after later plugs, so it captures its two pointers by value: the loop's locals are
    // gone by then.
    key->SetPlugListener([key, nodes](const std::vector<PluggedInterface>& interfaces) {
      std::vector<std::string> devicePaths;
      std::vector<std::string> places;
      for (const PluggedInterface& iface : interfaces) {
        devicePaths.push_back(iface.devicePath);
        places.push_back(iface.socketPath);
      }
#ifdef VIREO_HAVE_FUSE
      // As hidraw nodes: the host's path and the node, once the node is there.
      if (nodes != nullptr) {
        // If the nodes do not show up within five seconds, the vhid paths collected above stay in
        // place and are printed instead. The loop relies on the result following the order of
        // places and having no more entries than it.
        if (const auto shown = nodes->WaitForNodes(places, std::chrono::seconds(5))) {
          for (size_t i = 0; i < shown->size(); ++i) {
            devicePaths[i] = (*shown)[i].devicePath;
            places[i] = (*shown)[i].nodePath;
          }
        }
      }
#else
      (void)nodes;
#endif
      for (size_t i = 0; i < interfaces.size(); ++i) {
        std::printf("plugged %s %s %s %s\n", key->Serial().c_str(), TransportName(interfaces[i].spec.transport),
                    devicePaths[i].c_str(), places[i].c_str());
      }
      // Output to a pipe or file is block-buffered, so without this a script that waits for the
      // "plugged" line would not see it in time.
      std::fflush(stdout);
    });
  }

  // Plugged before the control socket opens, so that a script that sees the
  // control socket answer also finds the keys present.
  std::string error;
  if (!startUnplugged) {
    for (VirtualKey* key : pointers) {
      // The first failure ends the program; returning destroys the keys, which unplugs those
      // already plugged.
      if (!key->Plug(&error)) {
        std::fprintf(stderr, "vireo-virtual-key: %s\n", error.c_str());
        return 1;
      }
    }
  }
  if (pcscPort != 0) {
    for (size_t k = 0; k < keys.size(); ++k) {
      // Tells which port the card uses, not that it is connected: the link keeps retrying until
      // the reader driver listens there.
      std::printf("card %s 127.0.0.1:%u\n", pointers[k]->Serial().c_str(), keys[k].vpcdPort);
    }
  }
  std::atomic<bool> quit{false};
  // The callback only sets a flag, which the main loop notices within one tick. quit is declared
  // first because the callback refers to it.
  ControlServer control(directory, pointers, [&] { quit = true; });
  if (!directory.empty()) {
    if (!control.Start(error)) {
      std::fprintf(stderr, "vireo-virtual-key: %s\n", error.c_str());
      return 1;
    }
    std::printf("control %s\n", control.SocketPath().c_str());
  }
  std::fflush(stdout);

  const timespec tick{0, 200 * 1000 * 1000};
  while (!quit) {
    // Returns -1 when the 200 ms pass without a signal, which matches none of the tests below, so
    // the loop goes round and looks at quit again.
    const int signal = sigtimedwait(&signals, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) break;
  }
  // The shutdown order matters. The control server was given raw pointers to the keys, so it stops
  // before they are destroyed, and the keys go before the hidraw nodes that their listeners use.
  control.Stop();
  running.clear();  // unplugs (removes the sockets) and saves the state files
#ifdef VIREO_HAVE_FUSE
  hidraw.Stop();  // unmounts
#endif
  // Printed after the keys are destroyed, so whoever reads this line knows the sockets are gone
  // and the saving of state is over.
  std::printf("stopped\n");
  return 0;
}
