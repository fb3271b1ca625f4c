// CTAP2 request forms and reply readers.
//
// Requests are written item by item in the exact forms the keys expect (no
// indefinite lengths, no tags; clientPin's 16-byte values with the 58 10
// head, the bio-enrollment and configuration pinUvAuthParam with 50).
// Replies are one status byte and a CBOR map; the readers decode the map with
// libcbor and then check it, so that a reply of any length is read only as
// far as it goes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/KeyRecords.h"

namespace vireo {

inline constexpr uint32_t kCoordinateLength = 32;
inline constexpr uint32_t kPlatformKeyAgreementKeyLength = 78;
inline constexpr uint32_t kMaxEncryptedTokenLength = 32;
inline constexpr uint32_t kMaxFriendlyNameLength = 32;

// Appends items to a request buffer in the forms the keys take. An item
// that does not fit its form is not written cut short: the writer refuses
// it and stays refused (Ok() false), and the request must not be sent.
class CtapRequestWriter {
 public:
  // Room for a usual request at once, rather than growing byte by byte.
  explicit CtapRequestWriter(std::vector<uint8_t>& out) : out_(out) { out_.reserve(out_.size() + kUsualRequest); }
  bool Ok() const { return ok_; }

  CtapRequestWriter& Byte(uint8_t b);
  CtapRequestWriter& Raw(const uint8_t* data, size_t length);
  // 0..23 in one byte, 24..255 as 18 v, 256..65535 as 19 hh ll; above: refused.
  CtapRequestWriter& Uint(uint32_t value);
  // -1..-24 in one byte, -25..-256 as 38 v; anything else: refused.
  CtapRequestWriter& NegInt(int32_t value);
  // Byte string with the short head 40+n (n below 24; longer: refused).
  CtapRequestWriter& BytesShort(const uint8_t* data, uint8_t length);
  // Byte string with the one-byte length head 58 n.
  CtapRequestWriter& BytesOneByteLength(const uint8_t* data, uint8_t length);
  // Text string: 60+n below 24, else 78 n.
  CtapRequestWriter& Text(const uint8_t* data, uint8_t length);
  CtapRequestWriter& Map(uint8_t pairs);  // at most 23 pairs
  // The platform's COSE key: A5 01 02 03 38 18 20 01 21 58 20 x 22 58 20 y.
  CtapRequestWriter& PlatformKeyAgreementKey(const uint8_t x[kCoordinateLength],
                                             const uint8_t y[kCoordinateLength]);

 private:
  static constexpr size_t kUsualRequest = 128;
  CtapRequestWriter& Refuse();
  std::vector<uint8_t>& out_;
  bool ok_ = true;
};


// Readers take the reply payload: byte 0 the CTAP status, then the map.

// getKeyAgreement: status 0 and {1: {1: 2, 3: -25, -1: 1, -2: x(32), -3: y(32)}}.
// 0, or 1 for any other reply.
uint32_t ReadKeyAgreementReply(const uint8_t* payload, uint32_t length, uint8_t x[kCoordinateLength],
                               uint8_t y[kCoordinateLength]);

// getPINToken / ...WithPermissions: {2: pinUvAuthToken}. 0 with the
// encrypted token (16 or 32 bytes), the status byte when it is not 0,
// 0x8001 when the token is not a 16- or 32-byte string, 1 for no map.
uint32_t ReadPinTokenReply(const uint8_t* payload, uint32_t length, uint8_t encryptedToken[kMaxEncryptedTokenLength],
                           uint32_t* encryptedTokenLength);

// getPinUvAuthTokenUsingUvWithPermissions: as ReadPinTokenReply, but a bare
// status (no map) gives 0x8001.
uint32_t ReadBioTokenReply(const uint8_t* payload, uint32_t length, uint8_t encryptedToken[kMaxEncryptedTokenLength],
                           uint32_t* encryptedTokenLength);

// enrollBegin / enrollCaptureNextSample: status 0 else 1. templateId is
// filled when the reply carries key 1 (2 bytes, high byte first; left as
// is otherwise); remaining is key 3 (below 24).
uint32_t ReadEnrollReply(const uint8_t* payload, uint32_t length, uint8_t templateId[2], uint8_t* remaining);

// getUVRetries: status 0 and {5: n}; 1 otherwise.
uint32_t ReadUvRetriesReply(const uint8_t* payload, uint32_t length, uint32_t* retries);

// enumerateEnrollments: status 0x2C gives an empty list and 0; another
// non-zero status is the result; {7: [{1: id, 2: name}, ...]} fills at most
// 30 entries (names cut to 32 bytes). An entry without a readable
// identifier or with a name that is not a text string is skipped and
// counted in *unreadable (when given). 1 for a reply of another shape.
uint32_t ReadEnrollmentList(const uint8_t* payload, uint32_t length, EnrollmentList* list,
                            uint32_t* unreadable = nullptr);

// The reply written as uppercase hexadecimal and searched for `hexNeedle`:
// the offset in that text just past the match, or -1.
// Kept as a text search (for the FIDO 2.1 probe) because the probe looks at
// whatever the carrier returned, frame header and status word included.
long FindTextInReply(const uint8_t* reply, uint32_t length, const char* hexNeedle);

// getInfo options: status 0 and {4: {"alwaysUv": bool}}. 0 when the option
// is absent or the reply does not decode, 0x80 for false, 0x81 for true.
uint8_t ReadAlwaysUvOption(const uint8_t* payload, uint32_t length);

}  // namespace vireo
