// The per-key lock that serialises exchanges on one key across threads and
// processes of this library. A lock file per key, locked with flock, in a
// directory of the user's own ($XDG_RUNTIME_DIR/vireo, else /tmp/vireo-<uid>).
// The file name is a hash of the device path, so no character of a path can
// change where the file is. flock belongs to the open file, so threads
// sharing one lock are also kept apart by a mutex.
#pragma once
#include <memory>
#include <mutex>
#include <string>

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
  void Lock();
  void Unlock();

  const std::string& FilePath() const { return filePath_; }

  // The lock file's name for a path (hex of its SHA-256).
  static std::string FileNameFor(const std::string& devicePath);
  // The directory the lock files live in, created when missing. Empty when
  // there is no safe one (not ours, or writable by others).
  static std::string Directory();

 private:
  DeviceLock(int fd, std::string filePath) : fd_(fd), filePath_(std::move(filePath)) {}
  int fd_;
  std::string filePath_;
  std::mutex threads_;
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
