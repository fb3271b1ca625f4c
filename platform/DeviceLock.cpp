#include "platform/DeviceLock.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/Hex.h"

namespace vireo {
namespace {

// A directory we may keep lock files in: a real directory (no link), owned
// by us, not writable by group or others.
bool IsPrivateDirectory(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool EnsurePrivateDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsPrivateDirectory(dir);
}

}  // namespace

std::string DeviceLock::Directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const std::string dir = std::string(runtime) + "/vireo";
    if (EnsurePrivateDirectory(dir)) return dir;
  }
  const std::string dir = "/tmp/vireo-" + std::to_string(geteuid());
  return EnsurePrivateDirectory(dir) ? dir : std::string();
}

std::string DeviceLock::FileNameFor(const std::string& devicePath) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(devicePath.data()), devicePath.size(), digest);
  return "key-" + hex::Format(digest, sizeof digest, hex::LetterCase::Lower) + ".lock";
}

std::unique_ptr<DeviceLock> DeviceLock::Create(const std::string& devicePath) {
  const std::string dir = Directory();
  if (dir.empty()) return nullptr;
  std::string filePath = dir + "/" + FileNameFor(devicePath);
  const int fd = open(filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DeviceLock>(new DeviceLock(fd, std::move(filePath)));
}

DeviceLock::~DeviceLock() { close(fd_); }

void DeviceLock::Lock() {
  threads_.lock();
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void DeviceLock::Unlock() {
  flock(fd_, LOCK_UN);
  threads_.unlock();
}

}  // namespace vireo
