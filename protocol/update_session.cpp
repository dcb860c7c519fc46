#include "protocol/update_session.h"

UpdateSession::UpdateSession(platform::HidBus& bus, platform::Clock& clock, UpdateObserver& observer)
    : m_hid(bus), clock_(clock), observer_(observer) {}

UpdateSession::~UpdateSession() = default;

void UpdateSession::SetOutcome(UpdateOutcome outcome, const std::wstring& why) {
  {
    std::lock_guard<std::mutex> lock(outcome_mutex_);
    m_lastFailure = why;
  }
  m_lastOutcome.store(outcome, std::memory_order_release);
}

std::wstring UpdateSession::LastFailure() const {
  std::lock_guard<std::mutex> lock(outcome_mutex_);
  return m_lastFailure;
}
