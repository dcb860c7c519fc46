// Device-change events as a dialog would receive them, for the tests of
// the Linux backend on emulated hidraw nodes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/hid_bus.h"

namespace umock {

class EventLog final : public platform::NotifyTarget {
 public:
  void PostDeviceChange(std::uint32_t event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // The first `count` events, once that many came (at most `limit` later).
  std::vector<std::uint32_t> WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> events_;
};

}  // namespace umock
