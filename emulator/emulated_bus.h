// An emulated HID bus: interfaces that appear and disappear at run time,
// each backed by a device model (sim::Device) or by nothing (a foreign HID
// device that takes writes and never answers).
//
// Everything runs under the clock's one lock: device models, input queues,
// the interface list. Reads wait through the clock, so on a VirtualClock a
// 200 ms time-out costs nothing and ends at exactly 200 ms; on a RealClock
// (the terminal program's --simulate) it takes real time, and a read sleeps
// on its interface's own condition variable, so that a report wakes the
// readers of its controller alone.
//
// Input reports: one queue per interface. Every read handle opened on the
// interface takes from that queue, so two read handles share it (the
// program holds one read handle at a time). A handle opened for kWrite
// cannot read and one opened for kRead cannot write.
//
// Notifications: a plug posts kDeviceArrival, an unplug
// kDeviceRemoveComplete, to every registered target, after the change and
// outside the clock's lock. SetNodeChangeEvents(true) adds a
// kDevNodesChanged after each of them, as a system that also broadcasts
// device-node changes would.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_bus.h"
#include "platform/recording_bus.h"
#include "emulator/device.h"

namespace sim {

using ReportBytes = std::array<std::uint8_t, platform::kReportSize>;

// One report that crossed the wire. OUT is logged when the device took the
// write, IN when the host's read took the report.
struct WireRecord {
  platform::WireDirection direction;
  platform::Micros time;  // virtual time, microseconds
  std::wstring path;      // the interface it crossed
  ReportBytes bytes;      // report id first
};

// How an interface is plugged. Paths the bus makes up are numbered as the
// kernel numbers hidraw nodes: the lowest number free, and a number stays
// taken while the interface is present or any handle of it is open (so a
// controller that restarts while the host still has it open comes back
// under a new path, on the same port).
struct PlugOptions {
  std::wstring path;    // empty: made up
  // Where the controller is plugged (HidInterfaceDetails::port). Empty: a
  // port of its own for a made-up path; unknown for a given one.
  std::wstring port;
  std::wstring serial;
  int interface_number = 0;
  // Report sizes without the report id; 0: unknown.
  std::uint16_t input_report_bytes = 64;
  std::uint16_t output_report_bytes = 64;
};

class EmulatedBus final : public platform::HidBus {
 public:
  // `clock` outlives the bus; handles and registrations may outlive the bus
  // (they then fail or deliver nothing).
  explicit EmulatedBus(platform::Clock& clock);
  ~EmulatedBus() override;
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // Adds an interface at the end of the enumeration order, calls
  // device->OnPlugged and notifies its arrival. A path is made up when none
  // is given (`\\?\hid#vid_0483&pid_5750#sim1` on Windows, `/dev/sim/hidraw1`
  // elsewhere, a new one for every plug).
  // A null device makes a foreign interface. Returns the path, or an empty
  // string (nothing plugged) when that path is present already.
  std::wstring Plug(std::shared_ptr<Device> device, std::uint16_t vid, std::uint16_t pid,
                    std::wstring path = {});
  // The same, with where and how it is plugged. Several interfaces on one
  // port make a composite controller (a gamepad interface, a null device
  // with short reports, beside the vendor channel). A device that leaves
  // (DeviceIo::RequestUnplug, RequestRestart) takes every interface of its
  // port and serial with it; after a restart they all come back on the same
  // port with the same details, in interface order (SetInterfaceGapMs).
  std::wstring Plug(std::shared_ptr<Device> device, std::uint16_t vid, std::uint16_t pid, const PlugOptions& options);
  // Removes the interface and notifies its removal; queued input reports are
  // lost and handles opened on it fail from then on. False if not present.
  bool Unplug(const std::wstring& path);
  bool IsPresent(const std::wstring& path);

  // --- Knobs, by path; they may be set before the path is plugged ---
  // Opening fails in `mode`, or in every mode when none is given.
  void SetOpenFailure(const std::wstring& path, std::optional<platform::OpenMode> mode, bool fail = true);
  // Another program holds the interface: opening it for writing ends with
  // OpenStatus::kBusy. (Within this bus the first write handle of an
  // interface holds it the same way.)
  void SetHeldElsewhere(const std::wstring& path, bool held = true);
  // HidD_GetAttributes fails on handles of this path.
  void SetAttributesFailure(const std::wstring& path, bool fail = true);
  // RegisterNotifications returns null, as a system that refuses would.
  void SetRefuseNotifications(bool refuse);
  void SetNodeChangeEvents(bool enabled);
  // How far apart the interfaces of one restarted USB device come back
  // (20 ms by default); a test widens it to hold the moment when only the
  // first interfaces are back.
  void SetInterfaceGapMs(std::uint32_t ms);

  // --- Observation ---
  // Successful opens of the path in `mode` so far.
  int OpenCount(const std::wstring& path, platform::OpenMode mode);
  // Handles of the path in `mode` that are open now.
  int OpenHandles(const std::wstring& path, platform::OpenMode mode);
  std::vector<WireRecord> WireLog();
  void ClearWireLog();
  // Room for `records` more wire records, so that a measured run does not
  // pay for the log's growth.
  void ReserveWireLog(std::size_t records);
  // Also writes every wire record to a text file (FormatWireLine's format,
  // times from the clock's zero). False when the file cannot be created.
  bool SetWireLogFile(const std::string& path);

  // HidBus
  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override;
  std::unique_ptr<platform::HidHandle> Open(const std::wstring& path, platform::OpenMode mode) override;
  std::unique_ptr<platform::HidHandle> TryOpen(const std::wstring& path, platform::OpenMode mode,
                                               platform::OpenStatus* status) override;
  bool Describe(const std::wstring& path, platform::HidInterfaceDetails* out) override;
  // Held by port and serial (see PlugOptions::port): a second hold of the
  // same controller, on any of its paths, is kBusy until the first goes.
  std::unique_ptr<platform::ControllerHold> HoldController(const std::wstring& path,
                                                           platform::OpenStatus* status) override;
  std::unique_ptr<platform::NotificationRegistration> RegisterNotifications(
      platform::NotifyTarget* target) override;

  struct Core;  // shared with handles and registrations

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace sim
