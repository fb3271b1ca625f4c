/*
 * Fills one FidoDevInfo record inside a single KeySession: the path and, for the tool, the USB ids
 * come first, then the identity, then the tool's alwaysUv state and the template list of older
 * fingerprint keys. A failed channel, identity or alwaysUv step returns at once and leaves the
 * later fields as they were.
 */
#include "device/DevInfo.h"

#include <algorithm>
#include <cstring>

#include "ctap/AuthenticatorInfo.h"
#include "mgmt/LegacyFingerprint.h"
#include "mgmt/VendorCommand.h"
#include "support/Log.h"
#include "support/Result.h"
#include "transport/KeySession.h"
#include "transport/Profile.h"

namespace vireo {

namespace {

// Logs a failing step of the tool's read; the companion does not log.
uint32_t Failed(Program program, uint32_t u4Result, int line) {
  if (ProfileOf(program).logs) OxLogWrite(2, __FILE__, line, "u4Result = %08X", u4Result);
  return u4Result;
}

}  // namespace

uint32_t FidoGetDevInfo(IDeviceIo& io, Program program, FidoDevInfo* info) {
  if (info == nullptr) return result::kBadArgument;
  const DeviceInfoSource& source = io.Source();
  if (source.kind == DeviceKind::None) return Failed(program, result::kBadArgument, __LINE__);
  KeySession session(io);

  // A longer path is cut at kMaxPathLength. The terminator is written by hand because memcpy
  // copies just the characters.
  const size_t pathLength = std::min(source.path.size(), kMaxPathLength);
  std::memcpy(info->path, source.path.data(), pathLength);
  info->path[pathLength] = '\0';
  info->pathLength = static_cast<int32_t>(pathLength);
  if (program == Program::Tool) {
    info->vendorId = source.vendorId;
    info->productId = source.productId;
    info->fido21Type = source.fido21Type;
  }

  if (PathFor(source.kind, VendorOperation::GetDevInfo) == VendorPath::FreshChannel) {
    uint32_t rc = session.OpenChannel(result::kTransportFailure);
    if (rc != result::kOk) return Failed(program, rc, __LINE__);
    rc = ReadKeyIdentity(session, *info);
    if (rc != result::kOk) return Failed(program, rc, __LINE__);
    if (program == Program::Tool) {
      rc = FidoReadAlwaysUv(session, &info->alwaysUvState);
      if (rc != result::kOk) return Failed(program, rc, __LINE__);
    }
    // The legacy fingerprint list below is an APDU and travels in APDU mode.
    session.CloseChannel();
  } else {
    const uint32_t rc = ReadKeyIdentity(session, *info);
    if (rc != result::kOk) return Failed(program, rc, __LINE__);
  }

  // Set after the reads above, so a record from a read that stopped early does not get its kind
  // here.
  info->kind = static_cast<int32_t>(source.kind);

  uint32_t u4Result = result::kOk;
  if (info->fingerprintCapable && !info->newBioApi) {
    EnrollmentList list;
    u4Result = FidoFpListLegacy(session, &list);
    if (u4Result == result::kOk) {
      info->fingerprintCount = list.count;
      std::copy(std::begin(list.entries), std::end(list.entries), std::begin(info->fingerprints));
    } else {
      // No return here: a failed template list still lets the last fields be settled, and its code
      // goes back to the caller at the end.
      Failed(program, u4Result, __LINE__);
    }
  }
  if (info->fingerprintCount >= 1) info->fingerprintEnrolled = 1;
  if (program == Program::Companion && HasNoTotpStore(source.path)) info->totpSupported = 0;
  return u4Result;
}

}  // namespace vireo
