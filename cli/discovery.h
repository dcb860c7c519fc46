// Finding the attached controllers and choosing the ones a command works on:
// --device, the only one, the user's choice from a list, or all of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "hid/discovery.h"
#include "hid/hid.h"
#include "platform/hid_bus.h"

namespace cli {

// An attached controller, as discovery lists it (FindControllers).
using Controller = FoundController;

// The controllers `flash` works on: all of them with --all, else the one at
// --device, the only one, or the one the user picks (asked on a terminal).
// An exit code other than kExitDone (reported) when there is none to take;
// an empty list with kExitDone when none is attached.
int ChooseControllers(const Options& o, platform::HidBus& bus, std::vector<Controller>* chosen);

}  // namespace cli
