// A recording played back as the controller (--simulate replay:FILE): each
// output report the program sends is compared with the next one the
// recording holds; a match is answered with the reports the controller
// answered then, at the recorded distance in time. The first report that
// differs (another command, other data, another order) ends the replay as
// an unplug would, and the departure is kept: report number, expected and
// actual bytes.
//
// What the program may do differently without departing: send a report
// again (answered as it was the first time), or not send again a report the
// recording sent twice in a row (a resend its own timing made).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "emulator/device.h"
#include "emulator/recording_file.h"

namespace sim {

struct Departure {
  int report = 0;                  // 1-based number of the output report among the recorded ones
  int line = 0;                    // the recording's line of the expected report (0: past its end)
  platform::Micros recorded_at = 0;
  bool past_end = false;           // the recording ended; the program sent one more
  ReportBytes expected{};
  ReportBytes actual{};
  int first_difference = -1;       // byte index, or -1 past the end
};

struct ReplayProgress {
  int matched = 0;   // output reports matched so far
  int recorded = 0;  // output reports the recording holds
  std::optional<Departure> departure;
};

class ReplayDevice final : public Device {
 public:
  explicit ReplayDevice(RecordedInterface recorded);

  bool OnOutputReport(const Report& report, DeviceIo& io) override;
  void OnPlugged(DeviceIo& io) override;

  // Safe from any thread.
  ReplayProgress Progress();

 private:
  void QueueAnswers(DeviceIo& io, platform::Micros since);
  bool Depart(const Report& report, DeviceIo& io);
  static bool Same(const ReportBytes& a, const Report& b);

  const RecordedInterface recorded_;
  int recorded_outs_ = 0;
  // Used under the bus's clock lock (models are called with it held).
  std::size_t pos_ = 0;        // the next event to take
  std::size_t last_out_ = SIZE_MAX;  // the last matched output report's event
  platform::Micros plugged_at_ = 0;  // the recorded time the current plug stands for
  std::mutex mutex_;           // guards progress_
  ReplayProgress progress_;
};

// One line per departure for the user: "the program parts from the
// recording at output report N (line L): expected ... actual ...".
std::string DescribeDeparture(const Departure& d);

}  // namespace sim
