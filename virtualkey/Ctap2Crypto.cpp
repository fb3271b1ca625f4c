/*
 * Wraps OpenSSL calls for P-256 key agreement, SHA-256, truncated HMAC and AES-256-CBC, keeping no
 * state between calls. An exchange runs from GenerateKeyPair and PublicPoint, which yields the
 * bytes to send, through PublicKeyFromPoint for the peer's bytes, to SharedSecret, whose 32-byte
 * result fits the key size that Encrypt and Decrypt require. Failures in key agreement and
 * encryption come back as a null key, false or nullopt. Buffers that held secret values are wiped
 * before they go out of scope.
 */
#include "virtualkey/Ctap2Crypto.h"

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace vireo::vk {

// A plain memset on a buffer about to die may be optimised away; OPENSSL_cleanse is not.
void Ctap2Wipe(void* data, size_t length) noexcept { OPENSSL_cleanse(data, length); }

namespace pinproto {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Takes over the caller's reference: the last Key copy frees it, so the raw pointer must not be
// freed elsewhere.
Key Wrap(EVP_PKEY* pkey) { return Key(pkey, [](EVP_PKEY* p) { EVP_PKEY_free(p); }); }

// Serves both directions. Without padding the output is as long as the input: 32 bytes in gives 32
// out, and 20 bytes are refused because they don't fill whole blocks.
std::optional<SecretBytes> Cipher(std::span<const uint8_t> key, std::span<const uint8_t> input, bool encrypt) {
  if (key.size() != 32 || input.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const uint8_t iv[16] = {};
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv, encrypt ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  // Must precede the update and final calls: with padding on, encryption would append a block and
  // decryption would try to strip one.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::vector<uint8_t> out(input.size() + 16);
  int produced = 0;
  int tail = 0;
  // Empty input skips the update and succeeds with an empty result, which callers can tell apart
  // from nullopt.
  bool ok = input.empty() || EVP_CipherUpdate(ctx.get(), out.data(), &produced, input.data(),
                                              static_cast<int>(input.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &tail) == 1;
  SecretBytes result;
  if (ok) result.Assign(out.data(), static_cast<size_t>(produced + tail));
  // Runs on success and failure alike, since the buffer may hold decrypted plaintext.
  Ctap2Wipe(out.data(), out.size());
  if (!ok) return std::nullopt;
  return result;
}

}  // namespace

Key GenerateKeyPair() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  return pkey == nullptr ? Key{} : Wrap(pkey);
}

bool PublicPoint(const Key& key, std::array<uint8_t, 64>& xy) {
  if (!key) return false;
  BIGNUM* rawX = nullptr;
  BIGNUM* rawY = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &rawX) == 1 &&
                   EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) == 1;
  // Ownership is taken before the result is checked, so x is freed even when fetching y failed.
  Bn x(rawX), y(rawY);
  // Padding to 32 bytes keeps the layout fixed: a coordinate with 31 significant bytes gets one
  // leading zero, and y still starts at offset 32.
  return got && BN_bn2binpad(x.get(), xy.data(), 32) == 32 && BN_bn2binpad(y.get(), xy.data() + 32, 32) == 32;
}

Key PublicKeyFromPoint(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  if (x.size() != 32 || y.size() != 32) return {};
  // One format byte, then x at offsets 1 to 32 and y at 33 to 64.
  uint8_t encoded[65];
  encoded[0] = 0x04;  // uncompressed point
  std::copy(x.begin(), x.end(), encoded + 1);
  std::copy(y.begin(), y.end(), encoded + 33);

  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded) != 1) {
    return {};
  }
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                           OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return {};
  }
  // Wrapped before the check so that a rejected point's key is freed on return.
  Key key = Wrap(pkey);
  // The point must lie on the curve: a peer's point is never taken on trust.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return {};
  return key;
}

bool SharedSecret(const Key& own, const Key& peer, SecretBytes& secret) {
  if (!own || !peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  uint8_t z[32];
  // Holds the capacity going in and the bytes written coming out, hence the second comparison with
  // 32.
  size_t length = sizeof z;
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), z, &length) == 1 && length == sizeof z;
  // The caller's secret is left untouched unless the derivation succeeded.
  if (ok) {
    const Sha256 digest = Sha256Of(z);
    secret.Assign(digest.data(), digest.size());
  }
  Ctap2Wipe(z, sizeof z);
  return ok;
}

Sha256 Sha256Of(std::span<const uint8_t> data) {
  Sha256 digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::array<uint8_t, 16> Authenticate(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  uint8_t mac[32] = {};
  size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(), mac,
            sizeof mac, &length);
  std::array<uint8_t, 16> left{};
  std::copy(mac, mac + 16, left.begin());
  // Half of the MAC is never returned, so the full value is cleared here.
  Ctap2Wipe(mac, sizeof mac);
  return left;
}

bool Verify(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<const uint8_t> pinUvAuthParam) {
  // An empty key is refused because anyone can compute an HMAC under it.
  if (pinUvAuthParam.size() != 16 || key.empty()) return false;
  const auto expected = Authenticate(key, data);
  return EqualConstantTime(expected, pinUvAuthParam);
}

std::optional<SecretBytes> Encrypt(std::span<const uint8_t> key, std::span<const uint8_t> plain) {
  return Cipher(key, plain, true);
}

std::optional<SecretBytes> Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> cipher) {
  return Cipher(key, cipher, false);
}

bool EqualConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both spans; its
  // timing depends on that length, not on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pinproto
}  // namespace vireo::vk
