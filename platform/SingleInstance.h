// One running copy of a program per user (both desktop programs take one).
// The lock is the user's named mutex of the instance name
// (platform/NamedObjects.h), taken without waiting and held until the lock
// object goes; a crashed copy never leaves it held, since the system lets go
// of a dead process's lock.
#pragma once
#include <memory>
#include <string>

namespace vireo {

namespace named {
class NamedMutex;
}

enum class InstanceLockResult { Acquired, HeldElsewhere, Failed };

class SingleInstanceLock {
 public:
  SingleInstanceLock();
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Takes the mutex named `name`. Failed means it could not be made safely
  // (no private directory); the caller decides whether to run anyway.
  InstanceLockResult Acquire(const std::string& name);

  // Where the lock lives: the user's private directory of named objects
  // (empty when there is no safe one).
  static std::string LockDirectory();

 private:
  std::unique_ptr<named::NamedMutex> mutex_;
  bool held_ = false;
};

}  // namespace vireo
