// Where the two programs' device layers differ, and nowhere else: which
// keys each supports, how it classifies and opens them, whether the channel
// state is one per key or one per process, whether it logs, takes the
// cross-process key lock, reaches readers, probes for FIDO 2.1, and which
// interface of a composite key its list watcher picks. Everything else in
// device/ is shared code that asks this file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "transport/DeviceTypes.h"
#include "platform/HidPlatform.h"

namespace vireo {

struct Profile {
  Program program;
  bool processWideChannelState;  // raw flag, last status, cancel request once per process
  bool logs;                     // OX_LOG calls of the transports
  bool usesDeviceLock;           // cross-process per-key lock around every exchange
  bool listsReaders;             // keys behind smart-card readers
  bool probesFido21;             // FIDO 2.1 probe when a HID key is connected
};

const Profile& ProfileOf(Program program);

// Whether a key of this identity enters the program's device list.
bool AcceptDevice(Program program, const DeviceIdentity& identity);

// Companion: the kind of a path (1 or 2); the tool's kind is derived from
// its type code (KindFromTypeCode).
DeviceKind ClassifyCompanionKind(const std::string& path);

// Tool: the type code of a path or reader name (0x101, 0x102 or 0x200).
uint32_t ClassifyToolTypeCode(const std::string& path);

// The type code that the shared channel code dispatches on: the tool's own
// classification, or for the companion the code of its kind (1 → 0x101,
// 2 → 0x102), so that both programs route an exchange by bit 0x001.
uint32_t RecordTypeCode(Program program, const std::string& path);

// The companion's models without a TOTP account store (1) or with one (0).
int HasNoTotpStore(const std::string& path);

// The access modes to try, in order, when opening a HID interface: the
// companion opens feature-report-only models without access; the tool tries
// read/write first and falls back to no access.
std::vector<hid::Access> OpenAccessOrder(Program program, const std::string& path);

// The list watcher's pick from a device list: the first entry left after
// skipping empty ones and, for a composite key, the interface this program
// does not use (tool and CLI: skip "mi_00" without "mi_01"; companion: skip
// "mi_01" without "mi_00"). Empty when none is left.
std::string PickDevicePath(Program program, const std::vector<std::string>& paths);

}  // namespace vireo
