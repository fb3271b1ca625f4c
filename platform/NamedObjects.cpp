#include "platform/NamedObjects.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/Hex.h"
#include "support/Result.h"

namespace vireo::named {
namespace {

constexpr size_t kSizeWordLength = 4;

// errno in the vocabulary the rest of the library reports.
uint32_t SystemError(int err) {
  switch (err) {
    case ENOENT: return result::kOsFileNotFound;
    case EACCES:
    case EPERM: return result::kOsAccessDenied;
    case ENOMEM:
    case ENOSPC: return result::kOutOfMemory;
    default: return err > 0 ? static_cast<uint32_t>(err) : result::kTransportFailure;
  }
}

// Ours, not a link, a directory, and nobody else may write into it.
bool IsPrivateDirectory(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool EnsurePrivateDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsPrivateDirectory(dir);
}

// The user's own, and closed to everybody else.
bool IsPrivateObject(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Gives every page of the object's first `total` bytes its memory now. A
// page of a shared-memory object that the system cannot back when it is
// first touched kills the toucher (SIGBUS), so a block is used only with its
// room reserved. 0, or the error number.
int ReserveRoom(int fd, size_t total) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  // Every page already has its memory: nothing to ask for.
  if (static_cast<uint64_t>(st.st_blocks) * 512 >= total) return 0;
  int err = EINTR;
  for (int attempt = 0; attempt < 3 && err == EINTR; ++attempt) err = posix_fallocate(fd, 0, static_cast<off_t>(total));
  return err;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex::Format(digest, sizeof digest, hex::LetterCase::Lower);
}

bool IsTagCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string NamespaceTag() {
  const char* value = std::getenv(kNamespaceVariable);
  if (value == nullptr) return {};
  const std::string tag(value);
  if (tag.empty() || tag.size() > kMaxNamespaceTag) return {};
  for (char c : tag) {
    if (!IsTagCharacter(c)) return {};
  }
  return tag;
}

std::string BaseDirectoryUnder(const std::string& runtimeRoot, const std::string& fallbackRoot) {
  const std::string uid = std::to_string(geteuid());
  // The login runtime directory only when it is the user's own: a root
  // process must not make its objects in another user's directory.
  const std::string runtime = runtimeRoot + "/" + uid;
  if (IsPrivateDirectory(runtime)) {
    const std::string dir = runtime + "/vireo";
    if (EnsurePrivateDirectory(dir)) return dir;
  }
  const std::string dir = fallbackRoot + "/vireo-" + uid;
  return EnsurePrivateDirectory(dir) ? dir : std::string();
}

std::string PrivateDirectory() {
  // From the user id alone, never from the environment: every process of
  // the user (a desktop session, cron, su, sudo -u) must meet the same
  // locks.
  const std::string base = BaseDirectoryUnder(kRuntimeRoot, kFallbackRoot);
  if (base.empty()) return {};
  const std::string tag = NamespaceTag();
  if (tag.empty()) return base;
  const std::string tagged = base + "/" + tag;
  return EnsurePrivateDirectory(tagged) ? tagged : std::string();
}

int OpenPrivateFile(const std::string& fileName, bool create, bool* created) {
  if (created != nullptr) *created = false;
  if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." || fileName == "..") {
    errno = EINVAL;
    return -1;
  }
  const std::string dir = PrivateDirectory();
  if (dir.empty()) {
    errno = EACCES;
    return -1;
  }
  const std::string path = dir + "/" + fileName;
  int fd = -1;
  if (create) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && created != nullptr) *created = true;
  }
  if (fd < 0 && (!create || errno == EEXIST)) fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (!IsPrivateObject(fd)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

std::string MutexFileName(const std::string& name) { return "mutex-" + Sha256Hex(name) + ".lock"; }

std::string SharedMemoryObjectName(const std::string& name) {
  std::string prefix = "/vireo-" + std::to_string(geteuid());
  if (const std::string tag = NamespaceTag(); !tag.empty()) prefix += "-" + tag;
  prefix += std::string(".") + kSharedMemoryPart + ".";
  const bool plain = !name.empty() && name.find('/') == std::string::npos &&
                     name.find('\0') == std::string::npos && prefix.size() - 1 + name.size() <= NAME_MAX;
  return prefix + (plain ? name : Sha256Hex(name));
}

// ---- named mutex --------------------------------------------------------------

uint32_t NamedMutex::Create(const std::string& name, std::unique_ptr<NamedMutex>& mutex, bool* alreadyExisted) {
  return CreateFile(MutexFileName(name), mutex, alreadyExisted);
}

uint32_t NamedMutex::CreateFile(const std::string& fileName, std::unique_ptr<NamedMutex>& mutex,
                                bool* alreadyExisted) {
  mutex.reset();
  bool created = false;
  const int fd = OpenPrivateFile(fileName, true, &created);
  if (fd < 0) return SystemError(errno);
  if (alreadyExisted != nullptr) *alreadyExisted = !created;
  mutex.reset(new NamedMutex(fd, PrivateDirectory() + "/" + fileName));
  return result::kOk;
}

uint32_t NamedMutex::Open(const std::string& name, std::unique_ptr<NamedMutex>& mutex) {
  mutex.reset();
  const std::string fileName = MutexFileName(name);
  const int fd = OpenPrivateFile(fileName, false);
  if (fd < 0) return errno == ENOENT ? result::kMutexMissing : SystemError(errno);
  mutex.reset(new NamedMutex(fd, PrivateDirectory() + "/" + fileName));
  return result::kOk;
}

NamedMutex::~NamedMutex() { close(fd_); }

uint32_t NamedMutex::Wait(uint32_t timeoutMs) {
  if (timeoutMs == kWaitForever) {
    threads_.lock();
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      threads_.unlock();
      return result::kWaitFailed;
    }
    held_.store(true);
    return result::kOk;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!threads_.try_lock_until(deadline)) return result::kWaitTimeout;
  // flock has no timed form: ask without blocking until the deadline.
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_.store(true);
      return result::kOk;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      threads_.unlock();
      return result::kWaitFailed;
    }
    if (Clock::now() >= deadline) {
      threads_.unlock();
      return result::kWaitTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

uint32_t NamedMutex::Release() {
  if (!held_.exchange(false)) return result::kOsAccessDenied;  // not held here
  const uint32_t u4Result = flock(fd_, LOCK_UN) == 0 ? result::kOk : SystemError(errno);
  threads_.unlock();
  return u4Result;
}

// ---- shared memory ------------------------------------------------------------

uint32_t SharedMemoryBlock::Open(const std::string& name, size_t size, std::unique_ptr<SharedMemoryBlock>& block,
                                 bool* created) {
  block.reset();
  if (created != nullptr) *created = false;
  if (name.empty()) return result::kSupportBadArgument;
  if (size > UINT32_MAX - kSizeWordLength) return result::kSupportBadArgument;
  const std::string objectName = SharedMemoryObjectName(name);

  bool isNew = false;
  int fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT && size > 0) {
    fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      isNew = true;
    } else if (errno == EEXIST) {  // made by another process just now
      fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
  }
  if (fd < 0) return SystemError(errno);
  if (!IsPrivateObject(fd)) {
    close(fd);
    return result::kOsAccessDenied;
  }

  size_t total = 0;
  if (isNew) {
    total = size + kSizeWordLength;
    // ftruncate leaves the object sparse and zero-filled; its room is then
    // reserved, and a block without it is not kept (the next process tries
    // again, perhaps with more room).
    int err = ftruncate(fd, static_cast<off_t>(total)) == 0 ? 0 : errno;
    if (err == 0) err = ReserveRoom(fd, total);
    if (err != 0) {
      close(fd);
      shm_unlink(objectName.c_str());
      return SystemError(err);
    }
  } else {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      return SystemError(err);
    }
    uint32_t sizeWord = 0;
    if (st.st_size < static_cast<off_t>(kSizeWordLength) ||
        pread(fd, &sizeWord, sizeof sizeWord, 0) != static_cast<ssize_t>(sizeof sizeWord) ||
        sizeWord < kSizeWordLength || static_cast<off_t>(sizeWord) > st.st_size) {
      close(fd);
      return result::kSourceMissing;
    }
    total = sizeWord;
    // A block made sparse (by an older writer, or by hand) gets its room
    // now, or is not used.
    if (const int err = ReserveRoom(fd, total); err != 0) {
      close(fd);
      return SystemError(err);
    }
  }

  void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int mapError = errno;
  close(fd);
  if (mapped == MAP_FAILED) {
    if (isNew) shm_unlink(objectName.c_str());
    return SystemError(mapError);
  }
  auto* base = static_cast<uint8_t*>(mapped);
  if (isNew) std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base)).store(static_cast<uint32_t>(total));
  block.reset(new SharedMemoryBlock(base, total));
  // The block works without its mutex when that cannot be made.
  NamedMutex::Create("ShareMemoryMutext_" + name, block->mutex_);
  if (created != nullptr) *created = isNew;
  return result::kOk;
}

bool SharedMemoryBlock::Remove(const std::string& name) {
  return !name.empty() && shm_unlink(SharedMemoryObjectName(name).c_str()) == 0;
}

SharedMemoryBlock::~SharedMemoryBlock() { munmap(base_, size_); }

}  // namespace vireo::named
