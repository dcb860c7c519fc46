// USB full-speed interrupt timing around an emulated device: the bus
// carries one report per 1 ms frame in each direction. An output report
// reaches the device at the next frame boundary; an answer the device
// queues goes up in the frame after that at the earliest (later when the
// device takes longer, or when an earlier answer already holds the frame).
//
// The host's write still returns at once: with one command in flight at a
// time, the protocols cannot tell a blocking write from this, and the
// model needs no wait inside the device (models run under the clock's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "emulator/device.h"

namespace bench {

class UsbFrameModel final : public sim::Device {
 public:
  static constexpr platform::Micros kFullSpeedFrameUs = 1000;

  explicit UsbFrameModel(std::shared_ptr<sim::Device> inner, platform::Micros frame_us = kFullSpeedFrameUs);

  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override;
  void OnPlugged(sim::DeviceIo& io) override;

  struct Stats {
    std::uint64_t out_reports = 0;
    std::uint64_t in_reports = 0;
    // Frames an output report waited behind an earlier one in the same
    // frame; the host of a one-in-flight protocol should never cause this.
    std::uint64_t out_frames_deferred = 0;
  };
  // Safe from any thread.
  Stats GetStats() const;

 private:
  class FramedIo;
  // First frame boundary strictly after t.
  platform::Micros NextBoundary(platform::Micros t) const { return (t / frame_ + 1) * frame_; }
  // First frame boundary at or after t.
  platform::Micros CeilBoundary(platform::Micros t) const { return (t + frame_ - 1) / frame_ * frame_; }

  const std::shared_ptr<sim::Device> inner_;
  const platform::Micros frame_;
  // Used under the clock's lock, as every model call is.
  platform::Micros next_out_free_ = 0;
  platform::Micros next_in_free_ = 0;
  std::atomic<std::uint64_t> out_reports_{0};
  std::atomic<std::uint64_t> in_reports_{0};
  std::atomic<std::uint64_t> out_frames_deferred_{0};
};

}  // namespace bench
