// The change monitor over real directories: hidraw roots and a vhid
// directory of the test's own (named through the environment, as the
// programs read them), changed as the kernel and the virtual key change
// theirs; and the sources it cannot watch, which make it incomplete.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DeviceChanges.h"
#include "platform/HidHidraw.h"
#include "platform/HidVhid.h"
#include "platform/Pcsc.h"
#include "support/WaitFor.h"

namespace vireo {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's length (unset: nullptr).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (was_) {
      ::setenv(name_, was_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// Every report the monitor makes.
class Reports {
 public:
  DeviceChangeNotify Notify() {
    return [this](bool complete) {
      std::lock_guard lock(mutex_);
      ++count_;
      complete_ = complete;
    };
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::optional<bool> Complete() {
    std::lock_guard lock(mutex_);
    return complete_;
  }
  // Waits for a report after the `seen`-th.
  bool After(int seen) {
    return test::WaitFor([&] { return Count() > seen; });
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  std::optional<bool> complete_;
};

class DeviceChangesTest : public ::testing::Test {
 protected:
  DeviceChangesTest() {
    std::string pattern = (fs::temp_directory_path() / "vireo-changes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "sys/class/hidraw");
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "vhid");
  }
  ~DeviceChangesTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Dir(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
};

// The places keys come and go, each seen at once and both ways.
TEST_F(DeviceChangesTest, NodesAndSocketsComingAndGoingAreReported) {
  ScopedVariable sysfs(hid::kHidrawSysfsVariable, Dir("sys").c_str());
  ScopedVariable dev(hid::kHidrawDevVariable, Dir("dev").c_str());
  ScopedVariable vhid(hid::kVhidDirVariable, Dir("vhid").c_str());
  Reports reports;
  const std::unique_ptr<DeviceChangeWatch> watch = WatchDeviceChanges({}, reports.Notify());
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(reports.After(0)) << "no first report";
  EXPECT_EQ(reports.Complete(), true);

  struct Case {
    const char* name;
    fs::path entry;
    bool link;
  };
  const Case cases[] = {
      {"a node in /dev", root_ / "dev/hidraw7", false},
      {"a node's sysfs link", root_ / "sys/class/hidraw/hidraw7", true},
      {"a virtual key's socket file", root_ / "vhid/vid_2c7b&pid_fc26#K1.vhid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seen = reports.Count();
    if (c.link) {
      fs::create_directory_symlink("../../devices/virtual/hidraw7", c.entry);
    } else {
      std::ofstream(c.entry).put('x');
    }
    EXPECT_TRUE(reports.After(seen)) << "coming";
    seen = reports.Count();
    fs::remove(c.entry);
    EXPECT_TRUE(reports.After(seen)) << "going";
    EXPECT_EQ(reports.Complete(), true);
  }
}

// A source that says nothing of its changes leaves the watchers on their
// timers: a vhid directory that is not there, sysfs and procfs (changes made
// by the kernel behind them), and a watched directory removed later.
TEST_F(DeviceChangesTest, SourcesThatCannotBeWatchedMakeItIncomplete) {
  struct Case {
    const char* name;
    std::string sysfs, dev, vhid;
    bool complete;
  };
  const Case cases[] = {
      {"own roots and vhid directory", Dir("sys"), Dir("dev"), Dir("vhid"), true},
      {"no vhid directory named", Dir("sys"), Dir("dev"), "", true},
      {"the vhid directory named is missing", Dir("sys"), Dir("dev"), Dir("missing"), false},
      {"sysfs and procfs tell nothing", "/sys", "/proc", "", false},
      {"real sysfs, a /dev that tells", "/sys", Dir("dev"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable sysfs(hid::kHidrawSysfsVariable, c.sysfs.c_str());
    ScopedVariable dev(hid::kHidrawDevVariable, c.dev.c_str());
    ScopedVariable vhid(hid::kVhidDirVariable, c.vhid.empty() ? nullptr : c.vhid.c_str());
    Reports reports;
    const std::unique_ptr<DeviceChangeWatch> watch = WatchDeviceChanges({}, reports.Notify());
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(reports.After(0));
    EXPECT_EQ(reports.Complete(), c.complete);
  }

  ScopedVariable sysfs(hid::kHidrawSysfsVariable, Dir("sys").c_str());
  ScopedVariable dev(hid::kHidrawDevVariable, Dir("dev").c_str());
  ScopedVariable vhid(hid::kVhidDirVariable, Dir("vhid").c_str());
  Reports reports;
  const std::unique_ptr<DeviceChangeWatch> watch = WatchDeviceChanges({}, reports.Notify());
  ASSERT_TRUE(reports.After(0));
  ASSERT_EQ(reports.Complete(), true);
  fs::remove_all(root_ / "vhid");
  EXPECT_TRUE(test::WaitFor([&] { return reports.Complete() == false; })) << "the removed directory still counts";
}

// Readers: with no smart-card service running (or one that answers) the
// readers count as watched, since a service that comes later is asked again;
// a service that cannot tell of changes (a stand-in) makes it incomplete.
TEST_F(DeviceChangesTest, ReadersCountAsWatchedUnlessTheServiceCannotTell) {
  ScopedVariable sysfs(hid::kHidrawSysfsVariable, Dir("sys").c_str());
  ScopedVariable dev(hid::kHidrawDevVariable, Dir("dev").c_str());
  ScopedVariable vhid(hid::kVhidDirVariable, nullptr);
  DeviceChangeSources withReaders;
  withReaders.readers = true;
  {
    Reports reports;
    const std::unique_ptr<DeviceChangeWatch> watch = WatchDeviceChanges(withReaders, reports.Notify());
    ASSERT_TRUE(reports.After(0));
    EXPECT_EQ(reports.Complete(), true);
  }
  class SilentService final : public pcsc::IService {
   public:
    uint32_t ListReaders(std::vector<std::string>& names, bool& reachable) override {
      names.clear();
      reachable = true;
      return 0;
    }
    uint32_t Connect(const std::string&, std::unique_ptr<pcsc::ICard>&) override { return pcsc::code::kNoSmartcard; }
  } service;
  pcsc::SetServiceForTesting(&service);
  {
    Reports reports;
    const std::unique_ptr<DeviceChangeWatch> watch = WatchDeviceChanges(withReaders, reports.Notify());
    EXPECT_TRUE(test::WaitFor([&] { return reports.Complete() == false; }));
  }
  pcsc::SetServiceForTesting(nullptr);
}

}  // namespace
}  // namespace vireo
