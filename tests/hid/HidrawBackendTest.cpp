// The hidraw backend's paths over a sysfs tree built by the test, laid out
// as the kernel lays it out for USB keys (there is no hidraw device here).
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/HidHidraw.h"
#include "support/Result.h"
#include "support/VhidTestPeer.h"

namespace vireo::hid {
namespace {

namespace fs = std::filesystem;

// The CTAPHID report descriptor: usage page 0xF1D0, 64-byte input and
// output reports, no report ids.
const std::vector<uint8_t> kFidoDescriptor = {
    0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF,
    0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26, 0xFF,
    0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};

class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (fs::temp_directory_path() / "hidraw-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "sys/class/hidraw");
    fs::create_directories(root_ / "dev");
  }
  ~FakeSysfs() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string sys() const { return (root_ / "sys").string(); }
  std::string dev() const { return (root_ / "dev").string(); }

  // A USB device with `interfaceCount` interfaces; one HID interface of it
  // (`interfaceNumber`) becomes `node`.
  void AddUsbNode(const std::string& node, const std::string& usbDevice, int interfaceCount,
                  int interfaceNumber, const std::string& hidName) {
    const fs::path usbDir = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1" / usbDevice;
    fs::create_directories(usbDir);
    std::ofstream(usbDir / "bNumInterfaces") << " " << interfaceCount << "\n";
    char interfaceName[64];
    std::snprintf(interfaceName, sizeof interfaceName, "%s:1.%d", usbDevice.c_str(), interfaceNumber);
    const fs::path interfaceDir = usbDir / interfaceName;
    fs::create_directories(interfaceDir);
    char number[8];
    std::snprintf(number, sizeof number, "%02x\n", interfaceNumber);
    std::ofstream(interfaceDir / "bInterfaceNumber") << number;
    AddHidDevice(node, interfaceDir / hidName);
  }

  // A HID device on another bus (Bluetooth, uhid): no USB parents.
  void AddOtherNode(const std::string& node, const std::string& hidName) {
    AddHidDevice(node, root_ / "sys/devices/virtual/misc/uhid" / hidName);
  }

  void RemoveNode(const std::string& node) { fs::remove(root_ / "sys/class/hidraw" / node); }
  // Unplugged as the kernel does it: the sysfs entry and the /dev node go.
  void UnplugNode(const std::string& node) {
    RemoveNode(node);
    fs::remove(root_ / "dev" / node);
  }

 private:
  void AddHidDevice(const std::string& node, const fs::path& hidDir) {
    const fs::path nodeDir = hidDir / "hidraw" / node;
    fs::create_directories(nodeDir);
    std::ofstream(hidDir / "report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(kFidoDescriptor.data()),
               static_cast<std::streamsize>(kFidoDescriptor.size()));
    fs::create_directory_symlink(fs::relative(hidDir, nodeDir), nodeDir / "device");
    fs::create_directory_symlink(fs::relative(nodeDir, root_ / "sys/class/hidraw"),
                                 root_ / "sys/class/hidraw" / node);
    std::ofstream(root_ / "dev" / node) << "";  // stands in for the character device
  }

  fs::path root_;
};

constexpr char kGuid[] = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

class HidrawPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysfs_.AddUsbNode("hidraw0", "1-1", 2, 0, "0003:2C7B:FC26.0001");   // composite, interface 0
    sysfs_.AddUsbNode("hidraw1", "1-1", 2, 1, "0003:2C7B:FC26.0002");   // composite, interface 1
    sysfs_.AddUsbNode("hidraw2", "1-2", 1, 0, "0003:4D62:0011.0003");   // single interface
    sysfs_.AddUsbNode("hidraw10", "1-3", 1, 0, "0003:4D62:0011.0010");  // same ids, other key
    sysfs_.AddOtherNode("hidraw3", "0006:2C7B:F026.0004");              // not on USB
  }

  FakeSysfs sysfs_;
  HidrawBackend backend_{sysfs_.sys(), sysfs_.dev(), [this] { return backend_.SysfsNodes(); }};
};

TEST_F(HidrawPathTest, PathsCarryTheIdentityAndInterfaceOfCompositeDevicesOnly) {
  struct Case {
    const char* node;
    std::string path;
    uint16_t vendorId;
    uint16_t productId;
    int interfaceNumber;
  };
  const std::string prefix = "\\\\?\\hid#";
  const Case cases[] = {
      {"hidraw0", prefix + "vid_2c7b&pid_fc26&mi_00#0003:2c7b:fc26.0001" + kGuid, 0x2c7b, 0xfc26, 0},
      {"hidraw1", prefix + "vid_2c7b&pid_fc26&mi_01#0003:2c7b:fc26.0002" + kGuid, 0x2c7b, 0xfc26, 1},
      {"hidraw2", prefix + "vid_4d62&pid_0011#0003:4d62:0011.0003" + kGuid, 0x4d62, 0x0011, -1},
      {"hidraw3", prefix + "vid_2c7b&pid_f026#0006:2c7b:f026.0004" + kGuid, 0x2c7b, 0xf026, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const auto info = backend_.DescribeNode(c.node);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->path, c.path);
    EXPECT_EQ(info->vendorId, c.vendorId);
    EXPECT_EQ(info->productId, c.productId);
    EXPECT_EQ(info->interfaceNumber, c.interfaceNumber);
    // Only a composite device's path names an interface.
    EXPECT_EQ(info->path.find("mi_") != std::string::npos, c.interfaceNumber >= 0);
    EXPECT_EQ(backend_.NodeForPath(c.path), c.node);
  }
}

TEST_F(HidrawPathTest, NoPathIsAPrefixOfAnotherAndEachEndsAtItsFirstBrace) {
  const std::vector<InterfaceInfo> listed = backend_.List();
  ASSERT_EQ(listed.size(), 5u);
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string& path = listed[i].path;
    EXPECT_EQ(path.find('}'), path.size() - 1) << path;  // the transports cut after the first '}'
    EXPECT_LE(path.size(), 259u);
    if (i > 0) {
      EXPECT_LT(listed[i - 1].path, path);  // sorted
    }
    for (size_t j = 0; j < listed.size(); ++j) {
      if (i != j) {
        EXPECT_NE(listed[j].path.rfind(path, 0), 0u) << path << " begins " << listed[j].path;
      }
    }
  }
}

TEST_F(HidrawPathTest, PathsMapBackOnlyToThePresentNodeTheyName) {
  const auto info = backend_.DescribeNode("hidraw1");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(backend_.IsPresent(info->path));

  std::string upper = info->path;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(backend_.NodeForPath(upper), "hidraw1");  // paths compare without regard to case

  const std::string prefix = "\\\\?\\hid#";
  for (const std::string& path : {
           // right instance, wrong identity
           prefix + "vid_2c7b&pid_fc26&mi_00#0003:2c7b:fc26.0002" + kGuid,
           // an instance that is not there
           prefix + "vid_2c7b&pid_fc26&mi_01#0003:2c7b:fc26.0009" + kGuid,
           // cut short
           prefix + "vid_2c7b&pid_fc26&mi_01#0003:2c7b:fc26.0002",
           prefix + "vid_2c7b&pid_fc26&mi_01#../../hidraw1" + kGuid,
           std::string("/dev/hidraw1"),
       }) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(backend_.NodeForPath(path).has_value());
    EXPECT_FALSE(backend_.IsPresent(path));
    std::unique_ptr<IHidDevice> device;
    EXPECT_EQ(backend_.Open(path, Access::ReadWrite, device), result::kOsFileNotFound);
  }

  sysfs_.RemoveNode("hidraw1");  // unplugged
  EXPECT_FALSE(backend_.IsPresent(info->path));
  std::unique_ptr<IHidDevice> device;
  EXPECT_EQ(backend_.Open(info->path, Access::ReadWrite, device), result::kOsFileNotFound);
}

TEST_F(HidrawPathTest, NodesThatSysfsDoesNotDescribeAreSkipped) {
  fs::create_directories(fs::path(sysfs_.sys()) / "class/hidraw/hidraw7");  // no device link
  EXPECT_FALSE(backend_.DescribeNode("hidraw7").has_value());
  EXPECT_FALSE(backend_.DescribeNode("../hidraw0").has_value());
  EXPECT_FALSE(backend_.DescribeNode("hidrawX").has_value());
  EXPECT_EQ(backend_.List().size(), 5u);
}

TEST_F(HidrawPathTest, OpenMapsMissingNodeToFileNotFoundAndHonoursFeatureOnlyAccess) {
  const auto info = backend_.DescribeNode("hidraw0");
  ASSERT_TRUE(info.has_value());
  fs::remove(fs::path(sysfs_.dev()) / "hidraw0");
  std::unique_ptr<IHidDevice> device;
  EXPECT_EQ(backend_.Open(info->path, Access::ReadWrite, device), result::kOsFileNotFound);

  // The stand-in node is a plain file: good enough to check what a
  // feature-only handle refuses before it ever touches the node.
  const auto other = backend_.DescribeNode("hidraw2");
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(backend_.Open(other->path, Access::None, device), result::kOk);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->InputReportLength(), 65u);   // from the report descriptor
  EXPECT_EQ(device->OutputReportLength(), 65u);
  uint8_t report[kReportLength] = {};
  EXPECT_EQ(device->WriteOutputReport(report), result::kOsAccessDenied);
  EXPECT_EQ(device->ReadInputReport(report, sizeof report, 0), -1);
  uint32_t osError = 0;
  EXPECT_EQ(device->ReadInputReport(report, sizeof report, 0, &osError), -1);
  EXPECT_EQ(osError, result::kOsAccessDenied);
  EXPECT_EQ(fs::file_size(fs::path(sysfs_.dev()) / "hidraw2"), 0u);  // nothing was written
}

TEST(HidrawNodeSet, ListingAsksAgainOnlyWhenTheNodesChange) {
  FakeSysfs sysfs;
  sysfs.AddUsbNode("hidraw0", "1-1", 1, 0, "0003:2C7B:F025.0001");
  const HidrawBackend sysfsOnly(sysfs.sys(), sysfs.dev());
  int listings = 0;
  HidrawBackend backend(sysfs.sys(), sysfs.dev(), [&] {
    ++listings;
    return sysfsOnly.SysfsNodes();
  });
  const std::string first = std::string(kHidrawPathPrefix) + "vid_2c7b&pid_f025#0003:2c7b:f025.0001" + kGuid;

  struct Step {
    const char* what;
    std::function<void()> change;
    int listings;             // the lister's calls so far
    std::vector<std::string>  paths;
  };
  const std::string second = std::string(kHidrawPathPrefix) + "vid_2c7b&pid_f025#0003:2c7b:f025.0002" + kGuid;
  const std::string third = std::string(kHidrawPathPrefix) + "vid_2c7b&pid_f025#0003:2c7b:f025.0003" + kGuid;
  const Step steps[] = {
      {"first listing", [] {}, 1, {first}},
      {"nothing changed", [] {}, 1, {first}},
      {"a key comes", [&] { sysfs.AddUsbNode("hidraw1", "1-2", 1, 0, "0003:2C7B:F025.0002"); }, 2, {first, second}},
      {"nothing changed", [] {}, 2, {first, second}},
      {"a key goes", [&] { sysfs.UnplugNode("hidraw1"); }, 3, {first}},
      {"a new key under an old node name",
       [&] {
         sysfs.UnplugNode("hidraw0");
         sysfs.AddUsbNode("hidraw0", "1-3", 1, 0, "0003:2C7B:F025.0003");
       },
       4, {third}},
      {"nothing changed", [] {}, 4, {third}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<std::string> paths;
    for (const InterfaceInfo& info : backend.List()) paths.push_back(info.path);
    EXPECT_EQ(paths, step.paths);
    EXPECT_EQ(listings, step.listings);
    // Presence and the path look-up follow the same node set.
    for (const std::string& path : {first, second, third}) {
      const bool listed = std::find(step.paths.begin(), step.paths.end(), path) != step.paths.end();
      EXPECT_EQ(backend.IsPresent(path), listed) << path;
    }
  }
}

TEST(ReportTransferError, OnlyAKeyThatWentIsNotConnected) {
  struct Case {
    int error;
    uint32_t code;
  };
  const Case cases[] = {
      {EPIPE, result::kOsGenFailure},  // a stalled request: the key is there, ask again
      {EIO, result::kOsGenFailure},
      {EPROTO, result::kOsGenFailure},
      {ENODEV, result::kOsDeviceNotConnected},
      {ESHUTDOWN, result::kOsDeviceNotConnected},
      {ETIMEDOUT, result::kOsSemTimeout},
      {EILSEQ, result::kOsCrc},  // a CRC error on the bus ends a feature exchange as it does elsewhere
      {EACCES, result::kOsAccessDenied},
      {EPERM, result::kOsAccessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportTransferError(c.error), c.code) << std::strerror(c.error);
  }
}

TEST(ReportDescriptor, LengthsIncludeTheReportIdByte) {
  const auto fido = ParseReportDescriptor(kFidoDescriptor);
  ASSERT_TRUE(fido.has_value());
  EXPECT_EQ(fido->input, 65u);
  EXPECT_EQ(fido->output, 65u);
  EXPECT_EQ(fido->feature, 1u);
  EXPECT_FALSE(fido->numbered);

  // Report 1: 8-byte input; report 2: 16-byte input and a 4-byte feature,
  // the feature's size set inside a push/pop pair.
  const std::vector<uint8_t> numbered = {
      0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
      0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02,
      0x85, 0x02, 0x95, 0x10, 0x81, 0x02,
      0xA4, 0x95, 0x04, 0xB1, 0x02, 0xB4,
      0xC0};
  const auto lengths = ParseReportDescriptor(numbered);
  ASSERT_TRUE(lengths.has_value());
  EXPECT_TRUE(lengths->numbered);
  EXPECT_EQ(lengths->input, 17u);
  EXPECT_EQ(lengths->output, 1u);
  EXPECT_EQ(lengths->feature, 5u);
}

TEST(ReportDescriptor, DescriptorsThatCannotBeWalkedGiveNothing) {
  const std::vector<std::vector<uint8_t>> broken = {
      {},
      {0x06, 0xD0},                    // item cut short
      {0x75, 0x08, 0x96, 0x40},        // two-byte count cut short
      {0xFE, 0x05, 0x00, 0x01},        // long item cut short
      {0xB4},                          // pop without push
  };
  for (const auto& descriptor : broken) EXPECT_FALSE(ParseReportDescriptor(descriptor).has_value());
}

TEST(ReportDescriptor, ReportsLongerThanTheKernelAcceptsGiveNothing) {
  // 16384 one-byte fields: the longest report there is.
  const auto longest = ParseReportDescriptor({0x75, 0x08, 0x96, 0x00, 0x40, 0x81, 0x02});
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->input, 16385u);
  const std::vector<std::vector<uint8_t>> tooLong = {
      {0x75, 0x08, 0x96, 0x01, 0x40, 0x81, 0x02},  // 16385 one-byte fields
      // the largest size and count, twice: a sum that would wrap 64 bits
      {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02},
  };
  for (const auto& descriptor : tooLong) EXPECT_FALSE(ParseReportDescriptor(descriptor).has_value());
}

TEST(HidrawBackendSystem, ListsWithHidapiWithoutFailing) {
  // The machine may have no HID devices at all; whatever it has must come
  // back in path form and be present.
  HidrawBackend backend;
  for (const InterfaceInfo& info : backend.List()) {
    EXPECT_TRUE(backend.Handles(info.path)) << info.path;
  }
  EXPECT_FALSE(backend.IsPresent("\\\\?\\hid#vid_0000&pid_0000#none#{x}"));
}

}  // namespace
}  // namespace vireo::hid
