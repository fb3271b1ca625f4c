// The identity read that both programs run when a key is connected: the
// key's configuration block and serial number, the tool's alwaysUv read on
// CTAPHID keys and, on older fingerprint keys, the template list, combined
// into the one FidoDevInfo record the pages gate themselves on.
#pragma once
#include <cstdint>

#include "mgmt/Identity.h"
#include "support/KeyRecords.h"
#include "transport/DeviceIo.h"
#include "transport/DeviceTypes.h"

namespace vireo {

// Reads the key's identity into `info` (zeroed by the caller), as far as the
// reads get, under one hold on the key. The companion clears totpSupported
// for models without the account store; the tool also reads alwaysUv on
// CTAPHID keys and logs each failing step.
uint32_t FidoGetDevInfo(IDeviceIo& io, Program program, FidoDevInfo* info);

}  // namespace vireo
