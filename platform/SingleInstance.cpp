#include "platform/SingleInstance.h"

#include "platform/NamedObjects.h"
#include "support/Result.h"

namespace vireo {

SingleInstanceLock::SingleInstanceLock() = default;

SingleInstanceLock::~SingleInstanceLock() {
  if (held_) mutex_->Release();
}

std::string SingleInstanceLock::LockDirectory() { return named::PrivateDirectory(); }

InstanceLockResult SingleInstanceLock::Acquire(const std::string& name) {
  if (held_) return InstanceLockResult::Acquired;
  if (name.empty()) return InstanceLockResult::Failed;
  if (!mutex_ && named::NamedMutex::Create(name, mutex_) != result::kOk) return InstanceLockResult::Failed;
  switch (mutex_->Wait(0)) {
    case result::kOk:
      held_ = true;
      return InstanceLockResult::Acquired;
    case result::kWaitTimeout:  // another copy holds it
      return InstanceLockResult::HeldElsewhere;
    default:
      return InstanceLockResult::Failed;
  }
}

}  // namespace vireo
