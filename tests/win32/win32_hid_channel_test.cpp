// The Windows report channel where Wine behaves unlike Windows: a write to a
// controller that has been pulled out may stay pending on Windows (under
// Wine it fails at once), and the kernel object that keeps our programs off
// a controller another of them writes to. A scripted handle layer plays the
// pending writes; its waits are counted, never slept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hid/hid.h"
#include "platform/win32/win32_hid_bus.h"
#include "support/test_files.h"

namespace {

using platform::HidInterfaceDetails;
using platform::OpenMode;
using platform::OpenStatus;
using platform::win32::HandleIo;
using platform::win32::kCancelDrainMs;
using platform::win32::kWriteTimeoutMs;

// Writes finish at once until the unplug; from then on they stay pending
// until cancelled, and a cancel finishes them (aborted) or, with
// `cancel_finishes` false, never does.
class PendingAfterUnplug final : public HandleIo {
 public:
  bool unplugged = false;
  bool cancel_finishes = true;
  int writes_started = 0;
  int cancels = 0;
  std::vector<DWORD> waits;  // the time each wait asked for

  BOOL Read(HANDLE, void*, DWORD, OVERLAPPED*) override {
    error_ = ERROR_DEVICE_NOT_CONNECTED;
    return FALSE;
  }
  BOOL Write(HANDLE, const void*, DWORD bytes, OVERLAPPED* overlapped) override {
    ++writes_started;
    if (!unplugged) {
      done_ = bytes;
      ::SetEvent(overlapped->hEvent);
      return TRUE;
    }
    done_ = 0;
    error_ = ERROR_IO_PENDING;
    return FALSE;
  }
  DWORD Wait(HANDLE event, DWORD timeout_ms) override {
    waits.push_back(timeout_ms);
    // The time passes without being slept: signalled or timed out, at once.
    return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  BOOL Result(HANDLE, OVERLAPPED*, DWORD* done) override {
    *done = done_;
    if (done_ > 0) return TRUE;
    error_ = ERROR_OPERATION_ABORTED;
    return FALSE;
  }
  BOOL Cancel(HANDLE, OVERLAPPED* overlapped) override {
    ++cancels;
    if (cancel_finishes) ::SetEvent(overlapped->hEvent);
    return TRUE;
  }
  DWORD LastError() override { return error_; }
  bool Present(const std::wstring&) override { return !unplugged; }

  DWORD WaitedMs() const {
    DWORD total = 0;
    for (DWORD w : waits) total += w;
    return total;
  }

 private:
  DWORD done_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

struct PendingCase {
  const char* name;
  bool cancel_finishes;
};

class PendingWrites : public ::testing::TestWithParam<PendingCase> {};

const wchar_t kPath[] = L"\\\\?\\hid#vid_f055&pid_5750#1#{g}";

// How each operation of a scripted channel ends.
enum class Ends {
  kDone,             // with a whole report
  kRefused,          // the system refuses to start it, with `error`
  kFailed,           // started, then ended by the system with `error`
  kPendingForever,   // started and never ends; a cancel ends it, aborted
};

// One operation's end and whether the interface is still there; counts
// what the channel asked of it.
class ScriptedIo final : public HandleIo {
 public:
  Ends ends = Ends::kDone;
  DWORD error = ERROR_SUCCESS;
  bool present = true;
  int started = 0;
  int presence_asked = 0;

  BOOL Read(HANDLE, void*, DWORD bytes, OVERLAPPED* overlapped) override { return Start(bytes, overlapped); }
  BOOL Write(HANDLE, const void*, DWORD bytes, OVERLAPPED* overlapped) override { return Start(bytes, overlapped); }
  DWORD Wait(HANDLE event, DWORD) override {
    return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  BOOL Result(HANDLE, OVERLAPPED*, DWORD* done) override {
    *done = done_;
    if (done_ > 0) return TRUE;
    last_ = result_error_;
    return FALSE;
  }
  BOOL Cancel(HANDLE, OVERLAPPED* overlapped) override {
    result_error_ = ERROR_OPERATION_ABORTED;
    ::SetEvent(overlapped->hEvent);
    return TRUE;
  }
  DWORD LastError() override { return last_; }
  bool Present(const std::wstring& path) override {
    ++presence_asked;
    EXPECT_EQ(path, kPath) << "asked of its own interface";
    return present;
  }

 private:
  BOOL Start(DWORD bytes, OVERLAPPED* overlapped) {
    ++started;
    done_ = 0;
    switch (ends) {
      case Ends::kDone:
        done_ = bytes;
        ::SetEvent(overlapped->hEvent);
        return TRUE;
      case Ends::kRefused:
        last_ = error;
        return FALSE;
      case Ends::kFailed:
        result_error_ = error;
        ::SetEvent(overlapped->hEvent);
        last_ = ERROR_IO_PENDING;
        return FALSE;
      case Ends::kPendingForever:
        last_ = ERROR_IO_PENDING;
        return FALSE;
    }
    return FALSE;
  }
  DWORD done_ = 0;
  DWORD last_ = ERROR_SUCCESS;
  DWORD result_error_ = ERROR_SUCCESS;
};

struct GoneCase {
  const char* name;
  OpenMode mode;
  Ends ends;
  DWORD error;
  bool present;  // the interface is still there when asked
  bool gone;     // the channel says it is gone
};

class ChannelGone : public ::testing::TestWithParam<GoneCase> {};

// The first failure that shows the device has left makes the channel gone:
// the errors hidclass gives a removed device say so alone; any other
// failure (Wine's access denied and general failure, an abort the system
// made, a write that never ended) counts once the interface has left the
// system. A read that only timed out, or a failure of an interface still
// there, leaves the channel as it was.
TEST_P(ChannelGone, FromTheFirstFailureThatShowsTheDeviceLeft) {
  const GoneCase c = GetParam();
  ScriptedIo io;
  io.present = c.present;
  auto channel = platform::win32::MakeHidHandle(platform::win32::FileHandle(), c.mode, io, kPath);
  std::uint8_t report[platform::kReportSize] = {};
  auto operate = [&] {
    if (c.mode == OpenMode::kWrite) return channel->Write(report);
    return channel->Read(report, 10) == platform::kReadOk;
  };
  ASSERT_TRUE(operate());
  EXPECT_FALSE(channel->Gone());
  EXPECT_EQ(io.presence_asked, 0) << "a report that went through asks nothing";

  io.ends = c.ends;
  io.error = c.error;
  EXPECT_FALSE(operate());
  EXPECT_EQ(channel->Gone(), c.gone);
  if (c.ends == Ends::kPendingForever && c.mode == OpenMode::kRead) {
    EXPECT_EQ(io.presence_asked, 0) << "a read time-out is no failure";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ChannelGone,
    ::testing::Values(
        GoneCase{"ReadNotConnected", OpenMode::kRead, Ends::kRefused, ERROR_DEVICE_NOT_CONNECTED, true, true},
        GoneCase{"ReadEndsNotConnected", OpenMode::kRead, Ends::kFailed, ERROR_DEVICE_NOT_CONNECTED, true, true},
        GoneCase{"WriteDeviceDoesNotExist", OpenMode::kWrite, Ends::kRefused, ERROR_DEV_NOT_EXIST, true, true},
        GoneCase{"ReadAbortedByTheSystemAfterRemoval", OpenMode::kRead, Ends::kFailed, ERROR_OPERATION_ABORTED,
                 false, true},
        GoneCase{"ReadAbortedWhileStillThere", OpenMode::kRead, Ends::kFailed, ERROR_OPERATION_ABORTED, true,
                 false},
        GoneCase{"WriteFileNotFoundAfterRemoval", OpenMode::kWrite, Ends::kRefused, ERROR_FILE_NOT_FOUND, false,
                 true},
        GoneCase{"WriteGeneralFailureAfterRemoval", OpenMode::kWrite, Ends::kRefused, ERROR_GEN_FAILURE, false,
                 true},
        GoneCase{"WriteGeneralFailureWhileStillThere", OpenMode::kWrite, Ends::kRefused, ERROR_GEN_FAILURE, true,
                 false},
        GoneCase{"ReadAccessDeniedAfterRemoval", OpenMode::kRead, Ends::kFailed, ERROR_ACCESS_DENIED, false, true},
        GoneCase{"WritePendingAfterRemoval", OpenMode::kWrite, Ends::kPendingForever, ERROR_SUCCESS, false, true},
        GoneCase{"WritePendingWhileStillThere", OpenMode::kWrite, Ends::kPendingForever, ERROR_SUCCESS, true,
                 false},
        GoneCase{"ReadTimeOutAfterRemoval", OpenMode::kRead, Ends::kPendingForever, ERROR_SUCCESS, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A bus of one controller whose channel is the Windows one on a scripted
// handle layer; its presence checks see the controller.
class ScriptedChannelBus final : public platform::HidBus {
 public:
  explicit ScriptedChannelBus(ScriptedIo& io) : io_(io) {}
  int channel_opens = 0;

  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override { visit(kPath); }
  std::unique_ptr<platform::HidHandle> Open(const std::wstring& path, OpenMode mode) override {
    if (mode == OpenMode::kProbe) return std::make_unique<Probe>();
    return TryOpen(path, mode, nullptr);
  }
  std::unique_ptr<platform::HidHandle> TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) override {
    if (status) *status = OpenStatus::kOpened;
    if (mode == OpenMode::kProbe) return std::make_unique<Probe>();
    ++channel_opens;
    return platform::win32::MakeHidHandle(platform::win32::FileHandle(), mode, io_, path);
  }
  std::unique_ptr<platform::NotificationRegistration> RegisterNotifications(platform::NotifyTarget*) override {
    return nullptr;
  }

 private:
  class Probe final : public platform::HidHandle {
   public:
    bool GetAttributes(platform::HidAttributes* out) override {
      out->vendor_id = kMakerVendorId;
      out->product_id = kUpdaterProductId;
      return true;
    }
    bool Write(const std::uint8_t (&)[platform::kReportSize]) override { return false; }
    std::uint32_t Read(std::uint8_t (&)[platform::kReportSize], std::uint32_t) override {
      return platform::kReadTimeout;
    }
  };
  ScriptedIo& io_;
};

// What the session's follow logic relies on: once the Windows channel is
// gone, CHid has closed it (so Windows can let the removed device's node
// go) and its reads and writes fail at once without reaching the system.
TEST(Win32ChannelGoneTest, CHidClosesTheChannelAtTheFirstSignOfRemoval) {
  ScriptedIo io;
  ScriptedChannelBus bus(io);
  CHid hid(bus);
  ASSERT_EQ(hid.DetectDevice(), 1);
  ASSERT_EQ(hid.OpenDevice(), 1);
  std::uint8_t payload[64] = {};
  ASSERT_EQ(hid.WriteReport(payload, 8), 1);

  io.ends = Ends::kFailed;
  io.error = ERROR_ACCESS_DENIED;  // Wine's answer to a read of a removed device
  io.present = false;
  EXPECT_EQ(hid.ReadReport(payload, 64, 200), platform::kReadFailed);
  EXPECT_FALSE(hid.ReadOpen());
  EXPECT_FALSE(hid.WriteOpen());
  const int started = io.started;
  EXPECT_EQ(hid.ReadReport(payload, 64, 200), platform::kReadFailed) << "a gone channel fails as its reads did";
  EXPECT_EQ(hid.WriteReport(payload, 8), 0);
  EXPECT_EQ(io.started, started) << "nothing more reaches the system";

  // A failure of a controller that is still there keeps the channel.
  io.present = true;
  io.ends = Ends::kDone;
  ASSERT_EQ(hid.OpenDevice(), 1);
  io.ends = Ends::kRefused;
  io.error = ERROR_GEN_FAILURE;
  EXPECT_EQ(hid.WriteReport(payload, 8), 0);
  EXPECT_TRUE(hid.WriteOpen());
  EXPECT_TRUE(hid.ReadOpen());
}

// The unplug costs one write's time-out, not one per write: the write that
// meets it fails once its wait runs out and its cancel is drained, and
// every later write fails at once without reaching the system.
TEST_P(PendingWrites, AnUnplugIsSeenWithinOneWriteTimeout) {
  PendingAfterUnplug io;
  io.cancel_finishes = GetParam().cancel_finishes;
  auto channel = platform::win32::MakeHidHandle(platform::win32::FileHandle(), OpenMode::kWrite, io);
  std::uint8_t report[platform::kReportSize] = {};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel->Write(report)) << "before the unplug, write " << i;
  const std::size_t waits_before = io.waits.size();

  io.unplugged = true;
  EXPECT_FALSE(channel->Write(report)) << "a write that never finished is not a written report";
  EXPECT_EQ(io.cancels, 1);
  EXPECT_EQ(io.writes_started, 4);
  std::vector<DWORD> after(io.waits.begin() + static_cast<std::ptrdiff_t>(waits_before), io.waits.end());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], kWriteTimeoutMs);
  EXPECT_EQ(after[1], kCancelDrainMs);

  const std::size_t waits_at_loss = io.waits.size();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(channel->Write(report)) << "after the loss, write " << i;
  EXPECT_EQ(io.writes_started, 4) << "no write is started on a channel that has stalled";
  EXPECT_EQ(io.waits.size(), waits_at_loss) << "and none waits";
  // From the unplug to the last failed write: at most one write's bound.
  DWORD waited = 0;
  for (std::size_t i = waits_before; i < io.waits.size(); ++i) waited += io.waits[i];
  EXPECT_LE(waited, kWriteTimeoutMs + kCancelDrainMs);
  EXPECT_TRUE(channel->Gone()) << "the write that never ended met an interface that has left";
  channel.reset();  // closing it waits for a stranded write at most once more
}

INSTANTIATE_TEST_SUITE_P(Cancel, PendingWrites,
                         ::testing::Values(PendingCase{"FinishesAborted", true}, PendingCase{"NeverFinishes", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Win32HidPathTest, InterfaceNumberFromThePath) {
  const struct {
    const wchar_t* path;
    int number;
  } cases[] = {
      {L"\\\\?\\hid#vid_1209&pid_5750&mi_00#0&tp0001&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0},
      {L"\\\\?\\HID#VID_1209&PID_5750&MI_01&Col02#7&1f0b3b1c&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}", 1},
      {L"\\\\?\\hid#vid_1209&pid_5750&mi_0a#x#{g}", 10},
      {L"\\\\?\\hid#vid_1209&pid_5750#6&2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", -1},
      // "&mi_" outside the hardware id part names no interface.
      {L"\\\\?\\hid#vid_1209&pid_5750#6&mi_01#{g}", -1},
      {L"\\\\?\\hid#vid_1209&pid_5750&mi_", -1},
      {L"\\\\?\\hid#vid_1209&pid_5750&mi_zz#x", -1},
      {L"no path at all", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win32::InterfaceNumberFromPath(c.path), c.number) << c.path;
}

TEST(Win32HidPathTest, ReportSizesLeaveOutTheReportIdByte) {
  EXPECT_EQ(platform::win32::PayloadBytes(65), 64);
  EXPECT_EQ(platform::win32::PayloadBytes(9), 8);
  EXPECT_EQ(platform::win32::PayloadBytes(0), 0) << "no such report";
}

// One controller has one lock name whatever path it is reached by; two
// controllers have two.
TEST(Win32WriteLockTest, NamedByTheControllersIdentity) {
  using platform::win32::WriteLockName;
  HidInterfaceDetails a;
  a.port = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)";
  HidInterfaceDetails b = a;
  b.port = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)";
  const std::wstring ns = L"Local\\";
  EXPECT_EQ(WriteLockName(ns, a, L"\\\\?\\hid#one"), WriteLockName(ns, a, L"\\\\?\\HID#two"));
  EXPECT_NE(WriteLockName(ns, a, L"p"), WriteLockName(ns, b, L"p"));
  // The serial is asked of the device, which may fail to answer once: it
  // must not change the name.
  HidInterfaceDetails serial = a;
  serial.serial = L"A1";
  EXPECT_EQ(WriteLockName(ns, a, L"p"), WriteLockName(ns, serial, L"p"));
  // Without a port, the serial: it stays when the controller comes back
  // on another path after its restart.
  HidInterfaceDetails wine;
  wine.serial = L"VX0001";
  HidInterfaceDetails other_serial = wine;
  other_serial.serial = L"VX0002";
  EXPECT_EQ(WriteLockName(ns, wine, L"\\\\?\\hid#vid_f055&pid_5750#0&1&0&0#{g}"),
            WriteLockName(ns, wine, L"\\\\?\\hid#vid_f055&pid_5750#0&2&0&0#{g}"));
  EXPECT_NE(WriteLockName(ns, wine, L"p"), WriteLockName(ns, other_serial, L"p"));
  EXPECT_NE(WriteLockName(ns, wine, L"VX0001"), WriteLockName(ns, HidInterfaceDetails(), L"VX0001"))
      << "a serial is never taken for a path";
  HidInterfaceDetails port_and_serial = a;
  port_and_serial.serial = wine.serial;
  EXPECT_NE(WriteLockName(ns, port_and_serial, L"p"), WriteLockName(ns, wine, L"p"))
      << "the port, where there is one, names the controller";
  // Without a port or a serial the path stands for the controller, in any
  // case.
  const HidInterfaceDetails none;
  EXPECT_EQ(WriteLockName(ns, none, L"\\\\?\\hid#vid_1209"), WriteLockName(ns, none, L"\\\\?\\HID#VID_1209"));
  EXPECT_NE(WriteLockName(ns, none, L"\\\\?\\hid#one"), WriteLockName(ns, none, L"\\\\?\\hid#two"));
  // One backslash only: the namespace's.
  HidInterfaceDetails instance;
  instance.port = L"USB\\VID_1209&PID_5750\\6&2B3C&0&2";
  const std::wstring name = WriteLockName(ns, instance, L"p");
  EXPECT_EQ(name.find(L'\\'), ns.size() - 1) << name;
  // A key too long for an object name is hashed, still one per controller.
  HidInterfaceDetails long_a;
  long_a.port = std::wstring(400, L'A');
  HidInterfaceDetails long_b = long_a;
  long_b.port.back() = L'B';
  EXPECT_LT(WriteLockName(ns, long_a, L"p").size(), static_cast<std::size_t>(MAX_PATH));
  EXPECT_NE(WriteLockName(ns, long_a, L"p"), WriteLockName(ns, long_b, L"p"));
}

// The lock is the object's existence: taken while no channel of ours holds
// it, busy while one does (on whatever thread), free again once it closes.
TEST(Win32WriteLockTest, ASecondWriterIsBusyUntilTheFirstLetsGo) {
  HidInterfaceDetails details;
  details.port = L"test-port-" + std::to_wstring(::GetCurrentProcessId());
  platform::win32::MutexHandle first;
  ASSERT_EQ(platform::win32::TakeWriteLock(details, L"p", &first), OpenStatus::kOpened);
  ASSERT_TRUE(first.Valid());
  platform::win32::MutexHandle second;
  EXPECT_EQ(platform::win32::TakeWriteLock(details, L"p", &second), OpenStatus::kBusy);
  EXPECT_FALSE(second.Valid());
  HidInterfaceDetails other = details;
  other.port += L"-other";
  platform::win32::MutexHandle elsewhere;
  EXPECT_EQ(platform::win32::TakeWriteLock(other, L"p", &elsewhere), OpenStatus::kOpened)
      << "another controller is not held";
  first.Reset();
  EXPECT_EQ(platform::win32::TakeWriteLock(details, L"p", &second), OpenStatus::kOpened);

  // Without a port: the controller is held by its serial on whatever path
  // it comes back on.
  HidInterfaceDetails wine;
  wine.serial = L"test-serial-" + std::to_wstring(::GetCurrentProcessId());
  platform::win32::MutexHandle before_restart;
  ASSERT_EQ(platform::win32::TakeWriteLock(wine, L"\\\\?\\hid#one", &before_restart), OpenStatus::kOpened);
  platform::win32::MutexHandle after_restart;
  EXPECT_EQ(platform::win32::TakeWriteLock(wine, L"\\\\?\\hid#two", &after_restart), OpenStatus::kBusy);
}

// Another program holding the interface open shared both ways (as Windows
// and game launchers hold game controllers) does not keep our writer out;
// one holding it unshared does, as busy. A plain file stands in for the
// interface: the open path and its share modes are the same.
TEST(Win32WriteLockTest, SharedHandlesOfOtherProgramsDoNotKeepTheWriterOut) {
  testing_support::TempDir dir;
  const std::wstring node = dir.Write("shared.bin", std::vector<std::uint8_t>(platform::kReportSize, 0));
  platform::win32::Win32HidBus bus;
  OpenStatus status = OpenStatus::kFailed;
  {
    platform::win32::FileHandle other(::CreateFileW(node.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                    0, nullptr));
    ASSERT_TRUE(other.Valid());
    auto writer = bus.TryOpen(node, OpenMode::kWrite, &status);
    EXPECT_NE(writer, nullptr);
    EXPECT_EQ(status, OpenStatus::kOpened);
    EXPECT_NE(bus.TryOpen(node, OpenMode::kRead, &status), nullptr) << "its own read handle";
  }
  {
    platform::win32::FileHandle exclusive(
        ::CreateFileW(node.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive.Valid());
    EXPECT_EQ(bus.TryOpen(node, OpenMode::kWrite, &status), nullptr);
    EXPECT_EQ(status, OpenStatus::kBusy);
  }
  // Nothing left held by the refused open.
  EXPECT_NE(bus.TryOpen(node, OpenMode::kWrite, &status), nullptr);
  EXPECT_EQ(status, OpenStatus::kOpened);
}

}  // namespace
