// A private namespace for the library's named objects (lock files, the
// shared-memory log ring) for the life of the object: VIREO_OBJECT_NAMESPACE
// is set to a tag of this test's own, and on destruction the objects made
// under it are removed and the previous value comes back. Child processes
// inherit it, so a `vireo` run by a test logs into the test's ring.
#pragma once
#include <optional>
#include <string>

namespace vireo::test {

class PrivateObjectNamespace {
 public:
  PrivateObjectNamespace();
  ~PrivateObjectNamespace();
  PrivateObjectNamespace(const PrivateObjectNamespace&) = delete;
  PrivateObjectNamespace& operator=(const PrivateObjectNamespace&) = delete;

  const std::string& Tag() const { return tag_; }

 private:
  std::string tag_;
  std::optional<std::string> previous_;
};

}  // namespace vireo::test
