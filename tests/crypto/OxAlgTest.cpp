// Known-answer tests of the crypto facade: FIPS 180-4 examples for SHA-256,
// RFC 4231 for HMAC-SHA-256, NIST SP 800-38A F.2.5/F.2.6 for AES-256-CBC
// and RFC 5903 section 8.1 for P-256 ECDH.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/Hex.h"
#include "support/Result.h"
#include "tinycrypto/OxAlg.h"

namespace vireo {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(hex::Parse(text, out)) << text;
  return out;
}
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::vector<uint8_t> Repeat(uint8_t value, size_t n) { return std::vector<uint8_t>(n, value); }

// --- SHA-256 ---------------------------------------------------------------

struct HashCase {
  std::string message;
  std::string digest;
};

TEST(OxAlgHashTest, Sha256MatchesFipsExamples) {
  const HashCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    uint8_t digest[32] = {};
    // From the string's own storage: never null, also for the empty message.
    const auto* data = reinterpret_cast<const uint8_t*>(c.message.data());
    EXPECT_EQ(OxAlgHash(oxalg::kSha256, data, static_cast<uint32_t>(c.message.size()), digest), 32u) << c.message;
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32), Hex(c.digest)) << c.message;
  }
}

TEST(OxAlgHashTest, UnknownAlgorithmOrNullGivesZeroAndLeavesDigest) {
  uint8_t digest[32];
  std::memset(digest, 0xA5, sizeof digest);
  const uint8_t data[3] = {'a', 'b', 'c'};
  EXPECT_EQ(OxAlgHash(0x80000004, data, 3, digest), 0u);
  EXPECT_EQ(OxAlgHash(oxalg::kSha256, nullptr, 3, digest), 0u);
  EXPECT_EQ(OxAlgHash(oxalg::kSha256, nullptr, 0, digest), 0u) << "a null pointer is refused at any length";
  EXPECT_EQ(OxAlgHash(oxalg::kSha256, data, 3, nullptr), 0u);
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32), Repeat(0xA5, 32));
}

// --- HMAC-SHA-256 -----------------------------------------------------------

struct HmacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  std::string mac;
};

TEST(OxAlgHmacTest, Rfc4231Vectors) {
  std::vector<uint8_t> key4;
  for (uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  const HmacCase cases[] = {
      {"case 1", Repeat(0x0b, 20), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key4, Repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", Repeat(0xaa, 131), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Repeat(0xaa, 131),
       Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
             "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    uint8_t mac[32] = {};
    uint32_t macLength = sizeof mac;
    ASSERT_EQ(OxAlgHmac(oxalg::kSha256, c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(),
                        static_cast<uint32_t>(c.data.size()), mac, &macLength),
              result::kOk)
        << c.name;
    EXPECT_EQ(macLength, 32u) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), Hex(c.mac)) << c.name;
  }
}

// One key for several messages: each MAC as if computed alone, and a new
// key replaces the old one.
TEST(OxAlgHmacTest, OneKeyForSeveralMessages) {
  OxHmacSha256 hmac;
  uint8_t mac[32] = {};
  const auto data = Bytes("what do ya want for nothing?");
  EXPECT_EQ(hmac.Mac(data.data(), static_cast<uint32_t>(data.size()), mac), result::kCryptoBadArgument)
      << "no key yet";
  const auto jefe = Bytes("Jefe");
  ASSERT_EQ(hmac.SetKey(jefe.data(), static_cast<uint32_t>(jefe.size())), result::kOk);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(hmac.Mac(data.data(), static_cast<uint32_t>(data.size()), mac), result::kOk);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32),
              Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"))
        << "round " << round;
  }
  const auto other = Bytes("Hi There");
  const auto key = Repeat(0x0b, 20);
  ASSERT_EQ(hmac.SetKey(key.data(), static_cast<uint32_t>(key.size())), result::kOk);
  ASSERT_EQ(hmac.Mac(other.data(), static_cast<uint32_t>(other.size()), mac), result::kOk);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32),
            Hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(hmac.Mac(nullptr, 4, mac), result::kCryptoBadArgument);
  EXPECT_EQ(hmac.Mac(other.data(), 0, mac), result::kCryptoBadArgument);
  EXPECT_EQ(hmac.SetKey(nullptr, 4), result::kCryptoBadArgument);
  EXPECT_EQ(hmac.Mac(other.data(), static_cast<uint32_t>(other.size()), mac), result::kCryptoBadArgument)
      << "a refused key leaves none";
}

TEST(OxAlgHmacTest, LongKeyEqualsHmacUnderItsDigest) {
  const auto key = Repeat(0xaa, 131);
  const auto data = Bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  uint8_t hashedKey[32];
  ASSERT_EQ(OxAlgHash(oxalg::kSha256, key.data(), 131, hashedKey), 32u);
  uint8_t viaLong[32], viaHashed[32];
  uint32_t l1 = 32, l2 = 32;
  ASSERT_EQ(OxAlgHmac(oxalg::kSha256, key.data(), 131, data.data(), static_cast<uint32_t>(data.size()), viaLong, &l1), 0u);
  ASSERT_EQ(OxAlgHmac(oxalg::kSha256, hashedKey, 32, data.data(), static_cast<uint32_t>(data.size()), viaHashed, &l2), 0u);
  EXPECT_EQ(0, std::memcmp(viaLong, viaHashed, 32));
}

TEST(OxAlgHmacTest, EmptyKeyIsZeroExtendedToTheBlock) {
  const auto data = Bytes("message");
  uint8_t empty[32], zeros[32];
  uint32_t l1 = 32, l2 = 32;
  const auto zeroKey = Repeat(0, 64);
  ASSERT_EQ(OxAlgHmac(oxalg::kSha256, nullptr, 0, data.data(), 7, empty, &l1), 0u);
  ASSERT_EQ(OxAlgHmac(oxalg::kSha256, zeroKey.data(), 64, data.data(), 7, zeros, &l2), 0u);
  EXPECT_EQ(0, std::memcmp(empty, zeros, 32));
}

TEST(OxAlgHmacTest, SizeQueryAndArgumentChecks) {
  const uint8_t key[4] = {1, 2, 3, 4};
  const uint8_t data[4] = {5, 6, 7, 8};
  uint32_t length = 0;
  EXPECT_EQ(OxAlgHmac(oxalg::kSha256, key, 4, data, 4, nullptr, &length), result::kOk);
  EXPECT_EQ(length, 32u);

  uint8_t mac[32];
  std::memset(mac, 0x5A, sizeof mac);
  length = 31;
  EXPECT_EQ(OxAlgHmac(oxalg::kSha256, key, 4, data, 4, mac, &length), result::kCryptoBadArgument);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), Repeat(0x5A, 32));

  length = 32;
  EXPECT_EQ(OxAlgHmac(oxalg::kSha256, key, 4, nullptr, 4, mac, &length), result::kCryptoBadArgument);
  EXPECT_EQ(OxAlgHmac(oxalg::kSha256, key, 4, data, 0, mac, &length), result::kCryptoBadArgument);
  EXPECT_EQ(OxAlgHmac(oxalg::kSha256, key, 4, data, 4, mac, nullptr), result::kCryptoBadArgument);
  EXPECT_EQ(OxAlgHmac(32, key, 4, data, 4, mac, &length), result::kCryptoBadArgument);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), Repeat(0x5A, 32));
}

// --- AES-256-CBC ------------------------------------------------------------

const char kAesKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kAesIv[] = "000102030405060708090a0b0c0d0e0f";
const char kAesPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kAesCipher[] =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST(OxAlgCipherTest, Aes256CbcNistVectorsBothWays) {
  const auto key = Hex(kAesKey), iv = Hex(kAesIv), plain = Hex(kAesPlain), cipher = Hex(kAesCipher);
  const auto ivBefore = iv;
  std::vector<uint8_t> out(64);
  uint32_t outLength = 64;
  ASSERT_EQ(OxAlgEncrypt(oxalg::kAes256, key.data(), 32, iv.data(), plain.data(), 64, out.data(), &outLength), 0u);
  EXPECT_EQ(outLength, 64u);
  EXPECT_EQ(out, cipher);
  EXPECT_EQ(iv, ivBefore);  // the caller's vector is not changed

  outLength = 64;
  ASSERT_EQ(OxAlgDecrypt(oxalg::kAes256, key.data(), 32, iv.data(), cipher.data(), 64, out.data(), &outLength), 0u);
  EXPECT_EQ(out, plain);
}

TEST(OxAlgCipherTest, InPlaceAndZeroVectorWhenNoneGiven) {
  const auto key = Hex(kAesKey), plain = Hex(kAesPlain);
  const auto zeroIv = Repeat(0, 16);
  std::vector<uint8_t> withNull(64), withZeros = plain;
  uint32_t l1 = 64, l2 = 64;
  ASSERT_EQ(OxAlgEncrypt(oxalg::kAes256, key.data(), 32, nullptr, plain.data(), 64, withNull.data(), &l1), 0u);
  ASSERT_EQ(OxAlgEncrypt(oxalg::kAes256, key.data(), 32, zeroIv.data(), withZeros.data(), 64, withZeros.data(), &l2), 0u);
  EXPECT_EQ(withNull, withZeros);
  EXPECT_NE(withNull, plain);
}

TEST(OxAlgCipherTest, LengthRulesAndSizeQuery) {
  const auto key = Hex(kAesKey);
  const auto input = Repeat(0x11, 32);
  std::vector<uint8_t> out(32, 0x77);
  uint32_t outLength = 32;
  EXPECT_EQ(OxAlgEncrypt(oxalg::kAes256, key.data(), 32, nullptr, input.data(), 24, out.data(), &outLength),
            result::kCipherLength);
  EXPECT_EQ(OxAlgEncrypt(oxalg::kAes256, key.data(), 32, nullptr, input.data(), 0, out.data(), &outLength),
            result::kCryptoBadArgument);

  outLength = 16;
  EXPECT_EQ(OxAlgEncrypt(oxalg::kAes256, key.data(), 32, nullptr, input.data(), 32, out.data(), &outLength),
            result::kOutputTooSmall);
  EXPECT_EQ(outLength, 32u);
  EXPECT_EQ(out, Repeat(0x77, 32));

  outLength = 0;
  EXPECT_EQ(OxAlgDecrypt(oxalg::kAes256, key.data(), 32, nullptr, input.data(), 32, nullptr, &outLength), 0u);
  EXPECT_EQ(outLength, 32u);

  outLength = 32;
  EXPECT_EQ(OxAlgEncrypt(33, key.data(), 32, nullptr, input.data(), 32, out.data(), &outLength),
            result::kCryptoBadArgument);
  EXPECT_EQ(OxAlgEncrypt(oxalg::kAes256, key.data(), 16, nullptr, input.data(), 32, out.data(), &outLength),
            result::kCryptoBadArgument);
}

// --- PKCS#7 -----------------------------------------------------------------

TEST(OxAlgPadTest, AppendsOneToBlockBytes) {
  struct Case {
    uint32_t length;
    uint32_t padded;
    uint8_t value;
  };
  const Case cases[] = {{16, 32, 0x10}, {17, 32, 0x0F}, {2, 16, 0x0E}, {0, 16, 0x10}, {15, 16, 0x01}};
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer(64, 0xEE);
    for (uint32_t i = 0; i < c.length; ++i) buffer[i] = static_cast<uint8_t>(i);
    uint32_t queried = 0;
    ASSERT_EQ(OxAlgPad(buffer.data(), c.length, oxalg::kPadPkcs7, 16, nullptr, &queried), 0u);
    EXPECT_EQ(queried, c.padded);
    uint32_t outLength = static_cast<uint32_t>(buffer.size());
    // Output is the input buffer itself.
    ASSERT_EQ(OxAlgPad(buffer.data(), c.length, oxalg::kPadPkcs7, 16, buffer.data(), &outLength), 0u);
    EXPECT_EQ(outLength, c.padded) << c.length;
    for (uint32_t i = 0; i < c.length; ++i) EXPECT_EQ(buffer[i], static_cast<uint8_t>(i));
    for (uint32_t i = c.length; i < c.padded; ++i) EXPECT_EQ(buffer[i], c.value) << c.length << " at " << i;
    EXPECT_EQ(buffer[c.padded], 0xEE);  // nothing past the padded length
  }
}

TEST(OxAlgPadTest, RefusesShortOutputAndBadScheme) {
  uint8_t data[16] = {};
  uint8_t out[31];
  std::memset(out, 0x33, sizeof out);
  uint32_t outLength = sizeof out;
  EXPECT_EQ(OxAlgPad(data, 16, oxalg::kPadPkcs7, 16, out, &outLength), result::kOutputTooSmall);
  EXPECT_EQ(outLength, 32u);
  EXPECT_EQ(out[0], 0x33);
  EXPECT_EQ(OxAlgPad(data, 16, 4, 16, nullptr, &outLength), result::kCryptoBadArgument);
  EXPECT_EQ(OxAlgPad(data, 16, oxalg::kPadPkcs7, 0, nullptr, &outLength), result::kCryptoBadArgument);
  EXPECT_EQ(OxAlgPad(data, 16, oxalg::kPadPkcs7, 16, nullptr, nullptr), result::kCryptoBadArgument);
}

// --- P-256 ------------------------------------------------------------------

const char kGenerator[] =
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";

class EccTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OxEccNewKey(oxalg::kCurveP256, &key_), 0u); }
  void TearDown() override {
    OxEccFreeKey(&key_);
    EXPECT_EQ(key_, nullptr);
  }
  std::vector<uint8_t> Agree(const std::vector<uint8_t>& scalar, const std::vector<uint8_t>& point) {
    std::vector<uint8_t> shared(64);
    EXPECT_EQ(OxEccAgree(key_, scalar.data(), point.data(), static_cast<uint32_t>(point.size()), shared.data()), 0u);
    return shared;
  }
  OxEccKey* key_ = nullptr;
};

TEST_F(EccTest, Rfc5903KnownAnswer) {
  const auto i = Hex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433");
  const auto r = Hex("C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53");
  const auto gi = Hex(
      "DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
      "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
  const auto gr = Hex(
      "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
      "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
  const auto gir = Hex(
      "D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE"
      "522BDE0AF0D8585B8DEF9C183B5AE38F50235206A8674ECB5D98EDB20EB153A2");
  EXPECT_EQ(Agree(i, Hex(kGenerator)), gi);
  EXPECT_EQ(Agree(r, Hex(kGenerator)), gr);
  EXPECT_EQ(Agree(i, gr), gir);
  EXPECT_EQ(Agree(r, gi), gir);
}

// Independent check of the X coordinate with OpenSSL's own ECDH derive.
std::vector<uint8_t> DeriveWithEvp(const std::vector<uint8_t>& scalar, const std::vector<uint8_t>& peerPoint) {
  auto import = [](const std::vector<uint8_t>* priv, const std::vector<uint8_t>* pub) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    BIGNUM* bn = nullptr;
    std::vector<uint8_t> encoded;
    if (priv != nullptr) {
      bn = BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    }
    if (pub != nullptr) {
      encoded.push_back(0x04);
      encoded.insert(encoded.end(), pub->begin(), pub->end());
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    return pkey;
  };
  EVP_PKEY* own = import(&scalar, nullptr);
  EVP_PKEY* peer = import(nullptr, &peerPoint);
  std::vector<uint8_t> secret(32);
  size_t length = secret.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  const bool ok = own != nullptr && peer != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, secret.data(), &length) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
  if (!ok) secret.clear();
  return secret;
}

TEST_F(EccTest, FreshPairsAgreeBothWaysAndMatchOpenSsl) {
  OxEccKey* other = nullptr;
  ASSERT_EQ(OxEccNewKey(oxalg::kCurveP256, &other), 0u);
  std::vector<uint8_t> dA(32), qA(64), dB(32), qB(64);
  ASSERT_EQ(OxEccGenerateKeyPair(key_, dA.data(), qA.data()), 0u);
  ASSERT_EQ(OxEccGenerateKeyPair(other, dB.data(), qB.data()), 0u);
  EXPECT_NE(dA, dB);
  // Each public point is its scalar times the generator.
  EXPECT_EQ(Agree(dA, Hex(kGenerator)), qA);

  std::vector<uint8_t> zAB(64), zBA(64);
  ASSERT_EQ(OxEccAgree(key_, dA.data(), qB.data(), 64, zAB.data()), 0u);
  ASSERT_EQ(OxEccAgree(other, dB.data(), qA.data(), 64, zBA.data()), 0u);
  EXPECT_EQ(zAB, zBA);
  EXPECT_EQ(std::vector<uint8_t>(zAB.begin(), zAB.begin() + 32), DeriveWithEvp(dA, qB));
  OxEccFreeKey(&other);
}

TEST_F(EccTest, ScalarWithLeadingZeroKeepsAllBytes) {
  std::vector<uint8_t> d(32), q(64);
  bool found = false;
  // About one pair in 256 has a zero high byte.
  for (int attempt = 0; attempt < 20000 && !found; ++attempt) {
    ASSERT_EQ(OxEccGenerateKeyPair(key_, d.data(), q.data()), 0u);
    found = d[0] == 0;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(Agree(d, Hex(kGenerator)), q);  // the scalar was right-aligned, not shifted
}

TEST_F(EccTest, RefusesPointsOffTheCurveAndBadArguments) {
  std::vector<uint8_t> d(32), q(64);
  ASSERT_EQ(OxEccGenerateKeyPair(key_, d.data(), q.data()), 0u);
  std::vector<uint8_t> shared(64, 0x42);
  auto offCurve = q;
  offCurve[63] ^= 0x01;
  EXPECT_EQ(OxEccAgree(key_, d.data(), offCurve.data(), 64, shared.data()), result::kCryptoFailed);
  const auto ones = Repeat(0x01, 64);
  EXPECT_EQ(OxEccAgree(key_, d.data(), ones.data(), 64, shared.data()), result::kCryptoFailed);
  EXPECT_EQ(OxEccAgree(key_, d.data(), q.data(), 63, shared.data()), result::kCryptoFailed);
  EXPECT_EQ(OxEccAgree(nullptr, d.data(), q.data(), 64, shared.data()), result::kCryptoBadArgument);
  EXPECT_EQ(shared, Repeat(0x42, 64));  // no failure wrote anything

  OxEccKey* none = nullptr;
  EXPECT_EQ(OxEccNewKey(260, &none), result::kCryptoBadArgument);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(OxEccNewKey(oxalg::kCurveP256, nullptr), result::kCryptoBadArgument);
  EXPECT_EQ(OxEccGenerateKeyPair(nullptr, d.data(), q.data()), result::kCryptoBadArgument);
  EXPECT_EQ(OxEccGenerateKeyPair(key_, nullptr, q.data()), result::kCryptoBadArgument);
  OxEccFreeKey(nullptr);
}

}  // namespace
}  // namespace vireo
