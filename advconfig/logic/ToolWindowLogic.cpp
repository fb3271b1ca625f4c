#include "advconfig/logic/ToolWindowLogic.h"

#include <algorithm>
#include <cstring>

#include "advconfig/logic/ToolFlows.h"

namespace vireo::advconfig {

int LengthForIndex(int index) { return index + kFirstOfferedLength; }

int OfferedLengthCount() { return kLastOfferedLength - kFirstOfferedLength + 1; }

std::string SerialText(const FidoDevInfo& info) {
  const size_t field = sizeof info.serial;
  size_t length = strnlen(info.serial, field);
  if (info.serialLength >= 0) length = std::min(length, static_cast<size_t>(info.serialLength));
  return std::string(info.serial, length);
}

std::string AccessDeniedText(const std::string& path, const std::string& rulesFile) {
  // Short lines, so that a narrow box keeps them, and the commands stay
  // whole and can be pasted into a shell as they are.
  return "This key cannot be opened: the system denies access to it.\n"
         "Device: " + path + "\n"
         "\n"
         "On Linux, access to a security key is granted by udev\n"
         "rules, not by running as administrator. Install the rules\n"
         "that come with this program once, then unplug the key and\n"
         "plug it in again:\n"
         "\n"
         "sudo cp " + rulesFile + " \\\n"
         "    /etc/udev/rules.d/\n"
         "sudo udevadm control --reload-rules\n"
         "sudo udevadm trigger";
}

}  // namespace vireo::advconfig
