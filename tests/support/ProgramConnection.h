// One connection to a key the way either program makes it: the tool (and
// vireo) through its driver functions and connection table, the companion
// through its facade's listing and open records. Operations then run
// through the connection's manager slots.
#pragma once
#include <memory>
#include <string>

#include "device/Companion.h"
#include "device/ToolDriver.h"

namespace vireo::test {

enum class Front { Tool, Companion };

class ProgramConnection {
 public:
  // Connects to `path`; Manager() is null when that fails.
  ProgramConnection(Front front, const std::string& path);
  ~ProgramConnection();  // disconnects
  ProgramConnection(const ProgramConnection&) = delete;
  ProgramConnection& operator=(const ProgramConnection&) = delete;

  IDevManager* Manager() { return manager_.get(); }
  // The raw-frame switch of this connection's channel state (the tool's is
  // per key, the companion's one for the process).
  bool RawModeOn();

 private:
  Front front_;
  std::shared_ptr<IDevManager> manager_;
  tool::DeviceHandle toolHandle_ = 0;
  companion::DeviceHandle companionHandle_ = 0;
};

}  // namespace vireo::test
