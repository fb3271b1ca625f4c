// A software model of a key that shows itself as vhid interfaces (one
// SOCK_SEQPACKET socket per USB interface in the vhid directory) and answers
// CTAPHID or feature-report traffic on them as a real key would.
//
//   vk::KeyOptions options;
//   options.preset = *vk::FindPreset("bio");
//   options.directory = "/tmp/vhid";
//   vk::VirtualKey key(options);      // standard command modules installed
//   key.Plug();                       // the socket files appear
//   ...
//   key.Unplug();                     // they disappear; connections close
//
// Command sets are modules (CommandModule.h). Threads: one transport thread
// owns the sockets; one command thread runs the modules, one command at a
// time. All public methods may be called from any thread.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "virtualkey/CardOptions.h"
#include "virtualkey/CommandModule.h"
#include "virtualkey/Faults.h"
#include "virtualkey/KeyState.h"
#include "virtualkey/Preset.h"
#include "virtualkey/Trace.h"

namespace vireo::vk {

enum class TouchMode {
  Auto,    // every wait for touch is answered at once, as if the user were quick
  Manual,  // waits until Touch() (or the control command "touch") or the time-out
};

// A finger laid on the fingerprint sensor.
enum class Finger {
  Matching,  // a finger the key knows (an enrolled one; while enrolling, the finger being enrolled)
  Wrong,     // a finger the key does not recognise
  None,      // no finger comes: the sensor's wait times out now, as when the user never touches it
};

struct KeyOptions {
  KeyPreset preset;
  std::string serial;     // empty: the preset's
  std::string directory;  // empty: $VIREO_VHID_DIR
  std::string stateFile;  // empty: state lives in memory only
  TouchMode touch = TouchMode::Auto;
  bool standardModules = true;  // install the modules of StandardModules.cpp
  // Asked after the standard modules (tests add their own here).
  std::vector<std::shared_ptr<ICommandModule>> extraModules;
  // A message whose next packet does not come within this time is dropped
  // with CTAPHID_ERROR 0x05.
  std::chrono::milliseconds messageTimeout{3000};
  std::chrono::milliseconds keepAliveInterval{100};
  // Time off the bus when the key re-enumerates.
  std::chrono::milliseconds reenumerationDelay{300};
  // Nonzero: the key is a card in vsmartcard's virtual reader instead of a
  // set of vhid interfaces. Plugged, it connects to the reader driver (vpcd)
  // at 127.0.0.1:vpcdPort; unplugged, it leaves the reader. See ReaderCard.h.
  uint16_t vpcdPort = 0;
  // How the card and its reader behave (CardOptions.h).
  CardOptions card;
};

struct PluggedInterface {
  std::string socketPath;   // the .vhid socket
  std::string devicePath;   // \\?\vhid#... as the HID layer reports it
  InterfaceSpec spec;
};

class VirtualKey {
 public:
  explicit VirtualKey(KeyOptions options);
  ~VirtualKey();  // unplugs, stops its threads, saves the state file
  VirtualKey(const VirtualKey&) = delete;
  VirtualKey& operator=(const VirtualKey&) = delete;

  // Modules are asked in the order they were added (best before Plug(), so
  // that no command runs without them).
  void AddModule(std::shared_ptr<ICommandModule> module);

  // Creates the socket files (a new power-up). False with `error` when a socket
  // cannot be made (e.g. the directory does not exist).
  bool Plug(std::string* error = nullptr);
  // Removes the socket files and closes every connection; a running command is cancelled.
  void Unplug();
  // Unplug and plug again: new power-up time, PowerCycleState cleared.
  bool PowerCycle(std::string* error = nullptr);
  bool IsPlugged() const;
  std::vector<PluggedInterface> Interfaces() const;
  // Called (on the key's thread) after every plug, also after a re-enumeration.
  void SetPlugListener(std::function<void(const std::vector<PluggedInterface>&)> listener);

  // The user touches the key. True when a command was waiting for it (a touch
  // while nothing waits does nothing, as on a real key).
  bool Touch();
  bool IsWaitingForTouch() const;
  // Blocks until a command waits for touch, or `timeout`; true if one does.
  bool WaitUntilWaitingForTouch(std::chrono::milliseconds timeout) const;
  void SetTouchMode(TouchMode mode);

  // The user lays a finger on the sensor. A command that waits for one reads
  // it; when none waits, the finger stays on the sensor and the next wait
  // reads it at once (one reading per placement). `templateId` names the
  // enrolled template a matching finger matches (-1: the first one). True
  // when a command was waiting.
  bool PlaceFinger(Finger finger, int templateId = -1);
  bool IsWaitingForFinger() const;
  // Blocks until a command waits for a finger, or `timeout`; true if one does.
  bool WaitUntilWaitingForFinger(std::chrono::milliseconds timeout) const;

  // Faults: the plan is consumed as the faults happen.
  void SetFaults(const FaultPlan& plan);
  void EditFaults(const std::function<void(FaultPlan&)>& edit);
  FaultPlan Faults() const;

  std::vector<TraceEntry> Trace() const;
  void ClearTrace();

  // The persistent state: a copy, or an edit made between commands.
  KeyState State() const;
  void EditState(const std::function<void(KeyState&)>& edit);
  // Saves to `path` (the state file when empty). False with `error` on failure.
  bool SaveState(const std::string& path, std::string* error = nullptr);

  // Runs one APDU or CTAP2 message through the modules without a transport
  // (for module tests). Blocks until the command has run.
  ResponseApdu RunApdu(const CommandApdu& apdu, ApduRoute route = ApduRoute::Internal);
  Ctap2Reply RunCtap2(uint8_t u1Command, std::span<const uint8_t> cbor);

  const KeyPreset& Preset() const;
  const std::string& Serial() const;
  const std::string& Directory() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The vhid identity of an interface, e.g. "vid_2c7b&pid_fc26&mi_00".
std::string VhidIdentity(uint16_t u2VendorId, uint16_t u2ProductId, int interfaceNumber);

}  // namespace vireo::vk
