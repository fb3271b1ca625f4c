// The tool's device managers: one per connected key, chosen by how the key
// is reached. FidoDevManager serves CTAPHID keys, GmDevManager keys reached
// by APDUs (feature-report keys, kind 1, and reader keys, kind 3). Each owns
// the key's Driver; operations reach the key through Io().
// Operation slots (FidoGetDevInfo, FidoSetPin, ...) are added here as the
// operations land; the transport needs only Connect and DisConnect.
#pragma once
#include <cstdint>
#include <memory>

#include "device/DeviceIo.h"
#include "device/Driver.h"

namespace vireo {

class IDevManager {
 public:
  explicit IDevManager(Program program) : driver_(program) {}
  virtual ~IDevManager() = default;
  IDevManager(const IDevManager&) = delete;
  IDevManager& operator=(const IDevManager&) = delete;

  // Slot 0: connects the Driver to the key at `path`.
  virtual uint32_t Connect(const char* path) { return driver_.Connect(path); }
  // Slot 1: closes the key's channel and frees its record.
  virtual uint32_t DisConnect() { return driver_.DisConnect(); }

  // The key as every operation sees it.
  IDeviceIo& Io() { return driver_; }
  Driver& GetDriver() { return driver_; }
  // The DeviceKind this manager reports for its key.
  virtual DeviceKind Kind() const = 0;

 protected:
  Driver driver_;
};

class FidoDevManager : public IDevManager {
 public:
  explicit FidoDevManager(Program program = Program::Tool) : IDevManager(program) {}
  DeviceKind Kind() const override { return DeviceKind::Ctaphid; }

  bool bioApi = false;          // the key speaks the standard bio-enrollment API
  uint32_t enrollSamples = 0;   // enrollment counters of the fingerprint operations
  uint32_t enrollRemaining = 0;
};

class GmDevManager : public IDevManager {
 public:
  GmDevManager(DeviceKind kind, Program program = Program::Tool) : IDevManager(program), kind_(kind) {}
  DeviceKind Kind() const override { return kind_; }

  bool bioApi = false;

 private:
  DeviceKind kind_;  // FeatureReport (1) or Reader (3)
};

// The manager for a type code: FidoDevManager for a CTAPHID key, else a
// GmDevManager of the code's kind.
std::unique_ptr<IDevManager> CreateDevManager(uint32_t typeCode, Program program = Program::Tool);

}  // namespace vireo
