// A standard CTAP2 client, python-fido2, makes and uses discoverable
// credentials on the virtual key and manages them
// (tests/virtualkey_ctap2/python_fido2_credentials.py).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

struct ClientCase {
  const char* preset;
  const char* version;
};

class PythonFido2Credentials : public test::VirtualKeyFixture, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(PythonFido2Credentials, ClientMakesUsesAndManagesCredentials) {
  StartKey(GetParam().preset);
  const std::string script = std::string(VIREO_SOURCE_DIR) + "/tests/virtualkey_ctap2/python_fido2_credentials.py";
  const std::string command = "/usr/bin/python3 '" + script + "' " + GetParam().version + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "python3-fido2 is not installed (scripts/install-deps.sh)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// "ctaphid": CTAP 2.1, the 0x0A command; "gm": CTAP 2.0, the 0x41 preview.
INSTANTIATE_TEST_SUITE_P(Keys, PythonFido2Credentials,
                         ::testing::Values(ClientCase{"ctaphid", "2.1"}, ClientCase{"gm", "2.0"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.preset); });

}  // namespace
}  // namespace vireo
