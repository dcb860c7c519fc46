// What the desktop program says when a controller is plugged in but its
// hidraw node is closed to this user: how to open it (the udev rule, a
// replug).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/linux_hid_bus.h"

namespace gui {

// The note for the nodes the system lists, in language `lang` (a Windows
// language id); empty when every controller among them can be opened.
std::wstring AccessNotice(const std::vector<platform::HidrawNode>& nodes, std::uint16_t lang);

// True when a node of a controller's ids is among `nodes` and this user may
// not open it.
bool AnyClosedController(const std::vector<platform::HidrawNode>& nodes);

}  // namespace gui
