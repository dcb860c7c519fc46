/*
 * Keeps a simulated time that jumps forward only when all attached threads wait inside the clock
 * and none of them can run. WaitUntil records the caller as a waiter, and TryAdvanceLocked moves
 * time to the earliest deadline and wakes everyone. Whatever lowers the number of runnable
 * threads, such as a wait, a detach or the end of a spawned thread, must call TryAdvanceLocked, or
 * time would stand still. The bookkeeping is guarded by mutex_, while the time itself is atomic so
 * that Now needs no lock.
 */
#include "platform/sim/virtual_clock.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim {

namespace {

void AbortOnDeadlock(std::size_t waiters) {
  std::fprintf(stderr,
               "VirtualClock: deadlock: every attached thread waits with no deadline and "
               "nothing can wake them (%zu waiting threads)\n",
               waiters);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

VirtualClock::VirtualClock(platform::Micros start) : now_(start), deadlock_handler_(AbortOnDeadlock) {}

VirtualClock::~VirtualClock() = default;

platform::Micros VirtualClock::Now() { return now_.load(std::memory_order_acquire); }

bool VirtualClock::IsAttachedLocked(std::thread::id id) const { return attached_.count(id) != 0; }

// The caller holds the clock's mutex through lock. The condition is tested before the deadline, so
// a wait whose condition comes true exactly at its deadline still returns true.
bool VirtualClock::WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                             std::optional<platform::Micros> deadline) {
  if (ready()) return true;
  if (deadline && Now() >= *deadline) return false;

  const bool attached = IsAttachedLocked(std::this_thread::get_id());
  // The entry points at the caller's own ready, which other threads call from TryAdvanceLocked
  // under the mutex. It must be erased before this method returns.
  const auto self = waiters_.insert(waiters_.end(), Waiter{&ready, deadline, attached});
  if (attached) ++attached_waiting_;

  bool result = false;
  for (;;) {
    // This thread may be the last to go idle, so it tries to move time before it blocks. Its own
    // condition and deadline are checked again afterwards, since the wake-up sent by its own
    // advance comes before it sleeps.
    TryAdvanceLocked();
    if (ready()) {
      result = true;
      break;
    }
    if (deadline && Now() >= *deadline) break;
    cv_.wait(lock);
  }

  waiters_.erase(self);
  if (attached) --attached_waiting_;
  // A thread that is not attached leaving may be what held time back.
  TryAdvanceLocked();
  return result;
}

void VirtualClock::TryAdvanceLocked() {
  // Threads spawned but not yet running count too: with two attached, both waiting, and one
  // starting, 2 < 3 and time stands.
  const std::size_t attached_total = attached_.size() + starting_;
  if (attached_waiting_ < attached_total || waiters_.empty()) return;

  // Everyone is inside the clock. Nobody may be runnable: a waiter that was
  // notified but has not run yet still has a true condition here.
  const platform::Micros now = Now();
  std::optional<platform::Micros> earliest;
  for (const Waiter& w : waiters_) {
    // Whoever made it runnable has woken it (time moves only here).
    if ((*w.ready)() || (w.deadline && *w.deadline <= now)) return;
    if (w.deadline && (!earliest || *w.deadline < *earliest)) earliest = w.deadline;
  }
  if (!earliest) {
    // With nobody attached the clock cannot tell who might still act.
    if (attached_total > 0 && deadlock_handler_) deadlock_handler_(waiters_.size());
    return;
  }
  // At time 100 with deadlines 250 and 400, time becomes 250; the second waiter wakes, finds
  // nothing due and waits on.
  now_.store(*earliest, std::memory_order_release);
  cv_.notify_all();
}

void VirtualClock::NotifyAll() { cv_.notify_all(); }

std::thread VirtualClock::Spawn(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the thread exists, so time cannot run ahead between the spawn and the first
    // line of its body.
    ++starting_;
  }
  auto run = [this, body = std::move(body)] {
    const std::thread::id id = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --starting_;
      ++attached_[id];
      // Ids are reused: a mark left by an earlier thread is not ours.
      finished_.erase(id);
    }
    body();
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the whole entry whatever its count, so attachments the body left open do not hold time
    // back.
    attached_.erase(id);
    finished_.insert(id);
    cv_.notify_all();
    TryAdvanceLocked();
  };
  try {
    return std::thread(std::move(run));
  } catch (...) {
    // No thread will ever take this start over, so it is taken back; otherwise the total could not
    // be reached and time would stop.
    std::lock_guard<std::mutex> lock(mutex_);
    --starting_;
    TryAdvanceLocked();
    throw;
  }
}

void VirtualClock::AttachCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++attached_[std::this_thread::get_id()];
}

void VirtualClock::DetachCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  DetachLocked(std::this_thread::get_id());
}

void VirtualClock::DetachLocked(std::thread::id id) {
  auto it = attached_.find(id);
  if (it == attached_.end()) return;
  if (--it->second == 0) attached_.erase(it);
  TryAdvanceLocked();
}

void VirtualClock::Join(std::thread& thread) {
  if (!thread.joinable()) return;
  const std::thread::id id = thread.get_id();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits inside the clock first: an attached caller blocked in thread.join() would count as
    // running and keep time from reaching the deadlines the other thread needs. Only threads made
    // by Spawn enter finished_, so the thread must come from there.
    WaitUntil(lock, [&] { return finished_.count(id) != 0; }, std::nullopt);
    finished_.erase(id);
  }
  thread.join();
}

void VirtualClock::SetDeadlockHandler(DeadlockHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  deadlock_handler_ = std::move(handler);
}

std::size_t VirtualClock::AttachedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_.size() + starting_;
}

}  // namespace sim
