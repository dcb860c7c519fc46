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

class Win32HidBus final : public HidBus {
 public:
  explicit Win32HidBus(SetupApi& api = SetupApi::System()) : api_(api) {}

  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override;
  std::unique_ptr<HidHandle> Open(const std::wstring& path, OpenMode mode) override;
  std::unique_ptr<HidHandle> TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) override;
  std::unique_ptr<NotificationRegistration> RegisterNotifications(NotifyTarget* target) override;

 private:
  SetupApi& api_;
};

}  // namespace platform::win32

namespace platform {
// The system's HID bus on Windows (the terminal program picks it here).
std::unique_ptr<HidBus> MakeWin32HidBus();
}  // namespace platform
