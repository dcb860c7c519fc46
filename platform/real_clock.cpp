/*
 * Implements the clock on real time: Now counts microseconds on the steady clock from
 * construction, WaitUntil takes its deadline on that same count, and Spawn starts an ordinary
 * thread.
 */
#include "platform/clock.h"

#include <chrono>
#include <condition_variable>

namespace platform {

struct RealClock::Impl {
  std::condition_variable cv;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

RealClock::RealClock() : impl_(std::make_shared<Impl>()) {}

Micros RealClock::Now() {
  return static_cast<Micros>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - impl_->start)
                                 .count());
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                          std::optional<Micros> deadline) {
  if (!deadline) {
    impl_->cv.wait(lock, ready);
    return true;
  }
  const auto until = impl_->start + std::chrono::microseconds(*deadline);
  // False means the deadline came with ready still false; a deadline already past returns ready's
  // value without sleeping.
  return impl_->cv.wait_until(lock, until, ready);
}

void RealClock::NotifyAll() { impl_->cv.notify_all(); }

std::thread RealClock::Spawn(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace platform
