// One running copy of a program per user (both desktop programs take one).
// The lock is an advisory lock (flock) on a file named after the instance
// name, in the user's runtime directory; it is held by the open descriptor
// until the process ends, so a crashed copy never leaves a stale lock behind.
#pragma once
#include <string>

namespace vireo {

enum class InstanceLockResult { Acquired, HeldElsewhere, Failed };

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Takes the lock named `name` in LockDirectory(). Failed means the lock
  // file could not be made safely (no usable directory); the caller decides
  // whether to run anyway.
  InstanceLockResult Acquire(const std::string& name);

  // $XDG_RUNTIME_DIR when it is set, absolute and a directory of ours;
  // else /tmp/vireo-<uid>, created 0700 and checked to be ours and private.
  // Empty when neither is usable.
  static std::string LockDirectory();

 private:
  int fd_ = -1;
};

}  // namespace vireo
