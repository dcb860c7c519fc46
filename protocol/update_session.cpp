#include "protocol/update_session.h"

#include <cstring>

UpdateSession::UpdateSession(platform::HidBus& bus, platform::Clock& clock, UpdateObserver& observer)
    : m_hid(bus),
      clock_(clock),
      observer_(observer),
      m_selection(observer, m_state),
      m_app(m_hid, clock, observer, m_state, m_selection),
      m_boot(m_hid, clock, observer, m_state, m_selection) {
  m_app.TakeProductFrom([this] { return m_boot.DevicePid(); });
}

UpdateSession::~UpdateSession() = default;

bool UpdateSession::Examine() {
  m_state.cur_devVersion.store(VERSION_UNKNOWN);
  m_app.ResetTransferState();
  m_state.m_bIdle.store(1);
  if (!m_hid.DetectDevice()) return false;
  ProbeDevice();
  return true;
}

void UpdateSession::ProbeDevice() {
  m_state.cur_devVersion.store(VERSION_UNKNOWN);
  if (m_hid.OpenDevice() == 0) {
    // This device could not be examined: an earlier device's memory layout
    // must not serve it, so a boot-mode update examines it before writing.
    m_boot.ForgetController();
    return;
  }
  if (m_hid.BootMode() == 1) {
    m_boot.ChannelOpened();
    m_boot.BootProbe();
  } else {
    m_app.ProbeDevice();
  }
}

ControllerInfo UpdateSession::Controller() const {
  if (m_hid.BootMode() == 1) return m_boot.Info();
  return m_app.Info();
}

UpdateResult UpdateSession::Run(const UpdateRequest& request) {
  if (!BeginUpdate(request)) return Result();
  return Update();
}

bool UpdateSession::BeginUpdate(const UpdateRequest& request) {
  m_state.m_policy = request.policy;
  m_state.m_resumeFrom = request.resume_from;
  m_state.m_knownRecordOffset = request.known_record_offset;
  if (!m_hid.OpenDevice()) {
    // Held by another program: nothing was written, and saying so tells
    // the user what to do.
    m_state.SetOutcome(UpdateOutcome::kFailed, m_hid.ControllerBusy() ? L"the controller is in use by another program"
                                                              : L"the controller could not be opened");
    return false;
  }
  m_state.m_bIdle.store(0);
  m_state.SetOutcome(UpdateOutcome::kNone);
  m_state.m_updateRunning.store(true, std::memory_order_release);
  return true;
}

UpdateResult UpdateSession::Update() {
  if (m_hid.BootMode() == 1)
    BootUpdateThread(this);
  else
    Usb_UpdateThread(this);
  // Taken before the update counts as ended: a front end may begin the
  // next one as soon as it does.
  const UpdateResult result = Result();
  m_state.m_updateRunning.store(false, std::memory_order_release);
  return result;
}

UpdateResult UpdateSession::AbandonBegun(const std::wstring& why) {
  m_state.m_updateRunning.store(false, std::memory_order_release);
  m_state.SetOutcome(UpdateOutcome::kFailed, why);
  return Result();
}

UpdateResult UpdateSession::Result() const {
  UpdateResult result;
  result.outcome = m_state.LastOutcome();
  result.verify = m_state.LastVerify();
  result.failure = m_state.LastFailure();
  result.cause = m_state.LastFailureCause();
  result.confirmed_bytes = m_state.m_confirmedBytes.load();
  result.sent_bytes = m_state.read_pos;
  result.image_length = m_state.m_imageLength;
  result.package_version = m_state.desVersion;
  return result;
}

bool UpdateSession::ResetAndExamine(platform::NotifyTarget* notify, const std::function<void(bool present)>& found) {
  std::memset(m_state.m_packetBuffer, 0, sizeof m_state.m_packetBuffer);
  m_state.desVersion = 0;
  m_state.m_imageLength = 0;
  m_state.m_flashAddress = 0;
  m_state.read_pos = 0;
  m_state.offset_pos = 0;
  m_state.m_firmwareHeader = firmware_Header();
  m_state.m_bIdle.store(1);
  // Before the first presence check, whose one-time registration uses it.
  m_hid.SetNotifyTarget(notify);
  m_state.cur_devVersion.store(VERSION_UNKNOWN);

  const bool present = m_hid.DetectDevice() != 0;
  if (found) found(present);
  if (present) ProbeDevice();
  m_app.ResetTransferState();
  return present;
}

bool UpdateSession::ControllerChanged(bool present) {
  // While a worker owns the report channel, a change must not start a
  // probe on that channel; the worker examines the controller again
  // before it writes to it.
  const bool updating = m_state.UpdateRunning();
  if (updating) {
    m_state.m_controllerChanged.store(true, std::memory_order_release);
  } else if (!present) {
    // Gone: its memory layout and product id must not serve the next one.
    m_boot.ForgetController();
  }
  return updating;
}

void UpdateSession::StopForEnd() {
  m_state.m_stopRequested.store(true, std::memory_order_release);
  m_state.m_bIdle.store(1);
}

bool UpdateSession::TakeConfirmedVersion() {
  if (m_state.LastVerify() != VerifyResult::kVerified || m_state.desVersion == VERSION_NO_FIRMWARE) return false;
  m_state.cur_devVersion.store(m_state.desVersion);
  return true;
}

unsigned Usb_UpdateThread(void* param) {
  if (auto* session = static_cast<UpdateSession*>(param)) session->App().RunAppUpdate();
  return 0;
}

unsigned BootUpdateThread(void* param) {
  if (auto* session = static_cast<UpdateSession*>(param)) session->Boot().BootUpdate();
  return 0;
}
