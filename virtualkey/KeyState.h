// What the virtual key remembers. `KeyState` survives power cycles and is
// saved to the state file; `PowerCycleState` lives from one power-up to the
// next. Command modules add their fields here.
//
// Adding a persistent field: put the member in `KeyState` (or in a struct of
// your own that `KeyState` holds) and name it in `VisitFields`. The visitor
// knows bool, the unsigned integers, int32_t, std::string, Bytes, nested
// structs (v.Group) and lists of structs (v.List); each struct used with Group
// or List has a `VisitFields` member template of its own. Names are dotted,
// lower case, and never change once released: old state files keep loading,
// and names a build does not know are kept and written back untouched.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "virtualkey/Ctap2State.h"
#include "virtualkey/KeyCredentials.h"
#include "virtualkey/KeyFingerprints.h"
#include "virtualkey/VendorState.h"

namespace vireo::vk {

using Bytes = std::vector<uint8_t>;

// One USB interface of the key (the vhid socket that stands for it).
enum class InterfaceTransport { Ctaphid, FeatureReport };

struct InterfaceSpec {
  int interfaceNumber = -1;  // -1: the key is not composite (no "mi_" in its identity)
  InterfaceTransport transport = InterfaceTransport::Ctaphid;

  bool operator==(const InterfaceSpec&) const = default;
};

struct KeyState {
  // Function switches. Switching one makes the key re-enumerate (see
  // KeyContext::RequestReenumeration); what each switch disables is the
  // business of the module that owns the function.
  bool fidoEnabled = true;
  bool otpEnabled = true;

  // Interfaces that the key shows after a re-enumeration that changed them;
  // empty means the preset's own set. Text form "0:feature,1:ctaphid" or
  // "-:ctaphid" (see FormatInterfaces).
  std::string interfaces;

  // The CTAP2 authenticator's PIN state (Ctap2State.h).
  ClientPinState clientPin;
  // The credentials the authenticator made (KeyCredentials.h).
  CredentialStore credentials;

  // The HOTP slot, typing options and account records (VendorModule).
  VendorState otp;
  // Enrolled fingerprint templates, shared by every command set that lists them.
  FingerprintStore fingerprints;

  // Entries of the state file that this build does not know, written back as read.
  std::map<std::string, std::string> unknownEntries;

  template <class V>
  void VisitFields(V& v) {
    v.Field("functions.fido", fidoEnabled);
    v.Field("functions.otp", otpEnabled);
    v.Field("usb.interfaces", interfaces);
    v.Group("fido.clientpin", clientPin);
    v.Group("fido.credentials", credentials);
    v.Group("otp", otp);
    v.Group("fingerprints", fingerprints);
  }
};

// Cleared at every power-up (plug, power cycle, re-enumeration). Modules add
// counters that a real key keeps in RAM only, e.g. wrong PINs in a row.
struct PowerCycleState {
  uint32_t u4CommandsSincePowerUp = 0;
  Ctap2Session ctap2;  // PIN/UV protocol state of the CTAP2 authenticator
  CredentialCursor credentialCursor;  // getNextAssertion and enumerations in progress
  Bytes lastChallenge;  // the last GET CHALLENGE answer (empty: none, or used up)
  SensorSession sensor;  // the fingerprint sensor's enrollment and verification
};

// Text form of a state file; see KeyState.cpp for the format.
std::string SerializeKeyState(const KeyState& state);
// Parses a state file. Unknown names go to unknownEntries; a malformed value
// leaves the field at its default. Returns false (and leaves `state` as it
// was) when the text is not a state file at all; `error` then says why.
bool ParseKeyState(const std::string& text, KeyState& state, std::string& error);

bool SaveKeyStateFile(const std::string& path, const KeyState& state, std::string& error);
// A missing file is not an error: `state` keeps its defaults and `existed` is false.
bool LoadKeyStateFile(const std::string& path, KeyState& state, bool& existed, std::string& error);

std::string FormatInterfaces(const std::vector<InterfaceSpec>& interfaces);
bool ParseInterfaces(const std::string& text, std::vector<InterfaceSpec>& interfaces);

}  // namespace vireo::vk
