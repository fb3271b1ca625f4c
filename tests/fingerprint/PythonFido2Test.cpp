// A standard CTAP 2.1 bio-enrollment client, python-fido2, against the
// virtual key's sensor (tests/fingerprint/python_fido2_bio.py).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

class PythonFido2 : public test::VirtualKeyFixture {};

TEST_F(PythonFido2, BioEnrollmentClientAcceptsTheSensor) {
  StartKey("bio");
  const std::string script = std::string(VIREO_SOURCE_DIR) + "/tests/fingerprint/python_fido2_bio.py";
  // The single quotes keep a source path with spaces as one shell argument.
  const std::string command = "/usr/bin/python3 '" + script + "' 2>&1";
  const int status = std::system(command.c_str());
  // system() gives a wait status, not an exit code, and WEXITSTATUS below means something only
  // after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 skips; a missing interpreter makes the shell exit with 127, which fails below.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "python3-fido2 is not installed (scripts/install-deps.sh)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vireo
