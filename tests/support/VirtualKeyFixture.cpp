#include "support/VirtualKeyFixture.h"

#include <cstdlib>
#include <filesystem>

namespace vireo::test {

VirtualKeyEnvironment::VirtualKeyEnvironment() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vireo-vk-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary vhid directory";
  }
  directory_ = pattern;
  if (const char* previous = std::getenv("VIREO_VHID_DIR")) previousDir_ = previous;
  ::setenv("VIREO_VHID_DIR", directory_.c_str(), 1);
}

VirtualKeyEnvironment::~VirtualKeyEnvironment() {
  keys_.clear();
  if (previousDir_) {
    ::setenv("VIREO_VHID_DIR", previousDir_->c_str(), 1);
  } else {
    ::unsetenv("VIREO_VHID_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

vk::VirtualKey& VirtualKeyEnvironment::StartKey(const std::string& preset,
                                                const std::function<void(vk::KeyOptions&)>& adjust) {
  vk::KeyOptions options;
  auto found = vk::FindPreset(preset);
  if (!found) {
    ADD_FAILURE() << "no virtual key preset named " << preset;
    found = vk::AllPresets().front();
  }
  options.preset = *found;
  options.directory = directory_;
  options.touch = vk::TouchMode::Auto;
  if (adjust) adjust(options);
  keys_.push_back(std::make_unique<vk::VirtualKey>(options));
  std::string error;
  if (!keys_.back()->Plug(&error)) ADD_FAILURE() << "virtual key did not plug: " << error;
  return *keys_.back();
}

vk::VirtualKey& VirtualKeyEnvironment::Key() {
  if (keys_.empty()) {
    ADD_FAILURE() << "no virtual key started";
    return StartKey("ctaphid");
  }
  return *keys_.front();
}

void VirtualKeyEnvironment::StopKey(vk::VirtualKey& key) {
  std::erase_if(keys_, [&](const auto& held) { return held.get() == &key; });
}

}  // namespace vireo::test
