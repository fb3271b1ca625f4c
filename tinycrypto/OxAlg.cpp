// Only OpenSSL 3's current interfaces: no deprecated call may slip in.
#define OPENSSL_API_COMPAT 30000
#define OPENSSL_NO_DEPRECATED

#include "tinycrypto/OxAlg.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "support/Result.h"
#include "support/Secure.h"

namespace vireo {

// Defined outside the unnamed namespace because the header declares it as an opaque type.
// OxEccNewKey fills in everything but libraryKey, which OxEccGenerateKeyPair replaces. There is no
// destructor, so OxEccFreeKey releases libraryKey by hand; group is shared and must not be freed
// with the key.
struct OxEccKey {
  uint32_t curve = 0;
  uint32_t coordinateSize = 0;  // bytes per coordinate and of the scalar
  uint32_t bits = 0;
  const EC_GROUP* group = nullptr;  // shared, see P256Group()
  EVP_PKEY* libraryKey = nullptr;   // the last generated pair
};

namespace {

// These deleters let the functions below return at any failed check without leaking the OpenSSL
// object they hold.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Clears the point before freeing it, since one of the points held this way is the shared secret.
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
// Clears the number as well, because it holds a private scalar.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// The curve object is made once and shared by every key object; OpenSSL's
// group is immutable after construction, so sharing it across threads is safe.
const EC_GROUP* P256Group() {
  // Initialised once, even when several threads arrive together, and never freed. A failed
  // creation is remembered too: the null stays, and OxEccNewKey then reports kCryptoFailed each
  // time.
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// Writes an uncompressed encoding (04 X Y) as 64 bytes, each coordinate
// right-aligned into its half.
bool ExportUncompressed(const uint8_t* encoded, size_t length, uint32_t coordinateSize, uint8_t* point) {
  // A valid length is odd: the prefix plus two equal halves, so 65 bytes give a half of 32. The
  // point at infinity is encoded as a single byte and fails the length test.
  if (length < 3 || encoded[0] != 0x04 || (length % 2) == 0) return false;
  const size_t half = (length - 1) / 2;
  if (half > coordinateSize) return false;
  // Clearing first supplies the leading zeros when a half is shorter than the coordinate size.
  std::memset(point, 0, size_t{coordinateSize} * 2);
  std::memcpy(point + (coordinateSize - half), encoded + 1, half);
  std::memcpy(point + coordinateSize + (coordinateSize - half), encoded + 1 + half, half);
  return true;
}

// Does both directions, which differ only in the flag given to OpenSSL. The arguments are checked
// before the size query, so even a query needs a valid key, an input and a whole number of blocks.
uint32_t AesCbc(bool encrypt, uint32_t cipher, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outputLength) {
  if (cipher != oxalg::kAes256 || key == nullptr || keyLength != oxalg::kAesKeyLength || input == nullptr ||
      inputLength == 0 || outputLength == nullptr) {
    return result::kCryptoBadArgument;
  }
  // Kept apart from the bad-argument case: 20 bytes give kCipherLength, while 0 bytes were already
  // refused with kCryptoBadArgument.
  if (inputLength % oxalg::kAesBlockLength != 0) return result::kCipherLength;
  if (output == nullptr) {
    *outputLength = inputLength;
    return result::kOk;
  }
  if (*outputLength < inputLength) {
    *outputLength = inputLength;
    return result::kOutputTooSmall;
  }

  // A copy of the vector, so that the caller's is never touched.
  uint8_t vector[oxalg::kAesBlockLength] = {};
  if (iv != nullptr) std::memcpy(vector, iv, sizeof vector);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return result::kOutOfMemory;
  int written = 0;
  int finalWritten = 0;
  // OpenSSL pads by default, so padding must be switched off before any data goes in. Otherwise
  // encrypting 16 bytes would produce 32 and overrun an output that was checked for 16 only, and
  // decryption would try to strip padding from the last block.
  const bool ok = EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key, vector, encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), output, &written, input, static_cast<int>(inputLength)) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), output + written, &finalWritten) == 1 &&
                  static_cast<uint32_t>(written + finalWritten) == inputLength;
  // Wiped before the result is looked at, so that success and failure both pass here.
  SecureWipe(vector, sizeof vector);
  // On failure *outputLength keeps the caller's capacity, but `output` may already hold some
  // processed blocks.
  if (!ok) return result::kCryptoFailed;
  *outputLength = inputLength;
  return result::kOk;
}

}  // namespace

// Returns a length, not a result code, so 0 means failure here while it means success in the
// functions that return codes.
uint32_t OxAlgHash(uint32_t algorithm, const uint8_t* data, uint32_t length, uint8_t* digest) {
  // A null `data` is a null argument even with length 0; the empty message
  // is hashed from any other pointer.
  if (algorithm != oxalg::kSha256 || data == nullptr || digest == nullptr) return 0;
  unsigned int digestLength = 0;
  if (EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    return 0;
  }
  return digestLength;
}

uint32_t OxAlgHmac(uint32_t hashAlgorithm, const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                   uint32_t dataLength, uint8_t* mac, uint32_t* macLength) {
  if (hashAlgorithm != oxalg::kSha256 || data == nullptr || dataLength == 0 || macLength == nullptr ||
      (key == nullptr && keyLength != 0)) {
    return result::kCryptoBadArgument;
  }
  if (mac == nullptr) {
    *macLength = oxalg::kSha256DigestLength;
    return result::kOk;
  }
  if (*macLength < oxalg::kSha256DigestLength) {
    *macLength = oxalg::kSha256DigestLength;
    return result::kCryptoBadArgument;
  }
  OxHmacSha256 hmac;
  uint32_t rc = hmac.SetKey(key, keyLength);
  if (rc == result::kOk) rc = hmac.Mac(data, dataLength, mac);
  if (rc != result::kOk) return rc;
  *macLength = oxalg::kSha256DigestLength;
  return result::kOk;
}

OxHmacSha256::~OxHmacSha256() { Release(); }

void OxHmacSha256::Release() {
  // Freeing the context clears the key and the hash states made from it.
  EVP_MAC_CTX_free(ctx_);
  ctx_ = nullptr;
  fresh_ = false;
}

uint32_t OxHmacSha256::SetKey(const uint8_t* key, uint32_t keyLength) {
  Release();
  if (key == nullptr && keyLength != 0) return result::kCryptoBadArgument;
  // Fetched once for the process: a fetch looks the algorithm up by name,
  // which costs more than the MAC of a short message. The fetched method is
  // immutable and shared; each context is its caller's own.
  static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (kHmac == nullptr) return result::kCryptoFailed;
  ctx_ = EVP_MAC_CTX_new(kHmac);
  if (ctx_ == nullptr) return result::kCryptoFailed;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key (all-zero pads); OpenSSL wants a
  // non-null pointer for it.
  static const uint8_t kNoKey = 0;
  if (EVP_MAC_init(ctx_, key != nullptr ? key : &kNoKey, keyLength, params) != 1) {
    Release();
    return result::kCryptoFailed;
  }
  fresh_ = true;
  return result::kOk;
}

uint32_t OxHmacSha256::Mac(const uint8_t* data, uint32_t length, uint8_t mac[oxalg::kSha256DigestLength]) {
  if (ctx_ == nullptr || data == nullptr || length == 0 || mac == nullptr) return result::kCryptoBadArgument;
  // Without a key, initialisation starts again from the state the key gave.
  if (!fresh_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return result::kCryptoFailed;
  fresh_ = false;
  size_t written = 0;
  if (EVP_MAC_update(ctx_, data, length) != 1 ||
      EVP_MAC_final(ctx_, mac, &written, oxalg::kSha256DigestLength) != 1 ||
      written != oxalg::kSha256DigestLength) {
    return result::kCryptoFailed;
  }
  return result::kOk;
}

uint32_t OxAlgEncrypt(uint32_t cipher, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                      const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outputLength) {
  return AesCbc(true, cipher, key, keyLength, iv, input, inputLength, output, outputLength);
}

// Padding stays in the output for the caller to check and remove. A wrong key is not noticed here:
// without a padding check the call still succeeds and yields meaningless bytes.
uint32_t OxAlgDecrypt(uint32_t cipher, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                      const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outputLength) {
  return AesCbc(false, cipher, key, keyLength, iv, input, inputLength, output, outputLength);
}

uint32_t OxAlgPad(const uint8_t* data, uint32_t length, uint32_t scheme, uint32_t block, uint8_t* output,
                  uint32_t* outLength) {
  if (scheme != oxalg::kPadPkcs7 || block == 0 || block > 255 || outLength == nullptr ||
      (data == nullptr && length != 0)) {
    return result::kCryptoBadArgument;
  }
  // Always 1 to `block`: with block 16, length 20 gets 12 bytes and becomes 32, and length 16 gets
  // a whole extra block and also becomes 32.
  const uint32_t padCount = block - (length % block);
  // Keeps the sum within 32 bits. With block 16, length 0xFFFFFFF8 needs 8 more bytes, which would
  // wrap to 0.
  if (length > UINT32_MAX - padCount) return result::kCryptoBadArgument;
  const uint32_t padded = length + padCount;
  if (output == nullptr) {
    *outLength = padded;
    return result::kOk;
  }
  if (*outLength < padded) {
    *outLength = padded;
    return result::kOutputTooSmall;
  }
  // The data must move before the pad bytes are written, as these could overwrite an overlapping
  // source. memmove allows that overlap, and the length test keeps a null `data` away from it.
  if (output != data && length != 0) std::memmove(output, data, length);
  std::memset(output + length, static_cast<int>(padCount), padCount);
  *outLength = padded;
  return result::kOk;
}

uint32_t OxEccNewKey(uint32_t curve, OxEccKey** key) {
  if (key == nullptr || curve != oxalg::kCurveP256) return result::kCryptoBadArgument;
  // Fetched before the allocation, so a failure here leaves nothing to release.
  const EC_GROUP* group = P256Group();
  if (group == nullptr) return result::kCryptoFailed;
  // The non-throwing form turns an allocation failure into a result code instead of an exception.
  auto* created = new (std::nothrow) OxEccKey;
  if (created == nullptr) return result::kOutOfMemory;
  created->curve = curve;
  created->coordinateSize = oxalg::kP256ScalarLength;
  created->bits = static_cast<uint32_t>(EC_GROUP_get_degree(group));
  created->group = group;
  *key = created;
  return result::kOk;
}

// The group name and the buffer sizes are fixed to P-256, which holds because OxEccNewKey accepts
// no other curve. Another curve would need changes here as well as there.
uint32_t OxEccGenerateKeyPair(OxEccKey* key, uint8_t* privateKey, uint8_t* publicKey) {
  if (key == nullptr || privateKey == nullptr || publicKey == nullptr) return result::kCryptoBadArgument;

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx) return result::kOutOfMemory;
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1 ||
      EVP_PKEY_generate(ctx.get(), &generated) != 1) {
    return result::kCryptoFailed;
  }
  // Takes ownership at once, so each later return frees the pair unless it is released into the
  // key object.
  std::unique_ptr<EVP_PKEY, PkeyFree> pair(generated);

  // Starting from null makes OpenSSL allocate the number, which the caller then owns.
  BIGNUM* scalarRaw = nullptr;
  if (EVP_PKEY_get_bn_param(pair.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalarRaw) != 1) return result::kCryptoFailed;
  std::unique_ptr<BIGNUM, BnClearFree> scalar(scalarRaw);

  SecretArray<oxalg::kP256ScalarLength> scalarBytes;
  uint8_t encoded[1 + oxalg::kP256PointLength] = {};
  size_t encodedLength = 0;
  uint8_t point[oxalg::kP256PointLength] = {};
  // The padded form always writes 32 bytes: a scalar with 31 significant bytes gets a leading
  // zero. A plain conversion would shift it and break the fixed format that OxEccAgree reads.
  if (BN_bn2binpad(scalar.get(), scalarBytes.data(), static_cast<int>(scalarBytes.size())) !=
          static_cast<int>(scalarBytes.size()) ||
      EVP_PKEY_get_octet_string_param(pair.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded,
                                      &encodedLength) != 1 ||
      !ExportUncompressed(encoded, encodedLength, key->coordinateSize, point)) {
    return result::kCryptoFailed;
  }
  // Outputs are written only once both halves are ready.
  std::memcpy(privateKey, scalarBytes.data(), scalarBytes.size());
  std::memcpy(publicKey, point, sizeof point);
  // The old pair is dropped only after everything has succeeded, so a failed call leaves the key
  // object as it was. On first use the pointer is null, which EVP_PKEY_free accepts.
  EVP_PKEY_free(key->libraryKey);
  key->libraryKey = pair.release();
  return result::kOk;
}

// The shared point is computed with the curve group's own scalar
// multiplication, since the facade hands back the whole point (X and Y) and
// the EVP derive interface only yields X.
uint32_t OxEccAgree(const OxEccKey* key, const uint8_t* privateKey, const uint8_t* peerPublicKey,
                    uint32_t peerPublicKeyLength, uint8_t* sharedPoint) {
  // The scalar comes from the caller's bytes, not from libraryKey, so any key object of the curve
  // will do and no pair need have been generated with it.
  if (key == nullptr || key->group == nullptr || privateKey == nullptr || peerPublicKey == nullptr ||
      sharedPoint == nullptr) {
    return result::kCryptoBadArgument;
  }
  const uint32_t pointLength = key->coordinateSize * 2;
  // A wrong length gets the same code as a point off the curve. It must be refused before the copy
  // below, which always reads pointLength bytes.
  if (peerPublicKeyLength != pointLength) return result::kCryptoFailed;

  std::unique_ptr<BN_CTX, BnCtxFree> bnCtx(BN_CTX_secure_new());
  std::unique_ptr<EC_POINT, PointFree> peer(EC_POINT_new(key->group));
  std::unique_ptr<EC_POINT, PointFree> shared(EC_POINT_new(key->group));
  std::unique_ptr<BIGNUM, BnClearFree> scalar(BN_secure_new());
  if (!bnCtx || !peer || !shared || !scalar) return result::kOutOfMemory;
  // Marks the scalar as secret before its value is loaded, so that OpenSSL uses constant-time
  // operations where it heeds the flag.
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);

  // Puts back the 0x04 prefix that the facade's 64-byte points leave out.
  uint8_t encoded[1 + oxalg::kP256PointLength] = {0x04};
  std::memcpy(encoded + 1, peerPublicKey, pointLength);
  // oct2point refuses a point that is not on the curve.
  if (EC_POINT_oct2point(key->group, peer.get(), encoded, 1 + size_t{pointLength}, bnCtx.get()) != 1 ||
      BN_bin2bn(privateKey, static_cast<int>(key->coordinateSize), scalar.get()) == nullptr ||
      EC_POINT_mul(key->group, shared.get(), nullptr, peer.get(), scalar.get(), bnCtx.get()) != 1) {
    return result::kCryptoFailed;
  }
  // Reuses the peer's buffer, which from here on holds the shared secret and has to be wiped.
  const size_t sharedLength = EC_POINT_point2oct(key->group, shared.get(), POINT_CONVERSION_UNCOMPRESSED, encoded,
                                                 sizeof encoded, bnCtx.get());
  uint8_t point[oxalg::kP256PointLength] = {};
  const bool ok = ExportUncompressed(encoded, sharedLength, key->coordinateSize, point);
  // Done before the check, so a refused result is wiped too. A zero scalar, for example, gives the
  // point at infinity and ends in kCryptoFailed with `sharedPoint` untouched.
  OPENSSL_cleanse(encoded, sizeof encoded);
  if (!ok) return result::kCryptoFailed;  // the point at infinity included
  std::memcpy(sharedPoint, point, pointLength);
  OPENSSL_cleanse(point, sizeof point);
  return result::kOk;
}

void OxEccFreeKey(OxEccKey** key) {
  if (key == nullptr || *key == nullptr) return;
  // Must precede the delete, which would lose the only pointer to the pair.
  EVP_PKEY_free((*key)->libraryKey);
  delete *key;
  *key = nullptr;
}

}  // namespace vireo
