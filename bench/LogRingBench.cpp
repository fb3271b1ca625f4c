// One writer logging into the shared-memory ring, beside a plain loop of
// 5120-byte memcpy into a buffer of the same size: records per second of
// each and their ratio, i.e. what building a record (time, ids, cuts) and
// the claim and commit on the ring's header cost over the copy itself.
// The ring is a private one (its own object namespace), removed at the end.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/NamedObjects.h"
#include "platform/SharedLogRing.h"
#include "support/LogRing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vireo::logring;

constexpr uint32_t kRecordsPerRound = 30000;  // under the ring's capacity: no full-ring waits
constexpr int kRounds = 7;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Keeps the compiler from dropping copies nobody reads.
void Touch(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

}  // namespace

int main() {
  const std::string tag = "bench" + std::to_string(getpid());
  setenv(vireo::named::kNamespaceVariable, tag.c_str(), 1);

  ShmLogger logger;
  if (logger.Attach() != 0) {
    std::fprintf(stderr, "cannot attach a log ring\n");
    return 1;
  }
  LogRingReader reader;
  if (reader.Open() != 0) return 1;
  const std::string message = "u4Result = 80100016";

  // Round 0 touches the ring's pages for the first time; it is reported on
  // its own and left out of the median.
  std::vector<double> logged;
  double firstRound = 0;
  for (int round = 0; round <= kRounds; ++round) {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kRecordsPerRound; ++i) {
      logger.Write(2, "/src/transport/Driver.cpp", static_cast<int>(i), message);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (round == 0 ? firstRound : logged.emplace_back()) = kRecordsPerRound / seconds;
    while (reader.Next()) {
    }
  }

  // The same copies without the ring: 5120 bytes into successive slots.
  std::vector<uint8_t> slots(size_t{kRecordsPerRound} * kRecordSize, 0);
  uint8_t record[kRecordSize];
  BuildRecord(record, 2, "/src/transport/Driver.cpp", 1, message, FileTimeNow(), 1, 1);
  std::vector<double> copied;
  for (int round = 0; round <= kRounds; ++round) {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < kRecordsPerRound; ++i) {
      record[kLineOffset] = static_cast<uint8_t>(i);
      std::memcpy(slots.data() + size_t{i} * kRecordSize, record, kRecordSize);
      Touch(slots.data());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (round > 0) copied.push_back(kRecordsPerRound / seconds);
  }

  logger.Close();
  vireo::named::SharedMemoryBlock::Remove(kBlockName);
  std::error_code ignored;
  std::filesystem::remove_all(vireo::named::PrivateDirectory(), ignored);

  const double ring = Median(logged);
  const double copy = Median(copied);
  std::printf("log ring, one writer:      %10.0f records/s (median of %d rounds of %u)\n", ring, kRounds,
              kRecordsPerRound);
  std::printf("  first round, fresh pages: %9.0f records/s\n", firstRound);
  std::printf("memcpy of 5120 bytes:      %10.0f copies/s\n", copy);
  std::printf("ratio ring / memcpy:       %10.2f\n", ring / copy);
  return 0;
}
