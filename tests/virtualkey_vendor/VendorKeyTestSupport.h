// Helpers for the tests of the key's vendor command set: hand-built APDUs
// over raw vhid connections (CTAPHID 0xC1/0x89 frames, feature-report
// chunks), and a host-side sealing written straight on OpenSSL, so that the
// key is checked against the wire form and not against our host library.
#pragma once
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "support/VirtualKeyFixture.h"
#include "virtualkey/CtaphidClient.h"
#include "virtualkey/RawHost.h"

namespace vireo::test {

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline const Bytes kConfigBlockApdu = Concat({0x80, 0xC5, 0x02, 0x00, 0x0A}, Bytes(10, 0x00));
inline const Bytes kSerialApdu = Concat({0x80, 0x33, 0x00, 0x00, 0x12, 0xD1, 0x10}, Bytes(16, 0x00));
inline const Bytes kAgreementApdu = {0x80, 0xC5, 0x01, 0x00, 0x00};
inline const Bytes kLegacyListApdu = {0x80, 0x57, 0x00, 0x80, 0x02, 0x00, 0x00};

// Splits a reply (data + SW) as the key sent it.
struct Reply {
  Bytes data;
  uint16_t u2Sw = 0;
};
inline Reply SplitReply(const Bytes& bytes) {
  Reply reply;
  if (bytes.size() < 2) return reply;
  reply.data.assign(bytes.begin(), bytes.end() - 2);
  reply.u2Sw = static_cast<uint16_t>((bytes[bytes.size() - 2] << 8) | bytes.back());
  return reply;
}

// Feature-report chunks (marker 0x21, control, length, up to 61 bytes).
class FeatureClient {
 public:
  explicit FeatureClient(const std::string& socketPath) : host_(socketPath) {}
  bool Connected() const { return host_.Connected(); }

  // Sends one APDU and collects its response (data + SW); empty on failure.
  Bytes Transmit(const Bytes& apdu) {
    uint8_t seq = 0;
    for (size_t offset = 0; offset < apdu.size() || offset == 0; offset += 61) {
      const size_t take = std::min<size_t>(61, apdu.size() - offset);
      const bool more = offset + take < apdu.size();
      Bytes payload{0x21, static_cast<uint8_t>(seq | (more ? 0x20 : 0)), static_cast<uint8_t>(take)};
      payload.insert(payload.end(), apdu.begin() + static_cast<std::ptrdiff_t>(offset),
                     apdu.begin() + static_cast<std::ptrdiff_t>(offset + take));
      if (!host_.SendReport('S', payload)) return {};
      auto answer = host_.Receive();
      if (!answer || *answer != Bytes{'A', 0, 0, 0, 0}) return {};
      seq = static_cast<uint8_t>((seq + 1) & 0x0F);
      if (!more) break;
    }
    Bytes response;
    for (int guard = 0; guard < 100000; ++guard) {
      if (!host_.SendRaw({'G', 0x00})) return {};
      auto answer = host_.Receive();
      if (!answer || answer->size() != 66 || (*answer)[0] != 'F' || (*answer)[2] != 0x21) return {};
      const Bytes chunk(answer->begin() + 2, answer->end());
      if (chunk[1] == 0xC3) {  // still processing
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (chunk[1] == 0xC4 || chunk[2] > 61) return {};
      response.insert(response.end(), chunk.begin() + 3, chunk.begin() + 3 + chunk[2]);
      if ((chunk[1] & 0x20) == 0) return response;
    }
    return {};
  }

 private:
  RawHost host_;
};

// One APDU in a CTAPHID frame with the given command byte (0xC1 or 0x89) on
// a fresh channel. The reply frame's command byte goes to *replyCommand.
inline Bytes CtaphidApdu(CtaphidClient& client, uint8_t u1Command, const Bytes& apdu,
                         uint8_t* replyCommand = nullptr) {
  const uint32_t cid = client.Init();
  auto frame = client.Exchange(cid, u1Command, apdu);
  if (!frame) return {};
  if (replyCommand != nullptr) *replyCommand = frame->cmd;
  return frame->payload;
}

// --- host-side sealing on OpenSSL ----------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The 64-byte x || y as a P-256 key; null when it is not a valid point.
inline PkeyPtr ImportPoint(const Bytes& point) {
  if (point.size() != 64) return nullptr;
  uint8_t encoded[65];
  encoded[0] = 0x04;
  std::memcpy(encoded + 1, point.data(), 64);
  char group[] = "P-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) > 0 &&
                  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return nullptr;
  PkeyPtr held(key);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool valid = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  return valid ? std::move(held) : nullptr;
}

inline Bytes PublicPoint(EVP_PKEY* key) {
  uint8_t encoded[65] = {};
  size_t length = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded, &length);
  return length == 65 ? Bytes(encoded + 1, encoded + 65) : Bytes{};
}

inline const std::array<uint8_t, 16> kZeroVector{};

struct SealOptions {
  bool pad = true;               // PKCS#7; false: the plaintext is sent as it is (whole blocks)
  int corruptLastPadByte = -1;   // >= 0: the padded block's last byte becomes this value
};

// The command data of a sealed write: an ephemeral point and the ciphertext
// of `plaintext` under SHA-256(ECDH x) and `iv`.
inline Bytes SealFor(const Bytes& keyPoint, const Bytes& plaintext, const std::array<uint8_t, 16>& iv,
                     SealOptions options = {}) {
  PkeyPtr peer = ImportPoint(keyPoint);
  EXPECT_TRUE(peer) << "the key's agreement point is not on P-256";
  if (!peer) return {};
  PkeyPtr ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, ephemeral.get(), nullptr);
  uint8_t shared[32];
  size_t sharedLength = sizeof shared;
  const bool derived = derive != nullptr && EVP_PKEY_derive_init(derive) > 0 &&
                       EVP_PKEY_derive_set_peer(derive, peer.get()) > 0 &&
                       EVP_PKEY_derive(derive, shared, &sharedLength) > 0 && sharedLength == 32;
  EVP_PKEY_CTX_free(derive);
  EXPECT_TRUE(derived);
  uint8_t key[32];
  unsigned int keyLength = 0;
  EVP_Digest(shared, sizeof shared, key, &keyLength, EVP_sha256(), nullptr);

  Bytes padded = plaintext;
  if (options.pad) {
    const auto pad = static_cast<uint8_t>(16 - plaintext.size() % 16);
    padded.insert(padded.end(), pad, pad);
  }
  if (options.corruptLastPadByte >= 0) padded.back() = static_cast<uint8_t>(options.corruptLastPadByte);
  Bytes ciphertext(padded.size());
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  int written = 0;
  int finalWritten = 0;
  const bool encrypted = EVP_EncryptInit_ex2(cipher, EVP_aes_256_cbc(), key, iv.data(), nullptr) == 1 &&
                         EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
                         EVP_EncryptUpdate(cipher, ciphertext.data(), &written, padded.data(),
                                           static_cast<int>(padded.size())) == 1 &&
                         EVP_EncryptFinal_ex(cipher, ciphertext.data() + written, &finalWritten) == 1;
  EVP_CIPHER_CTX_free(cipher);
  EXPECT_TRUE(encrypted) << "plaintext of " << padded.size() << " bytes";
  return Concat(PublicPoint(ephemeral.get()), ciphertext);
}

inline Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
  Bytes apdu{cla, ins, p1, p2, static_cast<uint8_t>(data.size())};
  return Concat(apdu, data);
}

inline std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace vireo::test

namespace vireo::test {

// Runs hand-built APDU bytes through the key's C++ API (no transport).
inline Reply RunBytes(vk::VirtualKey& key, const Bytes& apdu, vk::ApduRoute route = vk::ApduRoute::Internal) {
  const auto parsed = vk::ParseCommandApdu(apdu);
  if (!parsed) return Reply{{}, 0x6700};
  const vk::ResponseApdu response = key.RunApdu(*parsed, route);
  return Reply{response.data, response.u2Sw};
}

// Counts the key's plugs from now on (a re-enumeration is one more plug).
class PlugWatch {
 public:
  explicit PlugWatch(vk::VirtualKey& key) {
    key.SetPlugListener([state = state_](const std::vector<vk::PluggedInterface>& interfaces) {
      std::lock_guard lock(state->mutex);
      ++state->plugs;
      state->last.clear();
      for (const auto& iface : interfaces) state->last.push_back(iface.spec);
      state->cv.notify_all();
    });
  }
  // The interfaces of the next plug; nothing when the key does not come back
  // (generous deadline: only reached on failure).
  std::optional<std::vector<vk::InterfaceSpec>> NextPlug() {
    std::unique_lock lock(state_->mutex);
    const int seen = consumed_;
    if (!state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->plugs > seen; })) {
      return std::nullopt;
    }
    consumed_ = state_->plugs;
    return state_->last;
  }
  int Plugs() const {
    std::lock_guard lock(state_->mutex);
    return state_->plugs;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int plugs = 0;
    std::vector<vk::InterfaceSpec> last;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  int consumed_ = 0;
};

}  // namespace vireo::test
