/*
 * Steps through the events of one recorded interface with pos_ as the cursor. Plugging in queues
 * the input reports at the front; after that each output report is matched against the event at
 * the cursor, and a match queues the inputs behind it and carries out a recorded GONE or BACK. A
 * report that fits neither the recording nor the allowed repeats goes to Depart, which notes the
 * difference and asks for an unplug. The mutex covers progress_ alone, so that Progress can be
 * read while the replay runs.
 */
#include "emulator/replay_device.h"

#include <cstdint>
#include <cstring>

#include "platform/trace.h"
#include "platform/utf.h"

namespace sim {

namespace {
using Kind = RecordedEvent::Kind;

std::string HexBytes(const ReportBytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0F];
  }
  return s;
}
}  // namespace

// Refused reports count as well, since the program sent them and a replay has to match them too.
ReplayDevice::ReplayDevice(RecordedInterface recorded) : recorded_(std::move(recorded)) {
  for (const RecordedEvent& e : recorded_.events)
    if (e.kind == Kind::kOut || e.kind == Kind::kRefused) ++recorded_outs_;
  progress_.recorded = recorded_outs_;
}

ReplayProgress ReplayDevice::Progress() {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

bool ReplayDevice::Same(const ReportBytes& a, const Report& b) {
  return std::memcmp(a.data(), b, platform::kReportSize) == 0;
}

// plugged_at_ is 0 at first, so the delays equal the recorded times; after a recorded BACK it is
// the time of that event.
void ReplayDevice::OnPlugged(DeviceIo& io) {
  // Reports the controller sent unasked, before the next output report.
  QueueAnswers(io, plugged_at_);
}

// Queues the input reports from pos_ up to the next output report, each at
// its recorded distance from `since`; then carries out a recorded departure
// of the controller from the bus.
void ReplayDevice::QueueAnswers(DeviceIo& io, platform::Micros since) {
  const auto& ev = recorded_.events;
  while (pos_ < ev.size() && ev[pos_].kind == Kind::kIn) {
    // An answer recorded at 13.845 ms to a report at 12.345 ms is queued 1500 microseconds ahead;
    // a time that runs backwards gives 0.
    const platform::Micros at = ev[pos_].time > since ? ev[pos_].time - since : 0;
    io.QueueInput(*reinterpret_cast<const Report*>(ev[pos_].bytes.data()), at);
    ++pos_;
  }
  if (pos_ < ev.size() && ev[pos_].kind == Kind::kGone) {
    const platform::Micros gone = ev[pos_].time;
    ++pos_;
    if (pos_ < ev.size() && ev[pos_].kind == Kind::kBack) {
      plugged_at_ = ev[pos_].time;
      const platform::Micros away = plugged_at_ > gone ? plugged_at_ - gone : 0;
      // Moved on before the restart is requested, so the cursor already stands on what follows the
      // return.
      ++pos_;
      io.RequestRestart(away, nullptr);
    } else {
      io.RequestUnplug();
    }
  } else if (pos_ < ev.size() && ev[pos_].kind == Kind::kBack) {
    ++pos_;  // back without having gone: nothing to do
  }
}

bool ReplayDevice::OnOutputReport(const Report& report, DeviceIo& io) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_.departure) return false;  // gone already
  }
  const auto& ev = recorded_.events;
  for (;;) {
    if (pos_ < ev.size() && (ev[pos_].kind == Kind::kOut || ev[pos_].kind == Kind::kRefused) &&
        Same(ev[pos_].bytes, report)) {
      const RecordedEvent& e = ev[pos_];
      last_out_ = pos_++;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++progress_.matched;
      }
      // Counted as matched, but nothing is queued: the program meets the same refusal as when
      // recording.
      if (e.kind == Kind::kRefused) return false;
      QueueAnswers(io, e.time);
      return true;
    }
    // The recording sent this report again where the program now does not:
    // pass over the repeat and what answered it.
    if (pos_ < ev.size() && ev[pos_].kind == Kind::kOut && last_out_ != SIZE_MAX &&
        ev[pos_].bytes == ev[last_out_].bytes) {
      // Recorded A, A, B while the program sends A, B: the second A and its inputs are passed
      // over, and the next turn of the loop matches B, which makes three matched.
      std::size_t next = pos_ + 1;
      while (next < ev.size() && ev[next].kind == Kind::kIn) ++next;
      if (next < ev.size() && ev[next].kind == Kind::kOut && Same(ev[next].bytes, report)) {
        pos_ = next;
        std::lock_guard<std::mutex> lock(mutex_);
        ++progress_.matched;  // the repeat counts as sent
        // Leaving the block releases the lock before the loop takes it again; the mutex is not
        // recursive.
        continue;
      }
    }
    // The program sends again what it sent last: answered as the first time.
    if (last_out_ != SIZE_MAX && ev[last_out_].kind == Kind::kOut && Same(ev[last_out_].bytes, report)) {
      // Neither pos_ nor matched moves here, so a resend leaves the replay where it was.
      std::size_t i = last_out_ + 1;
      for (; i < ev.size() && ev[i].kind == Kind::kIn; ++i)
        io.QueueInput(*reinterpret_cast<const Report*>(ev[i].bytes.data()),
                      ev[i].time > ev[last_out_].time ? ev[i].time - ev[last_out_].time : 0);
      return true;
    }
    return Depart(report, io);
  }
}

bool ReplayDevice::Depart(const Report& report, DeviceIo& io) {
  Departure d;
  std::memcpy(d.actual.data(), report, platform::kReportSize);
  const auto& ev = recorded_.events;
  // Inputs and GONE or BACK events are passed over to find the output report that was expected.
  std::size_t next = pos_;
  while (next < ev.size() && ev[next].kind != Kind::kOut && ev[next].kind != Kind::kRefused) ++next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    d.report = progress_.matched + 1;
  }
  if (next < ev.size()) {
    d.expected = ev[next].bytes;
    d.line = ev[next].line;
    d.recorded_at = ev[next].time;
    for (std::size_t i = 0; i < platform::kReportSize; ++i)
      if (d.expected[i] != d.actual[i]) {
        d.first_difference = static_cast<int>(i);
        break;
      }
  } else {
    d.past_end = true;
  }
  platform::TraceText(L"replay: " + platform::FromUtf8(DescribeDeparture(d)) + L"\n");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.departure = d;
  }
  io.RequestUnplug();
  return false;
}

std::string DescribeDeparture(const Departure& d) {
  if (d.past_end)
    return "the program parts from the recording at output report " + std::to_string(d.report) +
           ": the recording holds no more output reports; actual " + HexBytes(d.actual);
  return "the program parts from the recording at output report " + std::to_string(d.report) + " (line " +
         std::to_string(d.line) + ", first difference at byte " + std::to_string(d.first_difference) +
         "): expected " + HexBytes(d.expected) + ", actual " + HexBytes(d.actual);
}

}  // namespace sim
