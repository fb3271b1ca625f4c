// The key's account store: OATH accounts whose secrets the key keeps and
// whose codes it computes. Secrets go in once, sealed; afterwards the host
// asks for the list (with the current codes of the time-based accounts) or
// for one account's code, handing the key the time (support/Clock.h). Every
// command travels plainly on every kind of key. Argument checks come before
// anything is sent; a failed one gives 0x1001.
#pragma once
#include <cstdint>

#include "support/KeyRecords.h"
#include "transport/DeviceIo.h"

namespace vireo {

namespace account {
// A code query within this many seconds of the period's end asks for the
// next period's code, so that the code shown does not expire at once.
inline constexpr uint32_t kNextPeriodMargin = 5;
}  // namespace account

// Lists the accounts (the list query and its continuations, all with one
// time value) into `list`, or only counts them when `list` is null. A key
// without accounts (6A 83) gives 0 and count 0. When the listing cannot be
// read whole the accounts read so far are kept and counted, and the result
// says why: kAccountListFull (more than 150 accounts, or replies beyond
// 8192 bytes) or kAccountListCut (a reply ends inside a record or holds a
// malformed one).
uint32_t OTPEnumAccount(IDeviceIo& io, OTPAccountList* list, uint32_t* count);

// Adds an account, or replaces the one with the same name and issuer.
// `name` 1 to 64 bytes and `issuer` (null or empty for none) at most 64
// bytes, UTF-8; `secret` Base32 text (upper case) that decodes to 1 to 64
// bytes; isTotp 1 for a time-based account (else counter-based); algorithm
// 1 (HMAC-SHA-1) or 2 (HMAC-SHA-256); period 1 to 65535; digits 4 to 10;
// touch 0 or 1. The record must also fit one sealed write (175 bytes:
// 9 + issuer + name + secret).
uint32_t OTPAddAccount(IDeviceIo& io, const char* name, const char* issuer, const char* secret, int32_t isTotp,
                       int32_t algorithm, uint32_t period, int32_t digits, int32_t touch);
// The same with `secretFormat` 0 (Base32, as above) or any other value:
// hexadecimal text of 2 to 129 characters, two digits per byte, a last odd
// character ignored.
uint32_t OTPAddAccount(IDeviceIo& io, const char* name, const char* issuer, const char* secret,
                       int32_t secretFormat, int32_t isTotp, int32_t algorithm, uint32_t period, int32_t digits,
                       int32_t touch);

// Deletes the account with this name and issuer (6A 83 when there is none).
uint32_t OTPDeleteAccount(IDeviceIo& io, const char* name, const char* issuer);

// The current code of a time-based account (the next period's within the
// last 5 seconds of `period`). On success `code` holds the digits and a
// terminating zero; 0x1000 when they do not fit `capacity`. A touch
// account makes the key wait for its button: 0xE0616FF9 when nobody
// pressed it. The code returned belongs to the time of its arrival: when
// the period changed while the key waited, the code is asked for once more
// (a touch account waits for the button again), up to three queries in all,
// after which the call gives 0xE0616FF9.
uint32_t OTPRefreshToken(IDeviceIo& io, const char* name, const char* issuer, uint32_t period, char* code,
                         uint32_t capacity);
// The next code of a counter-based account (the key advances its counter).
uint32_t OTPRefreshToken(IDeviceIo& io, const char* name, const char* issuer, char* code, uint32_t capacity);

// Erases every account (80 C5 05 02 00).
uint32_t OTPReset(IDeviceIo& io);

// The time value of a TOTP code query at `now` for `period`: `now`, or one
// period later within the last 5 seconds of the period.
uint64_t CodeQueryTime(uint64_t now, uint32_t period);

}  // namespace vireo
