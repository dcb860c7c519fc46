// A deterministic virtual time for tests, demos and benchmarks.
//
// Threads take part by being attached: AttachCurrentThread (or a
// platform::ClockParticipant), or by being started with Spawn, which counts
// the new thread as attached before it returns. Time stands still while any
// attached thread runs. When every attached thread waits in WaitUntil and no
// waiter can go on, Now() jumps to the earliest deadline among the waiters.
// A 20 x 500 ms poll therefore costs microseconds of wall time and ends at
// exactly 10 000 ms.
//
// Attached waiters go on one at a time: when every attached thread is
// blocked, the clock releases the first waiter, in attach order, whose
// condition holds or whose deadline has come (a Spawned thread's rank is
// taken at its Spawn call), and the next only once that one is blocked
// again. A thread that sets a condition thus finishes its step before the
// waiter sees it, and events at one instant happen in the same order on
// every run.
//
// Rules for the threads that use it:
// - A thread that is not attached may wait too; it goes on as soon as its
//   condition holds, like on a real clock, but the clock does not wait for
//   it: it is invisible when the clock decides whether everyone is blocked.
//   A test thread that changes what attached threads wait on (posts a
//   click, unplugs a device) must itself be attached, or time may run past
//   it and a wait without deadline may be reported as a deadlock.
// - An attached thread must block only inside the clock. Blocking elsewhere
//   (std::thread::join, a real sleep, a mutex held by a waiting thread)
//   keeps it counted as running, so nobody else is released and time stops
//   for everyone: join spawned threads with Join(), and hold no lock but the
//   clock's across a wait.
// - When every attached thread waits with no deadline and nothing can wake
//   them, the deadlock handler runs (by default: a message on stderr naming
//   the number of waiters, then abort), so a test fails loudly, not hangs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/clock.h"

namespace sim {

class VirtualClock final : public platform::Clock {
 public:
  // Called with the clock's lock held and the number of waiting threads.
  // It may change state the waiters wait on; the waiters are then woken and
  // look again.
  using DeadlockHandler = std::function<void(std::size_t waiters)>;

  explicit VirtualClock(platform::Micros start = 0);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  platform::Micros Now() override;
  std::mutex& Mutex() override { return mutex_; }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                 std::optional<platform::Micros> deadline) override;
  void NotifyAll() override;
  // The thread is attached from before this returns until its body has
  // returned.
  std::thread Spawn(std::function<void()> body) override;
  // Attaching nests: a thread is attached until as many detaches.
  void AttachCurrentThread() override;
  void DetachCurrentThread() override;

  // Waits through the clock until a thread started by Spawn has finished its
  // body, then joins it. Safe from attached threads.
  void Join(std::thread& thread) override;

  void SetDeadlockHandler(DeadlockHandler handler);

  // Number of attached threads (for tests of the clock itself).
  std::size_t AttachedCount();

 private:
  struct Waiter {
    Waiter(const std::function<bool()>* r, std::optional<platform::Micros> d, bool a, std::uint64_t o)
        : ready(r), deadline(d), attached(a), order(o) {}
    const std::function<bool()>* ready;
    std::optional<platform::Micros> deadline;
    bool attached;
    std::uint64_t order;    // rank among waiters due at the same instant
    bool released = false;  // its deadline came and it is its turn to run
    // An attached waiter sleeps on its own condition variable, so that
    // releasing it wakes it alone; while the clock is stalled (see
    // stalled_) it sleeps on the shared one, which NotifyAll reaches.
    std::condition_variable own;
    bool on_shared = false;
  };

  struct Attachment {
    int depth;
    std::uint64_t order;
  };

  const Attachment* FindAttachedLocked(std::thread::id id) const;
  void DetachLocked(std::thread::id id);
  // Advances time if every attached thread waits and none can run.
  // `sleeper`: the caller's own waiter, when it sleeps next if not released.
  void TryAdvanceLocked(const Waiter* sleeper = nullptr);
  // Wakes a released waiter where it sleeps.
  void WakeLocked(Waiter& w);
  // Clears stalled_ once an attached thread runs.
  void UpdateIdleLocked();
  // Marks the clock stalled and makes sure NotifyAll reaches a waiter.
  void StallLocked(const Waiter* sleeper);

  std::mutex mutex_;
  // Waiters that are not attached sleep here, and attached ones while the
  // clock is stalled.
  std::condition_variable cv_;
  std::atomic<platform::Micros> now_;
  // Attached threads, their nesting depth and their rank.
  std::map<std::thread::id, Attachment> attached_;
  std::uint64_t next_order_ = 0;
  // Threads that are not attached rank after every attached one.
  static constexpr std::uint64_t kUnattachedOrder = std::uint64_t{1} << 62;
  std::uint64_t next_unattached_order_ = kUnattachedOrder;
  // Spawned threads not yet registered by their own body: counted as
  // attached so that time cannot move while they start.
  std::size_t starting_ = 0;
  std::list<Waiter> waiters_;
  std::size_t attached_waiting_ = 0;
  // NotifyAll wakes nobody while an attached thread runs: no attached waiter
  // can go on before every attached thread waits, and the last one to block
  // looks at every condition itself. It wakes sleepers only when one of
  // these holds. Written under the lock; read by NotifyAll without it.
  std::atomic<std::size_t> free_waiting_{0};  // waiters that are not attached
  // Every attached thread waits and none was released: nothing inside the
  // clock will move until something outside changes a condition (a thread
  // that is not attached, a deadlock handler, a native event loop), so
  // NotifyAll must wake them to look again.
  std::atomic<bool> stalled_{false};
  // Spawned threads whose body has returned, not yet joined through Join.
  std::set<std::thread::id> finished_;
  DeadlockHandler deadlock_handler_;
};

}  // namespace sim
