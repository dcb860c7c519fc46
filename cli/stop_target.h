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
// An empty `stop` clears the target.
void SetStopTarget(std::function<void()> stop, platform::Clock* clock);
// Called by the signal watcher; false when the program must end at once.
bool StopTarget(int count);
}  // namespace cli
