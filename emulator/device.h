// What an emulated device sees of the emulated bus.
//
// A device model is a small state machine: the bus hands it every output
// report the host writes, and it answers by queueing input reports. Models
// are called with the clock's lock held and must not wait.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "platform/hid_bus.h"

namespace sim {

using Report = std::uint8_t[platform::kReportSize];

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // Current time of the bus's clock.
  virtual platform::Micros Now() = 0;
  // Queues one input report (report id first) for the host, readable
  // `delay` microseconds from now.
  virtual void QueueInput(const Report& report, platform::Micros delay = 0) = 0;
  // The device drops off the bus once the current report has been handled:
  // open handles fail from then on and a removal is notified.
  virtual void RequestUnplug() = 0;
  // The device drops off as with RequestUnplug and comes back on the same
  // path `after` microseconds later: itself, as a controller that restarts,
  // or `replacement`, as another controller plugged in in its place. A bus
  // that cannot bring it back only unplugs it.
  virtual void RequestRestart(platform::Micros after, std::shared_ptr<class Device> replacement) {
    (void)after;
    (void)replacement;
    RequestUnplug();
  }
};

class Device {
 public:
  virtual ~Device() = default;
  // The host wrote one output report. Returning false refuses the write:
  // the host's Write fails and the report is not taken.
  virtual bool OnOutputReport(const Report& report, DeviceIo& io) = 0;
  // The device was plugged onto a bus (again); models reset per-connection
  // state here, keeping their flash.
  virtual void OnPlugged(DeviceIo& /*io*/) {}
};

}  // namespace sim
