// The HID bus of Windows: SetupAPI enumeration of the HID interface class,
// hid.dll attributes, CreateFileW handles for the report channel, and
// RegisterDeviceNotificationW for arrivals and removals.
#pragma once

#include "platform/win32/win32_windows.h"

#include <setupapi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/hid_bus.h"
#include "platform/win32/win32_handle.h"

namespace platform::win32 {

// The SetupAPI and hid.dll calls the enumeration makes. The system's
// implementation forwards to them; tests put a scripted one in its place to
// show how the search behaves when the detail query fails.
class SetupApi {
 public:
  virtual ~SetupApi() = default;
  virtual void GetHidGuid(GUID* guid) = 0;
  virtual HDEVINFO GetClassDevs(const GUID* guid, DWORD flags) = 0;
  virtual BOOL EnumDeviceInterfaces(HDEVINFO set, const GUID* guid, DWORD index,
                                    SP_DEVICE_INTERFACE_DATA* data) = 0;
  virtual BOOL GetDeviceInterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detail_size,
                                        DWORD* required_size) = 0;
  virtual BOOL DestroyDeviceInfoList(HDEVINFO set) = 0;

  static SetupApi& System();
};

// How often one interface's detail query may fail, each time with a buffer
// of the size just reported, before the search skips that interface. A path
// that grows between the two calls needs one more attempt; a device that is
// leaving as it is enumerated fails every time and must not stall the search.
constexpr int kDetailQueryAttempts = 3;

// Visits the paths of the present HID interfaces in enumeration order until
// `visit` returns false.
void EnumerateHidInterfaces(SetupApi& api, const std::function<bool(const std::wstring& path)>& visit);

// Bounds on waits the report channel makes beyond the caller's read time-out.
// A cancelled read normally finishes at once; a write takes a few
// milliseconds. Either one taking seconds means the driver has stopped
// answering, and the call gives up rather than hang the update.
constexpr DWORD kCancelDrainMs = 2000;
constexpr DWORD kWriteTimeoutMs = 5000;

// The share mode each kind of handle is opened with.
DWORD ShareModeFor(OpenMode mode);

// The calls an open channel makes on its handle for one overlapped read or
// write. The system's implementation forwards to them; tests put a scripted
// one in its place to show how a channel behaves when a write stays pending
// after an unplug, as it may on Windows.
class HandleIo {
 public:
  virtual ~HandleIo() = default;
  virtual BOOL Read(HANDLE file, void* buffer, DWORD bytes, OVERLAPPED* overlapped) = 0;
  virtual BOOL Write(HANDLE file, const void* buffer, DWORD bytes, OVERLAPPED* overlapped) = 0;
  // WaitForSingleObject on the operation's event.
  virtual DWORD Wait(HANDLE event, DWORD timeout_ms) = 0;
  // GetOverlappedResult without waiting.
  virtual BOOL Result(HANDLE file, OVERLAPPED* overlapped, DWORD* done) = 0;
  // CancelIoEx of that one operation.
  virtual BOOL Cancel(HANDLE file, OVERLAPPED* overlapped) = 0;
  virtual DWORD LastError() = 0;
  // Whether the interface at `path` is still there (an open asking no
  // access does not fail with "not found"); true when it cannot tell.
  virtual bool Present(const std::wstring& path) = 0;

  static HandleIo& System();
};

// Whether a failed read or write says by itself that the device is gone
// (removed, or its stack torn down); other failures are asked of the
// system (HandleIo::Present) before the channel is taken for gone.
bool ErrorMeansGone(DWORD error);

// A report channel on an open file handle of the interface at `path` (the
// path asks the system whether the interface is still there when an
// operation fails; empty: it is never asked).
std::unique_ptr<HidHandle> MakeHidHandle(FileHandle file, OpenMode mode, HandleIo& io = HandleIo::System(),
                                         std::wstring path = std::wstring());

// The USB interface number in an interface path (`...&mi_01#...`), -1 when
// the path names none (a device of one interface).
int InterfaceNumberFromPath(const std::wstring& path);

// A report length from the collection's capabilities, which counts the
// report id byte, as a payload length: 65 -> 64; 0 stays 0 (unknown).
std::uint16_t PayloadBytes(USHORT caps_length);

// How the lock of a controller is named: its identity, in the namespace
// given ("Global\\" or "Local\\"), with the characters an object name cannot
// hold replaced. The identity is its port where the system tells one; else
// its USB serial (Wine, or a parent the system does not give: the serial is
// what stays when the controller restarts onto a new path); else the
// interface path. Two paths of one controller give one name.
std::wstring WriteLockName(const std::wstring& name_space, const HidInterfaceDetails& details,
                           const std::wstring& path);

// Takes the lock of a controller. kOpened: `*lock` holds it; kBusy:
// another of our programs holds it (nothing may be written); kFailed: the
// system keeps no such objects here, and the controller goes on unheld.
OpenStatus TakeWriteLock(const HidInterfaceDetails& details, const std::wstring& path, MutexHandle* lock);

class Win32HidBus final : public HidBus {
 public:
  explicit Win32HidBus(SetupApi& api = SetupApi::System()) : api_(api) {}

  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override;
  std::unique_ptr<HidHandle> Open(const std::wstring& path, OpenMode mode) override;
  std::unique_ptr<HidHandle> TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) override;
  bool Describe(const std::wstring& path, HidInterfaceDetails* out) override;
  std::unique_ptr<ControllerHold> HoldController(const std::wstring& path, OpenStatus* status) override;
  std::unique_ptr<NotificationRegistration> RegisterNotifications(NotifyTarget* target) override;

 private:
  SetupApi& api_;
};

}  // namespace platform::win32

namespace platform {
// The system's HID bus on Windows (the terminal program picks it here).
std::unique_ptr<HidBus> MakeWin32HidBus();
}  // namespace platform
