/*
 * Puts a device's reports on frame boundaries by computing times, without waiting. The inner
 * device handles an output report at once, through an io whose clock already reads the boundary
 * assigned to it. Its answers return through that io, and the next free frame per direction
 * carries over between reports.
 */
#include "usb_frame_model.h"

#include <algorithm>

namespace bench {

// What the inner device sees while it handles one report: the time at which
// the report reached it, and answers placed in frames.
class UsbFrameModel::FramedIo final : public sim::DeviceIo {
 public:
  FramedIo(UsbFrameModel& model, sim::DeviceIo& bus, platform::Micros taken_at)
      : model_(model), bus_(bus), taken_at_(taken_at) {}

  platform::Micros Now() override { return taken_at_; }

  void QueueInput(const sim::Report& report, platform::Micros delay) override {
    UsbFrameModel& m = model_;
    const platform::Micros ready = taken_at_ + delay;
    // The latest bound wins: taken at 1000 with delay 1500, ready is 2500 and the answer goes up
    // at 3000.
    platform::Micros at = std::max({taken_at_ + m.frame_, m.CeilBoundary(ready), m.next_in_free_});
    m.next_in_free_ = at + m.frame_;
    m.in_reports_.fetch_add(1, std::memory_order_relaxed);
    const platform::Micros now = bus_.Now();
    // The delay is rebased from the assigned boundary to the bus's present: written at 300, due at
    // 2000, it passes 1700.
    bus_.QueueInput(report, at > now ? at - now : 0);
  }

  void RequestUnplug() override { bus_.RequestUnplug(); }

 private:
  UsbFrameModel& model_;
  sim::DeviceIo& bus_;
  const platform::Micros taken_at_;
};

UsbFrameModel::UsbFrameModel(std::shared_ptr<sim::Device> inner, platform::Micros frame_us)
    : inner_(std::move(inner)), frame_(frame_us) {}

bool UsbFrameModel::OnOutputReport(const sim::Report& report, sim::DeviceIo& io) {
  const platform::Micros boundary = NextBoundary(io.Now());
  // Writes at 300 and 400 share boundary 1000; the second moves to 2000, one frame deferred.
  const platform::Micros taken_at = std::max(boundary, next_out_free_);
  if (taken_at > boundary)
    out_frames_deferred_.fetch_add((taken_at - boundary) / frame_, std::memory_order_relaxed);
  next_out_free_ = taken_at + frame_;
  out_reports_.fetch_add(1, std::memory_order_relaxed);
  // Lives only for this call, so the inner device must not keep it.
  FramedIo framed(*this, io, taken_at);
  return inner_->OnOutputReport(report, framed);
}

void UsbFrameModel::OnPlugged(sim::DeviceIo& io) {
  next_out_free_ = 0;
  next_in_free_ = 0;
  inner_->OnPlugged(io);
}

UsbFrameModel::Stats UsbFrameModel::GetStats() const {
  Stats s;
  s.out_reports = out_reports_.load(std::memory_order_relaxed);
  s.in_reports = in_reports_.load(std::memory_order_relaxed);
  s.out_frames_deferred = out_frames_deferred_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace bench
