// Which key commands each kind of key offers: the one table that the
// commands, the device managers and the front ends all consult. CTAPHID
// keys take every command; keys reached only by APDUs (feature-report keys
// and keys behind readers) lack the commands that exist only as CBOR frames
// on a channel of the operation's own, and refuse them with 2 before
// anything is sent.
#pragma once
#include "transport/DeviceTypes.h"

namespace vireo {

enum class KeyCommand {
  PinTokenWithPermissions,  // getPinUvAuthTokenUsingPinWithPermissions
  BioEnrollToken,           // the bio-enrollment token by PIN or by finger
  ToggleAlwaysUv,
  SetMinPinLength,
};

constexpr bool Offers(DeviceKind kind, KeyCommand command) {
  switch (command) {
    case KeyCommand::PinTokenWithPermissions:
    case KeyCommand::BioEnrollToken:
    case KeyCommand::ToggleAlwaysUv:
    case KeyCommand::SetMinPinLength:
      return kind == DeviceKind::Ctaphid;
  }
  return false;
}

}  // namespace vireo
