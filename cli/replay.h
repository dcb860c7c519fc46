// --simulate replay:FILE: a recording plugged in as the controller(s) it
// recorded, and the replay's verdict at the end of the run.
#pragma once

#include <string>

#include "cli/backend.h"

namespace cli {

// True when `text` names a replay ("replay:FILE").
bool IsReplay(const std::string& text);

// Loads the recording and plugs one replaying controller per interface it
// recorded. False with a message when the file cannot be read, is not a
// recording, or is of a format this program does not read.
bool PlugReplay(const std::string& text, Backend* backend, std::string* error);

// Before the command's outcome: says how each replay went (all of the
// recording sent, fewer, or where the program parted from it). A replay
// that parted or stopped short turns a clean exit into a failure (1): the
// program no longer does what the recording did.
void WatchReplays(Backend& backend);

}  // namespace cli
