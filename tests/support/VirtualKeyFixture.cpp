/*
 * Gives a test its own temporary directory, points the host at it through environment variables
 * and runs virtual keys inside it. The constructor settles which face is in use. After that, a
 * non-null hidraw_ means FUSE nodes are being served, and the path methods branch on it. StartKey
 * builds and plugs a key, and the path methods turn its interfaces into what the host would open.
 * Because the environment variables are process-wide, two overlapping environments must be
 * destroyed in reverse order of creation.
 */
#include "support/VirtualKeyFixture.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#ifdef VIREO_HAVE_FUSE
#include "virtualkey/HidrawFuse.h"
#endif

namespace vireo::test {
namespace {

// The old value is copied before setenv, which may invalidate the pointer getenv returned. An
// empty optional means the variable was not set, which differs from set but empty.
std::optional<std::string> Swap(const char* name, const std::string& value) {
  std::optional<std::string> previous;
  if (const char* old = std::getenv(name)) previous = old;
  ::setenv(name, value.c_str(), 1);
  return previous;
}

void Restore(const char* name, const std::optional<std::string>& previous) {
  if (previous) {
    ::setenv(name, previous->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

constexpr auto kNodesWait = std::chrono::seconds(10);

}  // namespace

#ifdef VIREO_HAVE_FUSE
struct VirtualKeyEnvironment::HidrawFace {
  vk::HidrawFuse nodes;
};
#else
// The unique_ptr member needs a complete type where it is destroyed, even in a build where hidraw_
// stays null.
struct VirtualKeyEnvironment::HidrawFace {};
#endif

VirtualKeyEnvironment::VirtualKeyEnvironment(KeyFace face) : face_(face) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vireo-vk-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary vhid directory";
  }
  // mkdtemp has replaced the X's in place, so pattern now holds the real name.
  directory_ = pattern;
  keyDirectory_ = directory_;
  previousDir_ = Swap("VIREO_VHID_DIR", directory_);
  if (face_ != KeyFace::Hidraw) return;
  // The sockets go below, where the host does not look; the host finds the nodes.
  keyDirectory_ = directory_ + "/vhid";
  ::mkdir(keyDirectory_.c_str(), 0700);
  ::chmod(directory_.c_str(), 0755);  // other users reach the nodes below
#ifdef VIREO_HAVE_FUSE
  // A missing FUSE is no test failure here: the reason is kept, and the fixture's SetUp turns it
  // into a skip.
  if (!vk::HidrawFuse::Available(&hidrawUnavailable_)) return;
  hidraw_ = std::make_unique<HidrawFace>();
  if (!hidraw_->nodes.Start(directory_, keyDirectory_, &hidrawUnavailable_)) {
    hidraw_.reset();
    if (hidrawUnavailable_.empty()) hidrawUnavailable_ = "the FUSE mount failed";
    return;
  }
  previousSysfs_ = Swap("VIREO_HIDRAW_SYSFS", hidraw_->nodes.SysfsRoot());
  previousDev_ = Swap("VIREO_HIDRAW_DEV", hidraw_->nodes.DevRoot());
#else
  hidrawUnavailable_ = "built without the FUSE library (libfuse3-dev)";
#endif
}

VirtualKeyEnvironment::~VirtualKeyEnvironment() {
  keys_.clear();
  // The unmount has to come before remove_all below, which would otherwise walk into the mounted
  // nodes.
  hidraw_.reset();  // unmounts
  Restore("VIREO_VHID_DIR", previousDir_);
  if (face_ == KeyFace::Hidraw) {
    Restore("VIREO_HIDRAW_SYSFS", previousSysfs_);
    Restore("VIREO_HIDRAW_DEV", previousDev_);
  }
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

vk::VirtualKey& VirtualKeyEnvironment::StartKey(const std::string& preset,
                                                const std::function<void(vk::KeyOptions&)>& adjust) {
  vk::KeyOptions options;
  auto found = vk::FindPreset(preset);
  if (!found) {
    ADD_FAILURE() << "no virtual key preset named " << preset;
    // A reference must be returned, so after recording the failure the test carries on with the
    // first preset.
    found = vk::AllPresets().front();
  }
  options.preset = *found;
  options.directory = keyDirectory_;
  options.touch = vk::TouchMode::Auto;
  // Runs after the defaults are filled in, so the caller's changes win.
  if (adjust) adjust(options);
  // Held by pointer, so references handed out earlier survive the vector growing.
  keys_.push_back(std::make_unique<vk::VirtualKey>(options));
#ifdef VIREO_HAVE_FUSE
  if (hidraw_) {
    hidraw_->nodes.SetInterfaceCount(keys_.back()->Serial(), static_cast<int>(options.preset.interfaces.size()));
  }
#endif
  std::string error;
  if (!keys_.back()->Plug(&error)) ADD_FAILURE() << "virtual key did not plug: " << error;
  // DevicePaths also serves as the wait here: with hidraw, StartKey returns once the nodes exist
  // or kNodesWait has run out.
  if (hidraw_ && DevicePaths(*keys_.back()).empty()) ADD_FAILURE() << "the key's hidraw nodes did not appear";
  return *keys_.back();
}

vk::VirtualKey& VirtualKeyEnvironment::Key() {
  if (keys_.empty()) {
    ADD_FAILURE() << "no virtual key started";
    return StartKey("ctaphid");
  }
  // The oldest key still held: after starting A and B and stopping A, this is B.
  return *keys_.front();
}

// Destroys the key, so the caller's reference dangles afterwards; references to other keys stay
// valid.
void VirtualKeyEnvironment::StopKey(vk::VirtualKey& key) {
  std::erase_if(keys_, [&](const auto& held) { return held.get() == &key; });
}

std::vector<std::string> VirtualKeyEnvironment::DevicePaths(vk::VirtualKey& key) {
  std::vector<std::string> paths;
  const std::vector<vk::PluggedInterface> interfaces = key.Interfaces();
  if (!hidraw_) {
    for (const auto& iface : interfaces) paths.push_back(iface.devicePath);
    return paths;
  }
#ifdef VIREO_HAVE_FUSE
  std::vector<std::string> sockets;
  for (const auto& iface : interfaces) sockets.push_back(iface.socketPath);
  // Without sockets there is no node to wait for, so return at once. A wait that times out also
  // gives an empty list.
  if (sockets.empty()) return paths;
  if (const auto nodes = hidraw_->nodes.WaitForNodes(sockets, kNodesWait)) {
    for (const auto& node : *nodes) paths.push_back(node.devicePath);
  }
#endif
  return paths;
}

std::string VirtualKeyEnvironment::DevicePath(vk::VirtualKey& key, size_t index) {
  const std::vector<std::string> paths = DevicePaths(key);
  if (index >= paths.size()) {
    ADD_FAILURE() << "the key has no interface " << index << " now";
    return {};
  }
  return paths[index];
}

std::vector<std::string> VirtualKeyEnvironment::NodePaths(vk::VirtualKey& key) {
  std::vector<std::string> paths;
#ifdef VIREO_HAVE_FUSE
  if (!hidraw_) return paths;
  std::vector<std::string> sockets;
  for (const auto& iface : key.Interfaces()) sockets.push_back(iface.socketPath);
  if (sockets.empty()) return paths;
  if (const auto nodes = hidraw_->nodes.WaitForNodes(sockets, kNodesWait)) {
    for (const auto& node : *nodes) paths.push_back(node.nodePath);
  }
#else
  (void)key;
#endif
  return paths;
}

bool VirtualKeyEnvironment::WaitUntilNodesGone(vk::VirtualKey& key) {
#ifdef VIREO_HAVE_FUSE
  if (!hidraw_) return true;
  std::vector<std::string> sockets;
  for (const auto& node : hidraw_->nodes.Nodes()) {
    // Matches on the serial in the node's socket path, without asking the key for its interfaces.
    // The delimiters keep serials apart: "#VK1-" is not found in a path holding "#VK10-".
    if (node.socketPath.find("#" + key.Serial() + "-") != std::string::npos) sockets.push_back(node.socketPath);
  }
  return hidraw_->nodes.WaitUntilGone(sockets, kNodesWait);
#else
  (void)key;
  return true;
#endif
}

}  // namespace vireo::test
