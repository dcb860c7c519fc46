// The calls that other threads make to the dialog's thread, shared by the
// hosts whose dialog runs a native event loop (Win32, Qt).
//
// Each call is queued with a number and announced to the dialog's thread by
// the host's own wake-up (a private window message, a queued event), one per
// call, so calls run in the order they were made, between the other messages
// as they came. A posted call returns at once, as PostMessage does; Invoke
// waits, the way SendMessage would, but the wait ends with "not run" as soon
// as the dialog has ended, so a worker that the closing dialog waits for can
// never deadlock it. Calls still queued when the dialog ends are dropped
// unrun. The queue is guarded by the clock's lock, and a waiting caller
// waits through the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "platform/clock.h"

namespace platform {

class DialogCallQueue {
 public:
  // Announces call `number`, just queued, to the dialog's thread, which
  // answers with RunNext. Runs with the clock's lock held; false when the
  // call cannot be delivered: it is then taken off the queue and refused.
  using Wake = std::function<bool(std::uint64_t number)>;

  DialogCallQueue(Clock& clock, Wake wake);
  // Posted calls still queued are freed unrun.
  ~DialogCallQueue();
  DialogCallQueue(const DialogCallQueue&) = delete;
  DialogCallQueue& operator=(const DialogCallQueue&) = delete;

  // The dialog runs: calls are taken from here on.
  void Open();
  // The dialog has ended: later calls are refused, a waiting one is released
  // as not run and posted ones are freed unrun.
  void Close();

  // From a thread other than the dialog's: queues fn and waits until it ran
  // (true) or the dialog ended first (false).
  bool Invoke(const std::function<void()>& fn);
  // Queues fn and returns at once; false (fn dropped) when the dialog is not
  // running or the wake-up failed.
  bool Post(std::function<void()> fn);

  // On the dialog's thread: runs the call at the head of the queue, one call
  // only, without the lock (it may show a box, wait on the clock or start
  // another call). With `number`, only when the head is that call: an
  // announcement that outlived its call finds nothing to run.
  void RunNext(std::optional<std::uint64_t> number = std::nullopt);

 private:
  // A waiting call lives on its caller's stack; a posted one owns its
  // function and is freed by whoever takes it off the queue.
  struct Call {
    const std::function<void()>* fn = nullptr;
    std::function<void()> posted;
    std::uint64_t number = 0;
    bool done = false;
    bool ran = false;
  };

  // Queues call and wakes the dialog's thread; false (not queued) when the
  // dialog is not running or the wake-up failed. With the clock's lock held.
  bool Queue(Call* call);
  // Releases every queued call unrun. With the clock's lock held.
  void DropAll();

  Clock& clock_;
  const Wake wake_;
  // Guarded by clock_.Mutex().
  bool running_ = false;
  std::deque<Call*> calls_;
  std::uint64_t calls_queued_ = 0;
};

}  // namespace platform
