// CHid against the emulated bus: discovery, presence, notifications and the
// 65-byte report channel, on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hid/discovery.h"
#include "hid/hid.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "support/output_report_access.h"
#include "support/test_files.h"

namespace {

using testing_support::TraceCapture;

// Records what the host wrote; answers every report with `answer`, if set.
class RecordingDevice : public sim::Device {
 public:
  // The whole report is stored, ID byte included, so payload byte i of a write is found at
  // written[n][i + 1]. The answer is queued from inside the write, so a test has to write before
  // it can read anything back.
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    written.emplace_back(report, report + platform::kReportSize);
    if (!answer.empty()) {
      sim::Report r;
      // The copy length is fixed, so a non-empty answer must hold at least kReportSize bytes.
      std::memcpy(r, answer.data(), platform::kReportSize);
      io.QueueInput(r, answer_delay);
    }
    return true;
  }
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<std::uint8_t> answer;
  // In microseconds of virtual time, while the time-outs given to ReadReport are in milliseconds.
  platform::Micros answer_delay = 0;
};

// Keeps the event codes in the order they were posted, so one comparison checks both how many came
// and which.
class CountingTarget : public platform::NotifyTarget {
 public:
  void PostDeviceChange(std::uint32_t event) override { events.push_back(event); }
  std::vector<std::uint32_t> events;
};

class HidTest : public ::testing::Test {
 protected:
  HidTest() : participant_(clock_), bus_(clock_), hid_(bus_) {
    // Starts from a known personality, so a later BootMode() of 1 can only come from a search that
    // found a boot loader.
    OutputReportAccess::SetBootMode(hid_, 0);
    hid_.SetNotifyTarget(&target_);
  }

  // Declaration order matters: the bus is built on the clock and hid_ on the bus, and destruction
  // runs in reverse, so hid_ goes before the target and the bus it refers to.
  sim::VirtualClock clock_;
  platform::ClockParticipant participant_;
  sim::EmulatedBus bus_;
  CountingTarget target_;
  CHid hid_;
};

// It is the pair that counts, not each ID alone: 0x5750 is accepted under both vendors, 0x3208
// only under kMakerVendorId. Each row is checked through ClassifyIds and again through a full
// search.
TEST_F(HidTest, AcceptsOnlyTheThreeIdPairs) {
  struct Case {
    std::uint16_t vid, pid;
    Personality who;
  } cases[] = {
      {0x0483, 0x5750, Personality::kAppUpdater},   {kMakerVendorId, 0x5750, Personality::kAppUpdater},
      {kMakerVendorId, 0x3208, Personality::kBootLoader}, {0x0483, 0x3208, Personality::kRefused},
      {kMakerVendorId, 0x1234, Personality::kRefused},    {0x845E, 0x0001, Personality::kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyIds(c.vid, c.pid), c.who) << std::hex << c.vid << ":" << c.pid;
    // A fresh clock, bus and CHid per row leave the plugged interface as the only candidate, with
    // no path or personality carried over from the row before.
    sim::VirtualClock clock;
    platform::ClockParticipant attach(clock);
    sim::EmulatedBus bus(clock);
    CHid hid(bus);
    // 7 is neither of the values a successful search sets, so "set to 0" and "left alone" can be
    // told apart.
    OutputReportAccess::SetBootMode(hid, 7);
    const std::wstring path = bus.Plug(nullptr, c.vid, c.pid);
    const int found = hid.DetectDevice();
    EXPECT_EQ(found, c.who == Personality::kRefused ? 0 : 1);
    if (found) {
      EXPECT_EQ(hid.DevicePath(), path);
      EXPECT_EQ(hid.BootMode(), c.who == Personality::kBootLoader ? 1 : 0);
    } else {
      EXPECT_EQ(hid.BootMode(), 7) << "a search that finds nothing leaves the personality";
    }
    // The presence check keeps no handle open.
    EXPECT_EQ(bus.OpenHandles(path, platform::OpenMode::kProbe), 0);
  }
}

TEST_F(HidTest, FirstAcceptedInterfaceWinsAndUnusableOnesAreSkipped) {
  bus_.Plug(nullptr, 0x845E, 0x0001);  // foreign
  const std::wstring unopenable = bus_.Plug(nullptr, 0x0483, 0x5750);
  bus_.SetOpenFailure(unopenable, std::nullopt);
  const std::wstring no_attrs = bus_.Plug(nullptr, 0x0483, 0x5750);
  bus_.SetAttributesFailure(no_attrs);
  const std::wstring boot = bus_.Plug(nullptr, kMakerVendorId, 0x3208);
  // Also acceptable, but later in the bus's order. A search that kept the last match would end
  // here, with BootMode() 0 instead of 1.
  bus_.Plug(nullptr, 0x0483, 0x5750);

  TraceCapture trace;
  ASSERT_EQ(hid_.DetectDevice(), 1);
  EXPECT_EQ(hid_.DevicePath(), boot);
  EXPECT_EQ(hid_.BootMode(), 1);
  EXPECT_EQ(hid_.DeviceFound(), 1);
  // Five interfaces are plugged in, yet each of these lines is expected once: the skipped and the
  // later ones leave no such trace.
  EXPECT_EQ(trace.Count(L"m_DevicePath:" + boot + L"\n"), 1);
  EXPECT_EQ(trace.Count(L"hid("), 1);
  EXPECT_EQ(trace.Count(L"My Device detected.\n"), 1);
}

// The listing every front end uses: all accepted interfaces in the bus's
// order, or the first few, with no handle left open.
TEST_F(HidTest, DiscoveryListsTheAcceptedInterfacesInOrder) {
  bus_.Plug(nullptr, 0x845E, 0x0001);  // foreign
  const std::wstring unopenable = bus_.Plug(nullptr, 0x0483, 0x5750);
  bus_.SetOpenFailure(unopenable, std::nullopt);
  const std::wstring boot = bus_.Plug(nullptr, kMakerVendorId, 0x3208);
  const std::wstring app = bus_.Plug(nullptr, 0x0483, 0x5750);

  const std::vector<FoundController> all = FindControllers(bus_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, boot);
  EXPECT_EQ(all[0].personality, Personality::kBootLoader);
  EXPECT_EQ(all[1].path, app);
  EXPECT_EQ(all[1].personality, Personality::kAppUpdater);
  EXPECT_EQ(all[1].vendor_id, 0x0483);
  EXPECT_EQ(all[1].product_id, 0x5750);

  // The limit counts accepted interfaces, not those looked at: the foreign and the unopenable one
  // come first, and the boot loader is still returned.
  const std::vector<FoundController> first = FindControllers(bus_, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, boot);
  // A limit of 0 means an empty list, not "no limit".
  EXPECT_TRUE(FindControllers(bus_, 0).empty());
  for (const std::wstring& path : {boot, app}) EXPECT_EQ(bus_.OpenHandles(path, platform::OpenMode::kProbe), 0);
}

// Only the found flag follows the unplugging. Path and personality describe the last controller
// found, so code that needs to know whether it is still there must ask DeviceFound().
TEST_F(HidTest, APresenceCheckAfterUnplugKeepsPathAndPersonality) {
  const std::wstring path = bus_.Plug(nullptr, kMakerVendorId, 0x3208);
  ASSERT_EQ(hid_.DetectDevice(), 1);
  bus_.Unplug(path);
  TraceCapture trace;
  EXPECT_EQ(hid_.DetectDevice(), 0);
  EXPECT_EQ(hid_.DeviceFound(), 0);
  EXPECT_EQ(hid_.DevicePath(), path);
  EXPECT_EQ(hid_.BootMode(), 1);
  EXPECT_EQ(trace.Count(L"My Device not detected.\n"), 1);
}

// Registration is a side effect of the first DetectDevice call, whether or not that call finds
// anything.
TEST_F(HidTest, RegistersForNotificationsOnceEvenWithoutADevice) {
  EXPECT_EQ(hid_.DetectDevice(), 0);
  EXPECT_EQ(hid_.DetectDevice(), 0);
  bus_.Plug(nullptr, 0x0483, 0x5750);
  // One registration: one arrival, not two.
  EXPECT_EQ(target_.events, std::vector<std::uint32_t>{platform::kDeviceArrival});
  EXPECT_EQ(hid_.DetectDevice(), 1);
}

// The refusal is lifted before the second search, so a retry there would succeed and the arrival
// would be recorded. The empty list shows that the first attempt is the only one.
TEST_F(HidTest, AFailedRegistrationIsNotRetried) {
  bus_.SetRefuseNotifications(true);
  EXPECT_EQ(hid_.DetectDevice(), 0);
  bus_.SetRefuseNotifications(false);
  EXPECT_EQ(hid_.DetectDevice(), 0);
  bus_.Plug(nullptr, 0x0483, 0x5750);
  EXPECT_TRUE(target_.events.empty());
}

TEST_F(HidTest, ReadBeforeOpenIsAbandonedAtOnce) {
  std::uint8_t buf[64] = {};
  const platform::Micros t0 = clock_.Now();
  // 128 is the result for a channel with no read handle and differs from the 258 of a time-out.
  // The clock must not move, so the long time-out is not waited out.
  EXPECT_EQ(hid_.ReadReport(buf, 64, kReadTimeoutOpenMs), 128u);
  EXPECT_EQ(clock_.Now(), t0);
  EXPECT_EQ(hid_.WriteReport(buf, 6), 0);
}

TEST_F(HidTest, ReadTimesOutAfterTheTimeOutAndLeavesTheBufferAlone) {
  // With no answer set, the device never queues input and the reads below can only time out.
  auto device = std::make_shared<RecordingDevice>();
  bus_.Plug(device, 0x0483, 0x5750);
  ASSERT_EQ(hid_.DetectDevice(), 1);
  ASSERT_EQ(hid_.OpenDevice(), 1);
  std::uint8_t buf[64];
  // A non-zero fill shows up a read that clears the buffer as well as one that copies into it.
  std::memset(buf, 0xAB, sizeof buf);
  platform::Micros t0 = clock_.Now();
  EXPECT_EQ(hid_.ReadReport(buf, 64, 200), 258u);
  EXPECT_EQ(clock_.Now() - t0, 200000u);
  for (std::uint8_t b : buf) ASSERT_EQ(b, 0xAB);
  // A second, shorter wait shows that each call uses its own time-out: 10 ms is 10000
  // microseconds, with nothing left over from the 200 ms before.
  t0 = clock_.Now();
  EXPECT_EQ(hid_.ReadReport(buf, 64, 10), 258u);
  EXPECT_EQ(clock_.Now() - t0, 10000u);
}

TEST_F(HidTest, ReadDropsTheReportIdAndCopiesThePayload) {
  auto device = std::make_shared<RecordingDevice>();
  device->answer.resize(65);
  // Byte i holds 0xA0 + i, so a shift by one shows. Byte 0, 0xA0, is the report ID and is dropped;
  // the payload runs from 0xA1 in in[0] to 0xE0 in in[63].
  for (int i = 0; i < 65; ++i) device->answer[i] = static_cast<std::uint8_t>(0xA0 + i);
  device->answer_delay = 30000;
  bus_.Plug(device, 0x0483, 0x5750);
  ASSERT_EQ(hid_.DetectDevice(), 1);
  ASSERT_EQ(hid_.OpenDevice(), 1);
  std::uint8_t out[64] = {1, 2, 3};
  ASSERT_NE(hid_.WriteReport(out, 3), 0);
  std::uint8_t in[64] = {};
  const platform::Micros t0 = clock_.Now();
  // The two calls report success in opposite ways: ReadReport returns 0, WriteReport anything but
  // 0.
  ASSERT_EQ(hid_.ReadReport(in, 64, kReadTimeoutOpenMs), 0u);
  EXPECT_EQ(clock_.Now() - t0, 30000u);
  EXPECT_EQ(in[0], 0xA1);
  EXPECT_EQ(in[63], 0xA0 + 64);
}

// WriteReport copies only the given count into a buffer that lives on between calls, and sends the
// full report each time. After 40 bytes and then 6, the report holds the ID 0, E0 to E5, the long
// report's 0x16 to 0x37, and 24 zeros that no write has touched.
TEST_F(HidTest, AShortWriteKeepsTheTrailingBytesOfAnEarlierLongerOne) {
  auto device = std::make_shared<RecordingDevice>();
  bus_.Plug(device, 0x0483, 0x5750);
  ASSERT_EQ(hid_.DetectDevice(), 1);
  ASSERT_EQ(hid_.OpenDevice(), 1);
  std::uint8_t long_report[40];
  for (int i = 0; i < 40; ++i) long_report[i] = static_cast<std::uint8_t>(0x10 + i);
  std::uint8_t short_report[6] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
  ASSERT_NE(hid_.WriteReport(long_report, 40), 0);
  ASSERT_NE(hid_.WriteReport(short_report, 6), 0);
  ASSERT_NE(hid_.WriteReport(short_report, 0), 0);
  ASSERT_EQ(device->written.size(), 3u);
  const std::vector<std::uint8_t>& second = device->written[1];
  ASSERT_EQ(second.size(), 65u);
  EXPECT_EQ(second[0], 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(second[1 + i], short_report[i]);
  for (int i = 6; i < 40; ++i) EXPECT_EQ(second[1 + i], long_report[i]) << i;
  for (int i = 40; i < 64; ++i) EXPECT_EQ(second[1 + i], 0) << i;
  EXPECT_EQ(device->written[2], second) << "a count of 0 resends what the buffer holds";
}

TEST_F(HidTest, OpenWhoseReadHandleFailsKeepsTheWriteHandle) {
  const std::wstring path = bus_.Plug(std::make_shared<RecordingDevice>(), 0x0483, 0x5750);
  ASSERT_EQ(hid_.DetectDevice(), 1);
  // Set after the search and for the read mode alone, so the write handle still opens.
  bus_.SetOpenFailure(path, platform::OpenMode::kRead);
  // A result of 0 does not mean that nothing is open: the write handle stays, and reads end as
  // they do on a channel never opened.
  EXPECT_EQ(hid_.OpenDevice(), 0);
  EXPECT_TRUE(hid_.WriteOpen());
  EXPECT_FALSE(hid_.ReadOpen());
  std::uint8_t buf[64] = {};
  EXPECT_EQ(hid_.ReadReport(buf, 64, kReadTimeoutOpenMs), 128u);
}

TEST_F(HidTest, ANewOpenReplacesTheEarlierHandles) {
  const std::wstring path = bus_.Plug(std::make_shared<RecordingDevice>(), 0x0483, 0x5750);
  ASSERT_EQ(hid_.DetectDevice(), 1);
  ASSERT_EQ(hid_.OpenDevice(), 1);
  ASSERT_EQ(hid_.OpenDevice(), 1);
  // One handle of each kind after two opens: the earlier pair was closed, not leaked.
  EXPECT_EQ(bus_.OpenHandles(path, platform::OpenMode::kWrite), 1);
  EXPECT_EQ(bus_.OpenHandles(path, platform::OpenMode::kRead), 1);
}

}  // namespace

namespace {

// The emulated bus holds a controller for its first writer, as the system
// backends do, so a product that opens one controller twice fails here too.
TEST_F(HidTest, AWriteChannelHoldsTheControllerUntilItCloses) {
  auto device = std::make_shared<RecordingDevice>();
  const std::wstring path = bus_.Plug(device, kMakerVendorId, kBootLoaderProductId);
  // A second channel on the same bus, competing with hid_ for one controller.
  CHid second(bus_);
  ASSERT_EQ(hid_.DetectDevice(), 1);
  ASSERT_EQ(second.DetectDevice(), 1);
  EXPECT_EQ(second.LastOpenStatus(), platform::OpenStatus::kFailed) << "nothing opened yet";

  ASSERT_EQ(hid_.OpenDevice(), 1);
  EXPECT_EQ(second.OpenDevice(), 0);
  EXPECT_TRUE(second.ControllerBusy());
  // Presence is checked with a probe open, which another channel's write handle does not block.
  EXPECT_EQ(second.DetectDevice(), 1) << "a held controller is still present";
  const std::uint8_t byte = 0x42;
  EXPECT_EQ(second.WriteReport(&byte, 1), 0);
  // The refused channel has no write handle, so its byte never reached the device.
  EXPECT_TRUE(device->written.empty());

  // Opening again in the same channel replaces its own handles: not busy.
  EXPECT_EQ(hid_.OpenDevice(), 1);
  hid_.CloseDevice();
  EXPECT_EQ(second.OpenDevice(), 1);
  EXPECT_FALSE(second.ControllerBusy());

  // Held by a program outside the bus.
  second.CloseDevice();
  // Both channels are closed by now, so the busy result below can come only from this outside
  // hold.
  bus_.SetHeldElsewhere(path);
  EXPECT_EQ(hid_.OpenDevice(), 0);
  EXPECT_TRUE(hid_.ControllerBusy());
  EXPECT_EQ(bus_.OpenHandles(path, platform::OpenMode::kRead), 0) << "nothing else is opened once it is held";
  // The outside hold is still set, but the failure set here decides the result, and the busy state
  // of the previous attempt is cleared.
  bus_.SetOpenFailure(path, platform::OpenMode::kWrite);
  EXPECT_EQ(hid_.OpenDevice(), 0);
  EXPECT_FALSE(hid_.ControllerBusy()) << "other failures are not reported as busy";
}

}  // namespace
