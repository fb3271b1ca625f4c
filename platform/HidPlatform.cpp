#include "platform/HidPlatform.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/HidHidraw.h"
#include "platform/HidVhid.h"
#include "support/Result.h"

namespace vireo::hid {
namespace {

// Real keys through hidraw, virtual keys through vhid sockets. A path goes
// to the backend that recognises its form; hidraw paths and vhid paths
// cannot be mistaken for each other (`\\?\hid#` versus `\\?\vhid#`).
class CompositeBackend final : public IHidBackend {
 public:
  std::vector<InterfaceInfo> List() override {
    std::vector<InterfaceInfo> interfaces = Hidraw()->List();
    std::vector<InterfaceInfo> virtualInterfaces = vhid_.List();
    interfaces.insert(interfaces.end(), std::make_move_iterator(virtualInterfaces.begin()),
                      std::make_move_iterator(virtualInterfaces.end()));
    return interfaces;
  }

  bool Handles(const std::string& path) const override {
    return vhid_.Handles(path) || Hidraw()->Handles(path);
  }

  uint32_t Open(const std::string& path, Access access,
                std::unique_ptr<IHidDevice>& device) override {
    if (vhid_.Handles(path)) return vhid_.Open(path, access, device);
    if (const auto hidraw = Hidraw(); hidraw->Handles(path)) return hidraw->Open(path, access, device);
    return result::kOsFileNotFound;
  }

  bool IsPresent(const std::string& path) override {
    if (vhid_.Handles(path)) return vhid_.IsPresent(path);
    if (const auto hidraw = Hidraw(); hidraw->Handles(path)) return hidraw->IsPresent(path);
    return false;
  }

 private:
  // The roots are read on every call, as the vhid directory is; a backend
  // (with its cache) lives as long as they stay the same. An opened device
  // owns its file and outlives the backend that opened it.
  std::shared_ptr<HidrawBackend> Hidraw() const {
    const HidrawRoots roots = HidrawRootsFromEnvironment();
    std::lock_guard lock(hidrawMutex_);
    if (!hidraw_ || roots != hidrawRoots_) {
      hidraw_ = std::make_shared<HidrawBackend>(roots);
      hidrawRoots_ = roots;
    }
    return hidraw_;
  }

  mutable std::mutex hidrawMutex_;
  mutable std::shared_ptr<HidrawBackend> hidraw_;
  mutable HidrawRoots hidrawRoots_;
  VhidBackend vhid_;
};

std::atomic<IHidBackend*> g_testPlatform{nullptr};

}  // namespace

IHidBackend& Platform() {
  if (IHidBackend* replaced = g_testPlatform.load()) return *replaced;
  static CompositeBackend platform;  // thread-safe initialisation, lives for the process
  return platform;
}

void SetPlatformForTesting(IHidBackend* backend) { g_testPlatform.store(backend); }

bool PlatformReplacedForTesting() { return g_testPlatform.load() != nullptr; }

}  // namespace vireo::hid
