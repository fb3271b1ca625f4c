// The platform side of PIN/UV auth protocol one, written for the key's tests
// with libcbor and OpenSSL only (nothing of the host library), so that the
// authenticator is checked against the protocol and not against our host.
#pragma once
#include <cbor.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "virtualkey/VirtualKey.h"

namespace vireo::test {

namespace vk = ::vireo::vk;
using Bytes = std::vector<uint8_t>;

// ---- CBOR, built and read with libcbor ----

struct CborFree {
  // cbor_decref takes the address of the pointer because it may clear it, so the parameter is a
  // local copy. It drops one reference, and the item goes away only when no map or other holder
  // still counts it.
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborFree>;

inline Cbor CUint(uint64_t v) { return Cbor(cbor_build_uint64(v)); }
inline Cbor CInt(int64_t v) {
  // CBOR stores a negative integer as -1 - v: -25 is held as 24, -1 as 0. The smallest int64_t
  // fits as well, since -1 - v never overflows for negative v.
  return v >= 0 ? CUint(static_cast<uint64_t>(v)) : Cbor(cbor_build_negint64(static_cast<uint64_t>(-1 - v)));
}
inline Cbor CBytes(const Bytes& b) { return Cbor(cbor_build_bytestring(b.data(), b.size())); }
inline Cbor CText(const std::string& s) { return Cbor(cbor_build_stringn(s.data(), s.size())); }
inline Cbor CBool(bool b) { return Cbor(cbor_build_bool(b)); }

// A map built entry by entry, in the order given.
class CMap {
 public:
  CMap& Put(Cbor key, Cbor value) {
    entries_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  CMap& Put(int64_t key, Cbor value) { return Put(CInt(key), std::move(value)); }
  Cbor Build() {
    Cbor map(cbor_new_definite_map(entries_.size()));
    // cbor_map_add takes its own reference to key and value, so entries_ keeps its items and the
    // built map outlives a temporary CMap. The map was created for exactly this many entries, so
    // each add has a slot.
    for (auto& [k, v] : entries_) {
      EXPECT_TRUE(cbor_map_add(map.get(), cbor_pair{k.get(), v.get()}));
    }
    return map;
  }
  Bytes Encode() { return Serialize(Build().get()); }
  static Bytes Serialize(const cbor_item_t* item) {
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    // libcbor allocates the buffer with malloc. It is copied into the vector and then released
    // with free.
    const size_t length = cbor_serialize_alloc(item, &buffer, &capacity);
    Bytes out(buffer, buffer + length);
    free(buffer);
    return out;
  }

 private:
  std::vector<std::pair<Cbor, Cbor>> entries_;
};

// A decoded reply map with integer keys.
class Reply {
 public:
  Reply() = default;
  explicit Reply(const Bytes& cbor) {
    // Empty input leaves item_ null and ok_ false; the lookups below then return nullptr.
    if (cbor.empty()) return;
    cbor_load_result result{};
    item_.reset(cbor_load(cbor.data(), cbor.size(), &result));
    // A reply counts as good only when it is one map that uses up all the bytes: a 40-byte item in
    // a 41-byte reply fails on the read length.
    ok_ = item_ && result.error.code == CBOR_ERR_NONE && result.read == cbor.size() && cbor_isa_map(item_.get());
  }
  bool Ok() const { return ok_; }
  // The pointer is borrowed from item_ and is valid only while this Reply lives. The static
  // readers below accept nullptr, so a missing key passes through them as an empty result.
  const cbor_item_t* Get(int64_t key) const { return Find(item_.get(), key); }
  const cbor_item_t* Root() const { return item_.get(); }

  static const cbor_item_t* Find(const cbor_item_t* map, int64_t key) {
    if (map == nullptr || !cbor_isa_map(map)) return nullptr;
    cbor_pair* pairs = cbor_map_handle(map);
    for (size_t i = 0; i < cbor_map_size(map); ++i) {
      const cbor_item_t* k = pairs[i].key;
      // libcbor returns the stored argument for both integer types, so the type has to be checked
      // as well as the number. Key -2 matches a negative item holding 1, never the unsigned key 1.
      if (cbor_isa_uint(k) && key >= 0 && cbor_get_int(k) == static_cast<uint64_t>(key)) return pairs[i].value;
      if (cbor_isa_negint(k) && key < 0 && cbor_get_int(k) == static_cast<uint64_t>(-1 - key)) return pairs[i].value;
    }
    return nullptr;
  }
  static const cbor_item_t* FindText(const cbor_item_t* map, const std::string& key) {
    if (map == nullptr || !cbor_isa_map(map)) return nullptr;
    cbor_pair* pairs = cbor_map_handle(map);
    for (size_t i = 0; i < cbor_map_size(map); ++i) {
      const cbor_item_t* k = pairs[i].key;
      // Text in libcbor carries a length and no terminating zero, so the string is built from both
      // before comparing.
      if (cbor_isa_string(k) && std::string(reinterpret_cast<const char*>(cbor_string_handle(k)),
                                            cbor_string_length(k)) == key) {
        return pairs[i].value;
      }
    }
    return nullptr;
  }
  static std::optional<uint64_t> Uint(const cbor_item_t* item) {
    if (item == nullptr || !cbor_isa_uint(item)) return std::nullopt;
    return cbor_get_int(item);
  }
  static std::optional<Bytes> ByteString(const cbor_item_t* item) {
    if (item == nullptr || !cbor_isa_bytestring(item)) return std::nullopt;
    return Bytes(cbor_bytestring_handle(item), cbor_bytestring_handle(item) + cbor_bytestring_length(item));
  }
  static std::optional<bool> Bool(const cbor_item_t* item) {
    // The type test comes first because the bool calls are meant for simple values. An absent or
    // non-boolean item gives nullopt, which keeps "not there" apart from false.
    if (item == nullptr || !cbor_isa_float_ctrl(item) || !cbor_is_bool(item)) return std::nullopt;
    return cbor_get_bool(item);
  }
  static std::vector<std::string> Texts(const cbor_item_t* array) {
    std::vector<std::string> out;
    if (array == nullptr || !cbor_isa_array(array)) return out;
    for (size_t i = 0; i < cbor_array_size(array); ++i) {
      const cbor_item_t* t = cbor_array_handle(array)[i];
      // Elements that are not text are skipped, so the result can be shorter than the array.
      if (cbor_isa_string(t)) out.emplace_back(reinterpret_cast<const char*>(cbor_string_handle(t)), cbor_string_length(t));
    }
    return out;
  }

 private:
  Cbor item_;
  bool ok_ = false;
};

// ---- platform crypto ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}
// The input needs at least 16 bytes; the callers pass a 32-byte SHA-256 digest.
inline Bytes Left16(const Bytes& b) { return Bytes(b.begin(), b.begin() + 16); }
// HMAC-SHA-256 gives 32 bytes, and protocol one sends the first 16 as the authentication
// parameter.
inline Bytes Hmac16(const Bytes& key, const Bytes& data) {
  uint8_t mac[32];
  size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(), mac,
            sizeof mac, &length);
  return Bytes(mac, mac + 16);
}
// AES-256-CBC with an all-zero IV, as protocol one sets it. The key must be 32 bytes, which a
// SHA-256 shared secret is.
inline Bytes Aes(const Bytes& key, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  EVP_CipherInit_ex2(ctx, EVP_aes_256_cbc(), key.data(), iv, encrypt ? 1 : 0, nullptr);
  // Without padding the output is as long as the input, 64 bytes for 64, so the input has to be a
  // multiple of 16. With padding on, encryption would add a block the protocol does not have.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

inline Bytes PointOf(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  Bytes xy(64);
  // The padded form writes leading zeros, so a coordinate whose top byte is zero still fills 32
  // bytes and y always starts at offset 32.
  BN_bn2binpad(x, xy.data(), 32);
  BN_bn2binpad(y, xy.data() + 32, 32);
  BN_free(x);
  BN_free(y);
  return xy;
}

inline Pkey PeerFromPoint(const Bytes& x, const Bytes& y) {
  // 0x04 marks an uncompressed point. With two 32-byte coordinates the encoding is 65 bytes long.
  Bytes encoded{0x04};
  encoded.insert(encoded.end(), x.begin(), x.end());
  encoded.insert(encoded.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps a pointer to these bytes and copies them only in OSSL_PARAM_BLD_to_param, so
  // `encoded` must stay alive and unchanged until then.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(pkey);
}

// clientPIN subcommands and statuses the tests name.
namespace sub {
inline constexpr uint64_t kGetPinRetries = 1, kGetKeyAgreement = 2, kSetPin = 3, kChangePin = 4, kGetPinToken = 5,
                          kGetTokenUsingUv = 6, kGetUvRetries = 7, kGetTokenUsingPin = 9;
}

// One key-agreement session as a platform runs it: getKeyAgreement, a fresh
// platform key pair, the shared secret.
struct Agreement {
  // The private half of the pair. Its unique_ptr makes an Agreement movable but not copyable.
  Pkey platform;
  Bytes platformPoint;  // x || y
  Bytes authenticatorPoint;
  Bytes sharedSecret;
  // Stays 0xFF until the authenticator has answered; 0 is success. Callers test it before they use
  // the secret.
  uint8_t u1Status = 0xFF;

  // The platform's public key in COSE form: an EC2 key on P-256, with x from bytes 0 to 31 of
  // platformPoint and y from 32 to 63. KeyAgreement must have filled the point first.
  Cbor CoseKey() const {
    return CMap()
        .Put(1, CInt(2))
        .Put(3, CInt(-25))
        .Put(-1, CInt(1))
        .Put(-2, CBytes(Bytes(platformPoint.begin(), platformPoint.begin() + 32)))
        .Put(-3, CBytes(Bytes(platformPoint.begin() + 32, platformPoint.end())))
        .Build();
  }
  Bytes Encrypt(const Bytes& plain) const { return Aes(sharedSecret, plain, true); }
  Bytes Decrypt(const Bytes& cipher) const { return Aes(sharedSecret, cipher, false); }
  Bytes Auth(const Bytes& data) const { return Hmac16(sharedSecret, data); }
  // The PIN itself is not sent: the first 16 bytes of its SHA-256 make exactly one AES block, so
  // the result is 16 bytes.
  Bytes PinHashEnc(const std::string& pin) const { return Encrypt(Left16(Sha256(Bytes(pin.begin(), pin.end())))); }
  static Bytes Padded(const std::string& pin, size_t size = 64) {
    Bytes b(pin.begin(), pin.end());
    // Only ever lengthens: a 4-character PIN becomes 64 bytes with 60 zeros, while a PIN longer
    // than `size` keeps its full length, which lets a test send one that is too long.
    b.resize(std::max(size, b.size()), 0);
    return b;
  }
};

// Runs CTAP2 messages through some carrier (the key's C++ entry point by
// default) and builds the platform's requests.
class Platform {
 public:
  using Carrier = std::function<vk::Ctap2Reply(uint8_t, const Bytes&)>;
  explicit Platform(vk::VirtualKey& key) : key_(key) {
    // The default carrier captures `this`, so the Platform has to stay at the address where it was
    // built, and the key has to outlive it.
    carrier_ = [this](uint8_t cmd, const Bytes& cbor) { return key_.RunCtap2(cmd, cbor); };
  }
  void SetCarrier(Carrier carrier) { carrier_ = std::move(carrier); }

  vk::Ctap2Reply Send(uint8_t cmd, const Bytes& cbor) { return carrier_(cmd, cbor); }
  vk::Ctap2Reply ClientPin(CMap& map) { return Send(0x06, map.Encode()); }

  // Each call makes a new platform key pair, so no two requests share a secret. When the
  // authenticator refuses, only u1Status is filled in.
  Agreement KeyAgreement() {
    Agreement a;
    CMap request;
    request.Put(1, CUint(1)).Put(2, CUint(sub::kGetKeyAgreement));
    const vk::Ctap2Reply reply = ClientPin(request);
    a.u1Status = reply.u1Status;
    if (reply.u1Status != 0) return a;
    const Reply r(reply.cbor);
    const cbor_item_t* cose = r.Get(1);
    const auto x = Reply::ByteString(Reply::Find(cose, -2));
    const auto y = Reply::ByteString(Reply::Find(cose, -3));
    EXPECT_TRUE(x && y);
    if (!x || !y) return a;
    a.authenticatorPoint = *x;
    a.authenticatorPoint.insert(a.authenticatorPoint.end(), y->begin(), y->end());
    a.platform.reset(EVP_EC_gen("P-256"));
    a.platformPoint = PointOf(a.platform.get());
    Pkey peer = PeerFromPoint(*x, *y);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, a.platform.get(), nullptr);
    // The ECDH result is the shared point's x coordinate, 32 bytes on P-256. Protocol one does not
    // use it directly; its SHA-256 becomes the key for both AES and HMAC.
    Bytes z(32);
    size_t length = z.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer.get());
    EXPECT_EQ(EVP_PKEY_derive(ctx, z.data(), &length), 1);
    EVP_PKEY_CTX_free(ctx);
    a.sharedSecret = Sha256(z);
    return a;
  }

  // setPIN with a PIN written into `padTo` bytes.
  uint8_t SetPin(const std::string& pin, size_t padTo = 64) {
    Agreement a = KeyAgreement();
    if (a.u1Status != 0) return a.u1Status;
    const Bytes newPinEnc = a.Encrypt(Agreement::Padded(pin, padTo));
    CMap request;
    // The authentication parameter is computed over the encrypted PIN, not the plain one.
    request.Put(1, CUint(1)).Put(2, CUint(sub::kSetPin)).Put(3, a.CoseKey()).Put(4, CBytes(a.Auth(newPinEnc)))
        .Put(5, CBytes(newPinEnc));
    return ClientPin(request).u1Status;
  }

  uint8_t ChangePin(const std::string& current, const std::string& next) {
    Agreement a = KeyAgreement();
    if (a.u1Status != 0) return a.u1Status;
    const Bytes newPinEnc = a.Encrypt(Agreement::Padded(next));
    const Bytes pinHashEnc = a.PinHashEnc(current);
    // The authentication covers both ciphertexts joined, new PIN first: 64 + 16 = 80 bytes for a
    // PIN that fits the padding. The reverse order would give a different MAC.
    Bytes authenticated = newPinEnc;
    authenticated.insert(authenticated.end(), pinHashEnc.begin(), pinHashEnc.end());
    CMap request;
    request.Put(1, CUint(1)).Put(2, CUint(sub::kChangePin)).Put(3, a.CoseKey()).Put(5, CBytes(newPinEnc))
        .Put(4, CBytes(a.Auth(authenticated))).Put(6, CBytes(pinHashEnc));
    return ClientPin(request).u1Status;
  }

  // getPINToken (permissions 0) or getPinUvAuthTokenUsingPinWithPermissions.
  uint8_t Token(const std::string& pin, Bytes& token, uint8_t u1Permissions = 0) {
    // Cleared before anything can fail, so after an error the caller holds no token from an
    // earlier call.
    token.clear();
    Agreement a = KeyAgreement();
    if (a.u1Status != 0) return a.u1Status;
    CMap request;
    request.Put(1, CUint(1)).Put(2, CUint(u1Permissions ? sub::kGetTokenUsingPin : sub::kGetPinToken))
        .Put(3, a.CoseKey()).Put(6, CBytes(a.PinHashEnc(pin)));
    // Sent only with the permissions subcommand; 0 selects the older request, which has no such
    // field.
    if (u1Permissions) request.Put(9, CUint(u1Permissions));
    const vk::Ctap2Reply reply = ClientPin(request);
    if (reply.u1Status == 0) {
      // The temporary Reply lives to the end of this statement, and ByteString copies the bytes
      // out before it goes.
      const auto encrypted = Reply::ByteString(Reply(reply.cbor).Get(2));
      EXPECT_TRUE(encrypted.has_value());
      if (encrypted) token = a.Decrypt(*encrypted);
    }
    return reply.u1Status;
  }

  uint64_t PinRetries(std::optional<bool>* powerCycleState = nullptr) {
    CMap request;
    request.Put(2, CUint(sub::kGetPinRetries));
    const vk::Ctap2Reply reply = ClientPin(request);
    EXPECT_EQ(reply.u1Status, 0);
    const Reply r(reply.cbor);
    if (powerCycleState != nullptr) *powerCycleState = Reply::Bool(r.Get(4));
    // 999 stands for a reply without a retry count, so a comparison with a real count fails
    // instead of passing as 0.
    return Reply::Uint(r.Get(3)).value_or(999);
  }

  // authenticatorConfig; `token` empty = without pinUvAuthParam.
  uint8_t Config(uint8_t u1SubCommand, std::optional<Bytes> params, const Bytes& token) {
    CMap request;
    request.Put(1, CUint(u1SubCommand));
    // The request carries the params decoded and serialized again, while the MAC below covers the
    // caller's bytes. They must therefore survive that round trip unchanged, as those from
    // MinLengthParams do.
    if (params) request.Put(2, Cbor(cbor_load_checked(*params)));
    if (!token.empty()) {
      // The signed message is 32 bytes of 0xFF, the command byte, the subcommand and the raw
      // params. Without params it is 34 bytes long.
      Bytes message(32, 0xFF);
      message.push_back(0x0D);
      message.push_back(u1SubCommand);
      if (params) message.insert(message.end(), params->begin(), params->end());
      request.Put(3, CUint(1)).Put(4, CBytes(Hmac16(token, message)));
    }
    return Send(0x0D, request.Encode()).u1Status;
  }
  static Bytes MinLengthParams(uint64_t length) { return CMap().Put(1, CUint(length)).Encode(); }

  Reply Info() {
    const vk::Ctap2Reply reply = Send(0x04, {});
    EXPECT_EQ(reply.u1Status, 0);
    // Keeps the raw reply for InfoBytes. Option goes through here too, so it also replaces these
    // bytes.
    infoBytes_ = reply.cbor;
    return Reply(reply.cbor);
  }
  const Bytes& InfoBytes() const { return infoBytes_; }
  std::optional<bool> Option(const std::string& name) {
    // Asks the key afresh each time, so the answer follows a state change. The named Reply keeps
    // the borrowed items alive until the value is read; an option not listed gives nullopt.
    const Reply info = Info();
    return Reply::Bool(Reply::FindText(info.Get(4), name));
  }

 private:
  // The caller owns the returned item. A decoding error is recorded as a test failure but does not
  // stop the test.
  static cbor_item_t* cbor_load_checked(const Bytes& bytes) {
    cbor_load_result result{};
    cbor_item_t* item = cbor_load(bytes.data(), bytes.size(), &result);
    EXPECT_EQ(result.error.code, CBOR_ERR_NONE);
    return item;
  }

  vk::VirtualKey& key_;
  Carrier carrier_;
  Bytes infoBytes_;
};

}  // namespace vireo::test
