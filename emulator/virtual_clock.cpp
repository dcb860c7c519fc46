#include "emulator/virtual_clock.h"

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

const VirtualClock::Attachment* VirtualClock::FindAttachedLocked(std::thread::id id) const {
  auto it = attached_.find(id);
  return it == attached_.end() ? nullptr : &it->second;
}

bool VirtualClock::WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                             std::optional<platform::Micros> deadline) {
  if (ready()) return true;
  if (deadline && Now() >= *deadline) return false;

  const Attachment* attachment = FindAttachedLocked(std::this_thread::get_id());
  const bool attached = attachment != nullptr;
  const std::uint64_t order = attached ? attachment->order : next_unattached_order_++;
  const auto self = waiters_.emplace(waiters_.end(), &ready, deadline, attached, order);
  if (attached) {
    ++attached_waiting_;
    UpdateIdleLocked();
  } else {
    free_waiting_.fetch_add(1);
  }

  bool result = false;
  for (;;) {
    TryAdvanceLocked(&*self);
    // An attached thread goes on only when the clock releases it; one that
    // is not attached goes on as soon as it can.
    if (!attached || self->released) {
      self->released = false;
      if (ready()) {
        result = true;
        break;
      }
      if (deadline && Now() >= *deadline) break;
      // Released, but the condition was undone before we ran: block again,
      // letting the clock release the next one.
      if (attached) continue;
    }
    self->on_shared = !attached || stalled_.load(std::memory_order_relaxed);
    (self->on_shared ? cv_ : self->own).wait(lock);
  }

  waiters_.erase(self);
  if (attached) {
    --attached_waiting_;
    UpdateIdleLocked();
  } else {
    free_waiting_.fetch_sub(1);
  }
  // A thread that is not attached leaving may be what held time back.
  TryAdvanceLocked();
  return result;
}

void VirtualClock::WakeLocked(Waiter& w) {
  if (w.on_shared)
    cv_.notify_all();
  else
    w.own.notify_one();
}

void VirtualClock::UpdateIdleLocked() {
  // Once an attached thread runs again, it will look at every condition
  // when it next blocks: nobody needs waking from outside until then.
  if (attached_waiting_ < attached_.size() + starting_) stalled_.store(false);
}

void VirtualClock::StallLocked(const Waiter* sleeper) {
  stalled_.store(true);
  // A wake-up on the shared variable must reach a waiter that will look
  // again: the caller about to sleep, or one asleep there already. Else one
  // attached waiter is woken to move there.
  if (sleeper) return;
  Waiter* first_attached = nullptr;
  for (Waiter& w : waiters_) {
    if (w.on_shared) return;
    if (w.attached && !first_attached) first_attached = &w;
  }
  if (first_attached) first_attached->own.notify_one();
}

void VirtualClock::TryAdvanceLocked(const Waiter* sleeper) {
  const std::size_t attached_total = attached_.size() + starting_;
  if (attached_waiting_ < attached_total || waiters_.empty()) return;

  // Every attached thread is inside the clock: release the first one that
  // can go on, in attach order, or else move time to the next deadline.
  bool advanced = false;
  bool handled = false;  // the deadlock handler ran in this call
  for (;;) {
    const platform::Micros now = Now();
    std::optional<platform::Micros> earliest;
    Waiter* next = nullptr;
    bool free_runnable = false;  // a thread that is not attached can go on
    for (Waiter& w : waiters_) {
      if (w.released) return;  // it has not run yet
      const bool due = w.deadline && *w.deadline <= now;
      if (due || (*w.ready)()) {
        if (!w.attached) {
          free_runnable = true;
        } else if (!next || w.order < next->order) {
          next = &w;
        }
      } else if (w.deadline && (!earliest || *w.deadline < *earliest)) {
        earliest = w.deadline;
      }
    }
    if (next) {
      stalled_.store(false);
      next->released = true;
      WakeLocked(*next);
      if (advanced && free_waiting_.load() > 0) cv_.notify_all();
      return;
    }
    if (free_runnable) {
      // Attached threads wait on what the free one will change.
      StallLocked(sleeper);
      if (advanced) cv_.notify_all();
      return;
    }
    if (!earliest) {
      StallLocked(sleeper);
      // With nobody attached the clock cannot tell who might still act.
      if (handled || attached_total == 0 || !deadlock_handler_) return;
      deadlock_handler_(waiters_.size());
      // The handler may have broken the deadlock: look once more.
      handled = true;
      continue;
    }
    now_.store(*earliest, std::memory_order_release);
    advanced = true;
  }
}

void VirtualClock::NotifyAll() {
  // See stalled_: while an attached thread runs, waking the others would
  // only have them take the lock and sleep again.
  if (free_waiting_.load() > 0 || stalled_.load()) cv_.notify_all();
}

std::thread VirtualClock::Spawn(std::function<void()> body) {
  std::uint64_t order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++starting_;
    order = next_order_++;
    UpdateIdleLocked();
  }
  auto run = [this, order, body = std::move(body)] {
    const std::thread::id id = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --starting_;
      attached_[id] = Attachment{1, order};
      // Ids are reused: a mark left by an earlier thread is not ours.
      finished_.erase(id);
    }
    body();
    std::lock_guard<std::mutex> lock(mutex_);
    attached_.erase(id);
    finished_.insert(id);
    cv_.notify_all();
    TryAdvanceLocked();
  };
  try {
    return std::thread(std::move(run));
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --starting_;
    TryAdvanceLocked();
    throw;
  }
}

void VirtualClock::AttachCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = attached_.try_emplace(std::this_thread::get_id(), Attachment{0, 0});
  if (inserted) it->second.order = next_order_++;
  ++it->second.depth;
  UpdateIdleLocked();
}

void VirtualClock::DetachCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  DetachLocked(std::this_thread::get_id());
}

void VirtualClock::DetachLocked(std::thread::id id) {
  auto it = attached_.find(id);
  if (it == attached_.end()) return;
  if (--it->second.depth == 0) attached_.erase(it);
  TryAdvanceLocked();
}

void VirtualClock::Join(std::thread& thread) {
  if (!thread.joinable()) return;
  const std::thread::id id = thread.get_id();
  {
    std::unique_lock<std::mutex> lock(mutex_);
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
