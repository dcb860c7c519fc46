// logind's inhibitor locks through D-Bus (sd-bus): a "block" lock on
// sleep, shutdown, idle and the lid switch, held as the file descriptor
// logind hands out, for as long as a flash runs.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/awake.h"

namespace platform::linux_hid {

// What is asked of logind. The lid switch needs its own low-level lock:
// without it, closing the lid suspends whatever else is held.
inline constexpr char kInhibitWhat[] = "sleep:shutdown:idle:handle-lid-switch";
// What a user without the right to the lid switch's lock still gets.
inline constexpr char kInhibitWhatWithoutLid[] = "sleep:shutdown:idle";
inline constexpr char kInhibitWho[] = "Varnix Update";
inline constexpr char kInhibitMode[] = "block";
// The longest logind may take to answer.
inline constexpr std::uint64_t kInhibitCallTimeoutUs = 3'000'000;

// On the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
std::unique_ptr<Awake> MakeLogindAwake();

}  // namespace platform::linux_hid
