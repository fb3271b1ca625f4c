// The FIDO2, HOTP, fingerprint and TOTP pages as the main window sees them;
// each page lives in its own files.
#pragma once
#include "companion/ui/FidoPage.h"        // FidoProcess
#include "companion/ui/FingerprintPage.h"  // FPProcess
#include "companion/ui/HotpPage.h"         // OTPProcess
#include "companion/ui/TotpPage.h"         // CTOTPProcess
