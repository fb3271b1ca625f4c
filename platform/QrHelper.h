// Starting the vireo-qr helper, which decodes the QR codes of an image file
// or of the screen. It runs without a shell (an argument vector, so a path
// with spaces or quotes is only a path), with a private directory (mode
// 0700) as its working and temporary directory that is removed afterwards,
// and its output read through a pipe: the decoded texts, which may carry
// secrets, never touch the disk on our side.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "support/Secure.h"

namespace vireo {

// Environment variable naming the helper program; without it the helper is
// looked for next to the running program, then in the build tree's qr/
// folder beside it, then on PATH.
inline constexpr const char* kQrHelperVariable = "VIREO_QR_HELPER";

enum class QrScanOutcome {
  Found,      // at least one code
  NoneFound,  // the image or screen holds no QR code
  Failed,     // the helper is missing, the image unreadable, the screen not captured
};

struct QrScanResult {
  QrScanOutcome outcome = QrScanOutcome::Failed;
  std::vector<SecretBytes> texts;  // the decoded texts, each zero-terminated
  std::string message;             // why it failed, for the user
};

// Decodes the QR codes of `imagePath`, or of the screen when it is empty.
// The helper gets `deadline` (the desktop portal may ask the user first);
// past it, it is stopped.
QrScanResult ScanQrCodes(const std::string& imagePath,
                         std::chrono::milliseconds deadline = std::chrono::minutes(3));

// The helper program that ScanQrCodes runs ("vireo-qr" alone: from PATH).
std::string QrHelperPath();

}  // namespace vireo
