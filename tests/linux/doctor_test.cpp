// varnix-update doctor on emulated hidraw nodes, as a user runs it: one line
// per interface with the reason it is or is not taken, in both languages and
// in JSON, and an exit code that says whether a controller can be flashed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "hid/hid.h"
#include "platform/linux/linux_hid_bus.h"
#include "emulator/app_updater.h"
#include "tests/linux/child_process.h"
#include "tests/linux/hidraw_testbed.h"

namespace {

// Each test plugs emulated nodes into its own testbed, starts the built program as a child
// process, waits for its exit code and searches its output for expected text. Plugging order
// matters: the testbed hands out the lowest number not used before, so the first node becomes
// /dev/hidraw0 and the literal paths in the expected lines depend on it. The nodes stay plugged
// between runs, so one setup serves several languages or output formats.
constexpr std::chrono::milliseconds kRunLimit(20000);

class DoctorTest : public ::testing::Test {
 protected:
  // Only the vendor id varies between callers; the product id is always the updater's. The
  // firmware number 137 is what the expected lines show as 1.37, so the two must change together.
  // Returns the node's path, or an empty string when plugging fails.
  std::string PlugUpdater(std::uint16_t vendor_id) {
    sim::AppUpdaterConfig config;
    config.boot_version = 0x104;
    config.firmware_version = 137;
    return bed_.Plug(std::make_shared<sim::AppUpdater>(config),
                     {.vendor_id = vendor_id, .product_id = kUpdaterProductId});
  }
  // GoogleTest builds a new fixture for each test, so numbering starts again at hidraw0.
  umock::HidrawTestbed bed_;
};

// The added newline pins the end of the line, so extra text after the expected words fails the
// check. The start is not pinned. A miss does not stop the test, so one run reports all missing
// lines.
void ExpectLine(const std::string& out, const std::string& line) {
  EXPECT_NE(out.find(line + "\n"), std::string::npos) << "missing: " << line << "\nin:\n" << out;
}

TEST_F(DoctorTest, NamesEveryInterfaceAndWhyInBothLanguages) {
  // With no model behind it, the node still serves its descriptor and ids and accepts writes, but
  // never sends a report.
  bed_.Plug(nullptr, {.vendor_id = 0x046D, .product_id = 0xC52B});        // hidraw0: a receiver
  PlugUpdater(kMakerVendorId);                                           // hidraw1: a controller
  PlugUpdater(kStVendorId);                                              // hidraw2: closed to this user
  // Only the entry under /dev goes; the device stays in the emulated sysfs. The program can
  // therefore still list it, while opening it gives ENOENT, the reason expected in both the text
  // and the JSON below.
  ASSERT_TRUE(bed_.RemoveDevEntry("/dev/hidraw2"));
  bed_.Plug(nullptr, {.vendor_id = 0x1234, .product_id = kBootLoaderProductId});  // hidraw3: another maker's

  umock::ChildProcess en({VARNIX_UPDATE_PROGRAM, "--lang", "en", "doctor"});
  // One controller that can be flashed is enough for exit code 0, although the other three
  // interfaces are rejected.
  ASSERT_EQ(en.Wait(kRunLimit), 0) << en.Out() << en.Err();
  ExpectLine(en.Out(), "  /dev/hidraw0  046d:c52b  other ids: not a controller");
  ExpectLine(en.Out(), "  /dev/hidraw1  f055:5750  application-mode updater, firmware 1.37: can be flashed");
  ExpectLine(en.Out(), "  /dev/hidraw2  0483:5750  application-mode updater, but this user cannot open its node "
                       "(No such file or directory)");
  ExpectLine(en.Out(), "      the node is missing from /dev: udev has not made it (yet)");
  ExpectLine(en.Out(), "  /dev/hidraw3  1234:3208  another vendor id: product 0x3208 is the boot loader's, but "
                       "this build accepts it under vendor id 0xf055 only");
  ExpectLine(en.Out(), "      build it for this controller with -DMAKER_VENDOR_ID=0x1234");
  ExpectLine(en.Out(), "Result: a controller can be flashed: /dev/hidraw1");
  // Searched without a line end, because only the beginning of these lines is fixed here.
  EXPECT_NE(en.Out().find("  udev rule: "), std::string::npos);
  EXPECT_NE(en.Out().find("  vendor id: 0xf055 is a placeholder"), std::string::npos);

  umock::ChildProcess zh({VARNIX_UPDATE_PROGRAM, "--lang", "zh", "doctor"});
  ASSERT_EQ(zh.Wait(kRunLimit), 0) << zh.Out() << zh.Err();
  ExpectLine(zh.Out(), "  /dev/hidraw0  046d:c52b  其他标识：不是控制器");
  ExpectLine(zh.Out(), "  /dev/hidraw1  f055:5750  应用模式升级器，固件 1.37：可以写入");
  ExpectLine(zh.Out(), "  /dev/hidraw3  1234:3208  其他厂商标识：产品 0x3208 是引导程序的产品号，但本程序只接受厂商标识为 "
                       "0xf055 的");
  ExpectLine(zh.Out(), "结果：可以写入控制器：/dev/hidraw1");

  umock::ChildProcess json({VARNIX_UPDATE_PROGRAM, "--json", "doctor"});
  ASSERT_EQ(json.Wait(kRunLimit), 0) << json.Err();
  // Adjacent literals join into one fragment, and commas separate the fragments. Field order
  // inside a fragment therefore matters, while the order of the fragments in the output is not
  // checked.
  for (const char* verdict : {"\"path\":\"/dev/hidraw0\",\"vendor_id\":\"0x046d\",\"product_id\":\"0xc52b\","
                              "\"verdict\":\"other-ids\"",
                              "\"path\":\"/dev/hidraw1\",\"vendor_id\":\"0xf055\",\"product_id\":\"0x5750\","
                              "\"verdict\":\"controller\",\"personality\":\"app-updater\",\"firmware\":\"1.37\"",
                              "\"path\":\"/dev/hidraw2\",\"vendor_id\":\"0x0483\",\"product_id\":\"0x5750\","
                              "\"verdict\":\"no-access\"",
                              "\"verdict\":\"other-vendor-id\",\"personality\":\"boot-loader\"",
                              "\"open_error\":\"ENOENT\"", "\"event\":\"checks\"",
                              "\"event\":\"outcome\",\"result\":\"done\",\"exit_code\":0"})
    EXPECT_NE(json.Out().find(verdict), std::string::npos) << verdict << "\n" << json.Out();
}

TEST_F(DoctorTest, NothingToFlashExitsThreeAndListPointsToDoctor) {
  bed_.Plug(nullptr, {.vendor_id = 0x046D, .product_id = 0xC52B});
  PlugUpdater(kMakerVendorId);
  // This takes away the only updater's node, leaving just the receiver, hence exit code 3.
  ASSERT_TRUE(bed_.RemoveDevEntry("/dev/hidraw1"));
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "--lang", "en", "doctor"});
  EXPECT_EQ(run.Wait(kRunLimit), 3) << run.Err();
  ExpectLine(run.Out(), "Result: no controller can be flashed");
  EXPECT_NE(run.Out().find("      fix: the udev rule"), std::string::npos) << run.Out();

  umock::ChildProcess list({VARNIX_UPDATE_PROGRAM, "--lang", "en", "list"});
  EXPECT_EQ(list.Wait(kRunLimit), 3);
  // The hint is expected on the error stream, not in the list itself.
  EXPECT_NE(list.Err().find("'varnix-update doctor'"), std::string::npos) << list.Err();
}

TEST_F(DoctorTest, AControllerHeldByAnotherProgramIsNamedAndLeftAlone) {
  const std::string node = PlugUpdater(kMakerVendorId);
  std::unique_ptr<platform::HidBus> bus = platform::MakeLinuxHidBus();
  // Declared after the bus it refers to, so it is destroyed first.
  CHid first(*bus);
  ASSERT_EQ(first.DetectDevice(), 1);
  ASSERT_EQ(first.OpenDevice(), 1);
  // Counted after opening, so any reports this process sent while detecting and opening are not
  // blamed on the child. The testbed records writes from every process, which makes the later
  // comparison meaningful.
  const std::size_t writes_before = bed_.Writes(node).size();
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "--lang", "en", "doctor"});
  EXPECT_EQ(run.Wait(kRunLimit), 3) << run.Err();
  ExpectLine(run.Out(), "  " + node + "  f055:5750  application-mode updater, held by another program of ours "
                        "(another varnix-update or the desktop program is using it): close that program first");
  EXPECT_EQ(bed_.Writes(node).size(), writes_before) << "doctor wrote to a held controller";
}

TEST_F(DoctorTest, NamesAnInterfaceWhoseReportsAreNotTheChannels) {
  // A controller's other interface (a gamepad's, 8-byte reports) beside its
  // 64-byte vendor channel: nothing is written to it.
  const std::string other = bed_.Plug(nullptr, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId,
                                                .report_bytes = 8});
  // Both nodes carry the same ids, so ids alone cannot tell the channel from the other interface.
  PlugUpdater(kMakerVendorId);
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "--lang", "en", "doctor"});
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Err();
  // The 8/8 is input and output size: the emulated descriptor applies the one report_bytes value
  // to both.
  ExpectLine(run.Out(), "  " + other + "  f055:5750  interface 0 of a composite controller (reports of 8/8 bytes): "
                        "not its update channel, left alone");
  ExpectLine(run.Out(), "  /dev/hidraw1  f055:5750  application-mode updater, firmware 1.37: can be flashed");
  // The record starts when the node is plugged, so empty means nothing was written up to this
  // point.
  EXPECT_TRUE(bed_.Writes(other).empty()) << "doctor wrote to an interface that is not the channel";
  umock::ChildProcess zh({VARNIX_UPDATE_PROGRAM, "--lang", "zh", "doctor"});
  ASSERT_EQ(zh.Wait(kRunLimit), 0) << zh.Err();
  ExpectLine(zh.Out(), "  " + other + "  f055:5750  复合设备控制器的接口 0（报告 8/8 字节）：不是升级通道，不使用");
}

}  // namespace
