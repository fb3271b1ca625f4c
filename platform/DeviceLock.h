// The per-key lock that serialises exchanges on one key across threads and
// processes of this library: a named mutex (platform/NamedObjects.h), so it
// lives where the user's other named objects live and is as private. Its
// lock file is named by a hash of the device path, so no character of a
// path can change where the file is.
#pragma once
#include <memory>
#include <string>

#include "platform/NamedObjects.h"

namespace vireo {

class DeviceLock {
 public:
  // The lock for a key, or null when it cannot be created (the connection
  // then works without one).
  static std::unique_ptr<DeviceLock> Create(const std::string& devicePath);
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  // Waits without time limit.
  void Lock() { mutex_->Wait(named::NamedMutex::kWaitForever); }
  // Waits at most `timeoutMs`: 0 when taken, 0xE0600020 (key busy) when
  // another holder kept it that long, 0xE0600001 when the wait failed. A
  // lock held elsewhere is waited for as any waiter does (blocked in the
  // kernel, in turn), on a thread that gives the lock back at once should
  // it come after the wait was given up.
  uint32_t Lock(uint32_t timeoutMs);
  void Unlock();

  const std::string& FilePath() const { return mutex_->FilePath(); }

  // The lock file's name for a path (hex of its SHA-256).
  static std::string FileNameFor(const std::string& devicePath);
  // The directory the lock files live in, created when missing. Empty when
  // there is no safe one (not ours, or writable by others).
  static std::string Directory() { return named::PrivateDirectory(); }

 private:
  DeviceLock(std::unique_ptr<named::NamedMutex> mutex, std::string fileName)
      : mutex_(std::move(mutex)), fileName_(std::move(fileName)) {}
  std::unique_ptr<named::NamedMutex> mutex_;
  std::string fileName_;
  int waitedFd_ = -1;  // the lock came through a bounded wait: held on this file of its own
};

// Holds a key's lock (when there is one) for its lifetime.
class DeviceLockGuard {
 public:
  explicit DeviceLockGuard(DeviceLock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~DeviceLockGuard() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  DeviceLockGuard(const DeviceLockGuard&) = delete;
  DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;

 private:
  DeviceLock* lock_;
};

}  // namespace vireo
