#include "protocol/update_session.h"

UpdateSession::UpdateSession(platform::HidBus& bus, platform::Clock& clock, UpdateObserver& observer)
    : m_hid(bus),
      clock_(clock),
      observer_(observer),
      m_selection(observer, *this),
      m_app(m_hid, clock, observer, *this, m_selection),
      m_boot(m_hid, clock, observer, *this, m_selection) {
  m_app.TakeProductFrom([this] { return m_boot.DevicePid(); });
}

UpdateSession::~UpdateSession() = default;

bool UpdateSession::Examine() {
  cur_devVersion.store(VERSION_UNKNOWN);
  m_app.ResetTransferState();
  m_bIdle.store(1);
  if (!m_hid.DetectDevice()) return false;
  ProbeDevice();
  return true;
}

void UpdateSession::ProbeDevice() {
  cur_devVersion.store(VERSION_UNKNOWN);
  if (m_hid.OpenDevice() == 0) {
    // This device could not be examined: an earlier device's memory layout
    // must not serve it, so a boot-mode update examines it before writing.
    m_boot.ForgetController();
    return;
  }
  if (m_hid.m_bBootMode.load() == 1) {
    m_boot.ChannelOpened();
    m_boot.BootProbe();
  } else {
    m_app.ProbeDevice();
  }
}

ControllerInfo UpdateSession::Controller() const {
  if (m_hid.m_bBootMode.load() == 1) return m_boot.Info();
  return m_app.Info();
}

UpdateOutcome UpdateSession::Run() {
  if (!m_hid.OpenDevice()) {
    // Held by another program: nothing was written, and saying so tells
    // the user what to do.
    SetOutcome(UpdateOutcome::kFailed, m_hid.ControllerBusy() ? L"the controller is in use by another program"
                                                              : L"the controller could not be opened");
    return UpdateOutcome::kFailed;
  }
  m_bIdle.store(0);
  SetOutcome(UpdateOutcome::kNone);
  m_updateRunning.store(true, std::memory_order_release);
  if (m_hid.m_bBootMode.load() == 1)
    m_boot.BootUpdate();
  else
    m_app.RunAppUpdate();
  m_updateRunning.store(false, std::memory_order_release);
  return LastOutcome();
}

unsigned Usb_UpdateThread(void* param) {
  if (auto* session = static_cast<UpdateSession*>(param)) session->App().RunAppUpdate();
  return 0;
}

unsigned BootUpdateThread(void* param) {
  if (auto* session = static_cast<UpdateSession*>(param)) session->Boot().BootUpdate();
  return 0;
}
