// The HID bus of a Linux system: hidraw nodes found and watched through
// libudev, reports carried by read()/write() on /dev/hidrawN.
//
// Reads wait in real time with poll(): the bus takes no platform::Clock, so
// the time-out CHid asks for is the time-out the device gets, whatever clock
// the rest of the program runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_bus.h"

namespace platform {

std::unique_ptr<HidBus> MakeLinuxHidBus();

// Tests: the udev monitor of `registration` (from this bus) fails as a
// socket error makes it fail; `meanwhile` runs while it is down (its events
// are lost), then it recovers: a new monitor, a rescan, and an event for
// each node that came or went. Returns once it has; false when the
// registration is not this bus's.
bool InjectMonitorError(NotificationRegistration& registration, std::function<void()> meanwhile);

// One hidraw node as the system describes it, for diagnostics ("a controller
// is there but this user may not open it").
struct HidrawNode {
  std::string devnode;           // /dev/hidrawN
  std::uint16_t vendor_id = 0;   // from the parent hid device's HID_ID
  std::uint16_t product_id = 0;
  bool ids_known = false;        // false when HID_ID was missing or malformed
  int open_errno = 0;            // 0 when it opens for reading and writing
};
std::vector<HidrawNode> ListHidrawNodes();

// True when a HID report descriptor declares report ids. hidraw hands the
// reports of such a device over with the id first; for a device without ids
// it drops the (zero) id byte, which the bus then puts back.
bool DescriptorHasReportIds(const std::uint8_t* descriptor, std::size_t size);

// Parses "BBBB:VVVVVVVV:PPPPPPPP" (the HID_ID property); false when malformed.
bool ParseHidId(const char* hid_id, std::uint16_t* vendor_id, std::uint16_t* product_id);

}  // namespace platform
