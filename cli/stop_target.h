// Which dialog a stop signal ends. While one is set, the first Ctrl-C or
// SIGTERM ends it (the update stops at its next step); without one, or on
// the second signal, the program ends at once.
#pragma once

namespace cli {
class TerminalDialogHost;

void SetStopTarget(TerminalDialogHost* host);
// For updates without a dialog (flash --all): while set, the first signal
// only marks the stop, which the caller polls (StopSignals::First) and
// passes on to each update; the second ends the program at once.
void SetStopPolled(bool polled);
// Called by the signal watcher; false when the program must end at once.
bool StopTarget(int count);
}  // namespace cli
