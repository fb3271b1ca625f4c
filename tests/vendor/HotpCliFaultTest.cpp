// `vireo hotp generate` and `vireo hotp write` with the key pulled out after
// each of their reports in turn: whatever the slot holds afterwards, the
// output says so, and a generated seed that reached the key is printed.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "support/CliRun.h"
#include "support/VirtualKeyFixture.h"
#include "support/WaitFor.h"

namespace vireo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Past this many reports both commands have long completed.
constexpr uint32_t kMostReports = 200;

const Bytes kOldSecret = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA};
constexpr char kNewSecretText[] = "MZXW6YTBOI";  // "foobar"
const Bytes kNewSecret = {'f', 'o', 'o', 'b', 'a', 'r'};

// The lines the commands print about the slot after a failure.
constexpr char kWrittenLine[] = "was written to the HOTP slot";
constexpr char kUnchangedLine[] = "The HOTP slot was not written";
constexpr char kUnknownLine[] = "the HOTP slot may hold the new";

Bytes DecodeBase32(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  Bytes bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const size_t value =
        alphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (value == std::string::npos) return {};
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

// The seed of "seed: S", or "" when none was printed.
std::string PrintedSeed(const std::string& out) {
  const size_t at = out.find("seed: ");
  if (at == std::string::npos) return "";
  const size_t start = at + 6;
  return out.substr(start, out.find('\n', start) - start);
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

struct SweepResult {
  uint32_t cuts = 0;
  uint32_t writtenThenFailed = 0;  // runs that said the slot was written and failed after
};

class HotpCliFault : public VirtualKeyFixture {
 protected:
  // Runs `args` with the key pulled after its n-th report for n = 1, 2, ...
  // until a run completes; `check` looks at every cut run and what the slot
  // then holds.
  SweepResult Sweep(const std::vector<std::string>& command, const std::string& input,
                    const std::function<void(uint32_t, const CliRun&, const Bytes&)>& check) {
    SweepResult sweep;
    vk::VirtualKey& key = StartKey("feature");
    key.EditState([](vk::KeyState& s) {
      s.otp.hotp.secret = kOldSecret;
      s.otp.hotp.u1Digits = 8;
      s.otp.typeEnterAfterCode = false;
    });
    const vk::KeyState start = key.State();
    std::vector<std::string> args = {"--device", key.Interfaces().front().devicePath};
    args.insert(args.end(), command.begin(), command.end());
    for (uint32_t n = 1;; ++n) {
      if (n > kMostReports) {
        ADD_FAILURE() << "still cut short after " << kMostReports << " reports";
        break;
      }
      key.EditState([&](vk::KeyState& s) { s = start; });
      key.EditFaults([n](vk::FaultPlan& f) { f.unplugAfterReports = n; });
      CliOptions options;
      options.input = input;
      const CliRun run = RunVireo(VhidDir(), args, options);
      const bool fired = key.Faults().unplugAfterReports == 0;
      key.EditFaults([](vk::FaultPlan& f) { f.unplugAfterReports = 0; });
      const Bytes slot = key.State().otp.hotp.secret;
      if (!fired) {
        EXPECT_EQ(run.exitCode, 0) << "N=" << n << "\n" << run.err;
        check(n, run, slot);
        break;
      }
      ++sweep.cuts;
      // A pull right after the last answer leaves the command whole.
      EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << "N=" << n << "\n" << run.err;
      if (run.exitCode != 0) {
        EXPECT_NE(run.err.find("error: "), std::string::npos) << "N=" << n;
      }
      if (Has(run.err, kWrittenLine)) ++sweep.writtenThenFailed;
      check(n, run, slot);
      EXPECT_TRUE(WaitFor([&] { return !key.IsPlugged(); })) << "N=" << n;
      EXPECT_TRUE(key.Plug()) << "N=" << n;
    }
    return sweep;
  }
};

TEST_F(HotpCliFault, GeneratedSeedInTheKeyIsAlwaysShown) {
  const SweepResult sweep =
      Sweep({"hotp", "generate"}, "", [](uint32_t n, const CliRun& run, const Bytes& slot) {
        const std::string seed = PrintedSeed(run.out);
        if (slot != kOldSecret) {
          // The key holds a new seed: it is the one printed, ahead of any failure.
          ASSERT_EQ(seed.size(), 32u) << "N=" << n << " the key holds a seed nobody saw\n"
                                      << run.err;
          EXPECT_EQ(DecodeBase32(seed), slot) << "N=" << n;
          if (run.exitCode != 0) {
            EXPECT_TRUE(Has(run.err, kWrittenLine) || Has(run.err, kUnknownLine))
                << "N=" << n << "\n"
                << run.err;
          }
        } else if (!seed.empty()) {
          // Printed although the slot kept its secret: only when the write's end is unknown.
          EXPECT_TRUE(Has(run.err, kUnknownLine)) << "N=" << n << "\n" << run.err;
        }
        if (Has(run.err, kWrittenLine)) {
          EXPECT_EQ(DecodeBase32(seed), slot) << "N=" << n;
        }
        if (Has(run.err, kUnchangedLine)) {
          EXPECT_EQ(slot, kOldSecret) << "N=" << n;
          EXPECT_TRUE(seed.empty()) << "N=" << n;
        }
      });
  EXPECT_GT(sweep.cuts, 0u);
  // A pull between the write and the Enter option: written, shown, exit 1.
  EXPECT_GT(sweep.writtenThenFailed, 0u);
}

TEST_F(HotpCliFault, WriteSaysWhetherTheSlotWasWritten) {
  const SweepResult sweep = Sweep(
      {"--secret-stdin", "hotp", "write"}, std::string(kNewSecretText) + "\n",
      [](uint32_t n, const CliRun& run, const Bytes& slot) {
        EXPECT_TRUE(slot == kOldSecret || slot == kNewSecret) << "N=" << n;
        EXPECT_EQ(run.out.find(kNewSecretText), std::string::npos);
        EXPECT_EQ(run.err.find(kNewSecretText), std::string::npos);
        if (run.exitCode == 0) {
          EXPECT_EQ(slot, kNewSecret) << "N=" << n;
          EXPECT_EQ(run.out, "Secret key written successfully!\n");
        }
        if (Has(run.err, kWrittenLine)) {
          EXPECT_EQ(slot, kNewSecret) << "N=" << n;
        }
        if (Has(run.err, kUnchangedLine)) {
          EXPECT_EQ(slot, kOldSecret) << "N=" << n;
        }
        // A new secret in the key is never left unmentioned.
        if (slot == kNewSecret && run.exitCode != 0) {
          EXPECT_TRUE(Has(run.err, kWrittenLine) || Has(run.err, kUnknownLine)) << "N=" << n << "\n"
                                                                                << run.err;
        }
      });
  EXPECT_GT(sweep.cuts, 0u);
  EXPECT_GT(sweep.writtenThenFailed, 0u);
}

}  // namespace
}  // namespace vireo::test
