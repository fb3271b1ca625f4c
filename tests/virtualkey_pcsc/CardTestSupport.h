// Bytes and helpers shared by the card tests, written from the wire rules
// (not taken from the key's own constants).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vireo::test {

using Bytes = std::vector<uint8_t>;

inline const Bytes kEnter{0xEE, 0xEE, 0xEE, 0xEE, 0x07, 'O', 'X', 'C', 'O', 'S', 0x08, 0x00};
inline const Bytes kLeave{0xEE, 0xEE, 0xEE, 0xEE, 0x08, 'O', 'X', 'C', 'O', 'S', 0x08, 0x02, 0x01};
inline const Bytes kConfigBlock{0x80, 0xC5, 0x02, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
inline const Bytes kSerialNumber{0x80, 0x33, 0x00, 0x00, 0x12, 0xD1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0,    0,    0,    0,    0,    0,    0,    0};
inline const Bytes kSelectFido{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
inline const Bytes kFido2Version{'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00};
inline const Bytes kOk{0x90, 0x00};
inline const Bytes kNotEntered{0x69, 0x82};
inline const Bytes kAtr{0x3B, 0x80, 0x80, 0x01, 0x01};

// NFCCTAP_MSG with a short Lc and the given Le byte.
inline Bytes NfcCtapMessage(const Bytes& ctap, uint8_t le = 0x00, uint8_t cla = 0x80) {
  Bytes apdu{cla, 0x10, 0x00, 0x00, static_cast<uint8_t>(ctap.size())};
  apdu.insert(apdu.end(), ctap.begin(), ctap.end());
  apdu.push_back(le);
  return apdu;
}

inline uint16_t StatusWord(const Bytes& rapdu) {
  return rapdu.size() < 2 ? 0 : static_cast<uint16_t>((rapdu[rapdu.size() - 2] << 8) | rapdu.back());
}
inline Bytes DataOf(const Bytes& rapdu) {
  return rapdu.size() < 2 ? Bytes{} : Bytes(rapdu.begin(), rapdu.end() - 2);
}

// Sends `first` and follows 61 xx with GET RESPONSE (alternating CLA 00 and
// 80; Le = xx, or `getResponseLe` when given) until the last part; returns
// all data and the final status word.
template <class TransmitFn>
std::optional<Bytes> TransmitChained(TransmitFn transmit, const Bytes& first, size_t* parts = nullptr,
                                     std::optional<uint8_t> getResponseLe = std::nullopt) {
  std::optional<Bytes> reply = transmit(first);
  Bytes data;
  size_t count = 1;
  uint8_t cla = 0x00;
  while (reply && (StatusWord(*reply) >> 8) == 0x61 && count < 1000) {
    const Bytes part = DataOf(*reply);
    data.insert(data.end(), part.begin(), part.end());
    reply = transmit(Bytes{cla, 0xC0, 0x00, 0x00, getResponseLe.value_or(static_cast<uint8_t>(StatusWord(*reply) & 0xFF))});
    cla ^= 0x80;
    ++count;
  }
  if (!reply || reply->size() < 2) return std::nullopt;
  const Bytes last = DataOf(*reply);
  data.insert(data.end(), last.begin(), last.end());
  data.push_back(reply->at(reply->size() - 2));
  data.push_back(reply->back());
  if (parts != nullptr) *parts = count;
  return data;
}

}  // namespace vireo::test
