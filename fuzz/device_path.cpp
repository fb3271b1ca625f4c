// What the device layer reads from device paths and reader names
// (transport/DevicePath.h, transport/Profile.h), and the device list
// (multi-string) written and split again.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "transport/DevicePath.h"
#include "transport/Profile.h"

using namespace vireo;
using vireo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // The path functions take text up to the first zero byte, while the list functions take raw
  // whole, zeros included. Without a zero, find gives npos and path is all of the input.
  const std::string path = raw.substr(0, raw.find('\0'));

  for (const Program program : {Program::Tool, Program::Companion}) {
    DeviceIdentity identity;
    // A marker to recognise an untouched identity: after a refusal the product id must still be
    // 0xBEEF.
    identity.productId = 0xBEEF;
    if (IdentifyDevicePath(program, path.c_str(), &identity)) {
      if (identity.isReader) {
        Require(program == Program::Tool, "a reader name taken by the companion");
        Require(identity.vendorId == kReaderVendorId, "a reader without the reader vendor id");
      }
      AcceptDevice(program, identity);
    } else {
      Require(identity.productId == 0xBEEF, "an identity changed by a path that was refused");
    }
    const std::string picked = PickDevicePath(program, SplitDeviceList(raw.data(), static_cast<uint32_t>(raw.size())));
    // The pick is searched for in the raw bytes, so it must have been copied from the list
    // unaltered. An empty string means that nothing was picked.
    Require(picked.empty() || raw.find(picked) != std::string::npos, "a pick that is not in the list");
    OpenAccessOrder(program, path);
    RecordTypeCode(program, path);
  }
  ClassifyCompanionKind(path);
  ClassifyToolTypeCode(path);
  HasNoTotpStore(path);
  uint16_t vendorId = 0, productId = 0;
  ReadConnectIds(path.c_str(), &vendorId, &productId);
  ParseHexId(path.c_str());

  const std::string cut = CutAfterBrace(path);
  Require(path.compare(0, cut.size(), cut) == 0, "a cut path that is not a prefix");
  // The first closing brace, if there is one, must be the last character. For the path a{b}c the
  // cut a{b} passes, with its brace at index 3 of 4 characters.
  Require(cut.find('}') == std::string::npos || cut.find('}') == cut.size() - 1, "a cut past the first brace");
  if (!path.empty()) Require(ListedEntryMatches(path, path), "a path that does not match itself");
  Require(EqualsNoCase(path, ToLowerAscii(path)), "a path unequal to its lower case");

  // The list: written and split again it gives the same entries.
  const std::vector<std::string> entries = SplitDeviceList(raw.data(), static_cast<uint32_t>(raw.size()));
  uint32_t length = 0;
  // With a null buffer the call only reports the length needed, which then sizes the buffer
  // exactly.
  Require(WriteDeviceList(entries, nullptr, &length) == 0, "the list length not given");
  std::vector<char> buffer(length);
  uint32_t written = length;
  Require(WriteDeviceList(entries, buffer.data(), &written) == 0 && written == length, "the list not written");
  Require(SplitDeviceList(buffer.data(), written) == entries, "a list that splits differently");
  // A length of 0 has no smaller size to try: subtracting 1 would wrap round to the largest
  // uint32_t.
  if (length > 0) {
    uint32_t tooSmall = length - 1;
    // The buffer still has its full length; just the size passed in is one byte short, and that
    // alone must cause the refusal.
    Require(WriteDeviceList(entries, buffer.data(), &tooSmall) != 0, "a list written into too small a buffer");
  }
  return 0;
}
