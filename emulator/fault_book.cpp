/*
 * Takes the lock around each read or change of the settings and counts, whereas the constructor
 * and TakeReport take none, the latter expecting its caller to hold it.
 */
#include "emulator/fault_book.h"

namespace sim {

FaultBook::FaultBook(const Faults& faults, const Envelope& envelope) : faults_(faults), envelope_(envelope) {
  faults_.SetLoseEvery(envelope_.lose_report_every);
}

bool FaultBook::TakeReport(bool* unplug, bool* lost) {
  const bool taken = faults_.TakeReport(unplug, lost);
  // Losses from single shots count here too, not just the envelope's periodic ones; lost must not
  // be null.
  if (*lost) ++envelope_counts_.lost_reports;
  return taken;
}

void FaultBook::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.Set(faults);
}
Faults FaultBook::GetFaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.Get();
}
FaultCounts FaultBook::GetFaultCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.Counts();
}
void FaultBook::SetEnvelope(const Envelope& envelope) {
  std::lock_guard<std::mutex> lock(mutex_);
  envelope_ = envelope;
  // The injector holds its own copy of this period, which SetFaults leaves alone.
  faults_.SetLoseEvery(envelope.lose_report_every);
}
Envelope FaultBook::GetEnvelope() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return envelope_;
}
EnvelopeCounts FaultBook::GetEnvelopeCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return envelope_counts_;
}

}  // namespace sim
