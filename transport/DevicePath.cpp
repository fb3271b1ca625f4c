#include "transport/DevicePath.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/Hex.h"
#include "support/Result.h"

namespace vireo {
namespace {

// The four characters at `pos`, with the end of the string counting as '\0'.
uint16_t HexIdAt(const std::string& text, size_t pos) {
  char four[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && pos + i < text.size(); ++i) four[i] = text[pos + i];
  return ParseHexId(four);
}

bool IdentifyReaderName(const std::string& name, DeviceIdentity* identity) {
  static constexpr char kPrefix[] = "Saltmarsh FIDO2 Security Key(";
  static constexpr size_t kPrefixLength = sizeof kPrefix - 1;               // 29
  static constexpr size_t kShortestName = sizeof "Saltmarsh FIDO2 Security Key(FE26) 0" - 1;  // 36
  if (name.size() < kShortestName) return false;
  if (name.compare(0, kPrefixLength, kPrefix) != 0) return false;
  if (name[kPrefixLength + 4] != ')') return false;
  for (size_t i = 0; i < 4; ++i) {
    if (hex::DigitValue(name[kPrefixLength + i]) < 0) return false;
  }
  identity->vendorId = kReaderVendorId;
  identity->productId = HexIdAt(name, kPrefixLength);
  identity->interfaceNumber = kReaderInterface;
  identity->hasInterface = true;
  identity->isReader = true;
  return true;
}

}  // namespace

uint16_t ParseHexId(const char* c) {
  // Each character is looked at only while the string has not ended.
  uint8_t nibbles[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && c[i] != '\0'; ++i) {
    const int digit = hex::DigitValue(c[i]);
    nibbles[i] = digit < 0 ? 0 : static_cast<uint8_t>(digit);
  }
  const uint8_t high = static_cast<uint8_t>((nibbles[0] << 4) | nibbles[1]);
  const uint8_t low = static_cast<uint8_t>((nibbles[2] << 4) | nibbles[3]);
  return static_cast<uint16_t>((high << 8) | low);
}

std::string ToLowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

bool IsReaderName(const std::string& path) { return path.find(kReaderNameMarker) != std::string::npos; }

std::string CutAfterBrace(const std::string& path) {
  const size_t brace = path.find('}');
  return brace == std::string::npos ? path : path.substr(0, brace + 1);
}

bool IdentifyDevicePath(Program program, const char* path, DeviceIdentity* identity) {
  if (path == nullptr || identity == nullptr) return false;
  const std::string raw(path, strnlen(path, kMaxPathLength + 1));
  if (program == Program::Tool && IsReaderName(raw)) return IdentifyReaderName(raw, identity);

  const std::string lower = ToLowerAscii(raw.substr(0, kMaxPathLength));
  const size_t vid = lower.find("vid_");
  if (vid == std::string::npos) return false;
  const size_t pid = lower.find("pid_", vid + 4);
  if (pid == std::string::npos) return false;

  DeviceIdentity parsed;
  parsed.vendorId = HexIdAt(lower, vid + 4);
  parsed.productId = HexIdAt(lower, pid + 4);
  const size_t mi = lower.find("mi_", pid + 4);
  if (mi != std::string::npos) {
    parsed.hasInterface = true;
    const std::string number = lower.substr(mi + 3, 2);
    parsed.interfaceNumber = number == "00" ? 0 : number == "01" ? 1 : 2;
  }
  *identity = parsed;
  return true;
}

void ReadConnectIds(const char* path, uint16_t* vendorId, uint16_t* productId) {
  *vendorId = 0;
  *productId = 0;
  if (path == nullptr) return;
  const std::string text(path, strnlen(path, kMaxPathLength + 1));
  const size_t vid = text.find("vid_");
  const size_t pid = text.find("pid_");
  if (text.find("hid#") == std::string::npos || vid == std::string::npos || pid == std::string::npos) {
    return;
  }
  *vendorId = HexIdAt(text, vid + 4);
  *productId = HexIdAt(text, pid + 4);
}

uint32_t WriteDeviceList(const std::vector<std::string>& paths, char* buffer, uint32_t* length) {
  if (length == nullptr) return result::kBadArgument;
  size_t needed = 1;
  for (const std::string& p : paths) needed += p.size() + 1;
  if (buffer == nullptr) {
    *length = static_cast<uint32_t>(needed);
    return result::kOk;
  }
  if (*length < needed) return result::kBufferTooSmall;
  size_t offset = 0;
  for (const std::string& p : paths) {
    std::memcpy(buffer + offset, p.data(), p.size());
    offset += p.size();
    buffer[offset++] = '\0';
  }
  buffer[offset] = '\0';
  *length = static_cast<uint32_t>(needed);
  return result::kOk;
}

std::vector<std::string> SplitDeviceList(const char* buffer, uint32_t length) {
  std::vector<std::string> paths;
  if (buffer == nullptr) return paths;
  size_t start = 0;
  while (start < length) {
    const void* end = std::memchr(buffer + start, '\0', length - start);
    const size_t stop = end == nullptr ? length : static_cast<size_t>(static_cast<const char*>(end) - buffer);
    if (stop == start) break;  // the empty entry ends the list
    paths.emplace_back(buffer + start, stop - start);
    start = stop + 1;
  }
  return paths;
}

bool ListedEntryMatches(const std::string& entry, const std::string& path) {
  if (path.empty() || entry.compare(0, path.size(), path) != 0) return false;
  return entry.size() == path.size() || path.back() == '}';
}

}  // namespace vireo
