// Secrets searched for in a window program's memory after each step of a
// scripted run. The test binary starts itself again as the host (so the
// host holds nothing of the test's own memory), with an environment
// variable naming a pipe. The host runs its steps on real widgets; after
// each it writes the step's number and stops itself (SIGSTOP); the test
// then searches the host's writable memory for every secret typed so far,
// in UTF-8 and in UTF-16 (and for the bytes of decoded ones), and lets it
// go on.
#pragma once
#include <string>
#include <vector>

#include "support/ProcessMemory.h"

namespace vireo::test {

struct HostStep {
  std::string name;
  // Typed (or generated) in this step; from now on searched for.
  std::vector<std::string> secrets;
  // Still on screen in an open dialog after this step: its edit's own
  // buffer may hold it once, in UTF-16; nothing else may.
  std::vector<std::string> shown;
  // Searched for as these bytes only (a secret's decoded bytes).
  std::vector<SecretNeedle> bytes = {};
};

// Host side: the pipe named by `variable`, -1 when this process is no host.
int HostPipe(const char* variable);
// Host side: reports step `index` done and stops until the test has looked.
void HostCheckpoint(int pipe, int index);

// Test side (GoogleTest assertions): starts the host, and after each of
// `steps` searches it. `present` is text (ASCII) the host keeps in a UTF-16
// string all along, so that a search that reads nothing cannot pass.
void SearchHostAfterEachStep(const char* variable, const std::vector<HostStep>& steps, const std::string& present);

}  // namespace vireo::test
