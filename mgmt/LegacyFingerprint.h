// The fingerprint template list of older fingerprint keys (no CTAP 2.1 bio
// enrollment): one vendor APDU, 80 57 00 80 02 00 00, needing no PIN token.
#pragma once
#include <cstdint>

#include "support/KeyRecords.h"
#include "transport/DeviceIo.h"
#include "transport/KeySession.h"

namespace vireo {

// Writes "Fingerprint" and the identifier in two or more decimal digits
// (identifier 3 gives "Fingerprint03") into a name field.
void FingerprintNameDefault(uint8_t identifier, char name[kEnrollmentNameField]);

// Fills `list` from the reply data (the reply without its status word):
// entries of L, identifier, L - 1 name bytes. Never reads past `length`.
void ParseLegacyFingerprintList(const uint8_t* data, uint32_t length, EnrollmentList& list);

// 0 with the list filled (status word 6A 83 gives an empty list), 1 for a
// reply shorter than its status word, 0xE0610000 + SW (list untouched), or
// the transport's result. The APDU travels plainly on every kind of key.
uint32_t FidoFpListLegacy(IDeviceIo& io, EnrollmentList* list);
// The same as a step of a larger operation (its channel closed).
uint32_t FidoFpListLegacy(KeySession& session, EnrollmentList* list);

}  // namespace vireo
