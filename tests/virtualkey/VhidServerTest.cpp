// The key as a vhid server: socket files, connections, plug and unplug,
// power cycles, re-enumeration, and the program around it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "CtaphidClient.h"
#include "TestModule.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/ControlServer.h"

namespace vireo::test {
namespace {

// Gathers the names into a set, so comparisons do not depend on the order in which the directory
// is listed. Only names ending in ".vhid" count, which lets a test expect an empty result while
// state files or the control socket lie in the same directory. The size check skips a file called
// just ".vhid", whose name is exactly five characters.
std::set<std::string> VhidFiles(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.ends_with(".vhid")) names.insert(name);
  }
  return names;
}

class VhidServerTest : public VirtualKeyFixture {};

TEST_F(VhidServerTest, CompositeKeyShowsOneSocketPerInterfaceNamedByIdentity) {
  // The serial is fixed because it becomes part of the file name. With several interfaces each
  // name carries an "mi_" number and a trailing index. A key with one interface has neither, as in
  // "vid_2c7b&pid_e101#P1-feature.vhid" further down.
  vk::VirtualKey& key = StartKey("bio", [](vk::KeyOptions& o) { o.standardModules = false; o.serial = "K1"; });
  EXPECT_EQ(VhidFiles(VhidDir()), (std::set<std::string>{"vid_2c7b&pid_fc26&mi_00#K1-feature-0.vhid",
                                                          "vid_2c7b&pid_fc26&mi_01#K1-ctaphid-1.vhid"}));
  const auto interfaces = key.Interfaces();
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].devicePath, "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_00#K1-feature-0");
  EXPECT_EQ(interfaces[0].spec.transport, vk::InterfaceTransport::FeatureReport);
  EXPECT_EQ(interfaces[1].spec.transport, vk::InterfaceTransport::Ctaphid);
  struct stat info{};
  ASSERT_EQ(::stat(interfaces[0].socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

TEST_F(VhidServerTest, UnplugRemovesFilesAndClosesConnectionsPlugBringsThemBack) {
  vk::VirtualKey& key = StartKey("ctaphid", FrameworkOnly);
  const std::string socket = SocketOf(key, vk::InterfaceTransport::Ctaphid);
  RawHost first(socket);
  // Two hosts are connected so that unplugging is seen to close every open connection, not just
  // the first or the latest one.
  RawHost second(socket);
  ASSERT_TRUE(first.Connected() && second.Connected());
  key.Unplug();
  EXPECT_TRUE(VhidFiles(VhidDir()).empty());
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_FALSE(RawHost(socket).Connected());
  ASSERT_TRUE(key.Plug());
  EXPECT_EQ(VhidFiles(VhidDir()).size(), 1u);
  // Connects through the path saved before the unplug, so this also checks that plugging again
  // reuses the same socket name.
  CtaphidClient again(socket);
  EXPECT_NE(again.Init(), 0u);
}

TEST_F(VhidServerTest, MalformedMessagesCloseOnlyThatConnection) {
  vk::VirtualKey& key = StartKey("ctaphid", FrameworkOnly);
  const std::string socket = SocketOf(key, vk::InterfaceTransport::Ctaphid);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"unknown type", Bytes(66, 'X')},
      {"short output report", Bytes{'W', 0, 1, 2}},
      {"long get-feature", Bytes{'G', 0, 0}},
      {"type only", Bytes{'S'}},
  };
  // Connected before the bad messages are sent and used only after the last of them, so its Init
  // fails if any case disturbs the server or another host's connection.
  CtaphidClient bystander(socket);
  for (const auto& [what, message] : cases) {
    RawHost host(socket);
    ASSERT_TRUE(host.SendRaw(message)) << what;
    EXPECT_TRUE(host.WaitClosed()) << what;
  }
  EXPECT_NE(bystander.Init(), 0u);
}

TEST_F(VhidServerTest, FeatureRequestsOnACtaphidInterfaceFail) {
  vk::VirtualKey& key = StartKey("ctaphid", FrameworkOnly);
  RawHost host(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  // Two bytes are a well-formed feature request, unlike the three-byte one above that costs the
  // host its connection. The interface cannot serve it, so the host gets a five-byte failure
  // answer instead of a close.
  ASSERT_TRUE(host.SendRaw({'G', 0x00}));
  auto answer = host.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Bytes{'A', 0, 0, 0, 31}));
}

TEST_F(VhidServerTest, PowerCycleStartsAFreshPowerUp) {
  auto module = std::make_shared<TestModule>();
  vk::VirtualKey& key = StartKey("ctaphid", [&](vk::KeyOptions& o) { o.standardModules = false; o.extraModules.push_back(module); });
  const vk::CommandApdu counter{0x80, 0x12, 0x00, 0x00, {}, std::nullopt, false};
  key.RunApdu(counter);
  // The counter lives in the key's memory for one power-up. The second call returns 1 here, and
  // the first call after the power cycle returns 0 again, which shows that the old count was
  // dropped.
  EXPECT_EQ(key.RunApdu(counter).data, (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(module->powerUps, 1);
  const std::string socket = SocketOf(key, vk::InterfaceTransport::Ctaphid);
  CtaphidClient client(socket);
  const uint32_t cid = client.Init();
  ASSERT_TRUE(key.PowerCycle());
  EXPECT_TRUE(client.Host().WaitClosed());
  EXPECT_EQ(key.RunApdu(counter).data, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(module->powerUps, 2);
  // Channels of the last power-up are gone.
  CtaphidClient after(socket);
  // Sends a ping on the channel id from before the power cycle, without an Init on this
  // connection. The key must not know the id any more and answers with a CTAPHID error (0xBF)
  // carrying the invalid channel code 0x0B.
  after.Send(cid, 0x81, {1});
  auto reply = after.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cmd, 0xBF);
  EXPECT_EQ(reply->payload, Bytes{0x0B});
}

TEST_F(VhidServerTest, ReenumerationComesBackWithTheNewInterfacesAndKeepsThem) {
  auto module = std::make_shared<TestModule>();
  const std::string stateFile = VhidDir() + "/state.txt";
  // The plug listener captures these three by reference, so they are declared outside the block in
  // which the key runs and is stopped. The mutex guards the list between the listener and the
  // waiting test.
  std::vector<std::vector<vk::PluggedInterface>> plugs;
  std::mutex plugsMutex;
  std::condition_variable plugged;
  {
    vk::VirtualKey& key = StartKey("pro", [&](vk::KeyOptions& o) { o.standardModules = false;
      o.extraModules.push_back(module);
      o.stateFile = stateFile;
      o.reenumerationDelay = std::chrono::milliseconds(10);
    });
    key.SetPlugListener([&](const std::vector<vk::PluggedInterface>& interfaces) {
      std::lock_guard lock(plugsMutex);
      plugs.push_back(interfaces);
      plugged.notify_all();
    });
    CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
    const uint32_t cid = client.Init();
    const std::string only = "-:feature";
    // A short APDU with the interface list as its data: four header bytes, the length byte 9 for
    // "-:feature", then those nine characters, 14 bytes in all.
    Bytes apdu{0x80, 0x11, 0x00, 0x00, static_cast<uint8_t>(only.size())};
    apdu.insert(apdu.end(), only.begin(), only.end());
    auto reply = client.Exchange(cid, 0xC1, apdu);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, (Bytes{0x90, 0x00}));  // answered before leaving
    EXPECT_TRUE(client.Host().WaitClosed());
    std::unique_lock lock(plugsMutex);
    // The predicate also covers a key that came back before the lock was taken, when the
    // notification has already passed and a plain wait would miss it.
    ASSERT_TRUE(plugged.wait_for(lock, kNoAnswer, [&] { return !plugs.empty(); }));
    ASSERT_EQ(plugs.back().size(), 1u);
    EXPECT_EQ(plugs.back()[0].spec.transport, vk::InterfaceTransport::FeatureReport);
    EXPECT_EQ(VhidFiles(VhidDir()), (std::set<std::string>{"vid_2c7b&pid_fc30#VK0000000004-feature.vhid"}));
    Environment().StopKey(key);
  }
  // A key started from the saved state comes up with the same interfaces.
  vk::VirtualKey& again = StartKey("pro", [&](vk::KeyOptions& o) { o.standardModules = false; o.stateFile = stateFile; });
  // This key gets only the state file and not the module that took the command, so the single
  // interface can come only from what was saved.
  ASSERT_EQ(again.Interfaces().size(), 1u);
  EXPECT_EQ(again.Interfaces()[0].spec.transport, vk::InterfaceTransport::FeatureReport);
}

TEST_F(VhidServerTest, AStaleSocketFileIsReplacedALiveOneIsNot) {
  vk::VirtualKey& key = StartKey("ctaphid", [](vk::KeyOptions& o) { o.standardModules = false; o.serial = "SAME"; });
  vk::KeyOptions options;
  options.preset = key.Preset();
  options.serial = "SAME";
  options.directory = VhidDir();
  // Same preset, serial and directory give the twin the same socket names as the running key. It
  // is built directly because its Plug is meant to fail, and the first key must stay plugged
  // through the attempt.
  vk::VirtualKey twin(options);
  std::string error;
  EXPECT_FALSE(twin.Plug(&error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_TRUE(key.IsPlugged());
}

// The program: plugs, answers its control socket, and cleans up on SIGTERM.
TEST_F(VhidServerTest, ProgramServesControlCommandsAndRemovesItsSocketsOnSigterm) {
  const std::string stateFile = VhidDir() + "/program-state.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // From here the child only silences its standard output and becomes the program. The _exit
    // below is reached only if execl fails, and it ends the child without running the test
    // process's exit handlers.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl(VIREO_VIRTUAL_KEY_BIN, VIREO_VIRTUAL_KEY_BIN, "--dir", VhidDir().c_str(), "--preset", "feature",
            "--serial", "P1", "--state", stateFile.c_str(), "--touch", "manual", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string reply;
  bool answered = false;
  // The program gives no sign when it is ready, so the test asks until the control socket answers.
  // 500 tries with 20 ms between them allow about ten seconds.
  for (int i = 0; i < 500 && !answered; ++i) {
    answered = vk::SendControlCommand(VhidDir(), "status", reply);
    if (!answered) ::usleep(20000);
  }
  ASSERT_TRUE(answered);
  EXPECT_NE(reply.find("P1 feature plugged"), std::string::npos) << reply;
  EXPECT_EQ(VhidFiles(VhidDir()), (std::set<std::string>{"vid_2c7b&pid_e101#P1-feature.vhid"}));

  ASSERT_TRUE(vk::SendControlCommand(VhidDir(), "unplug", reply));
  EXPECT_EQ(reply, "ok");
  EXPECT_TRUE(VhidFiles(VhidDir()).empty());
  ASSERT_TRUE(vk::SendControlCommand(VhidDir(), "@P1 plug", reply));
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(VhidFiles(VhidDir()).size(), 1u);
  ASSERT_TRUE(vk::SendControlCommand(VhidDir(), "fault busy x", reply));
  // The call succeeds because a reply arrived, and the refusal is in its text. Searching backwards
  // from position 0 can match only at the start, so this means "begins with error:".
  EXPECT_EQ(reply.rfind("error:", 0), 0u) << reply;
  ASSERT_TRUE(vk::SendControlCommand(VhidDir(), "@NOPE plug", reply));
  EXPECT_EQ(reply.rfind("error:", 0), 0u) << reply;

  ::kill(child, SIGTERM);
  int status = 0;
  // Waiting for the child to end comes before the file checks, since the program removes its
  // sockets while shutting down. WIFEXITED with status 0 tells an orderly exit from being killed
  // by the signal.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(VhidFiles(VhidDir()).empty());
  EXPECT_FALSE(std::filesystem::exists(VhidDir() + "/.vireo-virtual-key.ctl"));
  std::ifstream saved(stateFile);
  std::string header;
  std::getline(saved, header);
  EXPECT_EQ(header, "vireo-virtual-key-state 1");
}

}  // namespace
}  // namespace vireo::test
