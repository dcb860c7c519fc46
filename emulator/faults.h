// Fault knobs of the emulated controller: the ways a real device misbehaves
// that the host has to survive. Both personalities take the same knobs.
//
// Counting: report-based knobs (refuse_from, unplug_after) count output
// reports since the last plug-in, refused ones included; answer-based knobs
// (drop_every, foreign_every, wrong_header_every) count the answers the
// device would have sent since the last plug-in. The one-shot knobs
// (error_code, unplug_after) disarm themselves once they fired, so a host
// that retries after the fault can succeed; set them again to re-arm.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace sim {

struct Faults {
  bool silent = false;                  // takes every report, never answers
  std::uint32_t slow_ms = 0;            // every answer comes this much later
  std::uint32_t foreign_every = 0;      // every Nth answer has wrong leading bytes (1: all)
  std::uint32_t wrong_header_every = 0; // every Nth answer names another command / type
  // Application mode: the error sub-code (0x15 or 0x18) sent instead of the
  // next data request once the transfer reaches error_percent. Boot mode:
  // the image write that reaches error_percent is refused once. 0: off.
  std::uint8_t error_code = 0;
  std::uint32_t error_percent = 0;
  std::uint32_t refuse_from = 0;   // output report N (1-based) and later are refused
  std::uint32_t unplug_after = 0;  // drop off the bus after N output reports
  std::uint32_t drop_every = 0;    // every Nth answer is lost
  // Every Nth answer comes late_ms later than it would (past the host's
  // read time-out, so the host has given up on it when it arrives).
  std::uint32_t late_every = 0;
  std::uint32_t late_ms = 250;
  std::uint32_t duplicate_every = 0;      // every Nth answer is sent twice
  // Every Nth answer is a well-formed answer to another command: boot mode
  // names the command before the one answered, application mode sends a
  // version report in place of the answer.
  std::uint32_t other_command_every = 0;
  // A report that moves nothing every chatty_ms from the first report the
  // device takes, whatever else it does (0: off).
  std::uint32_t chatty_ms = 0;
  bool refuse_image_reads = false;  // boot mode: reads of the image area are refused

  // Single faults at given output reports, for sweeping every position.
  enum class Shot : std::uint8_t {
    kLoseReport,       // the report never reaches the device (the write succeeds)
    kRefuseReport,     // the write is refused
    kDropAnswer,       // the answers to this report are lost
    kLateAnswer,       // ... come late_ms later
    kDuplicateAnswer,  // ... come twice
    kForeignAnswer,    // ... have wrong leading bytes
    kWrongHeader,      // ... name another command / type
    kOtherCommand,     // ... are well-formed answers to another command
    kErrorAnswer,      // the device refuses the command (boot) or fails the transfer (app)
    kUnplug,           // the device drops off once this report is handled
  };
  static constexpr int kShotKinds = 10;
  struct ShotAt {
    std::uint32_t report = 0;  // 1-based, counted as refuse_from counts
    Shot shot = Shot::kLoseReport;
  };
  std::vector<ShotAt> shots;  // each fires once
};

const char* ShotName(Faults::Shot shot);

// What befell the answers and reports so far (for tests and the demo).
struct FaultCounts {
  std::uint32_t refused_reports = 0;
  std::uint32_t dropped_answers = 0;
  std::uint32_t foreign_answers = 0;
  std::uint32_t wrong_headers = 0;
  std::uint32_t errors_sent = 0;
  std::uint32_t unplugs = 0;
  std::uint32_t late_answers = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t other_commands = 0;
  std::uint32_t chatter = 0;
  std::uint32_t lost_reports = 0;
  std::uint32_t shots_fired = 0;
};

// The bookkeeping behind the knobs; owned by a model, used under its lock.
class FaultInjector {
 public:
  explicit FaultInjector(const Faults& faults = {}) : faults_(faults) {}

  void Set(const Faults& faults) { faults_ = faults; }
  const Faults& Get() const { return faults_; }
  const FaultCounts& Counts() const { return counts_; }
  void OnPlugged() { reports_ = 0; answers_ = 0; chatter_until_ = 0; current_ = 0; }
  // Every Nth output report is lost on the way (0: off).
  void SetLoseEvery(std::uint32_t n) { lose_every_ = n; }

  // One output report arrives. False: the write is refused. *unplug: the
  // device should drop off once this report is handled. *lost: the report
  // never reaches the device (the write still succeeds).
  bool TakeReport(bool* unplug, bool* lost = nullptr);
  // A kErrorAnswer shot is due on the report just taken.
  bool ErrorShotNow() const { return Armed(Faults::Shot::kErrorAnswer); }

  enum class Fate { kSend, kSilent, kDrop, kForeign, kWrongHeader, kOtherCommand };
  // Decides what becomes of the next answer; *delay gets the slow (and
  // late) delay, *twice whether it goes out a second time.
  Fate NextAnswer(platform::Micros* delay, bool* twice = nullptr);

  // The chatty knob: times (from now) of the reports that move nothing to
  // queue now, so that they keep coming every chatty_ms for a while ahead.
  std::vector<platform::Micros> ChatterDue(platform::Micros now);

  // The armed error code, once, when `percent` reached its mark; else 0.
  std::uint8_t ErrorDue(std::uint64_t percent);

 private:
  bool Armed(Faults::Shot shot) const { return (current_ >> static_cast<int>(shot)) & 1u; }

  Faults faults_;
  FaultCounts counts_;
  std::uint32_t lose_every_ = 0;
  std::uint32_t current_ = 0;  // shots due on the report being handled, one bit each
  std::uint32_t reports_ = 0;
  std::uint32_t answers_ = 0;
  platform::Micros chatter_until_ = 0;
};

}  // namespace sim
