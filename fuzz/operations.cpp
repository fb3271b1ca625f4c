// Every operation of the programs over a key whose every reply comes from
// the input (fuzz/support/Operations.h holds the table). Input: kind of key,
// operation, argument variant, then the replies (fuzz/support/FuzzInput.h).
// Whatever the replies, the operation ends with the operation lock released
// and raw-frame mode off, within a bounded number of exchanges.
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/Operations.h"
#include "fuzz/support/ScriptedDeviceIo.h"

using namespace vireo;
using namespace vireo::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  const DeviceKind kind = KindOfInput(input.Byte());
  const std::vector<FuzzOperation>& operations = Operations();
  const FuzzOperation& operation = operations[input.Byte() % operations.size()];
  const uint8_t variant = input.Byte();

  ScriptedDeviceIo key(kind, input);
  operation.run(key, variant);
  Require(key.LockDepth() == 0, "the operation lock still held after the operation");
  Require(!key.RawMode(), "raw-frame mode left on after the operation");
  return 0;
}
