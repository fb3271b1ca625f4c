// What the transports' hex dumps of reports may show. An exchange that
// carries a secret, or may bring one back, is dumped as report headers and
// lengths only: a CTAP2 command (PINs, PIN blocks, tokens, shared-secret
// material, in a CBOR frame or the pass-through APDU), a sealed write (the
// HOTP slot, an account record) and GET CHALLENGE (its bytes may become an
// OTP seed). Everything else is dumped whole, as the log's readers expect.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vireo {

// An APDU of one of the kinds above (at least CLA INS P1 P2 to tell).
bool ApduCarriesSecret(const uint8_t* apdu, size_t length);
// A raw CTAPHID frame (CID, command, BCNT, payload): a CBOR frame, or a
// vendor frame whose APDU carries a secret.
bool FrameCarriesSecret(const uint8_t* frame, size_t length);

// One report: all `count` bytes, or, for an exchange that carries a secret,
// the first `headerLength` and how many bytes are not shown.
void LogReportDump(int level, const char* file, int line, const uint8_t* report, size_t count,
                   size_t headerLength, bool secret);

}  // namespace vireo

#define OX_LOG_REPORT(level, report, count, headerLength, secret) \
  ::vireo::LogReportDump((level), __FILE__, __LINE__, (report), (count), (headerLength), (secret))
