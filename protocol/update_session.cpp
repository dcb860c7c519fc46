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

bool UpdateSession::Examine() {
  cur_devVersion.store(VERSION_UNKNOWN);
  m_updateState.store(3);
  m_bIdle.store(1);
  if (!m_hid.DetectDevice()) return false;
  ProbeDevice();
  return true;
}

UpdateOutcome UpdateSession::Run() {
  if (!m_hid.OpenDevice()) {
    SetOutcome(UpdateOutcome::kFailed, L"the controller could not be opened");
    return UpdateOutcome::kFailed;
  }
  m_bIdle.store(0);
  SetOutcome(UpdateOutcome::kNone);
  m_updateRunning.store(true, std::memory_order_release);
  if (m_hid.m_bBootMode.load() == 1)
    BootUpdate();
  else
    RunAppUpdate();
  m_updateRunning.store(false, std::memory_order_release);
  return LastOutcome();
}
