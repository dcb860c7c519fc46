/*
 * Counts output reports and answers and decides from those counts what goes wrong with them.
 * Taking a report gathers the shots due on it into a bit mask, which steers the answers drawn
 * until the next report is taken, so a report must be taken before its answers are drawn.
 */
#include "emulator/faults.h"

#include <algorithm>

namespace sim {

namespace {
bool Every(std::uint32_t n, std::uint32_t count) { return n != 0 && count % n == 0; }
}  // namespace

const char* ShotName(Faults::Shot shot) {
  switch (shot) {
    case Faults::Shot::kLoseReport: return "lose-report";
    case Faults::Shot::kRefuseReport: return "refuse-report";
    case Faults::Shot::kDropAnswer: return "drop-answer";
    case Faults::Shot::kLateAnswer: return "late-answer";
    case Faults::Shot::kDuplicateAnswer: return "duplicate-answer";
    case Faults::Shot::kForeignAnswer: return "foreign-answer";
    case Faults::Shot::kWrongHeader: return "wrong-header";
    case Faults::Shot::kOtherCommand: return "other-command";
    case Faults::Shot::kErrorAnswer: return "error-answer";
    case Faults::Shot::kUnplug: return "unplug";
  }
  return "?";
}

bool FaultInjector::TakeReport(bool* unplug, bool* lost) {
  ++reports_;
  *unplug = false;
  if (lost) *lost = false;
  current_ = 0;
  auto& shots = faults_.shots;
  for (auto it = shots.begin(); it != shots.end();) {
    // A shot whose number has already passed stays in the list and can fire only after a plug-in
    // restarts the count.
    if (it->report == reports_) {
      current_ |= 1u << static_cast<int>(it->shot);
      ++counts_.shots_fired;
      it = shots.erase(it);
    } else {
      ++it;
    }
  }
  if (Armed(Faults::Shot::kUnplug)) {
    *unplug = true;
    ++counts_.unplugs;
  }
  if (Armed(Faults::Shot::kRefuseReport)) {
    ++counts_.refused_reports;
    return false;
  }
  if (lost && (Armed(Faults::Shot::kLoseReport) || Every(lose_every_, reports_))) {
    ++counts_.lost_reports;
    *lost = true;
  }
  // With >=, a mark set below the current count, or passed over by a refusal shot, still fires on
  // a later report.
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

FaultInjector::Fate FaultInjector::NextAnswer(platform::Micros* delay, bool* twice) {
  *delay = platform::MsToUs(faults_.slow_ms);
  if (twice) *twice = false;
  // Silent answers leave answers_ unmoved, so the periodic knobs resume where they stopped.
  if (faults_.silent) return Fate::kSilent;
  ++answers_;
  // Shots go first and show up in shots_fired, not in the per-fault counts below.
  if (current_ != 0) {
    if (Armed(Faults::Shot::kLateAnswer)) *delay += platform::MsToUs(faults_.late_ms);
    if (twice && Armed(Faults::Shot::kDuplicateAnswer)) *twice = true;
    if (Armed(Faults::Shot::kDropAnswer)) return Fate::kDrop;
    if (Armed(Faults::Shot::kForeignAnswer)) return Fate::kForeign;
    if (Armed(Faults::Shot::kWrongHeader)) return Fate::kWrongHeader;
    if (Armed(Faults::Shot::kOtherCommand)) return Fate::kOtherCommand;
  }
  if (Every(faults_.late_every, answers_)) {
    ++counts_.late_answers;
    *delay += platform::MsToUs(faults_.late_ms);
  }
  if (twice && Every(faults_.duplicate_every, answers_)) {
    ++counts_.duplicates;
    *twice = true;
  }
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
  if (Every(faults_.other_command_every, answers_)) {
    ++counts_.other_commands;
    return Fate::kOtherCommand;
  }
  return Fate::kSend;
}

std::vector<platform::Micros> FaultInjector::ChatterDue(platform::Micros now) {
  std::vector<platform::Micros> due;
  if (faults_.chatty_ms == 0) return due;
  // Far enough ahead that a host waiting for a real answer keeps hearing
  // chatter for longer than any of its silence bounds.
  const platform::Micros horizon = platform::MsToUs(30000);
  const platform::Micros period = platform::MsToUs(faults_.chatty_ms);
  // Resuming at chatter_until_ keeps repeated calls from queuing a time twice. With a 10 s period,
  // a call at 0 queues 10, 20 and 30 s and stores 40 s; a call at 12 s adds just 40 s, as an
  // offset of 28 s.
  platform::Micros at = std::max(chatter_until_, now + period);
  while (at <= now + horizon) {
    due.push_back(at - now);
    ++counts_.chatter;
    at += period;
  }
  if (!due.empty()) chatter_until_ = at;
  return due;
}

std::uint8_t FaultInjector::ErrorDue(std::uint64_t percent) {
  const std::uint8_t code = faults_.error_code;
  if (code == 0 || percent < faults_.error_percent) return 0;
  // Disarms the stored knob itself, so Get() then shows code 0.
  faults_.error_code = 0;
  ++counts_.errors_sent;
  return code;
}

}  // namespace sim
