#include "mgmt/Identity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/Result.h"
#include "mgmt/VendorCommand.h"

namespace vireo {

namespace {

const std::vector<uint8_t>& ConfigBlockApdu() {
  static const std::vector<uint8_t> apdu = [] {
    const uint8_t zeros[kConfigBlockLength] = {};
    return BuildApdu(vendor::kCla, vendor::kInsManage, vendor::kP1Config, 0x00, zeros, sizeof zeros);
  }();
  return apdu;
}

const std::vector<uint8_t>& SerialApdu() {
  static const std::vector<uint8_t> apdu = [] {
    uint8_t data[18] = {0xD1, 0x10};
    return BuildApdu(vendor::kCla, vendor::kInsSerial, 0x00, 0x00, data, sizeof data);
  }();
  return apdu;
}

void StoreSerial(const uint8_t* text, size_t length, FidoDevInfo& info) {
  // The record holds 31 characters and a NUL; a longer serial is cut.
  const size_t kept = std::min(length, kSerialField - 1);
  std::memset(info.serial, 0, sizeof info.serial);
  if (kept != 0) std::memcpy(info.serial, text, kept);
  info.serialLength = static_cast<int32_t>(kept);
}

// Configuration block and serial number on a CTAPHID key, on the read's own channel.
uint32_t ReadIdentityOnChannel(KeySession& session, FidoDevInfo& info) {
  RawReply reply;
  uint32_t rc = session.Frame(ctaphid::kVendorApdu, ConfigBlockApdu(), reply);
  if (rc != result::kOk) return rc;
  // A reply of another shape leaves the block's fields zero; the read goes on.
  if (session.IsFrameReply(reply, ctaphid::kVendorApdu, kConfigBlockLength + 2)) {
    DecodeConfigBlock(reply.Payload(), info);
  }

  rc = session.Frame(ctaphid::kVendorApdu, SerialApdu(), reply);
  if (rc != result::kOk) return rc;
  uint8_t answeredOn = ctaphid::kVendorApdu;
  if (!session.IsFrameReply(reply, ctaphid::kVendorApdu, -1) || reply.Bcnt() == 2) {
    // Some firmware answers the serial number only on command 0x89.
    rc = session.Frame(ctaphid::kVendorSerial, SerialApdu(), reply);
    if (rc != result::kOk) return rc;
    answeredOn = ctaphid::kVendorSerial;
  }
  // Tag, length, the characters and the status word: at least 4 bytes.
  if (!session.IsFrameReply(reply, answeredOn, -1) || reply.Bcnt() < 4) return result::kTransportFailure;
  StoreSerial(reply.Payload() + 2, reply.Bcnt() - 4u, info);
  return result::kOk;
}

uint32_t ReadIdentityPlain(KeySession& session, FidoDevInfo& info) {
  std::vector<uint8_t> data;
  const uint32_t rc = VendorApdu(session, ConfigBlockApdu(), data);
  if (rc != result::kOk) return rc;
  // The block is the first ten bytes; a key that sends more has still sent
  // them. A shorter reply holds no block, and reading on as if it did would
  // report a key without any function as a success.
  if (data.size() < kConfigBlockLength) return result::kUnexpectedReply;
  DecodeConfigBlock(data.data(), info);
  return FidoReadSerial(session, info);
}

}  // namespace

void DecodeConfigBlock(const uint8_t block[kConfigBlockLength], FidoDevInfo& info) {
  const auto bit = [](uint8_t byte, int n) { return static_cast<uint8_t>((byte >> n) & 1); };
  info.fidoEnabled = bit(block[0], 0) ? 0 : 1;
  // Byte 1 bit 2 clear: the key has no one-time-password function at all.
  info.otpEnabled = (!bit(block[0], 1) && bit(block[1], 2)) ? 1 : 0;
  info.pinSet = bit(block[1], 1);
  info.fingerprintCapable = bit(block[1], 3);
  info.nfc = bit(block[1], 4);
  info.pinBlocked = bit(block[1], 6);
  info.hotpConfigured = bit(block[1], 7);
  info.modelId = (uint32_t{block[2]} << 24) | (uint32_t{block[3]} << 16) | (uint32_t{block[4]} << 8) | block[5];
  info.firmware = (uint32_t{block[6]} << 16) | (uint32_t{block[7]} << 8) | block[8];
  info.totpSupported = bit(block[9], 0);
  info.newBioApi = bit(block[9], 1);
  info.fingerprintEnrolled = bit(block[9], 2);
  info.numericKeypad = bit(block[9], 3);
  info.hotpSupported = bit(block[9], 5) ? 0 : 1;
}

uint32_t FidoReadSerial(IDeviceIo& io, FidoDevInfo& info) {
  KeySession session(io);
  return FidoReadSerial(session, info);
}

uint32_t FidoReadSerial(KeySession& session, FidoDevInfo& info) {
  std::vector<uint8_t> data;
  const uint32_t rc = VendorApdu(session, SerialApdu(), data);
  if (rc != result::kOk) return rc;
  // Tag, length L, L characters; never read past what arrived.
  if (data.size() < 2) return result::kUnexpectedReply;
  const size_t length = std::min<size_t>(data[1], data.size() - 2);
  StoreSerial(data.data() + 2, length, info);
  return result::kOk;
}

uint32_t ReadKeyIdentity(KeySession& session, FidoDevInfo& info) {
  return session.ChannelOpen() ? ReadIdentityOnChannel(session, info) : ReadIdentityPlain(session, info);
}

uint32_t FidoSetFeatures(IDeviceIo& io, uint8_t fidoOn, uint8_t otpOn) {
  const uint8_t mask = FeatureDisableMask(fidoOn, otpOn);
  const std::vector<uint8_t> apdu = BuildApdu(vendor::kCla, vendor::kInsManage, vendor::kP1Config, 0x01, &mask, 1);

  KeySession session(io);
  if (PathFor(session.Kind(), VendorOperation::SetFeatures) == VendorPath::FreshChannel) {
    uint32_t rc = session.OpenChannel(result::kTransportFailure);
    if (rc != result::kOk) return rc;
    RawReply reply;
    rc = session.Frame(ctaphid::kVendorApdu, apdu, reply);
    if (rc != result::kOk) return rc;
    if (!session.IsFrameReply(reply, ctaphid::kVendorApdu, 2) || PayloadStatusWord(reply) != vendor::kSwOk) {
      return result::kTransportFailure;
    }
    return result::kOk;
  }
  // A key that refuses the switch says so in its status word; reporting
  // success then would tell the user the functions changed when they did not.
  std::vector<uint8_t> data;
  return VendorApdu(session, apdu, data);
}

const char* FidoModelName(uint32_t modelId, uint8_t nfc) {
  switch (modelId) {
    case 0x83091000:
    case 0x83092000:
      return "Vireo FIDO2 PRO";
    case 0x85010000:
    case 0x85011000:
    case 0x85020000:
    case 0x85031000:
      return nfc ? "Vireo FIDO2 NFC" : "Vireo FIDO2 Security Key";
    case 0x86010000:
    case 0x86011000:
      return "Vireo FIDO2 Bio";
    default:
      return nullptr;
  }
}

std::string FidoFirmwareText(uint32_t firmware) {
  int major = FirmwareMajor(firmware), minor = FirmwareMinor(firmware), patch = FirmwarePatch(firmware);
  if (major == 0 && minor == 0 && patch == 0) {
    major = 2;
    minor = 0;
    patch = 1;
  }
  char text[40];
  std::snprintf(text, sizeof text, "Firmware: %d.%d.%d", major, minor, patch);
  return text;
}

std::string FidoSerialText(const FidoDevInfo& info) {
  const size_t length = strnlen(info.serial, kSerialField - 1);
  return "SN: " + std::string(info.serial, length);
}

}  // namespace vireo
