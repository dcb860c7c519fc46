// The services one run of the program uses, chosen once by the factory
// (platform/factory.h): the real system, or the emulated controller.
#pragma once

#include "platform/awake.h"
#include "platform/clock.h"
#include "platform/hid_bus.h"

namespace platform {

// Declared only: the dialog layer sits above the OS services.
class DialogHost;

struct Services {
  HidBus* hid = nullptr;
  DialogHost* dialog = nullptr;
  Clock* clock = nullptr;
  // Keeps the computer awake while an update runs; none when null.
  Awake* awake = nullptr;
};

}  // namespace platform
