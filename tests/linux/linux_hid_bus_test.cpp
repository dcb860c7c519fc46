// The Linux backend against emulated hidraw nodes: discovery, the report
// channel, time-outs, unplugging and hotplug events, through the real
// libudev and file calls.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "hid/hid.h"
#include "platform/linux/linux_hid_bus.h"
#include "tests/linux/event_log.h"
#include "tests/linux/hidraw_testbed.h"
#include "tests/support/output_report_access.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The cast cuts off fractions, so 9.9 ms counts as 9. A lower bound checked against this value
// can't be met by rounding up.
std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Answers each report with its payload inverted, under `answer_id`.
class EchoDevice final : public sim::Device {
 public:
  // With `unplug_after` 0 the device never leaves on its own. With n, it asks to leave while
  // taking its nth report.
  explicit EchoDevice(std::uint8_t answer_id = 0, int unplug_after = 0)
      : answer_id_(answer_id), unplug_after_(unplug_after) {}
  // The answer is queued before the unplug is requested, so a departing device has still answered
  // its last report.
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    sim::Report answer;
    answer[0] = answer_id_;
    // Byte 0 is the report id, already set above, so the inversion starts at 1. `~` works on an
    // int, and the cast brings it back to one byte: 0x01 becomes 0xFE.
    for (std::size_t i = 1; i < platform::kReportSize; ++i) answer[i] = static_cast<std::uint8_t>(~report[i]);
    io.QueueInput(answer);
    // `taken_` advances just when a limit is set, because && stops at a zero `unplug_after_`. With
    // a limit of 1, the first report makes it 1 and the device leaves.
    if (unplug_after_ && ++taken_ == unplug_after_) io.RequestUnplug();
    return true;
  }

 private:
  const std::uint8_t answer_id_;
  const int unplug_after_;
  int taken_ = 0;
};

using umock::EventLog;

// Gathers paths in the order the bus reports them, without sorting, so tests can check that order.
// The callback returns true so that the walk goes on past the first node.
std::vector<std::wstring> Enumerate(platform::HidBus& bus) {
  std::vector<std::wstring> paths;
  bus.EnumerateInterfaces([&](const std::wstring& path) {
    paths.push_back(path);
    return true;
  });
  return paths;
}

// Widens byte by byte with no decoding, which is enough for ASCII node paths such as
// "/dev/hidraw0".
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class LinuxBusTest : public ::testing::Test {
 protected:
  // Declared before `bus` so that the emulated device tree exists when the bus is made and
  // outlives it: members are destroyed in reverse order.
  umock::HidrawTestbed bed;
  std::unique_ptr<platform::HidBus> bus = platform::MakeLinuxHidBus();
};

// --- Parsing what the system reports ---

TEST(HidrawDescriptor, ReportIdsAreFoundOnlyAsItems) {
  // In a short item the low two bits of the first byte give the data length (3 means 4 bytes), so
  // 0x85 is a report id item just where an item starts. In 26 85 00 C0, 0x26 claims two bytes, 85
  // and 00, and the next item is C0. 0xFE opens a long item, whose second byte is its data length,
  // followed by a tag. The cut-short cases must give false without reading past the end.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool ids;
  } cases[] = {
      {"no report id", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xC0}, false},
      {"report id item", {0x06, 0x00, 0xFF, 0xA1, 0x01, 0x85, 0x01, 0x81, 0x02, 0xC0}, true},
      {"0x85 as data of a 2-byte item", {0x26, 0x85, 0x00, 0xC0}, false},
      {"0x85 inside a long item", {0xFE, 0x02, 0x10, 0x85, 0x01, 0xC0}, false},
      {"report id after a long item", {0xFE, 0x01, 0x10, 0x00, 0x85, 0x02}, true},
      {"4-byte item data", {0x27, 0x85, 0x85, 0x85, 0x85, 0xC0}, false},
      {"cut short inside an item", {0x06, 0x00}, false},
      {"cut short long item", {0xFE}, false},
      {"empty", {}, false},
  };
  // The empty case passes a size of 0 and a data pointer that may be null.
  for (const Case& c : cases)
    EXPECT_EQ(platform::DescriptorHasReportIds(c.bytes.data(), c.bytes.size()), c.ids) << c.what;
}

TEST(HidrawHidId, ParsesTheKernelsFormatAndRefusesOthers) {
  // The fields are bus, vendor and product in hex, in either letter case. A field is eight digits
  // wide but must fit 16 bits: 00010483 is 0x10483, above 0xFFFF, and is refused.
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t vid, pid;
  } cases[] = {
      {"0003:00000483:00005750", true, 0x0483, 0x5750},
      {"0005:0000F055:00003208", true, 0xF055, 0x3208},
      {"0003:0000f055:00003208", true, 0xF055, 0x3208},
      {"0003:00010483:00005750", false, 0, 0},  // vendor wider than 16 bits
      {"0003:00000483", false, 0, 0},
      {"0003:00000483:00005750:1", false, 0, 0},
      {"0003:000000483:00005750", false, 0, 0},  // nine digits
      {"0003::00005750", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    // No case expects 0xAAAA, so a parser that reports success without storing the ids fails
    // below. What a refused text leaves in them is not checked.
    std::uint16_t vid = 0xAAAA, pid = 0xAAAA;
    EXPECT_EQ(platform::ParseHidId(c.text, &vid, &pid), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(vid, c.vid) << c.text;
      EXPECT_EQ(pid, c.pid) << c.text;
    }
  }
}

// --- Discovery ---

TEST_F(LinuxBusTest, EnumeratesNodesInNumberOrderWithTheirIds) {
  // Plugged as 10, 2, 1 so that plug order can't pass for number order. Sorting the names as text
  // would fail too, since "hidraw10" comes before "hidraw2".
  bed.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 0x0010, .number = 10});
  bed.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 0x0002, .number = 2});
  bed.Plug(nullptr, {.vendor_id = 0x1111, .product_id = 0x0001, .number = 1});
  const std::vector<std::wstring> paths = Enumerate(*bus);
  ASSERT_EQ(paths, (std::vector<std::wstring>{L"/dev/hidraw1", L"/dev/hidraw2", L"/dev/hidraw10"}));
  // Listed in the expected path order, so that index i names the same node in both arrays.
  const std::uint16_t pids[] = {0x0001, 0x0002, 0x0010};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto handle = bus->Open(paths[i], platform::OpenMode::kProbe);
    ASSERT_TRUE(handle);
    platform::HidAttributes attrs;
    ASSERT_TRUE(handle->GetAttributes(&attrs));
    EXPECT_EQ(attrs.vendor_id, 0x1111);
    EXPECT_EQ(attrs.product_id, pids[i]);
  }
  EXPECT_FALSE(bus->Open(L"/dev/hidraw7", platform::OpenMode::kProbe));
}

TEST_F(LinuxBusTest, PresenceCheckAcceptsTheControllersIdsOnly) {
  // `boot_mode` is compared just for the pairs that are found; -1 fills the place in the refused
  // ones.
  struct Case {
    std::uint16_t vid, pid;
    int found;
    int boot_mode;
  } cases[] = {
      {kStVendorId, kUpdaterProductId, 1, 0},
      {kMakerVendorId, kUpdaterProductId, 1, 0},
      {kMakerVendorId, kBootLoaderProductId, 1, 1},
      {kStVendorId, kBootLoaderProductId, 0, -1},
      {kMakerVendorId, 0x1234, 0, -1},
      {0x046D, kUpdaterProductId, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
    const std::string node = bed.Plug(nullptr, {.vendor_id = c.vid, .product_id = c.pid});
    ASSERT_FALSE(node.empty());
    CHid hid(*bus);
    // 7 is a value no case expects. An accepted controller must replace it with 0 or 1, and a
    // failed detection must leave it as it was.
    OutputReportAccess::SetBootMode(hid, 7);
    EXPECT_EQ(hid.DetectDevice(), c.found);
    if (c.found) {
      EXPECT_EQ(hid.DevicePath(), W(node));
      EXPECT_EQ(hid.BootMode(), c.boot_mode);
      EXPECT_EQ(hid.OpenDevice(), 1);
    } else {
      EXPECT_EQ(hid.BootMode(), 7);
    }
    // Were this node left plugged, the next pass could detect it instead of its own, and a refused
    // id pair would seem accepted.
    ASSERT_TRUE(bed.Unplug(node));
  }
}

// The nodes are numbered in plug order. The first is refused and the other two are acceptable, so
// the boot loader in the middle must win; boot mode 1 confirms that the later updater was not
// preferred.
TEST_F(LinuxBusTest, FirstAcceptedNodeInEnumerationOrderWins) {
  bed.Plug(nullptr, {.vendor_id = kStVendorId, .product_id = kBootLoaderProductId});       // refused
  const std::string boot = bed.Plug(nullptr, {.vendor_id = kMakerVendorId, .product_id = kBootLoaderProductId});
  bed.Plug(nullptr, {.vendor_id = kStVendorId, .product_id = kUpdaterProductId});
  CHid hid(*bus);
  ASSERT_EQ(hid.DetectDevice(), 1);
  EXPECT_EQ(hid.DevicePath(), W(boot));
  EXPECT_EQ(hid.BootMode(), 1);
}

// --- Report channel ---

TEST_F(LinuxBusTest, ReportsCrossTheNodeWholeWithTheirIdFirst) {
  // Without report ids hidraw drops the id from input reports; the bus puts
  // it back. With ids it comes through as the device sent it.
  for (const bool report_ids : {false, true}) {
    SCOPED_TRACE(report_ids ? "descriptor with report ids" : "descriptor without report ids");
    const std::uint8_t answer_id = report_ids ? 1 : 0;
    // The node of the first pass stays plugged during the second. That does no harm, because both
    // handles are opened by this pass's own path.
    const std::string node = bed.Plug(std::make_shared<EchoDevice>(answer_id),
                                      {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId,
                                       .report_ids = report_ids});
    auto writer = bus->Open(W(node), platform::OpenMode::kWrite);
    auto reader = bus->Open(W(node), platform::OpenMode::kRead);
    ASSERT_TRUE(writer && reader);
    std::uint8_t out[platform::kReportSize] = {};
    // Each payload byte differs from its neighbour, so a report shifted by one byte can't match.
    // Sent 01 02 03, the answer must read FE FD FC after the id.
    for (std::size_t i = 1; i < platform::kReportSize; ++i) out[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(writer->Write(out));
    std::uint8_t in[platform::kReportSize];
    // The report was written through another handle, so this also shows that an answer reaches a
    // separate open of the same node.
    ASSERT_EQ(reader->Read(in, 1000), platform::kReadOk);
    EXPECT_EQ(in[0], answer_id);
    for (std::size_t i = 1; i < platform::kReportSize; ++i) ASSERT_EQ(in[i], static_cast<std::uint8_t>(~i)) << i;
    const auto writes = bed.Writes(node);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], std::vector<std::uint8_t>(out, out + platform::kReportSize));
  }
}

TEST_F(LinuxBusTest, ReadOfASilentDeviceTimesOutOnTimeAndLeavesTheBufferAlone) {
  const std::string node = bed.Plug(nullptr, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
  auto reader = bus->Open(W(node), platform::OpenMode::kRead);
  ASSERT_TRUE(reader);
  // A time-out of 0 must return at once when nothing is queued. The 200 ms allowed on top of each
  // value leaves room for a busy machine.
  for (const std::uint32_t timeout : {0u, 10u, 60u}) {
    std::uint8_t in[platform::kReportSize];
    // The fill pattern reveals any byte that a timed-out read stores in the caller's buffer.
    std::memset(in, 0xAA, sizeof in);
    const auto start = Clock::now();
    EXPECT_EQ(reader->Read(in, timeout), platform::kReadTimeout);
    const std::int64_t took = MsSince(start);
    EXPECT_GE(took, static_cast<std::int64_t>(timeout));
    EXPECT_LT(took, static_cast<std::int64_t>(timeout) + 200) << "time-out " << timeout;
    RecordProperty("timeout_" + std::to_string(timeout) + "_took_ms", static_cast<int>(took));
    for (std::uint8_t b : in) ASSERT_EQ(b, 0xAA);
  }
}

TEST_F(LinuxBusTest, UnplugEndsAWaitingReadAtOnceAndTheNodeStaysGone) {
  const std::string node = bed.Plug(std::make_shared<EchoDevice>(0, /*unplug_after=*/1),
                                    {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
  // The log is declared before the registration so that it is destroyed after it, and the
  // listening thread never outlives the object it reports to.
  EventLog log;
  auto registration = bus->RegisterNotifications(&log);
  auto writer = bus->Open(W(node), platform::OpenMode::kWrite);
  auto reader = bus->Open(W(node), platform::OpenMode::kRead);
  ASSERT_TRUE(writer && reader && registration);
  std::uint8_t out[platform::kReportSize] = {};
  // The device takes this report, queues its answer and drops off the bus.
  ASSERT_TRUE(writer->Write(out));
  std::uint8_t in[platform::kReportSize];
  const auto start = Clock::now();
  std::uint32_t result = platform::kReadOk;
  // Whatever it queued before it went may or may not still be read; after
  // that, the removal must show, long before the 5 s time-out.
  for (int i = 0; i < 3 && result == platform::kReadOk; ++i) result = reader->Read(in, 5000);
  EXPECT_EQ(result, platform::kReadFailed);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_FALSE(writer->Write(out));
  // The node was plugged before the registration was made, so its arrival is not in the log and
  // removal is the sole event.
  EXPECT_EQ(log.WaitFor(1), std::vector<std::uint32_t>{platform::kDeviceRemoveComplete});
  // The node itself goes a little after its descriptors hung up.
  ASSERT_TRUE(bed.WaitRemoved(node, 3000));
  EXPECT_FALSE(bus->Open(W(node), platform::OpenMode::kWrite));
  EXPECT_TRUE(Enumerate(*bus).empty());
}

// --- Hotplug ---

TEST_F(LinuxBusTest, PlugAndUnplugArriveAsDeviceChangeEvents) {
  EventLog log;
  auto registration = bus->RegisterNotifications(&log);
  ASSERT_TRUE(registration);
  const std::string node = bed.Plug(nullptr, {.vendor_id = kMakerVendorId, .product_id = kBootLoaderProductId});
  // Waiting for the arrival before unplugging makes sure the two events are heard one at a time.
  // `WaitFor` gives the whole log so far, which is why the next call expects both.
  EXPECT_EQ(log.WaitFor(1), (std::vector<std::uint32_t>{platform::kDeviceArrival}));
  ASSERT_TRUE(bed.Unplug(node));
  EXPECT_EQ(log.WaitFor(2), (std::vector<std::uint32_t>{platform::kDeviceArrival, platform::kDeviceRemoveComplete}));
  const auto start = Clock::now();
  // The thread is idle here with no event to wake it, so the time limit checks that stopping it
  // does not depend on one.
  registration.reset();  // stops its thread
  EXPECT_LT(MsSince(start), 500);
  // A registration without an observer is refused with a null result.
  EXPECT_FALSE(bus->RegisterNotifications(nullptr));
}

}  // namespace

namespace {

// hidraw lets every program open a node; the channel's lock is what keeps a
// second one off. Two channels on one node, as two programs would hold
// them (the lock belongs to each open, so one process shows it too).
TEST_F(LinuxBusTest, TheFirstChannelHoldsTheNodeAndASecondIsToldItIsBusy) {
  const std::string node = bed.Plug(std::make_shared<EchoDevice>(), {.vendor_id = kMakerVendorId,
                                                                      .product_id = kUpdaterProductId});
  // A bus of its own for the second channel, so that the two share no bus object, as two programs
  // would not.
  std::unique_ptr<platform::HidBus> other_bus = platform::MakeLinuxHidBus();
  CHid first(*bus);
  CHid second(*other_bus);
  ASSERT_EQ(first.DetectDevice(), 1);
  ASSERT_EQ(first.OpenDevice(), 1);
  EXPECT_EQ(first.LastOpenStatus(), platform::OpenStatus::kOpened);

  // The second still sees the controller, and may not open its channel.
  ASSERT_EQ(second.DetectDevice(), 1);
  EXPECT_EQ(second.OpenDevice(), 0);
  EXPECT_TRUE(second.ControllerBusy());
  EXPECT_FALSE(second.WriteOpen());
  EXPECT_FALSE(second.ReadOpen());
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  // The refused open left no write handle, so the report is turned down with 0 and must not reach
  // the node.
  EXPECT_EQ(second.WriteReport(payload, sizeof payload), 0);
  EXPECT_TRUE(bed.Writes(node).empty()) << "nothing reached the held controller";
  for (const platform::HidrawNode& n : platform::ListHidrawNodes()) {
    if (n.devnode == node) {
      EXPECT_EQ(n.open_errno, 0) << "a listing still opens it";
    }
  }

  // The holder works as before.
  ASSERT_NE(first.WriteReport(payload, sizeof payload), 0);
  std::uint8_t answer[64] = {};
  // Success is 0 here, whereas `WriteReport` gives 0 for failure.
  EXPECT_EQ(first.ReadReport(answer, sizeof answer, kReadTimeoutOpenMs), 0u);
  // The answer comes without its report id: `answer[0]` is the first payload byte, 1, inverted to
  // 0xFE.
  EXPECT_EQ(answer[0], static_cast<std::uint8_t>(~1));

  // Let go, and the other one takes it; now the first is kept out.
  first.CloseDevice();
  // Neither channel detects again: each reopens the path it found earlier, which still holds
  // because the node was never unplugged.
  ASSERT_EQ(second.OpenDevice(), 1);
  EXPECT_EQ(second.LastOpenStatus(), platform::OpenStatus::kOpened);
  EXPECT_EQ(first.OpenDevice(), 0);
  EXPECT_TRUE(first.ControllerBusy());
  // The single write is the first channel's accepted report. Neither the refused report nor the
  // opening and closing of channels added another.
  EXPECT_EQ(bed.Writes(node).size(), 1u);
}

}  // namespace
