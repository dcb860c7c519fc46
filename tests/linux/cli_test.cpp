// varnix-update itself, as a user runs it, on emulated hidraw nodes: the
// program is started as a child process in the same emulated system, and
// this process serves its reads and writes from the emulated controllers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "hid/hid.h"
#include "platform/linux/linux_hid_bus.h"
#include "emulator/app_updater.h"
#include "support/test_files.h"
#include "tests/linux/child_process.h"
#include "tests/linux/hidraw_testbed.h"

namespace {

using std::chrono::milliseconds;
using testing_support::RecordSpec;

constexpr milliseconds kRunLimit(20000);

class CliTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::AppUpdater> PlugUpdater(std::uint32_t version = 137) {
    sim::AppUpdaterConfig config;
    config.boot_version = 0x104;  // no minimum-version rule
    config.firmware_version = version;
    auto updater = std::make_shared<sim::AppUpdater>(config);
    bed_.Plug(updater, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
    return updater;
  }
  void PlugForeign() { bed_.Plug(nullptr, {.vendor_id = 0x046D, .product_id = 0xC52B}); }

  static std::string Ids(std::uint16_t vid, std::uint16_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vid, pid);
    return text;
  }

  umock::HidrawTestbed bed_;
  testing_support::TempDir dir_;
};

TEST_F(CliTest, ListShowsTheControllersAndNothingElse) {
  PlugForeign();
  PlugUpdater();
  bed_.Plug(nullptr, {.vendor_id = kMakerVendorId, .product_id = kBootLoaderProductId});
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "list"});
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Err();
  // The updater is probed for its version; the boot loader here has nothing
  // behind its node and is named as not answering.
  EXPECT_EQ(run.Out(), "/dev/hidraw1  application-mode updater  " + Ids(kMakerVendorId, kUpdaterProductId) +
                           "  firmware 1.37\n/dev/hidraw2  boot loader  " +
                           Ids(kMakerVendorId, kBootLoaderProductId) + "  does not answer\n");
}

TEST_F(CliTest, ListWithoutAControllerExitsThreeWithAHint) {
  PlugForeign();
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "list"});
  EXPECT_EQ(run.Wait(kRunLimit), 3);
  EXPECT_EQ(run.Out(), "");
  EXPECT_NE(run.Err().find("no controller found"), std::string::npos) << run.Err();
  EXPECT_NE(run.Err().find("udev rule"), std::string::npos) << "the permission hint";
  EXPECT_NE(run.Err().find("replug"), std::string::npos) << "the replug hint";
}

TEST_F(CliTest, ListNamesAControllerThatCannotBeOpened) {
  PlugUpdater();
  ASSERT_TRUE(bed_.RemoveDevEntry("/dev/hidraw0"));
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "list"});
  EXPECT_EQ(run.Wait(kRunLimit), 3);
  EXPECT_NE(run.Err().find("/dev/hidraw0 is a controller (" + Ids(kMakerVendorId, kUpdaterProductId) +
                           "), but this user cannot open it: "),
            std::string::npos)
      << run.Err();
}

TEST_F(CliTest, FlashWritesThePackageToTheController) {
  auto updater = PlugUpdater(137);
  const RecordSpec record{.version = 140, .length = 500};
  const std::wstring package = dir_.Write("fw.dat", testing_support::PackageBytes({record}));
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "flash", std::string(package.begin(), package.end()), "--yes"});
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Out() << run.Err();
  EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
  EXPECT_NE(run.Out().find("New firmware 1.40 and current is 1.37"), std::string::npos) << run.Out();
}

TEST_F(CliTest, WithoutACommandItWaitsForAControllerAndNamesIt) {
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM});
  ASSERT_TRUE(run.WaitForOutput("Waiting for a controller", kRunLimit)) << run.Out() << run.Err();
  PlugUpdater(0x0002008C);
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Out() << run.Err();
  EXPECT_NE(run.Out().find("Controller: application-mode updater at /dev/hidraw0, firmware 1.40 beta2"),
            std::string::npos)
      << run.Out();
}

TEST_F(CliTest, WaitingEndsCleanlyOnCtrlC) {
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM});
  ASSERT_TRUE(run.WaitForOutput("Waiting for a controller", kRunLimit)) << run.Out() << run.Err();
  const auto start = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(kRunLimit), 130) << run.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

}  // namespace

namespace {

// Two programs on one controller: this process holds it through the real
// backend, as an open dialog does; the terminal program, a second process,
// must write nothing, say why, and still list it.
TEST_F(CliTest, ASecondProgramLeavesAHeldControllerAlone) {
  auto updater = PlugUpdater(137);
  const RecordSpec record{.version = 140, .length = 500};
  const std::wstring package = dir_.Write("fw.dat", testing_support::PackageBytes({record}));
  const std::string node = "/dev/hidraw0";

  std::unique_ptr<platform::HidBus> bus = platform::MakeLinuxHidBus();
  CHid first(*bus);
  ASSERT_EQ(first.DetectDevice(), 1);
  ASSERT_EQ(first.OpenDevice(), 1);
  const std::size_t writes_before = bed_.Writes(node).size();

  {
    umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "flash", std::string(package.begin(), package.end()), "--yes"});
    EXPECT_NE(run.Wait(kRunLimit), 0) << run.Out() << run.Err();
    EXPECT_NE((run.Out() + run.Err()).find("the controller is in use by another program"), std::string::npos)
        << run.Out() << run.Err();
  }
  {
    // Without --yes it would ask first, and the first program may have let
    // go by the answer: held at the probe, it gives up there and asks
    // nothing.
    umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "flash", std::string(package.begin(), package.end())});
    EXPECT_NE(run.Wait(kRunLimit), 0) << run.Out() << run.Err();
    EXPECT_NE((run.Out() + run.Err()).find("the controller is in use by another program"), std::string::npos)
        << run.Out() << run.Err();
    EXPECT_EQ(run.Out().find("OK to flash?"), std::string::npos) << run.Out();
  }
  {
    umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "list"});
    EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Err();
    EXPECT_NE(run.Out().find(node), std::string::npos) << run.Out();
  }
  EXPECT_EQ(bed_.Writes(node).size(), writes_before) << "the second program wrote to a held controller";
  EXPECT_EQ(updater->FirmwareVersion(), 137u);

  // Once the first program lets go, the second one flashes.
  first.CloseDevice();
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "flash", std::string(package.begin(), package.end()), "--yes"});
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Out() << run.Err();
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
}

}  // namespace
