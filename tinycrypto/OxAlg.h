// The device library's crypto facade: every primitive that the PIN protocol
// and the sealed writes need, named by numeric identifiers and reporting
// 32-bit result codes (support/Result.h). Backed by OpenSSL 3.
//
// Byte formats: a private key is its 32-byte big-endian scalar; a public key
// or any curve point is 64 bytes, X then Y, each 32 bytes big-endian (the
// uncompressed encoding without its 0x04 prefix).
//
// No call keeps mutable state; calls from several threads need no lock. The
// one object with state, OxHmacSha256, belongs to its caller.
#pragma once
#include <cstdint>

struct evp_mac_ctx_st;

namespace vireo {

namespace oxalg {
inline constexpr uint32_t kSha256 = 0x80000003;  // hash: digest 32, block 64
inline constexpr uint32_t kAes256 = 32;          // cipher: key 32, block 16 (CBC, no padding)
inline constexpr uint32_t kCurveP256 = 259;      // curve: NIST P-256
inline constexpr uint32_t kPadPkcs7 = 5;         // padding scheme: PKCS#7

inline constexpr uint32_t kSha256DigestLength = 32;
inline constexpr uint32_t kAesBlockLength = 16;
inline constexpr uint32_t kAesKeyLength = 32;
inline constexpr uint32_t kP256ScalarLength = 32;
inline constexpr uint32_t kP256PointLength = 64;
}  // namespace oxalg

// Writes the digest of `data` into `digest` (which must hold the algorithm's
// digest length) and returns that length; 0, with `digest` untouched, for an
// unknown algorithm or a null argument (a null `data` also with length 0).
uint32_t OxAlgHash(uint32_t algorithm, const uint8_t* data, uint32_t length, uint8_t* digest);

// HMAC over the facade's hash. With `mac` null only *macLength is set (to
// the MAC length). When *macLength is smaller than the MAC, the needed
// length is stored and 0xE0600007 returned. Null data, zero data length or
// a null length pointer give 0xE0600007. `key` may be null only when
// `keyLength` is 0.
uint32_t OxAlgHmac(uint32_t hashAlgorithm, const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                   uint32_t dataLength, uint8_t* mac, uint32_t* macLength);

// HMAC-SHA-256 of several messages under one key: the key is worked into
// the hash state once, not for every message. The object holds that state,
// a secret, and has it wiped when it goes or takes another key.
class OxHmacSha256 {
 public:
  OxHmacSha256() = default;
  ~OxHmacSha256();
  OxHmacSha256(const OxHmacSha256&) = delete;
  OxHmacSha256& operator=(const OxHmacSha256&) = delete;

  // 0; 0xE0600007 for a null key with a length; 0xE0600003 when the library
  // fails (no key is set then). An empty key is a valid key.
  uint32_t SetKey(const uint8_t* key, uint32_t keyLength);
  // The 32-byte MAC of `data` under the key. 0xE0600007 without a key, for
  // null data or a zero length; 0xE0600003 when the library fails.
  uint32_t Mac(const uint8_t* data, uint32_t length, uint8_t mac[oxalg::kSha256DigestLength]);

 private:
  void Release();

  evp_mac_ctx_st* ctx_ = nullptr;
  bool fresh_ = false;  // keyed and not yet used: no re-initialisation needed
};

// AES-256-CBC without padding. `key` is 32 bytes (keyLength must say so);
// `iv` is 16 bytes or null for an all-zero vector and is never changed.
// The input length must be a non-zero multiple of 16 (0xE0600004; zero is
// 0xE0600007). With `output` null, *outputLength is set to the needed
// length (the input length) and 0 returned; a smaller *outputLength gives
// 0xE0600005 with the needed length stored. Output may equal input.
uint32_t OxAlgEncrypt(uint32_t cipher, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                      const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outputLength);
uint32_t OxAlgDecrypt(uint32_t cipher, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                      const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outputLength);

// PKCS#7 padding (scheme 5): appends n bytes of value n, n = block -
// (length mod block), so 1 to block bytes. *outLength receives the padded
// length. With `output` null only the length is computed. Otherwise
// *outLength holds the output's capacity on entry; a smaller capacity gives
// 0xE0600005 with the needed length stored and nothing written. `output`
// may be `data`. Block must be 1 to 255 (a pad byte holds the count).
uint32_t OxAlgPad(const uint8_t* data, uint32_t length, uint32_t scheme, uint32_t block, uint8_t* output,
                  uint32_t* outLength);

// An EC key object: created by OxEccNewKey, released by OxEccFreeKey; the
// caller owns it.
struct OxEccKey;

uint32_t OxEccNewKey(uint32_t curve, OxEccKey** key);

// Generates a fresh key pair: the 32-byte private scalar (leading zeros
// kept) and the 64-byte public point.
uint32_t OxEccGenerateKeyPair(OxEccKey* key, uint8_t* privateKey, uint8_t* publicKey);

// Multiplies the peer's 64-byte point by the 32-byte private scalar and
// writes the 64-byte shared point (callers use its X). 0xE0600003 when the
// peer point is not on the curve or the multiplication fails.
uint32_t OxEccAgree(const OxEccKey* key, const uint8_t* privateKey, const uint8_t* peerPublicKey,
                    uint32_t peerPublicKeyLength, uint8_t* sharedPoint);

// Releases the key object and clears the pointer. A null pointer is fine.
void OxEccFreeKey(OxEccKey** key);

}  // namespace vireo
