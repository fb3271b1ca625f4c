// Virtual HID interfaces: SOCK_SEQPACKET sockets named
// `<identity>#<tag>.vhid` in the directory that VIREO_VHID_DIR names, each
// one interface of a virtual key. Listed from the directory alone (no
// connection); opened by connecting; read on the caller's thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "platform/HidPlatform.h"

namespace vireo::hid {

inline constexpr char kVhidPathPrefix[] = "\\\\?\\vhid#";  // \\?\vhid#
inline constexpr char kVhidSuffix[] = ".vhid";
inline constexpr char kVhidDirVariable[] = "VIREO_VHID_DIR";

class VhidBackend final : public IHidBackend {
 public:
  // How long a set or get feature report waits for the key's answer. A real
  // feature report is a USB control transfer, which the kernel gives up on
  // after 5 s; a peer silent for longer is treated the same way (121) rather
  // than hanging the caller's thread.
  static constexpr std::chrono::milliseconds kDefaultAnswerTimeout{5000};

  VhidBackend() = default;
  explicit VhidBackend(std::chrono::milliseconds answerTimeout)
      : answerTimeout_(answerTimeout) {}

  std::vector<InterfaceInfo> List() override;
  bool Handles(const std::string& path) const override;
  uint32_t Open(const std::string& path, Access access,
                std::unique_ptr<IHidDevice>& device) override;
  bool IsPresent(const std::string& path) override;

  // Parses a socket file name without `.vhid` (`<identity>#<tag>`) into
  // `info` (path included). False for any other name.
  static bool ParseInterfaceName(const std::string& name, InterfaceInfo* info);

  // The socket file in `dir` that a device path names, or nothing when the
  // path is not a well-formed vhid path (it then names no file at all, so
  // it can never reach outside `dir`).
  static std::optional<std::string> SocketFileFor(const std::string& dir,
                                                  const std::string& path);

 private:
  std::chrono::milliseconds answerTimeout_ = kDefaultAnswerTimeout;
};

}  // namespace vireo::hid
