// Emulated hidraw nodes for testing the Linux backend without hardware.
//
// A HidrawTestbed is a umockdev testbed in which each plugged controller is
// the device tree the kernel makes for a USB HID device (USB device,
// interface, hid device, hidraw node with its /dev node). Every write() on
// the node goes to a sim::Device; every input report the model queues is
// handed to the next read(). poll() sees a queued report because each one
// rings a byte into the pseudo-terminal behind the node, and sees an unplug
// (POLLHUP) because the terminal's master is then replaced with /dev/null.
//
// The process must run under umockdev's preload library (see main.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

#include "emulator/device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace umock {

struct NodeOptions {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // The report descriptor declares a report id: the node then hands input
  // reports over with the id first, as hidraw does for such devices.
  bool report_ids = false;
  // Payload bytes of each report the descriptor declares (the controller's
  // is 64); another size makes a device the host must not mistake for it.
  std::uint8_t report_bytes = 64;
  // Answers are delayed by (model delay) / time_divisor, so models that
  // emulate slow flash erases keep the tests short.
  std::uint32_t time_divisor = 1;
  // hidrawN's number; -1: the lowest free one, as the kernel gives it (a
  // number stays taken while its node is plugged or any descriptor of it
  // is open), except that a number is not used twice in one testbed.
  int number = -1;
  // The USB port (the USB device 1-<port>); -1: a port of its own. Several
  // interfaces on one port make one composite USB device.
  int port = -1;
  int interface_number = 0;
  // The descriptor declares an output report (a gamepad interface has none).
  bool output_report = true;
  // The USB serial number; empty: the port's number.
  std::string serial;
};

class EmulatedNode;

class HidrawTestbed {
 public:
  HidrawTestbed();
  ~HidrawTestbed();
  HidrawTestbed(const HidrawTestbed&) = delete;
  HidrawTestbed& operator=(const HidrawTestbed&) = delete;

  // Plugs a HID device and returns its node ("/dev/hidrawN"). A null model
  // makes a device that takes writes and never answers. A model that asks
  // to leave (sim::DeviceIo::RequestUnplug) takes every interface of its
  // port with it, as a USB device leaves whole; one that asks to restart
  // (RequestRestart) is unplugged so and plugged again after the delay on
  // the same port, its interfaces in interface order (SetInterfaceGapMs
  // apart), each under the number free then.
  std::string Plug(std::shared_ptr<sim::Device> device, const NodeOptions& options);
  // How far apart the interfaces of one restarted device come back (20 ms
  // by default, real time).
  void SetInterfaceGapMs(int ms);
  // The node plugged last on a port (after a restart, the new one); empty
  // when none is plugged there.
  std::string NodeOnPort(int port);
  // Every node plugged on a port now, in the order they were plugged.
  std::vector<std::string> NodesOnPort(int port);
  // The port of a node (as plugged).
  int PortOf(const std::string& devnode);
  // Descriptors of the node open now (the host's, as umockdev sees them).
  int OpenDescriptors(const std::string& devnode);
  // Unplugs as the kernel does: the open descriptors hang up, then the
  // "remove" events go out, leaf first. False when not plugged.
  bool Unplug(const std::string& devnode);
  bool IsPlugged(const std::string& devnode);
  // Takes the /dev entry away while the device stays, so that opening the
  // node fails as it does for a user without access.
  bool RemoveDevEntry(const std::string& devnode);
  // Waits until an unplug of the node (the model's own included) has run to
  // its end; false after `limit_ms`.
  bool WaitRemoved(const std::string& devnode, int limit_ms);

  // Every write() the node took, as written (report id first).
  std::vector<std::vector<std::uint8_t>> Writes(const std::string& devnode);
  // Input reports handed to read() so far.
  int ReportsRead(const std::string& devnode);

 private:
  friend class EmulatedNode;
  void RequestUnplug(const std::string& devnode);
  // The device of `devnode` restarts: `device` (its own model, or the one
  // that takes its place) comes back `after` later, with its siblings.
  void RequestRestart(const std::string& devnode, std::shared_ptr<sim::Device> device, platform::Micros after);
  // Carries out a leave the model asked for (on the pump's thread).
  struct Leave;
  void LeaveWhole(const Leave& leave);
  int LowestFreeNumberLocked();
  EmulatedNode* CurrentLocked(const std::string& devnode);
  void WakePump();
  void PumpLoop();

  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;
  std::mutex mutex_;  // guards the fields below and the testbed's device tree
  // Every node ever plugged, until destruction (umockdev may still call its
  // handler); the last one of each devnode is the current one.
  std::vector<std::unique_ptr<EmulatedNode>> nodes_;
  std::set<std::string> plugged_;
  std::set<std::string> removed_;
  std::condition_variable removed_cv_;
  int next_port_ = 1;
  // Interfaces plugged per port: the USB device goes with the last one.
  std::map<int, int> port_interfaces_;

  // Delayed answers and unplug requests are carried out on a thread of the
  // testbed's, never on umockdev's own handler thread.
  std::mutex pump_mutex_;
  std::condition_variable pump_cv_;
  struct Leave {
    std::string devnode;
    bool restart = false;
    std::shared_ptr<sim::Device> device;  // with restart
    platform::Micros after = 0;
  };
  std::vector<Leave> leaves_;
  platform::Micros interface_gap_ = 20000;  // guarded by pump_mutex_
  struct Restart {
    std::shared_ptr<sim::Device> device;
    NodeOptions options;
    platform::Micros at;
  };
  std::vector<Restart> restarts_;
  bool wake_ = false;
  bool stopping_ = false;
  std::thread pump_;
};

}  // namespace umock
