#include "platform/DeviceLock.h"

#include <openssl/sha.h>

#include "support/Hex.h"
#include "support/Result.h"

namespace vireo {

std::string DeviceLock::FileNameFor(const std::string& devicePath) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(devicePath.data()), devicePath.size(), digest);
  return "key-" + hex::Format(digest, sizeof digest, hex::LetterCase::Lower) + ".lock";
}

uint32_t DeviceLock::Lock(uint32_t timeoutMs) {
  const uint32_t rc = mutex_->Wait(timeoutMs);
  return rc == result::kWaitTimeout ? result::kKeyBusy : rc;
}

std::unique_ptr<DeviceLock> DeviceLock::Create(const std::string& devicePath) {
  std::unique_ptr<named::NamedMutex> mutex;
  if (named::NamedMutex::CreateFile(FileNameFor(devicePath), mutex) != result::kOk) return nullptr;
  return std::unique_ptr<DeviceLock>(new DeviceLock(std::move(mutex)));
}

}  // namespace vireo
