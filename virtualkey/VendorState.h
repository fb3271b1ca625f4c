// What the vendor command set keeps in the key's persistent state: the HOTP
// slot, the two typing options and the sealed account records. Saved under
// "otp." in the state file, e.g.
//
//   otp.hotp.digits 6
//   otp.hotp.secret 3132333435363738393031323334353637383930
//   otp.typing.enter 1
//   otp.typing.keypad 0
//   otp.accounts.count 1
//   otp.accounts.0.record 01c1001e0600...
//   otp.accounts.0.counter 3
//
// Like a key's flash, the state file holds the secrets as they are; the file
// is owner-only.
#pragma once
#include <cstdint>
#include <vector>

namespace vireo::vk {

struct HotpSlotState {
  uint8_t u1Digits = 0;              // code length; 0 while the slot is empty
  std::vector<uint8_t> secret;       // empty: no secret written

  bool Configured() const { return !secret.empty(); }

  template <class V>
  void VisitFields(V& v) {
    v.Field("digits", u1Digits);
    v.Field("secret", secret);
  }
};

// One account as the host sealed it (the add record with its secret). The
// account store's codes and queries read these records (OtpEngine).
struct StoredAccountRecord {
  std::vector<uint8_t> record;
  // A counter-based account's next counter value: 0 after an add (also one
  // that replaces an account), one up after every code.
  uint64_t u8Counter = 0;

  template <class V>
  void VisitFields(V& v) {
    v.Field("record", record);
    v.Field("counter", u8Counter);
  }
};

struct VendorState {
  HotpSlotState hotp;
  bool typeEnterAfterCode = true;   // 80 C5 02 02: never reported back
  bool numericKeypad = false;       // 80 C5 02 06: bit 3 of configuration byte 9
  std::vector<StoredAccountRecord> accounts;

  template <class V>
  void VisitFields(V& v) {
    v.Group("hotp", hotp);
    v.Field("typing.enter", typeEnterAfterCode);
    v.Field("typing.keypad", numericKeypad);
    v.List("accounts", accounts);
  }
};

}  // namespace vireo::vk
