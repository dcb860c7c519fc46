// An updater that restarts after SET_FIRMWARE_END (the bus brings it back
// as a new node on the same port, running the new firmware) and, once back,
// answers nothing for a while, as a firmware that takes its time to start.
#pragma once

#include <memory>
#include <utility>

#include "emulator/app_updater.h"
#include "emulator/device.h"

namespace testing_support {

class QuietAfterRestart final : public sim::Device {
 public:
  QuietAfterRestart(std::shared_ptr<sim::AppUpdater> inner, platform::Micros quiet_us)
      : inner_(std::move(inner)), quiet_us_(quiet_us) {}
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    if (plugs_ > 1 && io.Now() < back_at_ + quiet_us_) return true;  // taken, not answered
    return inner_->OnOutputReport(report, io);
  }
  void OnPlugged(sim::DeviceIo& io) override {
    ++plugs_;
    back_at_ = io.Now();
    inner_->OnPlugged(io);
  }

 private:
  std::shared_ptr<sim::AppUpdater> inner_;
  const platform::Micros quiet_us_;
  int plugs_ = 0;  // called with the bus's lock held, one at a time
  platform::Micros back_at_ = 0;
};

}  // namespace testing_support
