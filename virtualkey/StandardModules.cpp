#include "virtualkey/StandardModules.h"

#include "virtualkey/VirtualKey.h"

namespace vireo::vk {

void InstallStandardModules(VirtualKey& /*key*/) {
  // One line per module, e.g. key.AddModule(std::make_shared<VendorModule>());
  // the key's built-in commands answer whatever no module takes.
}

}  // namespace vireo::vk
