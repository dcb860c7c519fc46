#include "protocol/update_state.h"

#include <utility>

void UpdateState::SetOutcome(UpdateOutcome outcome, const std::wstring& why, FailureCause cause) {
  {
    std::lock_guard<std::mutex> lock(outcome_mutex_);
    m_lastFailure = why;
    m_lastFailureCause = cause;
  }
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

void UpdateState::TakeFirmware(SelectedFirmware selected) {
  if (m_file.is_open()) m_file.close();
  m_firmwareHeader = selected.header;
  desVersion = selected.header.version;
  m_flashAddress = selected.header.address;
  m_imageLength = selected.header.length;
  read_pos = 0;
  offset_pos = selected.offset;
  m_image = std::move(selected.image);
}
