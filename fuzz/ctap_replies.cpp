// Every CTAP2 reply reader on one reply (status byte and CBOR), and the walk
// that guards the decoder. A reply the walk refuses must be refused by every
// reader too; a reply that is read gives only what its reader promises.
#include <cbor.h>

#include <cstring>
#include <string>
#include <vector>

#include "ctap/AuthenticatorInfo.h"
#include "ctap/CborBounds.h"
#include "ctap/CredentialManagement.h"
#include "ctap/CtapCbor.h"
#include "fuzz/support/FuzzInput.h"
#include "support/Result.h"

using namespace vireo;
using vireo::fuzz::Require;

namespace {

// True when a zero byte lies within the first size bytes. The search stops there, so a text that
// fills its field without an end gives false and nothing past the field is read.
bool Terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// Gives one reply to both token readers, PIN first and then biometric. A refusal is a normal
// outcome; a success must agree with the walk's verdict in bounded and leave a token length that
// is allowed.
void ReadTokens(const uint8_t* data, uint32_t size, bool bounded) {
  uint8_t token[kMaxEncryptedTokenLength];
  uint32_t length = 0;
  for (const bool bio : {false, true}) {
    // Cleared for each reader, so that a length left by the PIN reader cannot pass for one set by
    // the biometric reader.
    length = 0;
    const uint32_t rc = bio ? ReadBioTokenReply(data, size, token, &length) : ReadPinTokenReply(data, size, token, &length);
    if (rc == result::kOk) {
      Require(bounded, "a token read from a reply the walk refuses");
      Require(length == 16 || length == 32, "a token of neither 16 nor 32 bytes");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the reply is caught.
  std::vector<uint8_t> reply(data, data + size);
  const uint8_t* bytes = reply.empty() ? nullptr : reply.data();
  const uint32_t length = static_cast<uint32_t>(size);
  const bool bounded = size >= 2 && CborItemIsBounded(bytes + 1, size - 1);
  // What the strict walk passes, the decoder decodes: the readers that read
  // in place take the very replies that the decoding ones take.
  if (size >= 2 && CborView::Walked(bytes + 1, size - 1).Exists()) {
    Require(bounded, "the strict walk passes what the walk refuses");
    cbor_load_result loaded{};
    cbor_item_t* item = cbor_load(bytes + 1, size - 1, &loaded);
    Require(item != nullptr && loaded.error.code == CBOR_ERR_NONE, "the strict walk passes what the decoder refuses");
    if (item != nullptr) cbor_decref(&item);
  }

  uint8_t x[kCoordinateLength], y[kCoordinateLength];
  if (ReadKeyAgreementReply(bytes, length, x, y) == result::kOk) {
    Require(bounded, "an agreement key read from a reply the walk refuses");
  }
  ReadTokens(bytes, length, bounded);

  uint8_t templateId[2] = {0xEE, 0xEE};
  uint8_t remaining = 0xEE;
  if (ReadEnrollReply(bytes, length, templateId, &remaining) == result::kOk) {
    Require(bounded, "an enrollment step read from a reply the walk refuses");
  }

  uint32_t retries = 0;
  if (ReadUvRetriesReply(bytes, length, &retries) == result::kOk) {
    Require(bounded, "retries read from a reply the walk refuses");
  }

  EnrollmentList list;
  uint32_t unreadable = 0;
  const uint32_t listed = ReadEnrollmentList(bytes, length, &list, &unreadable);
  Require(list.count <= kMaxEnrollments, "an enrollment list over 30 entries");
  for (uint32_t i = 0; i < list.count; ++i) {
    Require(Terminated(list.entries[i].name, kEnrollmentNameField), "an enrollment name without its end");
  }
  if (listed == result::kOk && list.count > 0) Require(bounded, "a list read from a reply the walk refuses");

  const uint8_t alwaysUv = ReadAlwaysUvOption(bytes, length);
  Require(alwaysUv == 0 || alwaysUv == 0x80 || alwaysUv == 0x81, "an alwaysUv value outside its three");
  if (alwaysUv != 0) Require(bounded, "alwaysUv read from a reply the walk refuses");

  if (ReadCredentialManagementForm(bytes, length) != CredentialManagementForm::None) {
    Require(bounded, "a credential management form read from a reply the walk refuses");
  }
  std::string rpId, rpName;
  std::vector<uint8_t> rpIdHash;
  uint32_t total = 0;
  if (ReadRelyingPartyReply(bytes, length, &rpId, &rpName, &rpIdHash, &total) == result::kOk) {
    Require(bounded, "a relying party read from a reply the walk refuses");
    Require(rpIdHash.size() == 32 && rpId.size() < size && rpName.size() < size, "a relying party beyond its reply");
  }
  PasskeyCredential credential;
  if (ReadCredentialReply(bytes, length, &credential, &total) == result::kOk) {
    Require(bounded, "a credential read from a reply the walk refuses");
    Require(!credential.credentialId.empty() && credential.credentialId.size() <= kMaxCredentialIdLength &&
                credential.userName.size() < size && credential.displayName.size() < size,
            "a credential beyond its reply or its limits");
  }

  // The same reply as a whole raw frame, and the probe's text search.
  const uint8_t fromFrame = AlwaysUvFromReply(bytes, length);
  Require(fromFrame == 0 || fromFrame == 0x80 || fromFrame == 0x81, "an alwaysUv value outside its three");
  ReplyNamesFido21(bytes, length);
  return 0;
}
