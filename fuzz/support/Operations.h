// The one table of operations that the operations harness runs over a
// scripted key and the seed recorder runs against the virtual key. A new
// operation is one new row: its name, and a function that runs it on `io`
// with the argument variant `variant` (buffer sizes, switches; 0 is the
// ordinary call the recorder makes), checks what its result promises
// (Require) and returns the result. Keep rows in place and add new ones at
// the end: the seeds name operations by their index.
#pragma once
#include <cstdint>
#include <vector>

#include "transport/DeviceIo.h"

namespace vireo::fuzz {

struct FuzzOperation {
  const char* name;
  uint32_t (*run)(IDeviceIo& io, uint8_t variant);
};

const std::vector<FuzzOperation>& Operations();

// The PIN the operations use (the recorder sets it on the virtual key).
inline constexpr char kScriptPin[] = "1234";
inline constexpr char kScriptNewPin[] = "123456";
// The accounts the operations name (the recorder stores them on the
// virtual key): a time-based one and a counter-based one of one issuer.
inline constexpr char kScriptAccountName[] = "alice@example.com";
inline constexpr char kScriptCounterAccountName[] = "bob@example.com";
inline constexpr char kScriptIssuer[] = "Example";

// The three kinds of key a harness input names (its first byte).
DeviceKind KindOfInput(uint8_t selector);
uint8_t InputSelectorOf(DeviceKind kind);

}  // namespace vireo::fuzz
