// Finding controllers: the accepted HID interfaces on a bus, told apart by
// their USB ids. Every front end finds controllers through these; CHid uses
// them to find the one it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hid/hid.h"
#include "platform/hid_bus.h"

struct FoundController {
  std::wstring path;
  Personality personality = Personality::kRefused;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// The accepted interfaces, in the bus's order, at most `at_most` of them.
// Interfaces that cannot be opened or whose ids cannot be read are passed
// over quietly.
std::vector<FoundController> FindControllers(platform::HidBus& bus,
                                             std::size_t at_most = std::numeric_limits<std::size_t>::max());
