// Controllers that leave the bus at the end of an update, for the tests of
// following them across it.
#pragma once

#include <memory>
#include <utility>

#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/device.h"
#include "protocol/constants.h"

namespace testing_support {

// An updater that restarts after SET_FIRMWARE_END (the bus brings it back
// as a new node on the same port, running the new firmware) and, once back,
// answers nothing for a while, as a firmware that takes its time to start.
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

// A boot loader that leaves the bus at its closing command, as one that
// starts the new firmware then: the test brings back what comes next.
class LeavesAtFinish final : public sim::Device {
 public:
  explicit LeavesAtFinish(std::shared_ptr<sim::BootLoader> loader) : loader_(std::move(loader)) {}
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    const bool taken = loader_->OnOutputReport(report, io);
    const std::uint16_t cmd = static_cast<std::uint16_t>(report[2] | report[3] << 8);
    if (cmd == BOOT_CMD_FINISH) io.RequestUnplug();
    return taken;
  }
  void OnPlugged(sim::DeviceIo& io) override { loader_->OnPlugged(io); }

 private:
  std::shared_ptr<sim::BootLoader> loader_;
};

}  // namespace testing_support
