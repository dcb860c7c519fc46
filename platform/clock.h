// Time, sleeping and threads.
//
// Everything in the program that waits (a report read with a time-out, a
// sleep between boot commands, a worker waiting for the dialog's thread, the
// dialog's own message loop in the portable hosts) waits through one Clock.
// The real clock is a plain mutex and condition variable on steady time; the
// virtual clock (emulator/) advances time by itself whenever every thread
// that takes part is blocked, so a 20 x 500 ms poll in a test costs nothing
// and always orders events the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

using Micros = std::uint64_t;

constexpr Micros MsToUs(std::uint64_t ms) { return ms * 1000; }

class Clock {
 public:
  virtual ~Clock() = default;

  // Microseconds since an arbitrary start.
  virtual Micros Now() = 0;

  // The one lock that guards every state the program waits on through this
  // clock (emulated devices, dialog queues). Waiters hold it.
  virtual std::mutex& Mutex() = 0;

  // Waits, with `lock` held on Mutex(), until `ready()` holds or the absolute
  // deadline passes (none: wait for ready() alone). Returns ready().
  // ready() is evaluated under the lock, possibly on another thread.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock,
                         const std::function<bool()>& ready,
                         std::optional<Micros> deadline) = 0;

  // Wakes the waiters after a change to the state they wait on. Call with or
  // without the lock held.
  virtual void NotifyAll() = 0;

  // Starts a thread that takes part in this clock's time for its whole life.
  virtual std::thread Spawn(std::function<void()> body) = 0;

  // Joins a thread started by Spawn. A virtual clock waits in its own time,
  // so the joining thread does not stop the clock for the one it joins.
  virtual void Join(std::thread& thread) {
    if (thread.joinable()) thread.join();
  }

  // The calling thread takes part in (or leaves) this clock's time: a virtual
  // clock only advances while every taking-part thread is blocked in it.
  virtual void AttachCurrentThread() {}
  virtual void DetachCurrentThread() {}

  // Sleeps `ms` milliseconds of this clock's time.
  void SleepMs(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(Mutex());
    const Micros until = Now() + MsToUs(ms);
    WaitUntil(lock, [] { return false; }, until);
  }
};

// Keeps the calling thread attached to a clock for a scope.
class ClockParticipant {
 public:
  explicit ClockParticipant(Clock& clock) : clock_(clock) { clock_.AttachCurrentThread(); }
  ~ClockParticipant() { clock_.DetachCurrentThread(); }
  ClockParticipant(const ClockParticipant&) = delete;
  ClockParticipant& operator=(const ClockParticipant&) = delete;

 private:
  Clock& clock_;
};

// Wall-clock time on std::chrono::steady_clock.
class RealClock final : public Clock {
 public:
  RealClock();
  Micros Now() override;
  std::mutex& Mutex() override { return mutex_; }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                 std::optional<Micros> deadline) override;
  void NotifyAll() override;
  std::thread Spawn(std::function<void()> body) override;

 private:
  std::mutex mutex_;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
