// The emulated HID bus: interfaces coming and going, open and attribute
// failures, notifications, report timing on the virtual clock, the wire log,
// the report recorder and the scripted conversation device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/native_path.h"
#include "platform/recording_bus.h"
#include "emulator/emulated_bus.h"
#include "support/scripted_device.h"
#include "emulator/virtual_clock.h"

namespace {

using platform::ClockParticipant;
using platform::kReadFailed;
using platform::kReadOk;
using platform::kReadTimeout;
using platform::kReportSize;
using platform::MsToUs;
using platform::OpenMode;
using sim::EmulatedBus;
using sim::VirtualClock;

using Bytes = std::uint8_t[kReportSize];

// Answers each output report with its payload bytes incremented, after a
// delay; can refuse writes or drop off the bus after a report.
class EchoDevice final : public sim::Device {
 public:
  explicit EchoDevice(platform::Micros delay = 0) : delay_(delay) {}
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    if (refuse) return false;
    sim::Report answer;
    for (std::size_t i = 0; i < kReportSize; ++i) answer[i] = static_cast<std::uint8_t>(report[i] + (i ? 1 : 0));
    io.QueueInput(answer, delay_);
    if (unplug_after) io.RequestUnplug();
    return true;
  }
  void OnPlugged(sim::DeviceIo&) override { ++plugs; }
  bool refuse = false;        // set before plugging or under the clock's lock
  bool unplug_after = false;
  int plugs = 0;

 private:
  platform::Micros delay_;
};

void Fill(Bytes& b, std::uint8_t first_payload) {
  b[0] = 0;
  for (std::size_t i = 1; i < kReportSize; ++i) b[i] = static_cast<std::uint8_t>(first_payload + i - 1);
}

std::vector<std::wstring> Enumerate(EmulatedBus& bus) {
  std::vector<std::wstring> paths;
  bus.EnumerateInterfaces([&](const std::wstring& p) {
    paths.push_back(p);
    return true;
  });
  return paths;
}

struct Recorder final : platform::NotifyTarget {
  void PostDeviceChange(std::uint32_t event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  std::vector<std::uint32_t> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::uint32_t> events;
};

class EmulatedBusTest : public testing::Test {
 protected:
  VirtualClock clock_;
  ClockParticipant participant_{clock_};
  EmulatedBus bus_{clock_};
};

TEST_F(EmulatedBusTest, InterfacesEnumerateInPlugOrderAndComeAndGo) {
  auto dev = std::make_shared<EchoDevice>();
  const std::wstring a = bus_.Plug(dev, 0x0483, 0x5750);
  const std::wstring mouse = bus_.Plug(nullptr, 0x046d, 0xc077);
  const std::wstring c = bus_.Plug(std::make_shared<EchoDevice>(), 0xF055, 0x3208, L"\\\\?\\hid#boot");
#ifdef _WIN32
  EXPECT_EQ(a, L"\\\\?\\hid#vid_0483&pid_5750#sim1");
#else
  EXPECT_EQ(a, L"/dev/sim/hidraw1") << "the system's own form of path";
#endif
  EXPECT_EQ(c, L"\\\\?\\hid#boot");
  EXPECT_EQ(Enumerate(bus_), (std::vector<std::wstring>{a, mouse, c}));
  EXPECT_EQ(dev->plugs, 1);

  // A visitor that stops early sees no more.
  int visited = 0;
  bus_.EnumerateInterfaces([&](const std::wstring&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);

  EXPECT_TRUE(bus_.Unplug(a));
  EXPECT_FALSE(bus_.Unplug(a));
  EXPECT_FALSE(bus_.IsPresent(a));
  EXPECT_EQ(bus_.Open(a, OpenMode::kProbe), nullptr);
  // Plugged again: at the end of the order, model told again. Nothing has
  // the old node open, so its number is free and comes back, as the
  // kernel's lowest free hidraw minor does.
  const std::wstring again = bus_.Plug(dev, 0x0483, 0x5750);
  EXPECT_EQ(again, a);
  EXPECT_EQ(Enumerate(bus_), (std::vector<std::wstring>{mouse, c, again}));
  EXPECT_EQ(dev->plugs, 2);
  // A path that is present cannot be plugged twice.
  EXPECT_EQ(bus_.Plug(nullptr, 1, 2, c), L"");
  EXPECT_EQ(Enumerate(bus_).size(), 3u);
}

TEST_F(EmulatedBusTest, OpenAndAttributeFailureKnobs) {
  struct Case {
    const char* name;
    std::optional<OpenMode> fail_mode;  // set: opening in this mode fails
    bool fail_all;
    bool attributes_fail;
    bool expect_open[3];  // probe, write, read
  };
  const Case cases[] = {
      {"healthy", std::nullopt, false, false, {true, true, true}},
      {"every open fails", std::nullopt, true, false, {false, false, false}},
      {"read open fails", OpenMode::kRead, false, false, {true, true, false}},
      {"write open fails", OpenMode::kWrite, false, false, {true, false, true}},
      {"attributes unreadable", std::nullopt, false, true, {true, true, true}},
  };
  const OpenMode modes[] = {OpenMode::kProbe, OpenMode::kWrite, OpenMode::kRead};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = L"\\\\?\\hid#" + std::wstring(c.name, c.name + std::strlen(c.name));
    // Knobs may be set before the interface appears.
    if (c.fail_all || c.fail_mode) bus_.SetOpenFailure(path, c.fail_mode);
    if (c.attributes_fail) bus_.SetAttributesFailure(path);
    bus_.Plug(nullptr, 0x0483, 0x5750, path);
    for (int m = 0; m < 3; ++m) {
      auto handle = bus_.Open(path, modes[m]);
      EXPECT_EQ(handle != nullptr, c.expect_open[m]) << "mode " << m;
      EXPECT_EQ(bus_.OpenCount(path, modes[m]), c.expect_open[m] ? 1 : 0);
      EXPECT_EQ(bus_.OpenHandles(path, modes[m]), c.expect_open[m] ? 1 : 0);
      if (!handle) continue;
      platform::HidAttributes attr;
      EXPECT_EQ(handle->GetAttributes(&attr), !c.attributes_fail);
      if (!c.attributes_fail) {
        EXPECT_EQ(attr.vendor_id, 0x0483);
        EXPECT_EQ(attr.product_id, 0x5750);
      }
      handle.reset();
      EXPECT_EQ(bus_.OpenHandles(path, modes[m]), 0);
    }
  }
}

TEST_F(EmulatedBusTest, ArrivalAndRemovalReachRegisteredTargets) {
  Recorder target;
  const std::wstring early = bus_.Plug(nullptr, 1, 1);  // before registering: not seen
  auto registration = bus_.RegisterNotifications(&target);
  ASSERT_NE(registration, nullptr);
  EXPECT_TRUE(target.Take().empty());

  const std::wstring path = bus_.Plug(std::make_shared<EchoDevice>(), 0x0483, 0x5750);
  EXPECT_EQ(target.Take(), std::vector<std::uint32_t>{platform::kDeviceArrival});
  bus_.Unplug(path);
  EXPECT_EQ(target.Take(), std::vector<std::uint32_t>{platform::kDeviceRemoveComplete});

  bus_.SetNodeChangeEvents(true);
  const std::wstring other = bus_.Plug(nullptr, 2, 2);
  bus_.Unplug(other);
  EXPECT_EQ(target.Take(), (std::vector<std::uint32_t>{platform::kDeviceArrival, platform::kDevNodesChanged,
                                                       platform::kDeviceRemoveComplete,
                                                       platform::kDevNodesChanged}));

  registration.reset();  // delivery ends with the registration
  bus_.Unplug(early);
  EXPECT_TRUE(target.Take().empty());

  bus_.SetRefuseNotifications(true);
  EXPECT_EQ(bus_.RegisterNotifications(&target), nullptr);
}

TEST_F(EmulatedBusTest, SilentDeviceTimesOutAtExactlyTheTimeOutLeavingTheBufferAlone) {
  const std::wstring path = bus_.Plug(nullptr, 0x0483, 0x5750);
  auto read = bus_.Open(path, OpenMode::kRead);
  for (const std::uint32_t timeout_ms : {0u, 10u, 200u}) {
    Bytes buffer;
    std::memset(buffer, 0xA5, sizeof buffer);
    const platform::Micros start = clock_.Now();
    EXPECT_EQ(read->Read(buffer, timeout_ms), kReadTimeout);
    EXPECT_EQ(clock_.Now() - start, MsToUs(timeout_ms));
    for (std::uint8_t b : buffer) ASSERT_EQ(b, 0xA5);
  }
}

TEST_F(EmulatedBusTest, ReportsArriveAtTheirDelay) {
  const std::wstring path = bus_.Plug(std::make_shared<EchoDevice>(MsToUs(30)), 0x0483, 0x5750);
  auto write = bus_.Open(path, OpenMode::kWrite);
  auto read = bus_.Open(path, OpenMode::kRead);
  Bytes out, in;
  Fill(out, 0x10);
  ASSERT_TRUE(write->Write(out));

  // Too early: a 10 ms read times out, the report stays queued.
  EXPECT_EQ(read->Read(in, 10), kReadTimeout);
  EXPECT_EQ(clock_.Now(), MsToUs(10));
  // A long read returns the moment the report is due, not at its time-out.
  EXPECT_EQ(read->Read(in, 1000), kReadOk);
  EXPECT_EQ(clock_.Now(), MsToUs(30));
  EXPECT_EQ(in[0], 0);
  EXPECT_EQ(in[1], 0x11);
  EXPECT_EQ(in[64], 0x50);
}

// A read already waiting must notice a report queued for a moment earlier
// than its time-out.
TEST_F(EmulatedBusTest, WaitingReadWakesForAReportQueuedMeanwhile) {
  const std::wstring path = bus_.Plug(std::make_shared<EchoDevice>(MsToUs(50)), 0x0483, 0x5750);
  auto read = bus_.Open(path, OpenMode::kRead);
  auto write = bus_.Open(path, OpenMode::kWrite);
  std::thread writer = clock_.Spawn([&] {
    clock_.SleepMs(100);
    Bytes out;
    Fill(out, 1);
    write->Write(out);
  });
  Bytes in;
  EXPECT_EQ(read->Read(in, 1000), kReadOk);
  EXPECT_EQ(clock_.Now(), MsToUs(150));
  clock_.Join(writer);
}

TEST_F(EmulatedBusTest, UnpluggedDeviceFailsOldHandlesAtOnce) {
  auto dev = std::make_shared<EchoDevice>();
  const std::wstring path = bus_.Plug(dev, 0x0483, 0x5750);
  auto probe = bus_.Open(path, OpenMode::kProbe);
  auto write = bus_.Open(path, OpenMode::kWrite);
  auto read = bus_.Open(path, OpenMode::kRead);
  Bytes out, in;
  Fill(out, 1);
  ASSERT_TRUE(write->Write(out));  // its answer is lost with the device

  // A read that is waiting when the device goes fails then.
  std::thread unplugger = clock_.Spawn([&] {
    clock_.SleepMs(40);
    bus_.Unplug(path);
  });
  Bytes untouched;
  std::memset(untouched, 0xEE, sizeof untouched);
  // The queued answer was due at once; take it, then wait for nothing.
  EXPECT_EQ(read->Read(in, 0), kReadOk);
  EXPECT_EQ(read->Read(untouched, 1000), kReadFailed);
  EXPECT_EQ(clock_.Now(), MsToUs(40));
  clock_.Join(unplugger);

  EXPECT_EQ(read->Read(untouched, 1000), kReadFailed);
  EXPECT_EQ(clock_.Now(), MsToUs(40));  // at once
  EXPECT_EQ(untouched[1], 0xEE);
  EXPECT_FALSE(write->Write(out));
  EXPECT_FALSE(probe->Write(out));
  platform::HidAttributes attr;
  EXPECT_FALSE(probe->GetAttributes(&attr));
}

TEST_F(EmulatedBusTest, DeviceThatDropsOffAfterAReport) {
  Recorder target;
  auto registration = bus_.RegisterNotifications(&target);
  auto dev = std::make_shared<EchoDevice>();
  dev->unplug_after = true;
  const std::wstring path = bus_.Plug(dev, 0xF055, 0x3208);
  target.Take();
  auto write = bus_.Open(path, OpenMode::kWrite);
  Bytes out;
  Fill(out, 1);
  EXPECT_TRUE(write->Write(out));  // the report itself was taken
  EXPECT_FALSE(bus_.IsPresent(path));
  EXPECT_EQ(target.Take(), std::vector<std::uint32_t>{platform::kDeviceRemoveComplete});
  EXPECT_FALSE(write->Write(out));
}

TEST_F(EmulatedBusTest, HandleModesAndRefusedWrites) {
  auto dev = std::make_shared<EchoDevice>();
  dev->refuse = true;
  const std::wstring path = bus_.Plug(dev, 0x0483, 0x5750);
  auto write = bus_.Open(path, OpenMode::kWrite);
  auto read = bus_.Open(path, OpenMode::kRead);
  Bytes out, in;
  Fill(out, 1);
  EXPECT_FALSE(write->Write(out));     // the model refused
  EXPECT_FALSE(read->Write(out));      // not opened for writing
  EXPECT_EQ(write->Read(in, 10), kReadFailed);  // not opened for reading
  EXPECT_EQ(clock_.Now(), 0u);
  EXPECT_TRUE(bus_.WireLog().empty());  // nothing crossed the wire
  // A foreign device takes reports and never answers.
  const std::wstring mouse = bus_.Plug(nullptr, 0x046d, 0xc077);
  EXPECT_TRUE(bus_.Open(mouse, OpenMode::kWrite)->Write(out));
}

TEST_F(EmulatedBusTest, WireLogHoldsBothDirectionsWithTimesAndBytes) {
  const std::string file = testing::TempDir() + "sim_bus_wire.txt";
  ASSERT_TRUE(bus_.SetWireLogFile(file));
  const std::wstring path = bus_.Plug(std::make_shared<EchoDevice>(12'345), 0x0483, 0x5750);
  auto write = bus_.Open(path, OpenMode::kWrite);
  auto read = bus_.Open(path, OpenMode::kRead);
  Bytes out, in;
  Fill(out, 0x05);
  ASSERT_TRUE(write->Write(out));
  ASSERT_EQ(read->Read(in, 100), kReadOk);

  const auto log = bus_.WireLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].direction, platform::WireDirection::kOut);
  EXPECT_EQ(log[0].time, 0u);
  EXPECT_EQ(log[0].path, path);
  EXPECT_EQ(std::memcmp(log[0].bytes.data(), out, kReportSize), 0);
  EXPECT_EQ(log[1].direction, platform::WireDirection::kIn);
  EXPECT_EQ(log[1].time, 12'345u);
  EXPECT_EQ(std::memcmp(log[1].bytes.data(), in, kReportSize), 0);

  std::ifstream text(file);
  std::string out_line, in_line, extra;
  std::getline(text, out_line);
  std::getline(text, in_line);
  EXPECT_FALSE(std::getline(text, extra));
  EXPECT_EQ(out_line.substr(0, 30), "      0.000 ms  OUT  00 05 06 ");
  EXPECT_EQ(in_line.substr(0, 30), "     12.345 ms  IN   00 06 07 ");
  EXPECT_EQ(in_line.size(), 20 + 65 * 3);
  EXPECT_EQ(in_line.substr(in_line.size() - 3), " 45");

  bus_.ClearWireLog();
  EXPECT_TRUE(bus_.WireLog().empty());
  std::remove(file.c_str());
}

// The simulation also runs on wall time (--simulate); nothing in the bus
// may depend on the virtual clock.
TEST(EmulatedBusOnRealClock, ImmediateReportsAndZeroTimeOuts) {
  platform::RealClock clock;
  EmulatedBus bus(clock);
  const std::wstring path = bus.Plug(std::make_shared<EchoDevice>(), 0x0483, 0x5750);
  auto write = bus.Open(path, OpenMode::kWrite);
  auto read = bus.Open(path, OpenMode::kRead);
  Bytes out, in;
  Fill(out, 7);
  ASSERT_TRUE(write->Write(out));
  EXPECT_EQ(read->Read(in, 1000), kReadOk);
  EXPECT_EQ(in[1], 8);
  EXPECT_EQ(read->Read(in, 0), kReadTimeout);
}

// On a real clock a read sleeps on its interface's own condition variable:
// whatever ends the read (a report queued by another thread's write, an
// answer due later, an unplug) must wake it there, long before its time-out.
TEST(EmulatedBusOnRealClock, AWaitingReadWakesForWhatEndsIt) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint32_t kLongTimeoutMs = 20'000;
  enum class Ender { kReportFromAnotherThread, kAnswerDueLater, kUnplugFromAnotherThread };
  for (const Ender ender : {Ender::kReportFromAnotherThread, Ender::kAnswerDueLater, Ender::kUnplugFromAnotherThread}) {
    SCOPED_TRACE(static_cast<int>(ender));
    platform::RealClock clock;
    EmulatedBus bus(clock);
    const platform::Micros delay = ender == Ender::kAnswerDueLater ? MsToUs(2) : 0;
    const std::wstring path = bus.Plug(std::make_shared<EchoDevice>(delay), 0x0483, 0x5750);
    auto write = bus.Open(path, OpenMode::kWrite);
    auto read = bus.Open(path, OpenMode::kRead);
    Bytes out, in;
    Fill(out, 7);
    std::atomic<bool> reading{false};
    std::thread other;
    if (ender == Ender::kAnswerDueLater) {
      ASSERT_TRUE(write->Write(out));
    } else {
      other = std::thread([&] {
        // Give the reader the chance to be asleep already; the outcome is
        // the same either way.
        while (!reading.load()) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        if (ender == Ender::kReportFromAnotherThread)
          write->Write(out);
        else
          bus.Unplug(path);
      });
    }
    const auto start = Clock::now();
    reading.store(true);
    const std::uint32_t result = read->Read(in, kLongTimeoutMs);
    const auto waited = Clock::now() - start;
    if (other.joinable()) other.join();
    EXPECT_EQ(result, ender == Ender::kUnplugFromAnotherThread ? kReadFailed : kReadOk);
    if (result == kReadOk) {
      EXPECT_EQ(in[1], 8);
    }
    EXPECT_LT(waited, std::chrono::seconds(10));
  }
}

TEST(RecordingBus, RecordsWhatCrossesAnyBusWithWhatAReplayNeeds) {
  VirtualClock clock;
  ClockParticipant participant(clock);
  EmulatedBus inner(clock);
  clock.SleepMs(1000);  // times count from the recorder's start
  platform::RecordingBus bus(inner, clock, "2.30", 0xF055);
  const std::string file = testing::TempDir() + "recording_bus.txt";
  ASSERT_TRUE(bus.OpenFile(file));
  EXPECT_FALSE(bus.OpenFile("/nonexistent-dir/x/y.txt"));
  ASSERT_TRUE(bus.OpenFile(file));

  auto dev = std::make_shared<EchoDevice>(MsToUs(2));
  const std::wstring path = inner.Plug(dev, 0x0483, 0x5750);
  std::vector<std::wstring> seen;
  bus.EnumerateInterfaces([&](const std::wstring& p) {
    seen.push_back(p);
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::wstring>{path});
  auto write = bus.Open(path, OpenMode::kWrite);
  auto read = bus.Open(path, OpenMode::kRead);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(bus.Open(L"nowhere", OpenMode::kRead), nullptr);
  Bytes out, in;
  Fill(out, 0xF0);
  ASSERT_TRUE(write->Write(out));
  EXPECT_EQ(read->Read(in, 1), kReadTimeout);  // not recorded
  ASSERT_EQ(read->Read(in, 100), kReadOk);
  dev->refuse = true;  // only this thread runs: no lock needed
  EXPECT_FALSE(write->Write(out));              // recorded as refused: a replay refuses it too
  ASSERT_TRUE(inner.Unplug(path));
  EXPECT_EQ(read->Read(in, 100), kReadFailed);  // recorded once as gone
  EXPECT_EQ(read->Read(in, 100), kReadFailed);

  std::ifstream text(file);
  std::stringstream all;
  all << text.rdbuf();
  auto hex = [](const Bytes& b) {
    std::string s;
    char two[4];
    for (std::uint8_t c : b) {
      std::snprintf(two, sizeof two, " %02x", c);
      s += two;
    }
    return s;
  };
  const std::string expected = "varnix-update recording 1\nprogram varnix-update 2.30\nmaker-vendor-id 0xf055\n"
                               "interface #1 0483:5750 path " + platform::NarrowPath(path) + "\n"
                               "      0.000 ms  OUT #1 " + hex(out) + "\n"
                               "      2.000 ms  IN  #1 " + hex(in) + "\n"
                               "      2.000 ms  REFUSED #1 " + hex(out) + "\n"
                               "      2.000 ms  GONE #1\n";
  EXPECT_EQ(all.str(), expected);
  std::remove(file.c_str());
}

TEST(ScriptedDevice, FollowsItsScriptAndExplainsDepartures) {
  using Row = sim::ScriptedDevice::Row;
  VirtualClock clock;
  EmulatedBus bus(clock);
  auto dev = std::make_shared<sim::ScriptedDevice>(std::vector<Row>{
      {sim::Hex("05 01"), {sim::Hex("06 01 89"), sim::Hex("07")}, MsToUs(5)},
      {sim::Hex("05 02 aa bb"), {sim::Hex("99")}},
      {sim::Hex("05 03"), {}, 0, /*refuse=*/true},
      {sim::Hex("05 04"), {}},
  });
  const std::wstring path = bus.Plug(dev, 0x0483, 0x5750);
  auto write = bus.Open(path, OpenMode::kWrite);
  auto read = bus.Open(path, OpenMode::kRead);
  Bytes out = {}, in;

  out[1] = 0x05, out[2] = 0x01, out[3] = 0x33;  // extra bytes after the prefix are fine
  ASSERT_TRUE(write->Write(out));
  ASSERT_EQ(read->Read(in, 100), kReadOk);
  EXPECT_EQ(clock.Now(), MsToUs(5));
  EXPECT_EQ(sim::ToHex(in, 5), "00 06 01 89 00");
  ASSERT_EQ(read->Read(in, 100), kReadOk);
  EXPECT_EQ(in[1], 0x07);

  out[2] = 0x02, out[3] = 0xaa, out[4] = 0xbc;  // wrong byte: taken, unanswered
  EXPECT_TRUE(write->Write(out));
  EXPECT_EQ(read->Read(in, 10), kReadTimeout);
  out[2] = 0x03;
  EXPECT_FALSE(write->Write(out));  // the script refuses this one

  EXPECT_EQ(dev->RowsDone(), 3u);
  EXPECT_EQ(dev->Problems(),
            "row 2: payload differs at byte 3\n"
            "  expected: 05 02 aa bb\n"
            "  actual:   05 02 aa bc\n"
            "                     ^^\n"
            "1 row(s) never reached\n");

  out[2] = 0x04;
  ASSERT_TRUE(write->Write(out));
  out[0] = 0x01;  // a report id other than 0, past the end of the script
  ASSERT_TRUE(write->Write(out));
  const auto mismatches = dev->Mismatches();
  ASSERT_EQ(mismatches.size(), 3u);
  EXPECT_EQ(mismatches[1], "row 5: report id 01, expected 00");
  EXPECT_EQ(mismatches[2], "unexpected output report after the last row:\n  actual:   05 04 aa bc");
}

}  // namespace
