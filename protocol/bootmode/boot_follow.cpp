// The end of a boot-mode flash: the controller followed across its restart
// into the new firmware, to show the version it now reports.
#include <algorithm>

#include "platform/trace.h"
#include "protocol/appmode/app_mode_update.h"
#include "protocol/bootmode/boot_mode_update.h"

namespace {

constexpr std::uint32_t kLookAgainMs = 100;

}  // namespace

void BootModeUpdate::ShowVersionAfterRestart() {
  auto wait_until = [this](platform::Micros when) {
    std::unique_lock<std::mutex> lock(clock_.Mutex());
    clock_.WaitUntil(lock, [] { return false; }, when);
  };
  // Leaving shows as a channel that fails; a loader that stays answers
  // nothing more and is left where it is.
  const platform::Micros leave_by = clock_.Now() + platform::MsToUs(kBootLeaveWaitMs);
  bool left = false;
  while (!left && !state_.StopRequested() && clock_.Now() < leave_by) {
    const platform::Micros left_ms = (leave_by - clock_.Now() + 999) / 1000;
    const std::uint32_t result =
        m_hid.ReadReport(m_recvBuffer, sizeof m_recvBuffer, static_cast<std::uint32_t>(left_ms));
    left = result == platform::kReadFailed || result == platform::kReadAbandoned;
  }
  if (!left) return;
  // Not kept open while it is away: the system frees its node only then.
  m_hid.CloseChannel();
  TRACE_DLG(L"BootUpdate: the controller left the bus after the closing command, waiting up to %u ms for it\r\n",
            kBootComeBackWaitMs);
  const platform::Micros until = clock_.Now() + platform::MsToUs(kBootComeBackWaitMs);
  while (!state_.StopRequested() && clock_.Now() < until) {
    const bool back = m_hid.FollowDevice() != 0;
    if (back && m_hid.FollowedBootMode() == 1) {
      // Back as the boot loader (it did not start the firmware, or starts
      // it later): nothing more to show, and no reason to wait on.
      TRACE_DLG(L"BootUpdate: the controller came back as the boot loader\r\n");
      return;
    }
    if (back && m_hid.OpenFollowed()) {
      // Asked as at the connect-time probe, which tells the observer.
      AppModeUpdate updater(m_hid, clock_, observer_, state_, selection_);
      updater.ProbeDevice();
      if (state_.DeviceVersion() != VERSION_UNKNOWN) {
        TRACE_DLG(L"BootUpdate: back as the updater, version 0x%x\r\n", state_.DeviceVersion());
        return;
      }
    }
    wait_until(std::min(until, clock_.Now() + platform::MsToUs(kLookAgainMs)));
  }
  TRACE_DLG(L"BootUpdate: the controller did not come back as the updater within %u ms\r\n", kBootComeBackWaitMs);
}
