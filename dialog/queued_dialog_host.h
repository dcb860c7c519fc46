// What the dialog hosts over a native event loop (Win32, Qt) have in common:
// how other threads reach the dialog's thread, and how a dialog is ended
// from any thread.
//
// A worker's calls go through a DialogCallQueue, each announced by the
// host's own wake-up (WakeForCall), so they run in the order they were made,
// between the other messages as they came. A posted call returns at once, as
// PostMessage does; Invoke waits, the way SendMessage would, but the wait
// ends with "not run" as soon as the dialog has ended, so a worker that the
// closing dialog waits for can never deadlock it. Calls still queued when
// the dialog ends are dropped unrun.
//
// A host keeps only what its toolkit needs: its window, its modal loop, its
// wake-up, and what ending the dialog means there (Ending). It opens the
// calls once its window exists (OpenCalls) and calls ModalEnded once its
// modal loop has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "dialog/dialog_call_queue.h"
#include "dialog/dialog_host.h"
#include "platform/clock.h"

namespace platform {

class QueuedDialogHost : public DialogHost {
 public:
  ~QueuedDialogHost() override = default;
  QueuedDialogHost(const QueuedDialogHost&) = delete;
  QueuedDialogHost& operator=(const QueuedDialogHost&) = delete;

  // On the dialog's thread, ends the dialog at once; from another thread,
  // through the queue, so the end comes in its turn after the calls made
  // before it (and not at all once the dialog has gone).
  void EndDialog(int result) final;
  // On the dialog's thread, runs fn at once while the window is there.
  bool Invoke(const std::function<void()>& fn) final;
  bool PostCall(std::function<void()> fn) final;

 protected:
  // `clock`: the clock through which a worker waits for its call to run.
  explicit QueuedDialogHost(Clock& clock);

  // The dialog's window exists. Dialog thread.
  virtual bool HasWindow() const = 0;
  // Ends the dialog on its own thread: the dialog hears of it first
  // (events_->OnDialogEnding()), then the modal loop is told to return.
  virtual void Ending(int result) = 0;
  // Announces call `number`, just queued, to the dialog's thread, which
  // answers with RunNextCall. Called with the clock's lock held, from any
  // thread; false when it cannot be delivered (the call is then refused).
  virtual bool WakeForCall(std::uint64_t number) = 0;

  // The window is up: calls are taken from here on. Dialog thread.
  void OpenCalls() { calls_.Open(); }
  // The modal loop has returned. From here a worker's call is refused, and
  // one already waiting is released unrun: nothing may touch the dialog any
  // more. Dialog thread.
  void ModalEnded() {
    calls_.Close();
    events_ = nullptr;
  }
  // A wake-up has arrived: runs the call at the head of the queue (only
  // call `number` when given). Dialog thread.
  void RunNextCall(std::optional<std::uint64_t> number = std::nullopt) { calls_.RunNext(number); }

  // The dialog while DoModal runs, else null. Dialog thread.
  DialogEvents* events_ = nullptr;

 private:
  DialogCallQueue calls_;
};

}  // namespace platform
