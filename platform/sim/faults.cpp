/*
 * Decides, from running counts of reports and answers, when a configured fault strikes, and
 * tallies the faults it hands out. Unplugging and the error code clear their setting when they
 * fire, so each strikes once per setting; refusals and the periodic answer faults go on.
 */
#include "platform/sim/faults.h"

namespace sim {

namespace {
bool Every(std::uint32_t n, std::uint32_t count) { return n != 0 && count % n == 0; }
}  // namespace

bool FaultInjector::TakeReport(bool* unplug) {
  ++reports_;
  *unplug = false;
  if (faults_.unplug_after != 0 && reports_ >= faults_.unplug_after) {
    *unplug = true;
    faults_.unplug_after = 0;
    ++counts_.unplugs;
  }
  if (faults_.refuse_from != 0 && reports_ >= faults_.refuse_from) {
    ++counts_.refused_reports;
    return false;
  }
  return true;
}

FaultInjector::Fate FaultInjector::NextAnswer(platform::Micros* delay) {
  *delay = platform::MsToUs(faults_.slow_ms);
  if (faults_.silent) return Fate::kSilent;
  ++answers_;
  // The first match wins: with drop_every 2 and foreign_every 3, answer 6 is dropped and not
  // counted as foreign.
  if (Every(faults_.drop_every, answers_)) {
    ++counts_.dropped_answers;
    return Fate::kDrop;
  }
  if (Every(faults_.foreign_every, answers_)) {
    ++counts_.foreign_answers;
    return Fate::kForeign;
  }
  if (Every(faults_.wrong_header_every, answers_)) {
    ++counts_.wrong_headers;
    return Fate::kWrongHeader;
  }
  return Fate::kSend;
}

std::uint8_t FaultInjector::ErrorDue(std::uint64_t percent) {
  const std::uint8_t code = faults_.error_code;
  if (code == 0 || percent < faults_.error_percent) return 0;
  faults_.error_code = 0;
  ++counts_.errors_sent;
  return code;
}

}  // namespace sim
