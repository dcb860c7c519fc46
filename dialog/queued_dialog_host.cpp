#include "dialog/queued_dialog_host.h"

#include <utility>

namespace platform {

// The wake-up is a virtual call: the queue only makes it while the dialog
// runs, long after construction.
QueuedDialogHost::QueuedDialogHost(Clock& clock)
    : calls_(clock, [this](std::uint64_t number) { return WakeForCall(number); }) {}

void QueuedDialogHost::EndDialog(int result) {
  if (IsDialogThread())
    Ending(result);
  else
    Invoke([this, result] { Ending(result); });
}

bool QueuedDialogHost::Invoke(const std::function<void()>& fn) {
  if (IsDialogThread()) {
    if (!HasWindow()) return false;
    fn();
    return true;
  }
  return calls_.Invoke(fn);
}

bool QueuedDialogHost::PostCall(std::function<void()> fn) { return calls_.Post(std::move(fn)); }

}  // namespace platform
