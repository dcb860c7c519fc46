// The system backend of the Windows build.
#include "platform/factory.h"

#include "platform/win32/win32_hid_bus.h"

namespace platform {

std::unique_ptr<HidBus> MakeSystemHidBus() { return std::make_unique<win32::Win32HidBus>(); }

}  // namespace platform
