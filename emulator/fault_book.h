// What both emulated controller models keep the same way: the fault knobs
// and the envelope a test or --simulate sets on them, what befell the
// reports and answers so far, and the one lock that guards these and the
// model's own state.
#pragma once

#include <mutex>

#include "emulator/device.h"
#include "emulator/envelope.h"
#include "emulator/faults.h"

namespace sim {

class FaultBook : public Device {
 public:
  ~FaultBook() override = default;
  FaultBook(const FaultBook&) = delete;
  FaultBook& operator=(const FaultBook&) = delete;

  // Settings; safe from any thread.
  void SetFaults(const Faults& faults);
  Faults GetFaults() const;
  FaultCounts GetFaultCounts() const;
  void SetEnvelope(const Envelope& envelope);
  Envelope GetEnvelope() const;
  EnvelopeCounts GetEnvelopeCounts() const;

 protected:
  FaultBook(const Faults& faults, const Envelope& envelope);

  // One output report arrives (see FaultInjector::TakeReport); a report lost
  // on the way is counted. Under mutex_.
  bool TakeReport(bool* unplug, bool* lost);

  // Guards everything here and all of the model's state.
  mutable std::mutex mutex_;
  // A copy of a field the lock guards, taken under it.
  template <typename T>
  T UnderLock(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }
  // Under mutex_.
  FaultInjector faults_;
  Envelope envelope_;
  EnvelopeCounts envelope_counts_;
};

}  // namespace sim
