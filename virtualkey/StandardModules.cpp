#include "virtualkey/StandardModules.h"

#include "virtualkey/Ctap2Authenticator.h"
#include "virtualkey/FingerprintSensor.h"
#include "virtualkey/OtpEngine.h"
#include "virtualkey/VendorModule.h"
#include "virtualkey/VirtualKey.h"

namespace vireo::vk {

void InstallStandardModules(VirtualKey& key) {
  // One line per module, e.g. key.AddModule(std::make_shared<VendorModule>());
  // the key's built-in commands answer whatever no module takes.
  key.AddModule(std::make_shared<VendorModule>());
  key.AddModule(std::make_shared<OtpEngine>());
  key.AddModule(std::make_shared<Ctap2Authenticator>());
  key.AddModule(std::make_shared<FingerprintSensor>());
}

}  // namespace vireo::vk
