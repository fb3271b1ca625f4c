/*
 * Opens sealed blocks for the key. Unseal splits a block into the host's point and the ciphertext,
 * AgreementKey::Agree imports the point and derives the shared x coordinate, SHA-256 of that x
 * becomes the AES-256-CBC key, and the decrypted bytes then lose their padding. The shared x, the
 * AES key and the padded text live in WipedBytes, so an early return wipes them too. A caller gets
 * its AgreementKey from Generate, and the caller's plaintext is written only on Opened.
 */
#include "virtualkey/VendorSealing.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>

namespace vireo::vk {
namespace {

constexpr size_t kUncompressedPointLength = 1 + kAgreementPointLength;
constexpr size_t kCoordinateLength = 32;
constexpr size_t kAesKeyLength = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The host's x || y as a P-256 public key; nothing when it is not a valid
// point of the curve (OpenSSL checks the coordinates' range and the curve
// equation when it decodes, and the public check repeats it).
PkeyPtr ImportHostPoint(std::span<const uint8_t> point) {
  if (point.size() != kAgreementPointLength) return nullptr;
  uint8_t encoded[kUncompressedPointLength];
  encoded[0] = 0x04;
  std::memcpy(encoded + 1, point.data(), kAgreementPointLength);
  char group[] = "P-256";
  // The params only point at group and encoded, so both must stay alive until EVP_PKEY_fromdata
  // has run; the length 0 makes OpenSSL measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  PkeyPtr key(raw);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// The last byte gives the pad length n (1 to 16), and the last n bytes must all hold n. A block
// ending 03 03 03 carries 13 bytes of data; a whole block of 10 (hex) carries none.
bool PaddingIsValid(const WipedBytes& padded) {
  if (padded.empty()) return false;
  const uint8_t pad = padded[padded.size() - 1];
  if (pad == 0 || pad > kAesBlockLength || pad > padded.size()) return false;
  for (size_t i = padded.size() - pad; i < padded.size(); ++i) {
    if (padded[i] != pad) return false;
  }
  return true;
}

}  // namespace

WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
  // The old bytes are wiped first because the vector's move would free them as they are; without
  // the self check a self-move would wipe its own content.
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void WipedBytes::Wipe() {
  // OPENSSL_cleanse is not optimised away as a memset before a free can be; it must run before
  // clear(), which sets the size to 0.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void WipedBytes::Resize(size_t length) {
  // Wipe covers only size() bytes, so a cut tail has to be cleansed while it still counts: going
  // from 32 to 27 clears bytes 27 to 31.
  if (length < bytes_.size()) OPENSSL_cleanse(bytes_.data() + length, bytes_.size() - length);
  // Growing may move the bytes: copy them into a fresh buffer and wipe the old one.
  if (length > bytes_.capacity()) {
    std::vector<uint8_t> grown(length);
    std::memcpy(grown.data(), bytes_.data(), bytes_.size());
    Wipe();
    bytes_ = std::move(grown);
    return;
  }
  bytes_.resize(length);
}

std::unique_ptr<AgreementKey> AgreementKey::Generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (raw == nullptr) return nullptr;
  auto key = std::unique_ptr<AgreementKey>(new AgreementKey());
  // The key object owns the pair from here on, so the failure return below frees it.
  key->pkey_.reset(raw);
  uint8_t encoded[kUncompressedPointLength] = {};
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded, &length) != 1 ||
      length != kUncompressedPointLength || encoded[0] != 0x04) {
    return nullptr;
  }
  std::memcpy(key->point_.data(), encoded + 1, kAgreementPointLength);
  return key;
}

bool AgreementKey::Agree(std::span<const uint8_t> hostPoint, WipedBytes& sharedX) const {
  PkeyPtr peer = ImportHostPoint(hostPoint);
  if (!peer) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0) {
    return false;
  }
  WipedBytes secret(kCoordinateLength);
  size_t length = secret.size();
  // length goes in as the buffer size and comes back as the bytes written; sharedX is left alone
  // unless all 32 arrived.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) <= 0 || length != kCoordinateLength) return false;
  sharedX = std::move(secret);
  return true;
}

UnsealOutcome Unseal(const AgreementKey& key, std::span<const uint8_t> block,
                     const std::array<uint8_t, kSealIvLength>& iv, WipedBytes& plaintext) {
  // The smallest block is 64 + 16 = 80 bytes. That test comes first, so the subtraction after it
  // cannot wrap; 90 bytes fail since 26 is no multiple of 16.
  if (block.size() < kAgreementPointLength + kAesBlockLength ||
      (block.size() - kAgreementPointLength) % kAesBlockLength != 0) {
    return UnsealOutcome::WrongLength;
  }
  const std::span<const uint8_t> hostPoint = block.first(kAgreementPointLength);
  const std::span<const uint8_t> ciphertext = block.subspan(kAgreementPointLength);

  WipedBytes sharedX;
  if (!key.Agree(hostPoint, sharedX)) return UnsealOutcome::NotAPoint;
  WipedBytes aesKey(kAesKeyLength);
  unsigned int digestLength = 0;
  if (EVP_Digest(sharedX.data(), sharedX.size(), aesKey.data(), &digestLength, EVP_sha256(), nullptr) != 1 ||
      digestLength != kAesKeyLength) {
    return UnsealOutcome::CryptoFailure;
  }

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  WipedBytes padded(ciphertext.size());
  int written = 0;
  int finalWritten = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), aesKey.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), padded.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), padded.data() + written, &finalWritten) != 1 ||
      static_cast<size_t>(written) + static_cast<size_t>(finalWritten) != ciphertext.size()) {
    return UnsealOutcome::CryptoFailure;
  }
  // The padding is checked here rather than by OpenSSL, so that a bad pad
  // and a library failure get different answers.
  if (!PaddingIsValid(padded)) return UnsealOutcome::BadPadding;
  // 32 decrypted bytes ending in 05 shrink to 27.
  padded.Resize(padded.size() - padded[padded.size() - 1]);
  plaintext = std::move(padded);
  return UnsealOutcome::Opened;
}

}  // namespace vireo::vk
