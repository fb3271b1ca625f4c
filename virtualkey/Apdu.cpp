/*
 * Converts command APDUs between raw bytes and CommandApdu, and appends the status word to
 * replies. The parser tells the cases apart by comparing the total length with the length each
 * case requires, so missing or surplus bytes make it return nothing. The serializer goes the other
 * way and chooses the length form from the contents.
 */
#include "virtualkey/Apdu.h"

namespace vireo::vk {

std::optional<CommandApdu> ParseCommandApdu(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  CommandApdu apdu;
  apdu.u1Cla = bytes[0];
  apdu.u1Ins = bytes[1];
  apdu.u1P1 = bytes[2];
  apdu.u1P2 = bytes[3];
  const std::span<const uint8_t> body = bytes.subspan(4);
  if (body.empty()) return apdu;  // case 1

  // A leading 00 means the extended form only when at least two more bytes follow. A lone 00 is a
  // short Le of 256, and 00 with one more byte ends in the zero Lc refusal below.
  if (body[0] != 0x00 || body.size() < 3) {
    // Short form: a lone byte is Le (case 2S); otherwise Lc, data and an optional Le.
    if (body.size() == 1) {
      apdu.u4Le = body[0] == 0 ? 256u : body[0];
      return apdu;
    }
    const size_t lc = body[0];
    if (lc == 0) return std::nullopt;  // a zero Lc followed by more bytes is no valid case
    if (body.size() == 1 + lc) {
      apdu.data.assign(body.begin() + 1, body.end());
      return apdu;
    }
    // The body 02 AA BB 00 has 4 = 2 + 2 bytes: the data is AA BB and the Le is 256.
    if (body.size() == 2 + lc) {
      apdu.data.assign(body.begin() + 1, body.begin() + 1 + static_cast<std::ptrdiff_t>(lc));
      apdu.u4Le = body.back() == 0 ? 256u : body.back();
      return apdu;
    }
    return std::nullopt;
  }

  // Extended form: 00 followed by two length bytes.
  apdu.extended = true;
  const size_t n = (static_cast<size_t>(body[1]) << 8) | body[2];
  if (body.size() == 3) {  // case 2E
    apdu.u4Le = n == 0 ? 65536u : static_cast<uint32_t>(n);
    return apdu;
  }
  if (n == 0) return std::nullopt;
  if (body.size() == 3 + n) {  // case 3E
    apdu.data.assign(body.begin() + 3, body.end());
    return apdu;
  }
  // This Le has no leading 00 of its own. For n = 300 (01 2C) the body is 305 bytes: three before
  // the data and two after it.
  if (body.size() == 5 + n) {  // case 4E
    apdu.data.assign(body.begin() + 3, body.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    const size_t le = (static_cast<size_t>(body[3 + n]) << 8) | body[4 + n];
    apdu.u4Le = le == 0 ? 65536u : static_cast<uint32_t>(le);
    return apdu;
  }
  return std::nullopt;
}

std::vector<uint8_t> SerializeCommandApdu(const CommandApdu& apdu) {
  std::vector<uint8_t> out{apdu.u1Cla, apdu.u1Ins, apdu.u1P1, apdu.u1P2};
  const bool extended = apdu.extended || apdu.data.size() > 255 || (apdu.u4Le && *apdu.u4Le > 256);
  if (!extended) {
    if (!apdu.data.empty()) {
      out.push_back(static_cast<uint8_t>(apdu.data.size()));
      out.insert(out.end(), apdu.data.begin(), apdu.data.end());
    }
    // An Le of 256 becomes 00, which the parser reads back as 256; larger values have already
    // selected the extended form.
    if (apdu.u4Le) out.push_back(static_cast<uint8_t>(*apdu.u4Le & 0xFF));
    return out;
  }
  out.push_back(0x00);
  if (!apdu.data.empty()) {
    out.push_back(static_cast<uint8_t>(apdu.data.size() >> 8));
    out.push_back(static_cast<uint8_t>(apdu.data.size() & 0xFF));
    out.insert(out.end(), apdu.data.begin(), apdu.data.end());
  }
  if (apdu.u4Le) {
    out.push_back(static_cast<uint8_t>((*apdu.u4Le >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(*apdu.u4Le & 0xFF));
  }
  return out;
}

std::vector<uint8_t> ResponseApdu::Serialize() const {
  std::vector<uint8_t> out = data;
  out.push_back(static_cast<uint8_t>(u2Sw >> 8));
  out.push_back(static_cast<uint8_t>(u2Sw & 0xFF));
  return out;
}

}  // namespace vireo::vk
