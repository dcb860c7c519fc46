// A controller by where it is plugged, on the Linux backend: the testbed
// numbers hidraw nodes as the kernel does, controllers restart onto a new
// node on the same port, a composite controller's gamepad interface is
// never written to, a second program is refused on every node of a held
// controller, the udev monitor recovers from an error, and the terminal
// program follows a restarting controller to "Verified".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/app_updater.h"
#include "hid/discovery.h"
#include "hid/hid.h"
#include "platform/linux/linux_hid_bus.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "protocol/update_session.h"
#include "support/scripted_observer.h"
#include "support/test_files.h"
#include "tests/linux/event_log.h"
#include "tests/linux/hidraw_testbed.h"
#ifdef VARNIX_UPDATE_PROGRAM
#include "tests/linux/child_process.h"
#endif

namespace {

using std::chrono::milliseconds;
using testing_support::RecordSpec;

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Restarts (off the bus, back `after_ms` later) when it takes its first report.
class RestartsAtFirstReport final : public sim::Device {
 public:
  explicit RestartsAtFirstReport(std::uint32_t after_ms) : after_ms_(after_ms) {}
  bool OnOutputReport(const sim::Report&, sim::DeviceIo& io) override {
    if (!restarted_) io.RequestRestart(platform::MsToUs(after_ms_), nullptr);
    restarted_ = true;
    return true;
  }

 private:
  const std::uint32_t after_ms_;
  bool restarted_ = false;
};

using Events = umock::EventLog;

bool WaitUntil(const std::function<bool()>& cond, milliseconds limit = milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class LinuxIdentityTest : public ::testing::Test {
 protected:
  LinuxIdentityTest() {
    // Lock files of this test's own, apart from any other run's.
    if (const char* old = std::getenv("VARNIX_LOCK_DIR")) old_lock_dir_ = old;
    setenv("VARNIX_LOCK_DIR", dir_.path().c_str(), 1);
  }
  ~LinuxIdentityTest() override {
    if (old_lock_dir_.empty())
      unsetenv("VARNIX_LOCK_DIR");
    else
      setenv("VARNIX_LOCK_DIR", old_lock_dir_.c_str(), 1);
  }
  std::string old_lock_dir_;
  umock::HidrawTestbed bed_;
  testing_support::TempDir dir_;
  std::unique_ptr<platform::HidBus> bus_ = platform::MakeLinuxHidBus();
};

// --- The testbed numbers nodes as the kernel does ---

TEST_F(LinuxIdentityTest, NodeNumbersAreTheLowestFreeAndHeldWhileOpen) {
  const std::string a = bed_.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 1});
  const std::string b = bed_.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 2});
  EXPECT_EQ(a, "/dev/hidraw0");
  EXPECT_EQ(b, "/dev/hidraw1");
  auto open_b = bus_->Open(W(b), platform::OpenMode::kRead);
  ASSERT_TRUE(open_b);
  EXPECT_EQ(bed_.OpenDescriptors(b), 1);
  ASSERT_TRUE(bed_.Unplug(b));
  // hidraw1 is gone but still open here: the next device does not get it.
  const std::string c = bed_.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 3});
  EXPECT_EQ(c, "/dev/hidraw2");
  open_b.reset();
  EXPECT_EQ(bed_.OpenDescriptors(b), 0) << "the testbed sees the close";
  platform::HidAttributes attrs;
  auto probe = bus_->Open(W(c), platform::OpenMode::kProbe);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->GetAttributes(&attrs));
  EXPECT_EQ(attrs.product_id, 3) << "the node is the new device's";
}

TEST_F(LinuxIdentityTest, ARestartWhileOpenComesBackOnANewNodeOnTheSamePort) {
  const std::string first = bed_.Plug(std::make_shared<RestartsAtFirstReport>(200),
                                      {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
  const int port = bed_.PortOf(first);
  platform::HidInterfaceDetails before;
  ASSERT_TRUE(bus_->Describe(W(first), &before));
  auto write = bus_->Open(W(first), platform::OpenMode::kWrite);
  ASSERT_TRUE(write);
  std::uint8_t report[platform::kReportSize] = {};
  ASSERT_TRUE(write->Write(report));
  ASSERT_TRUE(bed_.WaitRemoved(first, 3000));
  ASSERT_TRUE(WaitUntil([&] { return !bed_.NodeOnPort(port).empty(); }));
  const std::string again = bed_.NodeOnPort(port);
  EXPECT_NE(again, first) << "the old node is still open here";
  EXPECT_FALSE(write->Write(report));
  EXPECT_TRUE(write->Gone()) << "the old node says it is gone";
  platform::HidInterfaceDetails after;
  ASSERT_TRUE(bus_->Describe(W(again), &after));
  EXPECT_EQ(after.port, before.port);
  EXPECT_EQ(after.serial, before.serial);
}

// --- What the backend says of an interface ---

TEST_F(LinuxIdentityTest, DescribeGivesThePortSerialInterfaceAndReportSizes) {
  const std::string pad = bed_.Plug(nullptr, {.vendor_id = kMakerVendorId,
                                              .product_id = kUpdaterProductId,
                                              .report_bytes = 8,
                                              .port = 4,
                                              .interface_number = 0,
                                              .output_report = false,
                                              .serial = "A1B2"});
  const std::string channel = bed_.Plug(std::make_shared<sim::AppUpdater>(sim::AppUpdaterConfig()),
                                        {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId, .port = 4,
                                         .interface_number = 1});
  platform::HidInterfaceDetails p, c;
  ASSERT_TRUE(bus_->Describe(W(pad), &p));
  ASSERT_TRUE(bus_->Describe(W(channel), &c));
  EXPECT_EQ(p.port, L"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4");
  EXPECT_EQ(p.serial, L"A1B2");
  EXPECT_EQ(c.port, p.port) << "one USB device";
  EXPECT_EQ(c.serial, p.serial);
  EXPECT_EQ(p.interface_number, 0);
  EXPECT_EQ(c.interface_number, 1);
  EXPECT_EQ(p.input_report_bytes, 8);
  EXPECT_EQ(p.output_report_bytes, 0);
  EXPECT_EQ(c.input_report_bytes, 64);
  EXPECT_EQ(c.output_report_bytes, 64);

  // One controller, its channel; the probe of a session writes nothing to
  // the gamepad interface.
  const std::vector<FoundController> found = FindControllers(*bus_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, W(channel));
  platform::RealClock clock;
  testing_support::ScriptedObserver observer;
  UpdateSession session(*bus_, clock, observer);
  ASSERT_TRUE(session.Examine());
  EXPECT_EQ(session.DeviceVersion(), 137u);
  EXPECT_TRUE(bed_.Writes(pad).empty());
  EXPECT_FALSE(bed_.Writes(channel).empty());
}

// --- One program per controller, by its identity ---

TEST_F(LinuxIdentityTest, AHeldControllerIsRefusedOnItsNewNodeAfterARestart) {
  const std::string first = bed_.Plug(std::make_shared<RestartsAtFirstReport>(100),
                                      {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
  const int port = bed_.PortOf(first);
  std::unique_ptr<platform::HidBus> other_bus = platform::MakeLinuxHidBus();
  CHid ours(*bus_);
  CHid other(*other_bus);
  ASSERT_EQ(ours.DetectDevice(), 1);
  ASSERT_EQ(ours.OpenDevice(), 1);
  const std::uint8_t payload[1] = {0};
  ASSERT_EQ(ours.WriteReport(payload, 1), 1);  // the controller restarts
  ASSERT_TRUE(bed_.WaitRemoved(first, 3000));
  ASSERT_TRUE(WaitUntil([&] { return !bed_.NodeOnPort(port).empty(); }));
  const std::string again = bed_.NodeOnPort(port);

  ASSERT_EQ(other.DetectDevice(), 1);
  EXPECT_EQ(other.DevicePath(), W(again));
  EXPECT_EQ(other.OpenDevice(), 0);
  EXPECT_TRUE(other.ControllerBusy()) << "the same controller, on its new node, is still ours";
  EXPECT_TRUE(bed_.Writes(again).empty());

  ASSERT_EQ(ours.FollowDevice(), 1);
  EXPECT_EQ(ours.DevicePath(), W(again));
  EXPECT_EQ(ours.OpenDevice(), 1);
  ours.CloseDevice();
  EXPECT_EQ(other.OpenDevice(), 1) << "let go, it is free";
}

// --- The udev monitor recovers ---

TEST_F(LinuxIdentityTest, AMonitorErrorIsRecoveredAndWhatChangedMeanwhileIsReported) {
  const std::string stays = bed_.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 1});
  const std::string goes = bed_.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 2});
  Events events;
  auto registration = bus_->RegisterNotifications(&events);
  ASSERT_TRUE(registration);
  std::string came;
  ASSERT_TRUE(platform::InjectMonitorError(*registration, [&] {
    // While the monitor is down: its events are lost.
    ASSERT_TRUE(bed_.Unplug(goes));
    came = bed_.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 3});
  }));
  std::vector<std::uint32_t> got = events.WaitFor(2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{platform::kDeviceArrival, platform::kDeviceRemoveComplete}));
  // And it goes on hearing.
  ASSERT_TRUE(bed_.Unplug(stays));
  EXPECT_EQ(events.WaitFor(3).size(), 3u);
  EXPECT_EQ(events.WaitFor(3).back(), platform::kDeviceRemoveComplete);
}

// --- The terminal program, as a user runs it ---

#ifdef VARNIX_UPDATE_PROGRAM
constexpr milliseconds kRunLimit(30000);

// The updater restarts 1.5 s after SET_FIRMWARE_END and comes back on the
// same port reporting the new version: the terminal follows it there.
TEST_F(LinuxIdentityTest, TerminalFlashOfARestartingUpdaterEndsVerified) {
  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;
  config.firmware_version = 137;
  config.envelope.restart_after_end_ms = 1500;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  const std::string first = bed_.Plug(updater, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
  const int port = bed_.PortOf(first);
  const std::wstring package = dir_.Write("fw.dat", testing_support::PackageBytes({RecordSpec{.version = 140, .length = 500}}));
  umock::ChildProcess run(
      {VARNIX_UPDATE_PROGRAM, "--lang", "en", "-v", "flash", std::string(package.begin(), package.end()), "--yes"});
  ASSERT_TRUE(bed_.WaitRemoved(first, 20000)) << run.Err();
  // The program lets go of the node of a controller that left (so the
  // kernel can free its number) long before the controller comes back...
  ASSERT_TRUE(WaitUntil([&] { return bed_.OpenDescriptors(first) == 0; }, milliseconds(1000)))
      << "the program still has the old node open";
  // ...and comes back on another node (here, a number is never used twice).
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Out() << run.Err();
  EXPECT_NE(run.Out().find("Verified"), std::string::npos) << run.Out();
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
  const std::string again = bed_.NodeOnPort(port);
  EXPECT_NE(again, first);
  EXPECT_NE(run.Err().find("the controller is back on " + again), std::string::npos) << run.Err();
}

// A composite controller restarts whole after SET_FIRMWARE_END: both its
// interfaces leave and come back as new nodes on the same port, the
// gamepad interface first and alone for 600 ms. The terminal follows the
// channel to "Verified" and never writes to either gamepad node.
TEST_F(LinuxIdentityTest, TerminalFollowsTheChannelOfACompositeControllerThatRestarts) {
  bed_.SetInterfaceGapMs(600);
  const std::string pad = bed_.Plug(nullptr, {.vendor_id = kMakerVendorId,
                                              .product_id = kUpdaterProductId,
                                              .report_bytes = 8,
                                              .port = 6,
                                              .interface_number = 0,
                                              .output_report = false});
  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;
  config.firmware_version = 137;
  config.envelope.restart_after_end_ms = 1500;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  const std::string channel = bed_.Plug(
      updater, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId, .port = 6, .interface_number = 1});
  const std::wstring package = dir_.Write("fw.dat", testing_support::PackageBytes({RecordSpec{.version = 140, .length = 500}}));
  umock::ChildProcess run(
      {VARNIX_UPDATE_PROGRAM, "--lang", "en", "-v", "flash", std::string(package.begin(), package.end()), "--yes"});
  ASSERT_TRUE(bed_.WaitRemoved(channel, 20000)) << run.Err();
  EXPECT_TRUE(bed_.WaitRemoved(pad, 1000)) << "the gamepad interface left with it";
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Out() << run.Err();
  EXPECT_NE(run.Out().find("Verified"), std::string::npos) << run.Out();
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
  const std::vector<std::string> back = bed_.NodesOnPort(6);
  ASSERT_EQ(back.size(), 2u) << "both interfaces came back";
  EXPECT_NE(back[0], pad);
  EXPECT_NE(back[1], channel);
  EXPECT_NE(run.Err().find("the controller is back on " + back[1]), std::string::npos) << run.Err();
  EXPECT_TRUE(bed_.Writes(pad).empty());
  EXPECT_TRUE(bed_.Writes(back[0]).empty());
}

// A composite controller: listed once, flashed once, its gamepad interface
// never written to.
TEST_F(LinuxIdentityTest, TerminalListsACompositeControllerOnceAndFlashesIt) {
  const std::string pad = bed_.Plug(nullptr, {.vendor_id = kMakerVendorId,
                                              .product_id = kUpdaterProductId,
                                              .report_bytes = 8,
                                              .port = 2,
                                              .interface_number = 0,
                                              .output_report = false});
  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  const std::string channel = bed_.Plug(
      updater, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId, .port = 2, .interface_number = 1});
  {
    umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "--lang", "en", "list"});
    ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Err();
    EXPECT_NE(run.Out().find(channel), std::string::npos) << run.Out();
    EXPECT_EQ(run.Out().find(pad), std::string::npos) << run.Out();
  }
  const std::wstring package = dir_.Write("fw.dat", testing_support::PackageBytes({RecordSpec{.version = 140, .length = 500}}));
  umock::ChildProcess run(
      {VARNIX_UPDATE_PROGRAM, "--lang", "en", "flash", std::string(package.begin(), package.end()), "--all", "--yes"});
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Out() << run.Err();
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
  EXPECT_EQ(updater->Counts().set_firmware_header, 1u) << "flashed once";
  EXPECT_TRUE(bed_.Writes(pad).empty());
}
#endif

}  // namespace
