// What the tool's log shows of the reports an exchange moves. A report is
// dumped whole only when its message is known to carry nothing secret: the
// channel's own control frames (INIT, keep-alive, error, cancel) and the
// management APDUs that read or switch the key's identity and settings.
// Everything else (every CTAP2 command and its reply, with their PIN blocks,
// PIN hashes and tokens; sealed writes; random bytes that may become seeds;
// the account store; packets of other channels; any command not on the
// list) is logged as its header and length only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vireo {

// Whether an APDU and its reply may appear whole in a log dump.
bool ApduMayBeLogged(const uint8_t* apdu, size_t length);

// Whether a CTAPHID message of `command` with this payload (and its reply)
// may appear whole in a log dump.
bool CtaphidMessageMayBeLogged(uint8_t command, const uint8_t* payload, size_t length);

// The log text of one 64-byte CTAPHID packet: upper-case hex of the whole
// packet, or of its header only (channel id, command and BCNT, or channel
// id and sequence) followed by how many payload bytes were left out.
std::string CtaphidPacketLogText(const uint8_t* packet, bool whole);

// The log text of one 65-byte feature report (report id, marker, control,
// length, data): whole, or its first four bytes and how many data bytes
// were left out.
std::string FeatureReportLogText(const uint8_t* report, bool whole);

}  // namespace vireo
