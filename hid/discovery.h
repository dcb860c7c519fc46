// Finding controllers: the accepted HID interfaces on a bus, told apart by
// their USB ids. Every front end finds controllers through these; CHid uses
// them to find the one it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hid/hid.h"
#include "platform/hid_bus.h"

// One controller by where it is plugged, not by its node: a controller that
// restarts (after an update) comes back on the same port with a new node.
// Where the backend tells no port (Windows under Wine), by its serial
// alone: it too stays across the restart. Unknown (neither) where the
// backend cannot tell.
struct ControllerIdentity {
  std::wstring port;
  std::wstring serial;
  bool Known() const { return !port.empty() || !serial.empty(); }
  // Known by the serial alone: two controllers may show one serial, and
  // only where the serial is the only one present does it stand for one.
  bool SerialOnly() const { return port.empty() && !serial.empty(); }
  bool operator==(const ControllerIdentity& o) const { return port == o.port && serial == o.serial; }
  bool operator!=(const ControllerIdentity& o) const { return !(*this == o); }
};

struct FoundController {
  std::wstring path;
  Personality personality = Personality::kRefused;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // What the bus said of the interface (HidBus::Describe); all unknown when
  // it could say nothing.
  platform::HidInterfaceDetails details;
  ControllerIdentity Identity() const { return {details.port, details.serial}; }
};

// The controller's channel carries 64-byte reports each way.
constexpr std::uint16_t kChannelReportBytes = 64;

// True when the interface's report sizes are known and are not those of the
// controller's channel (a gamepad interface beside it, say).
bool KnownNotChannel(const platform::HidInterfaceDetails& details);

// True when the interface is known to declare input reports and no output
// report (a gamepad's): the controller's reports cannot go to it.
bool KnownWithoutOutput(const platform::HidInterfaceDetails& details);

// The accepted interfaces, in the bus's order, at most `at_most` of them,
// and only those `keep` accepts (all when it is empty). Interfaces that
// cannot be opened or whose ids cannot be read are passed over quietly.
// Of one controller (one known identity) with several accepted interfaces,
// those whose report sizes are known and are not the channel's are left
// out: nothing is ever written to them, and the controller is listed once.
// An interface known to have no output report is left out even alone.
std::vector<FoundController> FindControllers(platform::HidBus& bus,
                                             std::size_t at_most = std::numeric_limits<std::size_t>::max(),
                                             const std::function<bool(const FoundController&)>& keep = {});
