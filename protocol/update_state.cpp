/*
 * Records how an update ended; one mutex guards the failure text and its cause.
 */
#include "protocol/update_state.h"

void UpdateState::SetOutcome(UpdateOutcome outcome, const std::wstring& why, FailureCause cause) {
  {
    std::lock_guard<std::mutex> lock(outcome_mutex_);
    m_lastFailure = why;
    m_lastFailureCause = cause;
  }
  // Stored last, so a thread that sees this outcome finds its reason already written.
  m_lastOutcome.store(outcome, std::memory_order_release);
}

std::wstring UpdateState::LastFailure() const {
  std::lock_guard<std::mutex> lock(outcome_mutex_);
  return m_lastFailure;
}

FailureCause UpdateState::LastFailureCause() const {
  std::lock_guard<std::mutex> lock(outcome_mutex_);
  return m_lastFailureCause;
}
