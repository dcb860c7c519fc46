// What examining a controller learned: its personality and version word,
// and what the selection and the front ends need of the personality (a boot
// loader's product and memory layout, an updater's boot version and
// hardware type). A value: the probe returns it, the selection takes it.
#pragma once

#include <cstdint>

#include "protocol/constants.h"

struct ControllerInfo {
  bool boot_loader = false;
  std::uint32_t version = VERSION_UNKNOWN;
  // A boot loader's answer to BootGetPID (0: it gave none) and the layout
  // chosen from it.
  std::uint32_t product_id = 0;
  std::uint32_t image_base = 0;
  std::uint32_t version_address = 0;
  // An updater's device information.
  std::uint16_t boot_version = 0;
  std::uint8_t hw_type = 0;
};
