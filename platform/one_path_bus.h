// A view of a HID bus that shows one controller only: each controller's
// update gets its own, so that its discovery finds its own controller and
// never another one attached beside it. The controller is the one of the
// given interface path, by its identity (where it is plugged, its serial)
// where the bus can tell it: after a restart it is found on its new path,
// and the other interfaces of a composite controller stay in view for
// discovery to choose among. Where the bus tells no port, by the serial,
// while no other interface without a port shows the same serial. Where the
// bus cannot tell, by the path alone.
#pragma once

#include <memory>
#include <string>

#include "platform/hid_bus.h"

namespace platform {

std::unique_ptr<HidBus> MakeOnePathBus(HidBus& inner, const std::wstring& path);

}  // namespace platform
