/*
 * Builds vendor APDUs and carries them to the key, either plainly or as frames on a channel opened
 * for the operation; PathFor makes that choice from the kind of key and the operation. Status
 * words other than success come back as kStatusWordBase plus the word. A sealed write fetches the
 * key's agreement point, encrypts the plaintext under a secret shared with that point, and sends
 * the host's point with the ciphertext. Both of its exchanges run on one session and take the same
 * path. Account writes add a vector taken from the environment or a built-in default.
 */
#include "mgmt/VendorCommand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/Hex.h"
#include "support/Result.h"
#include "support/Secure.h"
#include "tinycrypto/OxAlg.h"

namespace vireo {

namespace {

// The account vector the key's firmware holds unless configured otherwise.
constexpr uint8_t kDefaultAccountVector[vendor::kIvLength] = {'V', 'i', 'r', 'e', 'o', '-', 'A', 'C',
                                                              'C', 'O', 'U', 'N', 'T', '-', 'I', 'V'};

// Fewer than two bytes give 0, which differs from the success word, so callers treat a truncated
// reply as a refusal.
uint16_t StatusWordAtEnd(const uint8_t* bytes, size_t length) {
  return length < 2 ? 0 : static_cast<uint16_t>((bytes[length - 2] << 8) | bytes[length - 1]);
}

// The sealed block: the host's ephemeral point and the ciphertext of the
// padded plaintext under SHA-256 of the shared X.
struct SealedBlock {
  std::vector<uint8_t> data;  // point (64) || ciphertext
};

// Each call generates a new host key pair, so the encryption key changes from write to write. The
// host's point travels in front of the ciphertext because the key needs it to derive the same
// secret.
uint32_t Seal(const uint8_t keyPoint[vendor::kAgreementPointLength], const uint8_t* plaintext, uint32_t length,
              const uint8_t iv[vendor::kIvLength], SealedBlock& block) {
  OxEccKey* key = nullptr;
  uint32_t rc = OxEccNewKey(oxalg::kCurveP256, &key);
  if (rc != result::kOk) return rc;

  SecretArray<oxalg::kP256ScalarLength> privateScalar;
  SecretArray<oxalg::kP256PointLength> sharedPoint;
  SecretArray<oxalg::kSha256DigestLength> encryptionKey;
  uint8_t hostPoint[oxalg::kP256PointLength] = {};
  rc = OxEccGenerateKeyPair(key, privateScalar.data(), hostPoint);
  if (rc == result::kOk) {
    rc = OxEccAgree(key, privateScalar.data(), keyPoint, vendor::kAgreementPointLength, sharedPoint.data());
  }
  // Freed before rc is examined, so a failed generation or agreement releases the key as well.
  // Nothing below needs it.
  OxEccFreeKey(&key);
  if (rc != result::kOk) return rc;
  // The shared point is X followed by Y; hashing one scalar length takes X alone. OxAlgHash
  // returns the digest length and not a result code, hence the different comparison.
  if (OxAlgHash(oxalg::kSha256, sharedPoint.data(), oxalg::kP256ScalarLength, encryptionKey.data()) !=
      oxalg::kSha256DigestLength) {
    return result::kCryptoFailed;
  }

  uint32_t paddedLength = 0;
  // The call without an output buffer only obtains the padded length; the second call fills a
  // buffer of that size. PKCS#7 always adds 1 to 16 bytes, so 20 bytes become 32, and 32 become
  // 48.
  rc = OxAlgPad(plaintext, length, oxalg::kPadPkcs7, oxalg::kAesBlockLength, nullptr, &paddedLength);
  if (rc != result::kOk) return rc;
  SecretBytes padded(paddedLength);
  rc = OxAlgPad(plaintext, length, oxalg::kPadPkcs7, oxalg::kAesBlockLength, padded.data(), &paddedLength);
  if (rc != result::kOk) return rc;

  // A 20-byte plaintext gives a 96-byte block: 64 for the point and 32 of ciphertext.
  block.data.assign(vendor::kAgreementPointLength + size_t{paddedLength}, 0);
  std::copy(hostPoint, hostPoint + sizeof hostPoint, block.data.begin());
  uint32_t cipherLength = paddedLength;
  // Padding is already done, so the ciphertext is exactly as long as the padded input and fills
  // the rest of the block.
  return OxAlgEncrypt(oxalg::kAes256, encryptionKey.data(), oxalg::kAesKeyLength, iv, padded.data(), paddedLength,
                      block.data.data() + vendor::kAgreementPointLength, &cipherLength);
}

}  // namespace

VendorPath PathFor(DeviceKind kind, VendorOperation operation) {
  // Only CTAPHID keys have channels, so for other kinds the operation does not matter.
  if (kind != DeviceKind::Ctaphid) return VendorPath::Plain;
  // There is no default label, so a compiler's switch warning can point out an operation added
  // later without a path.
  switch (operation) {
    case VendorOperation::GetRandom:
    case VendorOperation::GetDevInfo:
    case VendorOperation::SetFeatures:
    case VendorOperation::SetNumericKeypad:
    case VendorOperation::HotpSlotWrite:
      return VendorPath::FreshChannel;
    // These two go plainly even on a CTAPHID key.
    case VendorOperation::AutoEnter:
    case VendorOperation::AccountStore:
      return VendorPath::Plain;
  }
  return VendorPath::Plain;
}

std::vector<uint8_t> BuildApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                               uint32_t length) {
  // Data over the limit is cut, not refused, so callers that must not lose bytes check the length
  // beforehand.
  const uint32_t lc = std::min(length, vendor::kMaxDataLength);
  // Null data gives the bare five-byte header, whatever `length` says.
  std::vector<uint8_t> apdu(5u + (data != nullptr ? lc : 0u));
  apdu[0] = cla;
  apdu[1] = ins;
  apdu[2] = p1;
  apdu[3] = p2;
  // Taken from the real size, so Lc always agrees with the bytes that follow: one data byte gives
  // a 6-byte APDU with Lc 1.
  apdu[4] = static_cast<uint8_t>(apdu.size() - 5);
  if (apdu.size() > 5) std::memcpy(apdu.data() + 5, data, apdu.size() - 5);
  return apdu;
}

uint32_t VendorApdu(KeySession& session, const std::vector<uint8_t>& apdu, std::vector<uint8_t>& data) {
  // Cleared first, so after a failure the caller finds no data, neither old bytes nor those of a
  // refused reply.
  data.clear();
  ApduReply reply;
  uint32_t rc = session.Apdu(apdu, reply);
  if (rc != result::kOk) return rc;
  rc = reply.StatusWordResult();
  if (rc != result::kOk) return rc;
  data = reply.data;
  return result::kOk;
}

uint32_t PlainCommand(IDeviceIo& io, const std::vector<uint8_t>& apdu, std::vector<uint8_t>& data) {
  KeySession session(io);
  return VendorApdu(session, apdu, data);
}

// An incomplete reply gives 0, so a comparison with kSwOk fails for it too.
uint16_t PayloadStatusWord(const RawReply& reply) {
  return reply.Complete() ? StatusWordAtEnd(reply.Payload(), reply.PayloadLength()) : 0;
}

uint32_t FidoGetRandom(IDeviceIo& io, uint8_t* output, uint32_t n) {
  KeySession session(io);
  return FidoGetRandom(session, output, n);
}

uint32_t FidoGetRandom(KeySession& session, uint8_t* output, uint32_t n) {
  // The count travels in one byte: 255 is the largest that fits, and 256 would become 0 in the
  // cast below.
  if (output == nullptr || n == 0 || n > 255) return result::kBadArgument;
  // The fifth byte is the number of bytes wanted, not a data length, so the APDU is written out
  // here and not made by BuildApdu.
  const std::vector<uint8_t> apdu = {0x00, 0x84, 0x00, 0x00, static_cast<uint8_t>(n)};

  if (PathFor(session.Kind(), VendorOperation::GetRandom) == VendorPath::FreshChannel) {
    uint32_t rc = session.OpenChannel(result::kUnexpectedReply);
    if (rc == result::kOk) {
      RawReply reply;
      rc = session.Frame(ctaphid::kVendorApdu, apdu, reply);
      // The length must be exact: 32 random bytes need a 34-byte payload with the status word. A
      // refusal that holds only its status word therefore ends as kUnexpectedReply.
      if (rc == result::kOk && !session.IsFrameReply(reply, ctaphid::kVendorApdu, static_cast<int>(n + 2))) {
        rc = result::kUnexpectedReply;
      }
      // These bytes become secrets (generated seeds): never take them from a refusal.
      const uint16_t sw = rc == result::kOk ? PayloadStatusWord(reply) : vendor::kSwOk;
      // After an earlier failure sw holds kSwOk, so this line leaves that failure's result in
      // place.
      if (sw != vendor::kSwOk) rc = result::kStatusWordBase + sw;
      // The output is written only after shape and status word have both passed; on failure the
      // caller's buffer keeps its old contents.
      if (rc == result::kOk) std::memcpy(output, reply.Payload(), n);
    }
    session.CloseChannel();  // the caller's next APDU goes in ApduMode
    return rc;
  }

  ApduReply reply;
  uint32_t rc = session.Apdu(apdu, reply);
  if (rc != result::kOk) return rc;
  rc = reply.StatusWordResult();
  if (rc != result::kOk) return rc;
  // A short reply would leave part of the output unset, and a longer one is not what was asked
  // for; both are refused.
  if (reply.data.size() != n) return result::kUnexpectedReply;
  std::memcpy(output, reply.data.data(), n);
  return result::kOk;
}

// Fetches the point that Seal agrees with. The open channel decides the path, not PathFor, so the
// request follows whatever the caller has set up.
uint32_t OTPGetKeyAgreement(KeySession& session, uint8_t point[vendor::kAgreementPointLength]) {
  if (point == nullptr) return result::kBadArgument;
  const std::vector<uint8_t> apdu =
      BuildApdu(vendor::kCla, vendor::kInsManage, vendor::kP1KeyAgreement, 0x00, nullptr, 0);
  if (session.ChannelOpen()) {
    RawReply reply;
    const uint32_t rc = session.Frame(ctaphid::kVendorApdu, apdu, reply);
    if (rc != result::kOk) return rc;
    if (!session.IsFrameReply(reply, ctaphid::kVendorApdu, vendor::kAgreementPointLength + 2)) {
      return result::kUnexpectedReply;
    }
    // A refused request carries no point to seal for.
    const uint16_t sw = PayloadStatusWord(reply);
    // Reached only by a payload of full length, 66 bytes; a bare refusal on the channel has
    // already failed the shape check.
    if (sw != vendor::kSwOk) return result::kStatusWordBase + sw;
    std::memcpy(point, reply.Payload(), vendor::kAgreementPointLength);
    return result::kOk;
  }

  ApduReply reply;
  const uint32_t rc = session.Apdu(apdu, reply);
  if (rc != result::kOk) return rc;
  // A bare status word or a whole reply carries a status word to report;
  // anything else (a point without its status word) has the wrong shape.
  if (reply.data.size() != vendor::kAgreementPointLength && !reply.data.empty()) return result::kUnexpectedReply;
  const uint32_t swResult = reply.StatusWordResult();
  // The status word comes before the size check, so a bare refusal reports its own code. An empty
  // reply with 90 00 passes here and is caught by the next line.
  if (swResult != result::kOk) return swResult;
  if (reply.data.size() != vendor::kAgreementPointLength) return result::kUnexpectedReply;
  std::memcpy(point, reply.data.data(), vendor::kAgreementPointLength);
  return result::kOk;
}

uint32_t OTPGetKeyAgreement(IDeviceIo& io, uint8_t point[vendor::kAgreementPointLength]) {
  KeySession session(io);
  return OTPGetKeyAgreement(session, point);
}

uint32_t SealedWrite(IDeviceIo& io, uint8_t p1, uint8_t p2, const uint8_t* plaintext, uint32_t length,
                     const uint8_t iv[vendor::kIvLength]) {
  // Lc is one byte: 64 point bytes and at most 176 ciphertext bytes. The
  // key takes no longer form, so a longer plaintext is refused here.
  if (iv == nullptr || (plaintext == nullptr && length != 0) || length > vendor::kMaxSealedPlaintext) {
    return result::kBadArgument;
  }
  // P1 alone tells the two kinds of write apart; a value other than kP1HotpSlot takes the account
  // path.
  const VendorOperation operation =
      p1 == vendor::kP1HotpSlot ? VendorOperation::HotpSlotWrite : VendorOperation::AccountStore;
  uint8_t keyPoint[vendor::kAgreementPointLength] = {};
  SealedBlock block;
  // Declared once for both exchanges: the agreement point and the write sealed to it belong to the
  // same session.
  KeySession session(io);

  const bool ownChannel = PathFor(session.Kind(), operation) == VendorPath::FreshChannel;
  uint32_t rc = ownChannel ? session.OpenChannel(result::kUnexpectedReply) : result::kOk;
  if (rc != result::kOk) return rc;
  // When a channel was opened above, this request goes out on it as a frame; otherwise it travels
  // plainly like the write.
  rc = OTPGetKeyAgreement(session, keyPoint);
  if (rc != result::kOk) return rc;
  rc = Seal(keyPoint, plaintext, length, iv, block);
  if (rc != result::kOk) return rc;
  // The length limit checked at the top keeps the block at 240 bytes or fewer, so Lc can state its
  // full size.
  const std::vector<uint8_t> apdu = BuildApdu(vendor::kCla, vendor::kInsManage, p1, p2, block.data.data(),
                                              static_cast<uint32_t>(block.data.size()));
  if (!ownChannel) {
    std::vector<uint8_t> data;
    return VendorApdu(session, apdu, data);
  }
  RawReply reply;
  rc = session.Frame(ctaphid::kVendorApdu, apdu, reply);
  if (rc != result::kOk) return rc;
  // A write returns no data, so a well-formed answer is the two status bytes and nothing more.
  if (!session.IsFrameReply(reply, ctaphid::kVendorApdu, 2)) return result::kUnexpectedReply;
  const uint16_t sw = PayloadStatusWord(reply);
  return sw == vendor::kSwOk ? result::kOk : result::kStatusWordBase + sw;
}

uint32_t GetAccountVector(uint8_t iv[vendor::kIvLength]) {
  if (iv == nullptr) return result::kBadArgument;
  const char* text = std::getenv(vendor::kAccountIvVariable);
  // Only an unset variable selects the default. A value that does not parse is an error, so a
  // mistyped vector is reported and not silently replaced.
  if (text == nullptr) {
    std::memcpy(iv, kDefaultAccountVector, vendor::kIvLength);
    return result::kOk;
  }
  return hex::ParseExact(text, iv, vendor::kIvLength) ? result::kOk : result::kBadArgument;
}

uint32_t SealedAccountWrite(IDeviceIo& io, const uint8_t* plaintext, uint32_t length) {
  uint8_t iv[vendor::kIvLength] = {};
  // The vector is settled before a session exists, so a bad setting ends the call with nothing
  // sent to the key.
  const uint32_t rc = GetAccountVector(iv);
  if (rc != result::kOk) return rc;
  return SealedWrite(io, vendor::kP1Accounts, 0x02, plaintext, length, iv);
}

}  // namespace vireo
