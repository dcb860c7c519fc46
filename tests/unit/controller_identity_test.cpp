// A controller is where it is plugged, not its node: the report sizes that
// tell a composite controller's channel from its gamepad interface, the
// session that follows its controller onto a new node after the restart at
// the end of an update (and never takes another controller), and the hold
// that keeps a second program off the same controller on any of its nodes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "hid/discovery.h"
#include "hid/hid.h"
#include "platform/one_path_bus.h"
#include "platform/report_descriptor.h"
#include "platform/utf.h"
#include "protocol/update_session.h"
#include "support/restarting_devices.h"
#include "support/scripted_observer.h"
#include "support/test_files.h"

namespace {

using platform::OpenMode;
using testing_support::PackageBytes;
using testing_support::RecordSpec;
using testing_support::ScriptedObserver;
using testing_support::TempDir;

// --- Report sizes from the descriptor ---

TEST(ReportDescriptor, LongestInputAndOutputReports) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> descriptor;
    bool ok;
    std::uint16_t input, output;
  };
  const Case cases[] = {
      {"the controller's vendor channel: 64 bytes each way",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01,
        0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0},
       true, 64, 64},
      {"a gamepad: buttons and axes in, nothing out",
       {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x75, 0x01, 0x95, 0x10, 0x81,
        0x02, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x75, 0x10, 0x95, 0x03, 0x81, 0x02, 0xC0},
       true, 8, 0},
      {"two reports by id: the longer counts, fields of one report add up",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x85, 0x02, 0x95, 0x20, 0x81, 0x02, 0x95, 0x08, 0x81, 0x02,
        0x95, 0x04, 0x91, 0x02},
       true, 40, 4},
      {"push and pop restore the field size",
       {0x75, 0x08, 0xA4, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xB4, 0x95, 0x02, 0x91, 0x02},
       true, 1, 2},
      {"a pop without a push", {0xB4}, false, 0, 0},
      {"an item cut short", {0x75, 0x08, 0x96, 0x40}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ReportLengths got;
    EXPECT_EQ(platform::LongestReports(c.descriptor.data(), c.descriptor.size(), &got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.input_bytes, c.input);
    EXPECT_EQ(got.output_bytes, c.output);
  }
}

// --- Fixture: a virtual clock, an emulated bus, a package ---

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() : participant_(clock_), bus_(clock_) {}

  std::wstring Package(std::uint32_t version = 140) {
    return dir_.Write("fw" + std::to_string(version) + ".dat",
                      PackageBytes({RecordSpec{.version = version, .length = 200, .seed = 7}}));
  }

  std::wstring PlugUpdater(const std::shared_ptr<sim::AppUpdater>& dev, const std::wstring& port,
                           int interface_number = 0) {
    sim::PlugOptions o;
    o.port = port;
    o.interface_number = interface_number;
    return bus_.Plug(dev, kMakerVendorId, kUpdaterProductId, o);
  }

  // Output reports written to `path`.
  int WritesTo(const std::wstring& path) {
    int n = 0;
    for (const sim::WireRecord& r : bus_.WireLog())
      n += r.path == path && r.direction == platform::WireDirection::kOut;
    return n;
  }

  sim::VirtualClock clock_;
  platform::ClockParticipant participant_;
  sim::EmulatedBus bus_;
  TempDir dir_;
};

std::shared_ptr<sim::AppUpdater> Updater(std::uint32_t version, std::uint32_t restart_after_end_ms = 0) {
  sim::AppUpdaterConfig config;
  config.firmware_version = version;
  config.envelope.restart_after_end_ms = restart_after_end_ms;
  return std::make_shared<sim::AppUpdater>(config);
}

// --- A composite controller ---

// A gamepad interface (short input reports, no output report) beside the
// vendor channel, both with the updater's ids, on one USB device.
TEST_F(IdentityTest, ACompositeControllerIsOneControllerFlashedThroughItsChannel) {
  sim::PlugOptions gamepad;
  gamepad.port = L"usb-1";
  gamepad.interface_number = 0;
  gamepad.input_report_bytes = 8;
  gamepad.output_report_bytes = 0;
  const std::wstring pad = bus_.Plug(nullptr, kMakerVendorId, kUpdaterProductId, gamepad);
  auto dev = Updater(137);
  const std::wstring channel = PlugUpdater(dev, L"usb-1", 1);

  const std::vector<FoundController> found = FindControllers(bus_);
  ASSERT_EQ(found.size(), 1u) << "listed once";
  EXPECT_EQ(found[0].path, channel);

  // Flashed alone or through its own view (as `--all` does), only the
  // channel is written to, the probe included.
  const auto view = platform::MakeOnePathBus(bus_, found[0].path);
  ScriptedObserver observer(Package());
  UpdateSession session(*view, clock_, observer);
  ASSERT_TRUE(session.Examine());
  const UpdateResult result = session.Run();
  EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(result.failure);
  EXPECT_EQ(dev->FirmwareVersion(), 140u);
  EXPECT_EQ(WritesTo(pad), 0);
  EXPECT_GT(WritesTo(channel), 0);
}

// A composite controller that restarts after SET_FIRMWARE_END leaves the
// bus whole and comes back whole, on the same port (here on the numbers it
// had, freed meanwhile, as the kernel gives the lowest free ones), its
// interfaces one after the other: for a while its other interface is back
// alone. The session waits for the channel and follows it to "verified";
// nothing is ever written to the other interface, a gamepad's (no output
// report) or one with short reports each way.
TEST(CompositeIdentityTest, ACompositeControllerRestartsWholeAndIsFollowedByItsChannel) {
  struct Case {
    const char* name;
    std::uint16_t in, out;
  };
  for (const Case& c : {Case{"a gamepad interface", 8, 0}, Case{"an interface of short reports", 8, 1}}) {
    SCOPED_TRACE(c.name);
    sim::VirtualClock clock;
    platform::ClockParticipant participant(clock);
    sim::EmulatedBus bus(clock);
    bus.SetInterfaceGapMs(600);  // the other interface alone for 600 ms
    sim::PlugOptions other;
    other.port = L"usb-c";
    other.serial = L"S1";
    other.interface_number = 0;
    other.input_report_bytes = c.in;
    other.output_report_bytes = c.out;
    const std::wstring pad = bus.Plug(nullptr, kMakerVendorId, kUpdaterProductId, other);
    sim::PlugOptions own = other;
    own.interface_number = 1;
    own.input_report_bytes = own.output_report_bytes = 64;
    auto dev = Updater(137, /*restart_after_end_ms=*/1500);
    const std::wstring channel = bus.Plug(dev, kMakerVendorId, kUpdaterProductId, own);

    // Watches for the moment the other interface is back and the channel not yet.
    bool alone_seen = false;
    std::thread watcher = clock.Spawn([&] {
      for (int i = 0; i < 1000 && !alone_seen; ++i) {
        std::vector<std::wstring> now;
        bus.EnumerateInterfaces([&](const std::wstring& p) {
          now.push_back(p);
          return true;
        });
        platform::HidInterfaceDetails d;
        alone_seen = now.size() == 1 && bus.Describe(now[0], &d) && d.interface_number == 0;
        clock.SleepMs(10);
      }
    });
    TempDir dir;
    const std::wstring package = dir.Write("fw.dat", PackageBytes({RecordSpec{.version = 140, .length = 200}}));
    ScriptedObserver observer(package);
    UpdateSession session(bus, clock, observer);
    ASSERT_TRUE(session.Examine());
    ASSERT_EQ(session.m_hid.DevicePath(), channel);
    const UpdateResult result = session.Run();
    clock.Join(watcher);

    EXPECT_TRUE(alone_seen) << "the other interface came back first";
    EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(result.failure);
    EXPECT_EQ(result.verify, VerifyResult::kVerified);
    EXPECT_EQ(dev->FirmwareVersion(), 140u);
    std::vector<std::wstring> back;
    bus.EnumerateInterfaces([&](const std::wstring& p) {
      back.push_back(p);
      return true;
    });
    ASSERT_EQ(back.size(), 2u) << "both interfaces came back";
    platform::HidInterfaceDetails d0, d1;
    ASSERT_TRUE(bus.Describe(back[0], &d0));
    ASSERT_TRUE(bus.Describe(back[1], &d1));
    EXPECT_EQ(d0.interface_number, 0) << "in interface order";
    EXPECT_EQ(d1.interface_number, 1);
    EXPECT_EQ(d0.port, L"usb-c");
    EXPECT_EQ(d1.port, L"usb-c");
    EXPECT_EQ(session.m_hid.DevicePath(), back[1]) << "followed to the channel";
    int other_writes = 0;
    for (const sim::WireRecord& r : bus.WireLog())
      other_writes += r.direction == platform::WireDirection::kOut && (r.path == pad || r.path == back[0]);
    EXPECT_EQ(other_writes, 0);
  }
}

// A controller that drops off takes every interface of its USB device.
TEST_F(IdentityTest, ACompositeControllerThatDropsOffLeavesWhole) {
  sim::AppUpdaterConfig config;
  config.faults.unplug_after = 1;
  sim::PlugOptions other;
  other.port = L"usb-d";
  other.input_report_bytes = 8;
  other.output_report_bytes = 0;
  const std::wstring pad = bus_.Plug(nullptr, kMakerVendorId, kUpdaterProductId, other);
  sim::PlugOptions own = other;
  own.interface_number = 1;
  own.input_report_bytes = own.output_report_bytes = 64;
  const std::wstring channel =
      bus_.Plug(std::make_shared<sim::AppUpdater>(config), kMakerVendorId, kUpdaterProductId, own);
  auto write = bus_.Open(channel, OpenMode::kWrite);
  ASSERT_TRUE(write);
  std::uint8_t report[platform::kReportSize] = {};
  write->Write(report);
  EXPECT_FALSE(bus_.IsPresent(channel));
  EXPECT_FALSE(bus_.IsPresent(pad));
}

// Where the sizes cannot decide, nothing is lost: an interface of other
// sizes alone on its port is still a controller, and interfaces whose
// sizes are unknown are each listed, as before sizes were known.
TEST_F(IdentityTest, ReportSizesLeaveOutOnlyASiblingOfTheChannel) {
  sim::PlugOptions odd;
  odd.port = L"usb-odd";
  odd.input_report_bytes = 32;
  odd.output_report_bytes = 32;
  const std::wstring lone = bus_.Plug(Updater(137), kMakerVendorId, kUpdaterProductId, odd);
  sim::PlugOptions unknown;
  unknown.port = L"usb-unknown";
  unknown.input_report_bytes = 0;
  unknown.output_report_bytes = 0;
  const std::wstring u1 = bus_.Plug(Updater(137), kMakerVendorId, kUpdaterProductId, unknown);
  const std::wstring u2 = bus_.Plug(Updater(137), kMakerVendorId, kUpdaterProductId, unknown);
  std::vector<std::wstring> paths;
  for (const FoundController& c : FindControllers(bus_)) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::wstring>{lone, u1, u2}));
}

// --- Following the controller across its restart ---

// The updater restarts after SET_FIRMWARE_END. Meanwhile another
// controller, already holding the new version, is plugged in and gets the
// node ours freed, so it comes first in the enumeration; ours comes back on
// a new node. The session follows its own, by port, to "verified", and
// never writes to the other one.
TEST_F(IdentityTest, ApplicationModeUpdateFollowsItsControllerOntoANewNode) {
  auto ours = Updater(137, /*restart_after_end_ms=*/1500);
  const std::wstring first_path = PlugUpdater(ours, L"usb-ours");
  ScriptedObserver observer(Package(140));
  UpdateSession session(bus_, clock_, observer);
  ASSERT_TRUE(session.Examine());
  ASSERT_EQ(session.m_hid.DevicePath(), first_path);

  auto intruder = Updater(140);
  std::wstring intruder_path;
  std::thread plugger = clock_.Spawn([&] {
    // Once ours is gone and the session has closed its node.
    while (bus_.IsPresent(first_path) || bus_.OpenHandles(first_path, OpenMode::kWrite) != 0 ||
           bus_.OpenHandles(first_path, OpenMode::kRead) != 0)
      clock_.SleepMs(5);
    intruder_path = PlugUpdater(intruder, L"usb-other");
  });
  const UpdateResult result = session.Run();
  clock_.Join(plugger);

  EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(result.failure);
  EXPECT_EQ(result.verify, VerifyResult::kVerified);
  EXPECT_EQ(ours->FirmwareVersion(), 140u);
  EXPECT_EQ(intruder_path, first_path) << "the freed node went to the newcomer";
  EXPECT_NE(session.m_hid.DevicePath(), first_path) << "ours came back on another node";
  EXPECT_EQ(intruder->Counts().reports, 0u) << "nothing written to another controller";
}

// The dialog's presence check runs on its own thread and publishes the
// first controller on the bus: one that runs between a follow and the
// reopen must not send the update's reopen (nor its personality check) to
// another controller.
TEST_F(IdentityTest, APresenceCheckBetweenTheFollowAndTheReopenDoesNotRedirectIt) {
  CHid hid(bus_);
  const std::wstring first_path = PlugUpdater(Updater(137), L"usb-ours");
  ASSERT_EQ(hid.DetectDevice(), 1);
  ASSERT_EQ(hid.OpenDevice(), 1);

  // Ours restarts: its node is freed, a boot loader elsewhere takes the
  // lowest number (so it is listed first), and ours comes back after it.
  ASSERT_TRUE(bus_.Unplug(first_path));
  hid.CloseChannel();
  sim::PlugOptions elsewhere;
  elsewhere.port = L"usb-other";
  const std::wstring other_path =
      bus_.Plug(std::make_shared<sim::BootLoader>(), kMakerVendorId, kBootLoaderProductId, elsewhere);
  const std::wstring back_path = PlugUpdater(Updater(140), L"usb-ours");
  ASSERT_NE(back_path, other_path);

  ASSERT_EQ(hid.FollowDevice(), 1);
  ASSERT_EQ(hid.DetectDevice(), 1);  // the dialog's check, in between
  ASSERT_EQ(hid.BootMode(), 1) << "the check published the other controller";
  EXPECT_EQ(hid.FollowedBootMode(), 0) << "the followed controller is still the updater";
  ASSERT_EQ(hid.OpenFollowed(), 1);
  EXPECT_EQ(bus_.OpenHandles(back_path, OpenMode::kWrite), 1);
  EXPECT_EQ(bus_.OpenHandles(other_path, OpenMode::kWrite), 0) << "another controller opened";
  hid.CloseDevice();
}

// A firmware that takes its time to start drops the version requests that
// come before it is ready: the follow asks again after a second of silence,
// so one that answers only late in the wait is still confirmed.
TEST_F(IdentityTest, AnUpdaterQuietForMostOfTheWaitAfterItsRestartIsStillVerified) {
  auto inner = Updater(137, /*restart_after_end_ms=*/1000);
  sim::PlugOptions o;
  o.port = L"usb-ours";
  bus_.Plug(std::make_shared<testing_support::QuietAfterRestart>(inner, platform::MsToUs(8800)), kMakerVendorId,
            kUpdaterProductId, o);
  ScriptedObserver observer(Package(140));
  UpdateSession session(bus_, clock_, observer);
  ASSERT_TRUE(session.Examine());
  const UpdateResult result = session.Run();
  EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(result.failure);
  EXPECT_EQ(result.verify, VerifyResult::kVerified);
  EXPECT_EQ(inner->FirmwareVersion(), 140u);
}

// A boot loader that starts the new firmware at its closing command leaves
// the bus and comes back as the updater, on the same port: the session
// shows the version it now reports.
using testing_support::LeavesAtFinish;

TEST_F(IdentityTest, BootFlashShowsTheVersionOfTheUpdaterThatComesBack) {
  sim::BootLoaderConfig config;
  config.product_id = 0x3009;
  auto loader = std::make_shared<sim::BootLoader>(config);
  sim::PlugOptions at;
  at.port = L"usb-boot";
  const std::wstring boot_path =
      bus_.Plug(std::make_shared<LeavesAtFinish>(loader), kMakerVendorId, kBootLoaderProductId, at);
  const std::wstring package = dir_.Write(
      "boot.dat", PackageBytes({RecordSpec{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 200}}));
  ScriptedObserver observer(package);
  UpdateSession session(bus_, clock_, observer);
  ASSERT_TRUE(session.Examine());

  std::thread restarter = clock_.Spawn([&] {
    while (bus_.IsPresent(boot_path)) clock_.SleepMs(5);
    clock_.SleepMs(1500);
    PlugUpdater(Updater(loader->VersionWord()), L"usb-boot");
  });
  const UpdateResult result = session.Run();
  clock_.Join(restarter);

  EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(result.failure);
  ASSERT_FALSE(observer.Examined().empty());
  EXPECT_EQ(observer.Examined().back(), (std::pair<std::uint32_t, bool>{140u, false}))
      << "the new version, shown as the updater reports it";
  EXPECT_EQ(session.DeviceVersion(), 140u);
}

// A loader that leaves at its closing command and comes back as the boot
// loader again: the session stops following it once it is back, rather
// than wait out the bound for an updater that is not coming.
TEST_F(IdentityTest, ABootLoaderThatComesBackAsItselfEndsTheFollowingAtOnce) {
  sim::BootLoaderConfig config;
  config.product_id = 0x3009;
  config.envelope.finish_restart_ms = 1500;
  auto loader = std::make_shared<sim::BootLoader>(config);
  const std::wstring boot_path = bus_.Plug(loader, kMakerVendorId, kBootLoaderProductId);
  const std::wstring package = dir_.Write(
      "boot.dat", PackageBytes({RecordSpec{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 200}}));
  ScriptedObserver observer(package);
  UpdateSession session(bus_, clock_, observer);
  ASSERT_TRUE(session.Examine());
  platform::Micros left_at = 0;
  std::thread watcher = clock_.Spawn([&] {
    while (bus_.IsPresent(boot_path)) clock_.SleepMs(1);
    left_at = clock_.Now();
  });
  const UpdateResult result = session.Run();
  const platform::Micros ended_at = clock_.Now();
  clock_.Join(watcher);
  EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(result.failure);
  ASSERT_NE(left_at, 0);
  EXPECT_LT(ended_at - left_at, platform::MsToUs(1500 + 500)) << "not the whole bound of " << kBootComeBackWaitMs;
  EXPECT_EQ(session.m_hid.BootMode(), 1);
}

// --- One program per controller ---

// Two programs' channels on one controller: the second is refused before it
// writes, also once the controller has restarted onto another node while
// the first still holds it.
TEST_F(IdentityTest, ASecondProgramIsRefusedOnEveryNodeOfAHeldController) {
  auto dev = Updater(137);
  const std::wstring path = PlugUpdater(dev, L"usb-held");
  CHid first(bus_);
  CHid second(bus_);
  ASSERT_EQ(first.DetectDevice(), 1);
  ASSERT_EQ(first.OpenDevice(), 1);
  ASSERT_EQ(second.DetectDevice(), 1);
  EXPECT_EQ(second.OpenDevice(), 0);
  EXPECT_TRUE(second.ControllerBusy());

  // The controller restarts while the first still has its node open: it
  // comes back on another node of the same port.
  ASSERT_TRUE(bus_.Unplug(path));
  const std::wstring again = PlugUpdater(dev, L"usb-held");
  ASSERT_NE(again, path);
  ASSERT_EQ(second.DetectDevice(), 1);
  ASSERT_EQ(second.DevicePath(), again);
  EXPECT_EQ(second.OpenDevice(), 0);
  EXPECT_TRUE(second.ControllerBusy()) << "the same controller, still held";

  // The first follows it there and keeps it.
  ASSERT_EQ(first.FollowDevice(), 1);
  ASSERT_EQ(first.OpenDevice(), 1);
  EXPECT_EQ(first.DevicePath(), again);

  // Let go, and the other one takes it.
  first.CloseDevice();
  EXPECT_EQ(second.OpenDevice(), 1);
  EXPECT_EQ(WritesTo(again), 0);
}


// --- Where the system tells no port (Windows under Wine): by the serial ---

// The bus as Windows under Wine shows it: no port for any interface, the
// serial still told; our programs kept apart by a lock named after the
// serial, as the Windows backend names it there.
class NoPortBus final : public platform::HidBus {
 public:
  explicit NoPortBus(platform::HidBus& inner) : inner_(inner) {}
  int holds_taken = 0;

  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override {
    inner_.EnumerateInterfaces(visit);
  }
  std::unique_ptr<platform::HidHandle> Open(const std::wstring& path, OpenMode mode) override {
    return inner_.Open(path, mode);
  }
  std::unique_ptr<platform::HidHandle> TryOpen(const std::wstring& path, OpenMode mode,
                                               platform::OpenStatus* status) override {
    return inner_.TryOpen(path, mode, status);
  }
  bool Describe(const std::wstring& path, platform::HidInterfaceDetails* out) override {
    if (!inner_.Describe(path, out)) return false;
    out->port.clear();
    return true;
  }
  std::unique_ptr<platform::ControllerHold> HoldController(const std::wstring& path,
                                                           platform::OpenStatus* status) override {
    platform::HidInterfaceDetails details;
    Describe(path, &details);
    const std::wstring key = details.serial.empty() ? L"path:" + path : L"serial:" + details.serial;
    if (!held_.insert(key).second) {
      *status = platform::OpenStatus::kBusy;
      return nullptr;
    }
    ++holds_taken;
    *status = platform::OpenStatus::kOpened;
    return std::make_unique<Hold>(held_, key);
  }
  std::unique_ptr<platform::NotificationRegistration> RegisterNotifications(platform::NotifyTarget*) override {
    return nullptr;
  }

 private:
  class Hold final : public platform::ControllerHold {
   public:
    Hold(std::set<std::wstring>& held, std::wstring key) : held_(held), key_(std::move(key)) {}
    ~Hold() override { held_.erase(key_); }

   private:
    std::set<std::wstring>& held_;
    const std::wstring key_;
  };
  platform::HidBus& inner_;
  std::set<std::wstring> held_;  // used on the session's thread only
};

// Once `path` has left and nothing of the session holds it open, a device
// of other ids takes its number, so the controller comes back on another
// path, as under Wine at every plug.
std::thread TakeTheFreedPath(sim::VirtualClock& clock, sim::EmulatedBus& bus, const std::wstring& path) {
  return clock.Spawn([&clock, &bus, path] {
    while (bus.IsPresent(path) || bus.OpenHandles(path, OpenMode::kWrite) != 0 ||
           bus.OpenHandles(path, OpenMode::kRead) != 0)
      clock.SleepMs(5);
    sim::PlugOptions o;
    o.port = L"usb-elsewhere";
    bus.Plug(nullptr, 0x1111, 0x0001, o);
  });
}

// Without a port, the serial is what the controller keeps across its
// restart onto a new path: the session follows it there to "verified",
// keeping the one hold it took before writing, and a second program is
// refused on the new path too.
TEST_F(IdentityTest, WithoutAPortTheSerialIsFollowedAndHeldAcrossTheRestart) {
  NoPortBus wine(bus_);
  auto ours = Updater(137, /*restart_after_end_ms=*/1500);
  sim::PlugOptions o;
  o.port = L"usb-ours";
  o.serial = L"VX0001";
  const std::wstring first_path = bus_.Plug(ours, kMakerVendorId, kUpdaterProductId, o);
  const auto view = platform::MakeOnePathBus(wine, first_path);
  ScriptedObserver observer(Package(140));
  UpdateSession session(*view, clock_, observer);
  ASSERT_TRUE(session.Examine());
  std::thread taker = TakeTheFreedPath(clock_, bus_, first_path);
  const UpdateResult result = session.Run();
  clock_.Join(taker);
  EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(result.failure);
  EXPECT_EQ(result.verify, VerifyResult::kVerified);
  const std::wstring again = session.m_hid.DevicePath();
  EXPECT_NE(again, first_path) << "it came back on another path";
  EXPECT_EQ(wine.holds_taken, 1) << "one hold, kept across the restart";

  CHid second(wine);
  ASSERT_EQ(second.DetectDevice(), 1);
  ASSERT_EQ(second.DevicePath(), again);
  EXPECT_EQ(second.OpenDevice(), 0);
  EXPECT_TRUE(second.ControllerBusy()) << "held on its new path";
}

// Two controllers showing one serial, and no port to tell them apart: the
// serial stands for neither. While ours restarts, the other one, already
// on the new version, is the only one showing the serial; the session never
// takes it for its own (nothing written to it, no "verified" from its
// answer), whether it runs through its own view of the bus (the terminal)
// or on the whole bus (the dialog). Ours comes back on a new path it cannot
// be told by, so the update ends sent but not confirmed.
TEST_F(IdentityTest, WithoutAPortTwoControllersOfOneSerialAreNeverMerged) {
  for (const bool own_view : {true, false}) {
    SCOPED_TRACE(own_view ? "its own view" : "the whole bus");
    sim::VirtualClock clock;
    platform::ClockParticipant participant(clock);
    sim::EmulatedBus bus(clock);
    NoPortBus wine(bus);
    sim::PlugOptions o;
    o.serial = L"0001";  // a maker that gives every unit one serial
    o.port = L"usb-ours";
    auto ours = Updater(137, /*restart_after_end_ms=*/1500);
    const std::wstring our_path = bus.Plug(ours, kMakerVendorId, kUpdaterProductId, o);
    o.port = L"usb-other";
    auto other = Updater(140);
    bus.Plug(other, kMakerVendorId, kUpdaterProductId, o);
    const auto view = own_view ? platform::MakeOnePathBus(wine, our_path) : nullptr;
    ScriptedObserver observer(Package(140));
    UpdateSession session(own_view ? *view : static_cast<platform::HidBus&>(wine), clock, observer);
    ASSERT_TRUE(session.Examine());
    ASSERT_EQ(session.m_hid.DevicePath(), our_path);
    std::thread taker = TakeTheFreedPath(clock, bus, our_path);
    const UpdateResult result = session.Run();
    clock.Join(taker);
    EXPECT_EQ(ours->FirmwareVersion(), 140u);
    EXPECT_NE(result.verify, VerifyResult::kVerified) << "no answer of ours confirmed it";
    EXPECT_EQ(result.outcome, UpdateOutcome::kUnconfirmed) << platform::ToUtf8(result.failure);
    EXPECT_EQ(other->Counts().reports, 0u) << "nothing written to the other controller";
  }
}

}  // namespace
