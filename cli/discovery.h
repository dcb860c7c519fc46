// Finding the attached controllers and choosing the ones a command works on:
// --device, the only one, the user's choice from a list, or all of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "hid/hid.h"
#include "platform/hid_bus.h"

namespace cli {

struct Controller {
  std::wstring path;
  Personality who = Personality::kRefused;
  std::uint16_t vendor_id = 0, product_id = 0;
};

// Every interface on `bus` whose ids are a controller's, in the bus's order.
std::vector<Controller> FindControllers(platform::HidBus& bus);

// The controllers `flash` works on: all of them with --all, else the one at
// --device, the only one, or the one the user picks (asked on a terminal).
// An exit code other than kExitDone (reported) when there is none to take;
// an empty list with kExitDone when none is attached.
int ChooseControllers(const Options& o, platform::HidBus& bus, std::vector<Controller>* chosen);

}  // namespace cli
