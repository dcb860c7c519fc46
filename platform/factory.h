// The one place that picks the system backend for this build.
#pragma once

#include <memory>

#include "platform/hid_bus.h"

namespace platform {

// The real HID bus of this system (hidraw on Linux, SetupAPI/HID on
// Windows); null when this build has none.
std::unique_ptr<HidBus> MakeSystemHidBus();

}  // namespace platform
