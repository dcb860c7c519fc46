// The Windows HID bus on the interfaces this system really has: under Wine
// its own two HID devices (vendor 0x845E), on Windows keyboards, mice and
// whatever else is plugged in. They are not controllers, which is what the
// presence check must find.
#include "hid/hid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win32_hid_bus.h"
#include "support/test_files.h"
#include "win32_test_support.h"

namespace {

using platform::HidAttributes;
using platform::OpenMode;
using platform::win32::Win32HidBus;

struct Found {
  std::wstring path;
  HidAttributes ids;
};

// The interfaces that open for the presence check and tell their ids (on
// Windows the system keeps keyboards and mice to itself).
std::vector<Found> OpenableInterfaces(Win32HidBus& bus) {
  std::vector<Found> found;
  bus.EnumerateInterfaces([&](const std::wstring& path) {
    auto probe = bus.Open(path, OpenMode::kProbe);
    HidAttributes ids;
    if (probe && probe->GetAttributes(&ids)) found.push_back(Found{path, ids});
    return true;
  });
  return found;
}

TEST(Win32HidBusTest, AReadWithNothingToReadTimesOutAndLeavesTheBufferAlone) {
  Win32HidBus bus;
  const std::vector<Found> found = OpenableInterfaces(bus);
  if (found.empty()) GTEST_SKIP() << "no HID interface that can be opened here";
  const std::wstring& path = found.front().path;

  auto reader = bus.Open(path, OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  HidAttributes ids;
  ASSERT_TRUE(reader->GetAttributes(&ids));
  EXPECT_EQ(ids.vendor_id, found.front().ids.vendor_id);
  std::uint8_t report[platform::kReportSize];
  std::memset(report, 0xA5, sizeof report);
  // Time-out 0: the read starts, the wait ends at once, the read is
  // cancelled and finished. Twice: the first one left nothing pending.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reader->Read(report, 0), platform::kReadTimeout) << "read " << i;
    for (std::uint8_t b : report) ASSERT_EQ(b, 0xA5) << "the buffer was written";
  }
  const std::uint8_t zeros[platform::kReportSize] = {};
  EXPECT_FALSE(reader->Write(zeros)) << "a read handle does not write";

  auto writer = bus.Open(path, OpenMode::kWrite);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->Read(report, 0), platform::kReadFailed) << "a write handle does not read";
}

TEST(Win32HidBusTest, ThePresenceCheckFindsOnlyAnAcceptedDevice) {
  Win32HidBus bus;
  bool accepted_present = false;
  for (const Found& f : OpenableInterfaces(bus))
    accepted_present |= ClassifyIds(f.ids.vendor_id, f.ids.product_id) != Personality::kRefused;

  testing_support::TraceCapture trace;
  CHid hid(bus);
  EXPECT_EQ(hid.DetectDevice(), accepted_present ? 1 : 0);
  EXPECT_EQ(hid.DeviceFound(), accepted_present ? 1 : 0);
  if (accepted_present) GTEST_SKIP() << "a controller is plugged in; the rest is for a machine without one";
  EXPECT_EQ(trace.Count(L"): My Device not detected.\n"), 1);
  EXPECT_EQ(trace.Count(L"m_DevicePath:"), 0);
  EXPECT_TRUE(hid.DevicePath().empty());
  EXPECT_EQ(hid.OpenDevice(), 0);
  std::uint8_t buffer[64] = {};
  EXPECT_EQ(hid.ReadReport(buffer, 64, kReadTimeoutOpenMs), platform::kReadAbandoned);
}

// A plain file opened through the bus goes through the same overlapped
// calls as a device, and can be made to finish a read with data, or to
// refuse one at once (nothing to read at its end).
TEST(Win32HidBusTest, ReadsThatFinishOrAreRefusedAndWrites) {
  testing_support::TempDir dir;
  std::vector<std::uint8_t> data(platform::kReportSize);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3 + 1);
  const std::wstring full = dir.Write("full.bin", data);
  const std::wstring empty = dir.Write("empty.bin", {});
  Win32HidBus bus;

  std::uint8_t report[platform::kReportSize];
  auto reader = bus.Open(full, OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Read(report, 1000), platform::kReadOk);
  EXPECT_EQ(std::vector<std::uint8_t>(report, report + sizeof report), data);

  // The system refuses the read before it starts: a failure, and the
  // buffer keeps what it had (no stale bytes handed on as a report).
  std::memset(report, 0xA5, sizeof report);
  auto refused = bus.Open(empty, OpenMode::kRead);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Read(report, 1000), platform::kReadFailed);
  for (std::uint8_t b : report) ASSERT_EQ(b, 0xA5);

  auto writer = bus.Open(empty, OpenMode::kWrite);
  ASSERT_NE(writer, nullptr);
  std::uint8_t out[platform::kReportSize];
  std::memcpy(out, data.data(), sizeof out);
  EXPECT_TRUE(writer->Write(out));
  writer.reset();
  auto check = bus.Open(empty, OpenMode::kRead);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->Read(report, 1000), platform::kReadOk);
  EXPECT_EQ(std::vector<std::uint8_t>(report, report + sizeof report), data) << "all 65 bytes written";

  EXPECT_EQ(bus.Open(dir.path().wstring() + L"\\missing.bin", OpenMode::kProbe), nullptr);
}

// A target that has a window receives notifications on it; one without (the
// terminal program) through a listener window of the bus's own.
class WindowTarget final : public platform::NotifyTarget {
 public:
  explicit WindowTarget(HWND window) : window_(window) {}
  void* NativeWindow() override { return window_; }
  void PostDeviceChange(std::uint32_t) override {}

 private:
  HWND window_;
};

TEST(Win32HidBusTest, NotificationsAreRegisteredWithOrWithoutAWindow) {
  ASSERT_TRUE(win32_testing::HaveDisplay()) << "run with a display (xvfb-run)";
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  Win32HidBus bus;
  WindowTarget with_window(window);
  WindowTarget without_window(nullptr);
  EXPECT_NE(bus.RegisterNotifications(&with_window), nullptr);
  // Registered, then ended: the listener's thread goes with it.
  EXPECT_NE(bus.RegisterNotifications(&without_window), nullptr);
  EXPECT_EQ(bus.RegisterNotifications(nullptr), nullptr);
  ::DestroyWindow(window);
}

}  // namespace

namespace {

// Our programs' lock of the controller is a hold of its own, taken before
// anything is written, and the interface itself stays shared: a second
// hold is refused as busy while the writer, readers and presence checks of
// anyone still open. A plain file stands in for the interface: the open
// path, its share modes and the lock (named by the path, as a file has no
// USB port and no serial) are the same.
TEST(Win32HidBusTest, TheHoldKeepsASecondProgramOffAndTheInterfaceStaysShared) {
  testing_support::TempDir dir;
  const std::wstring node = dir.Write("node.bin", std::vector<std::uint8_t>(platform::kReportSize, 0));
  Win32HidBus bus;
  platform::OpenStatus status = platform::OpenStatus::kFailed;

  auto held = bus.HoldController(node, &status);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(status, platform::OpenStatus::kOpened);
  auto writer = bus.TryOpen(node, OpenMode::kWrite, &status);
  ASSERT_NE(writer, nullptr);
  auto own_reader = bus.TryOpen(node, OpenMode::kRead, &status);
  EXPECT_NE(own_reader, nullptr) << "the holder's own read handle";

  EXPECT_EQ(bus.HoldController(node, &status), nullptr);
  EXPECT_EQ(status, platform::OpenStatus::kBusy);
  EXPECT_NE(bus.TryOpen(node, OpenMode::kProbe, &status), nullptr) << "a presence check still sees it";
  EXPECT_EQ(status, platform::OpenStatus::kOpened);

  EXPECT_EQ(bus.HoldController(dir.path().wstring() + L"\\missing.bin", &status), nullptr);
  EXPECT_EQ(status, platform::OpenStatus::kFailed) << "a missing interface is not busy";

  // The channel closed (the controller restarting), the hold stays.
  writer.reset();
  own_reader.reset();
  EXPECT_EQ(bus.HoldController(node, &status), nullptr);
  EXPECT_EQ(status, platform::OpenStatus::kBusy);
  held.reset();
  EXPECT_NE(bus.HoldController(node, &status), nullptr);
  EXPECT_EQ(status, platform::OpenStatus::kOpened);
}

}  // namespace
