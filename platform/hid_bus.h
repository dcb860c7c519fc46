// HID interfaces as the device layer sees them: enumeration, opening,
// attributes, 65-byte reports and arrival/removal notifications.
//
// Backends stay thin: acceptance rules, time-out policy and the report
// buffers live in CHid (hid/), once, above this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// One HID report on the wire: report id, then 64 payload bytes.
constexpr std::size_t kReportSize = 65;

// Outcome of a read, with the values of the Windows wait functions so that
// every backend reports the same numbers to the trace.
enum ReadResult : std::uint32_t {
  kReadOk = 0,              // WAIT_OBJECT_0: a report arrived
  kReadAbandoned = 128,     // WAIT_ABANDONED; also "no read handle"
  kReadTimeout = 258,       // WAIT_TIMEOUT
  kReadFailed = 0xFFFFFFFFu // WAIT_FAILED: the read could not be started or the device is gone
};

// Device-change event codes, as WM_DEVICECHANGE carries them.
enum DeviceChangeEvent : std::uint32_t {
  kDevNodesChanged = 0x0007,
  kDeviceArrival = 0x8000,
  kDeviceRemoveComplete = 0x8004,
};

enum class OpenMode {
  kProbe,  // read+write, overlapped: presence check and attributes
  kWrite,  // synchronous output reports; holds the interface for this program
  kRead,   // input reports with a time-out
};

// How an open ended. kBusy: another program holds the interface (it has it
// open for writing); nothing was written to it.
enum class OpenStatus { kOpened, kFailed, kBusy };

struct HidAttributes {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// What the system says of an interface beyond its ids: where the controller
// is plugged (one controller keeps its port across a restart, when its node
// or path changes), and the report sizes that tell its vendor channel from
// the other interfaces of a composite device.
struct HidInterfaceDetails {
  // The USB device the interface belongs to, by where it is plugged: on
  // Linux the USB device's sysfs path, on Windows its parent USB device's
  // instance id. Empty when the system cannot tell.
  std::wstring port;
  std::wstring serial;           // the USB serial number; empty when none
  int interface_number = -1;     // the USB interface number; -1 when unknown
  // Longest input and output report, in bytes without the report id; 0
  // when unknown (the report descriptor could not be read).
  std::uint16_t input_report_bytes = 0;
  std::uint16_t output_report_bytes = 0;
};

// An open HID interface. Destroying it closes it; nothing stays pending.
class HidHandle {
 public:
  virtual ~HidHandle() = default;

  // Vendor and product id; false when the system cannot tell.
  virtual bool GetAttributes(HidAttributes* out) = 0;

  // One synchronous 65-byte output report. True when the system took it.
  virtual bool Write(const std::uint8_t (&report)[kReportSize]) = 0;

  // Waits up to timeout_ms for one input report and copies its 65 bytes
  // (report id first) into `report`. Returns kReadOk, or the outcome of the
  // wait; `report` is untouched unless kReadOk. Any read it started is
  // cancelled and finished before it returns.
  virtual std::uint32_t Read(std::uint8_t (&report)[kReportSize], std::uint32_t timeout_ms) = 0;

  // True once the system has said the interface is gone (a hang-up, ENODEV
  // on Linux): the handle is of no more use and should be closed, so that
  // the system can free what it holds for it (on Linux the hidraw minor
  // number, which a restarted controller could otherwise not get back).
  // Backends that cannot tell keep this default.
  virtual bool Gone() const { return false; }
};

// This program's hold on one controller, by its identity (where it is
// plugged, its serial): it outlives the controller's node, so a controller
// that restarts onto a new node is still held. Destroying it lets go.
class ControllerHold {
 public:
  virtual ~ControllerHold() = default;
};

// Where device-change events go: the dialog's window.
class NotifyTarget {
 public:
  virtual ~NotifyTarget() = default;
  // Native window handle (HWND on Windows), or null where there is none.
  virtual void* NativeWindow() { return nullptr; }
  // Delivers one event; the target runs OnDeviceChange on the dialog's
  // thread. Safe to call from any thread.
  virtual void PostDeviceChange(std::uint32_t event) = 0;
};

// A registration for arrival/removal events; destroying it ends delivery.
class NotificationRegistration {
 public:
  virtual ~NotificationRegistration() = default;
};

class HidBus {
 public:
  virtual ~HidBus() = default;

  // Visits the interface paths of the present HID interfaces, in the
  // system's enumeration order, until `visit` returns false.
  virtual void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) = 0;

  // Opens an interface path; null when it cannot be opened.
  virtual std::unique_ptr<HidHandle> Open(const std::wstring& path, OpenMode mode) = 0;

  // Open, also saying why it failed: kBusy when another program holds the
  // interface so that a second writer may not write (two programs writing
  // to one boot loader interleave their commands and corrupt the flash).
  // On Linux a kWrite handle holds the node for this program while it
  // lives; on Windows the interface is shared, as the system's own users
  // share it, and our programs keep apart by HoldController alone.
  // Probing and reading still work, so a listing sees the controller.
  // Backends that cannot tell a held interface from any other failure keep
  // this default.
  virtual std::unique_ptr<HidHandle> TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) {
    std::unique_ptr<HidHandle> handle = Open(path, mode);
    if (status) *status = handle ? OpenStatus::kOpened : OpenStatus::kFailed;
    return handle;
  }

  // What the system says of an interface path, without opening it for
  // writing; false when it can say nothing (the default of backends that
  // cannot tell).
  virtual bool Describe(const std::wstring& /*path*/, HidInterfaceDetails* /*out*/) { return false; }

  // Holds the controller of an interface path for this program, before
  // anything is written to it: another program of ours that asks for the
  // same controller (even on another node of it) ends with kBusy. A backend
  // without such a lock gives an empty hold (the kWrite handle then holds
  // the interface alone, see TryOpen); null with kBusy when held elsewhere,
  // null with kFailed when the path is not there.
  virtual std::unique_ptr<ControllerHold> HoldController(const std::wstring& /*path*/, OpenStatus* status) {
    if (status) *status = OpenStatus::kOpened;
    return std::make_unique<ControllerHold>();
  }

  // Registers `target` for arrival and removal of HID interfaces and for
  // device-node changes; null when the system refuses.
  virtual std::unique_ptr<NotificationRegistration> RegisterNotifications(NotifyTarget* target) = 0;
};

}  // namespace platform
