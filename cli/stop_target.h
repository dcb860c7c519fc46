// Which update a stop signal stops. While one is set, the first Ctrl-C or
// SIGTERM asks it to stop at its next step (UpdateSession::RequestStop) and
// wakes the thread that waits on the clock for it; without one, or on the
// second signal, the program ends at once.
#pragma once

class UpdateSession;
namespace platform {
class Clock;
}

namespace cli {

// `clock`: the clock the front end's thread waits on for the update.
void SetStopTarget(UpdateSession* session, platform::Clock* clock);
// For several updates at once (flash --all): while set, the first signal
// only marks the stop, which the caller polls (StopSignals::First) and
// passes on to each update; the second ends the program at once.
void SetStopPolled(bool polled);
// Called by the signal watcher; false when the program must end at once.
bool StopTarget(int count);
}  // namespace cli
