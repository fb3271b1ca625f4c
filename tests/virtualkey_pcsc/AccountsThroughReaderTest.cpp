// The account store of a key behind a smart-card reader, through a private
// pcscd and the tool's driver: sealed adds, a listing whose replies fill a
// whole short response (256 bytes and the status word), and codes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device/ToolDriver.h"
#include "support/Clock.h"
#include "support/PcscFixture.h"
#include "support/Result.h"

namespace vireo::test {
namespace {

class AccountsThroughReaderTest : public PcscFixture {
 protected:
  // A reader named for the PRO key, which has the account store.
  uint16_t ReaderProductId() const override { return 0xFC30; }
};

TEST_F(AccountsThroughReaderTest, AddListAndCodes) {
  StartCard("pro");
  tool::DeviceHandle handle = 0;
  ASSERT_EQ(tool::FidoHIDConnect(Pcsc().ReaderName().c_str(), &handle), 0u);
  const auto manager = tool::FindManager(handle);
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(manager->Kind(), DeviceKind::Reader);

  // Twelve accounts of 63 listed bytes: replies of four, 252 bytes each.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "account" + std::to_string(10 + i);
    ASSERT_EQ(manager->OTPAddAccount(name.c_str(), std::string(40, 'i').c_str(), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
                                     1, 1, 30, 8, 0),
              0u)
        << i;
  }
  ASSERT_EQ(manager->OTPAddAccount("counter", "", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 0, 1, 1, 6, 0), 0u);
  ScopedUnixClock clock([] { return uint64_t{1234567890}; });
  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 0;
  ASSERT_EQ(manager->OTPEnumAccount(list.get(), &count), 0u);
  ASSERT_EQ(count, 13u);
  for (int i = 0; i < 12; ++i) EXPECT_STREQ(list->accounts[i].code, "89005924") << i;
  char code[kAccountCodeField] = {};
  ASSERT_EQ(manager->OTPRefreshHotp("counter", "", code, sizeof code), 0u);
  EXPECT_STREQ(code, "755224");
  ASSERT_EQ(manager->OTPReset(), 0u);
  ASSERT_EQ(manager->OTPEnumAccount(list.get(), &count), 0u);
  EXPECT_EQ(count, 0u);
  tool::FidoHIDDisconnect(handle);
}

}  // namespace
}  // namespace vireo::test
