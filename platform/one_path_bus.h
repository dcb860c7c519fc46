// A view of a HID bus that shows one interface path only: each controller's
// update gets its own, so that its discovery finds its own controller and
// never another one attached beside it.
#pragma once

#include <memory>
#include <string>

#include "platform/hid_bus.h"

namespace platform {

std::unique_ptr<HidBus> MakeOnePathBus(HidBus& inner, const std::wstring& path);

}  // namespace platform
