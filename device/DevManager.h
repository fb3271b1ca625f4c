// The device managers: one per connected key, chosen by how the key is
// reached. FidoDevManager serves CTAPHID keys, GmDevManager keys reached by
// APDUs (feature-report keys, kind 1, and reader keys, kind 3). Each owns the
// key's Driver. Every front end reaches an operation through a manager slot:
// the tool and vireo by the tool's handles (device/ToolDriver.h), the
// companion by its own (device/Companion.h). The slots forward to the
// commands in ctap/ and mgmt/, which pick their carrier through a KeySession
// and refuse with 2, before sending anything, what the key's kind does not
// offer (transport/Capabilities.h). Slots are virtual so that the programs'
// tests can stand in for a key. Slots of operations that no program offers
// yet are not declared.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "ctap/BioEnrollment.h"
#include "ctap/CredentialManagement.h"
#include "transport/DeviceIo.h"
#include "transport/Driver.h"
#include "support/KeyRecords.h"

namespace vireo {

class IDevManager {
 public:
  explicit IDevManager(Program program) : driver_(program) {}
  virtual ~IDevManager() = default;
  IDevManager(const IDevManager&) = delete;
  IDevManager& operator=(const IDevManager&) = delete;

  // Slot 0: connects the Driver to the key at `path`; in the tool, also runs
  // the FIDO 2.1 probe on a HID key.
  virtual uint32_t Connect(const char* path);
  // Slot 1: closes the key's channel and frees its record.
  virtual uint32_t DisConnect() { return driver_.DisConnect(); }

  // The key as every operation sees it.
  IDeviceIo& Io() { return driver_; }
  Driver& GetDriver() { return driver_; }
  // The DeviceKind this manager reports for its key.
  virtual DeviceKind Kind() const = 0;

  // Slot 2. Also keeps newBioApi, which selects the fingerprint commands:
  // the tool in the manager, the companion process-wide (CompanionNewBioApi).
  virtual uint32_t FidoGetDevInfo(FidoDevInfo* info);
  // Slot 3.
  virtual uint32_t FidoReset();
  // Slots 4 and 5.
  virtual uint32_t FidoSetPin(const char* pin, uint32_t pinLength);
  virtual uint32_t FidoChangePin(const char* currentPin, uint32_t currentLength, const char* newPin,
                                 uint32_t newLength);
  // Slot 8.
  virtual uint32_t FidoGetPinToken(const char* pin, uint32_t pinLength, uint8_t* token,
                                   uint32_t* tokenLength);
  // ---- fingerprints (slots 9 to 17 and 32) --------------------------------
  // Each picks the key's protocol by newBioApi: CTAP 2.1 bio enrollment
  // (ctap/BioEnrollment.h) or the older vendor commands
  // (mgmt/LegacyFingerprint.h). FidoFpEnrollProgress and FidoFpCancel may be
  // called from another thread while FidoFpEnroll or FidoFpVerify runs: they
  // touch only atomics and the channel's cancel word and never wait for the
  // key's operation lock.

  // Slot 9 (and slot 17 with no token): the identifier and name serve the
  // older keys (which refuse identifier 0xFF with 0x2001 and take names of 1
  // to 16 bytes); keys of the standard protocol choose the identifier
  // themselves (*enrolledId) and take no name while enrolling.
  virtual uint32_t FidoFpEnroll(uint8_t templateId, const uint8_t* name, uint32_t nameLength, const uint8_t* token,
                                uint32_t tokenLength, uint8_t* enrolledId = nullptr);
  // Slot 10: samples captured of 4 (standard protocol), or the last
  // keep-alive status byte (older keys).
  virtual uint32_t FidoFpEnrollProgress(uint8_t* progress);
  // Slot 11: 0 (a token on the standard protocol, none on older keys),
  // 0x2002 with *retries, 0x6FF9 time-out, 0x6FF8 cancelled, or a failure.
  virtual uint32_t FidoFpVerify(uint8_t* token, uint32_t* tokenLength, uint32_t* retries);
  // Slot 12 (older keys: token optional).
  virtual uint32_t FidoFpRemove(uint8_t templateId, const uint8_t* token, uint32_t tokenLength);
  // Slot 13: names of 1 to 32 bytes (older keys 16), else 0x1001.
  virtual uint32_t FidoFpSetName(uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                                 const uint8_t* token, uint32_t tokenLength);
  // Slot 14 (older keys need no token).
  virtual uint32_t FidoFpEnumerate(EnrollmentList* list, const uint8_t* token, uint32_t tokenLength);
  // Slot 15: the first value and the verified flag exist on older keys only.
  virtual uint32_t FidoFpGetInfo(uint16_t* firstValue, uint32_t* retries, uint8_t* verified);
  // Slot 16: mode 1 cancels a verification, mode 2 an enrollment.
  virtual uint32_t FidoFpCancel(int mode);
  // Slot 17.
  virtual uint32_t FidoFpEnrollWithoutToken(uint8_t* enrolledId = nullptr);
  // Slot 32 (2 on keys reached by APDUs).
  virtual uint32_t FidoGetBioEnrollToken(uint8_t* token, uint32_t* tokenLength);

  // Which fingerprint protocol the key speaks, as FidoGetDevInfo found it.
  bool UsesNewBioApi() const;
  // The enrollment counters and cancel flag (the companion's are the
  // process's: it serves one key at a time).
  EnrollmentControl& Enrollment();

  // Slot 18.
  virtual uint32_t FidoSetFeatures(uint8_t fidoOn, uint8_t otpOn);
  // Slots 21 (tokenLength 0) and 30.
  virtual uint32_t FidoToggleAlwaysUv(const uint8_t* token, uint32_t tokenLength);
  // Slot 31.
  virtual uint32_t FidoGetPinTokenWithPermissions(const char* pin, uint32_t pinLength, uint8_t* token,
                                                  uint32_t* tokenLength);
  // Slot 34.
  virtual uint32_t FidoSetMinPinLength(uint8_t newMinLength, const uint8_t* token, uint32_t tokenLength);

  // ---- discoverable credentials (ctap/CredentialManagement.h) ------------
  // The form the key offers, and the token for it.
  virtual uint32_t FidoCredentialManagementForm(CredentialManagementForm* form);
  virtual uint32_t FidoGetCredentialManagementToken(CredentialManagementForm form, const char* pin,
                                                    uint32_t pinLength, uint8_t* token, uint32_t* tokenLength);
  virtual uint32_t FidoCredentialsList(CredentialManagementForm form, const uint8_t* token, uint32_t tokenLength,
                                       PasskeyList* list);
  virtual uint32_t FidoCredentialDelete(CredentialManagementForm form, const uint8_t* token, uint32_t tokenLength,
                                        const std::vector<uint8_t>& credentialId);
  virtual uint32_t FidoCredentialUpdateUser(CredentialManagementForm form, const uint8_t* token,
                                            uint32_t tokenLength, const std::vector<uint8_t>& credentialId,
                                            const std::vector<uint8_t>& userId, const std::string& name,
                                            const std::string& displayName);

  // ---- one-time passwords: the HOTP slot and the account store ----------
  // Slot 6.
  virtual uint32_t OTPGenerateSeed(char* text, uint32_t* length);
  // Slot 7.
  virtual uint32_t OTPWriteHotp(const char* secret, uint32_t secretLength, uint8_t digits);
  // The HOTP page's delete; the tool's table numbers no slot for it, so it
  // sits beside slot 7.
  virtual uint32_t OTPDeleteHotp();
  // Slots 19 and 20.
  virtual uint32_t FidoEnableAutoEnter(uint8_t enter);
  virtual uint32_t FidoSetNumericKeypad(uint8_t on);
  // Slots 22 to 28.
  virtual uint32_t OTPEnumAccount(OTPAccountList* list, uint32_t* count);
  virtual uint32_t OTPAddAccount(const char* name, const char* issuer, const char* secret, int32_t isTotp,
                                 int32_t algorithm, uint32_t period, int32_t digits, int32_t touch);
  virtual uint32_t OTPDeleteAccount(const char* name, const char* issuer);
  virtual uint32_t OTPRefreshTotp(const char* name, const char* issuer, uint32_t period, char* code,
                                  uint32_t capacity);
  virtual uint32_t OTPRefreshHotp(const char* name, const char* issuer, char* code, uint32_t capacity);
  virtual uint32_t OTPReset();
  virtual uint32_t OTPAddAccountFormatted(const char* name, const char* issuer, const char* secret,
                                          int32_t secretFormat, int32_t isTotp, int32_t algorithm,
                                          uint32_t period, int32_t digits, int32_t touch);

  // The key speaks the standard bio-enrollment API (the tool's copy of
  // newBioApi); read by threads that cancel while another enrolls.
  std::atomic<bool> bioApi{false};

 protected:
  // The tool's "NAME leave, u4Result=%08X" line; the companion does not log.
  uint32_t LogLeave(const char* operation, uint32_t u4Result);

  Driver driver_;
  EnrollmentControl enrollment_;
};

class FidoDevManager : public IDevManager {
 public:
  explicit FidoDevManager(Program program = Program::Tool) : IDevManager(program) {}
  DeviceKind Kind() const override { return DeviceKind::Ctaphid; }
};

class GmDevManager : public IDevManager {
 public:
  GmDevManager(DeviceKind kind, Program program = Program::Tool) : IDevManager(program), kind_(kind) {}
  DeviceKind Kind() const override { return kind_; }

 private:
  DeviceKind kind_;  // FeatureReport (1) or Reader (3)
};

// The manager for a type code: FidoDevManager for a CTAPHID key, else a
// GmDevManager of the code's kind.
std::unique_ptr<IDevManager> CreateDevManager(uint32_t typeCode, Program program = Program::Tool);

// The companion's process-wide newBioApi switch: it serves one key at a time.
std::atomic<uint8_t>& CompanionNewBioApi();
// The companion's process-wide enrollment counters and cancel flag.
EnrollmentControl& CompanionEnrollment();

}  // namespace vireo
