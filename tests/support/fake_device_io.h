// A DeviceIo for driving one emulated controller model directly: it collects
// what the model queues, and time moves only when a test says so.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/device.h"

namespace testing_support {

class FakeIo final : public sim::DeviceIo {
 public:
  struct Queued {
    std::vector<std::uint8_t> report;
    platform::Micros delay;
  };
  platform::Micros Now() override { return now; }
  void QueueInput(const sim::Report& report, platform::Micros delay) override {
    queued.push_back({std::vector<std::uint8_t>(report, report + platform::kReportSize), delay});
  }
  void RequestUnplug() override { ++unplugs; }
  void RequestRestart(platform::Micros after, std::shared_ptr<sim::Device>) override { restarts.push_back(after); }

  platform::Micros now = 0;
  std::vector<Queued> queued;
  int unplugs = 0;
  std::vector<platform::Micros> restarts;
};

}  // namespace testing_support
