/*
 * Points the library's named objects at a tag of the test's own through an environment variable.
 * Destruction removes the objects while the variable still holds the tag, and only then restores
 * it.
 */
#include "support/ObjectNamespace.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "platform/NamedObjects.h"
#include "platform/SharedLogRing.h"

namespace vireo::test {

PrivateObjectNamespace::PrivateObjectNamespace() {
  static std::atomic<int> counter{0};
  // Process 4242 gets t4242-0, then t4242-1.
  tag_ = "t" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  // Stays empty when the variable was unset, so the destructor unsets it again.
  if (const char* value = std::getenv(named::kNamespaceVariable)) previous_ = value;
  ::setenv(named::kNamespaceVariable, tag_.c_str(), 1);
}

PrivateObjectNamespace::~PrivateObjectNamespace() {
  named::SharedMemoryBlock::Remove(logring::kBlockName);
  const std::string dir = named::PrivateDirectory();
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  if (previous_) {
    ::setenv(named::kNamespaceVariable, previous_->c_str(), 1);
  } else {
    ::unsetenv(named::kNamespaceVariable);
  }
}

}  // namespace vireo::test
