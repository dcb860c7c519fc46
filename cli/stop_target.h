// What a stop signal stops. While a target is set, the first Ctrl-C or
// SIGTERM runs it (it asks the updates to stop at their next step) under
// the clock's lock and wakes the threads that wait on that clock; without
// one, or on the second signal, the program ends at once.
#pragma once

#include <functional>

namespace platform {
class Clock;
}

namespace cli {

// `clock`: the clock the front end's thread waits on for the updates.
// An empty `stop` clears the target. `finish_after_hang_up`: the target is
// a flash, which a hang-up does not end (a wait for a controller ends).
void SetStopTarget(std::function<void()> stop, platform::Clock* clock, bool finish_after_hang_up = false);
// Called by the signal watcher; false when the program must end at once.
bool StopTarget(int count);
// The terminal went away (SIGHUP). While a flash is the target it goes on
// to their end, since stopping mid-image leaves the controller worse off,
// and the hang-up is noted in the trace; false when there is nothing to
// finish and the program ends.
bool HangUpTarget();
}  // namespace cli
