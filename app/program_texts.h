// Texts the programs show beyond the dialog's table of 18, in the user
// interface language of the moment (Chinese for 0x0804, else English).
#pragma once

#include <string>

// Why nothing was written: another program holds the controller. The
// reason as a front end names it ("the controller is in use by another
// program"), and the sentence the dialog's box shows.
std::wstring ControllerBusyReason();
std::wstring ControllerBusyMessage();

// The reason as the update's outcome records it, in English, whatever the
// language (logs, JSON, the trace).
inline constexpr wchar_t kControllerBusyOutcome[] = L"the controller is in use by another program";
