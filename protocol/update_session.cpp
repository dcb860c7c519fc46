#include "protocol/update_session.h"

#include <utility>

UpdateSession::UpdateSession(platform::HidBus& bus, platform::Clock& clock, UpdateObserver& observer)
    : m_hid(bus), clock_(clock), observer_(observer), m_selection(observer, m_state) {
  // Until a controller is examined, as the channel reports one.
  m_personality = std::make_unique<AppModeUpdate>(m_hid, clock_, observer_, m_state, m_selection);
}

UpdateSession::~UpdateSession() = default;

ControllerPersonality& UpdateSession::TakePersonality(bool boot_loader) {
  if (m_personality->BootLoader() == boot_loader) return *m_personality;
  std::unique_ptr<ControllerPersonality> next;
  if (boot_loader) {
    next = std::make_unique<BootModeUpdate>(m_hid, clock_, observer_, m_state, m_selection);
  } else {
    next = std::make_unique<AppModeUpdate>(m_hid, clock_, observer_, m_state, m_selection);
    // A session's updater is idle between updates.
    next->ResetTransferState();
  }
  // The same controller in its other personality: what its boot loader
  // told of its product still holds.
  next->CarryProduct(m_personality->KnownProduct());
  m_personality = std::move(next);
  return *m_personality;
}

AppModeUpdate& UpdateSession::App() { return static_cast<AppModeUpdate&>(TakePersonality(false)); }

BootModeUpdate& UpdateSession::Boot() { return static_cast<BootModeUpdate&>(TakePersonality(true)); }

bool UpdateSession::Examine() {
  m_state.SetDeviceVersion(VERSION_UNKNOWN);
  m_personality->ResetTransferState();
  m_state.SetIdle(true);
  if (!m_hid.DetectDevice()) return false;
  ProbeDevice();
  return true;
}

void UpdateSession::ProbeDevice() {
  m_state.SetDeviceVersion(VERSION_UNKNOWN);
  if (m_hid.OpenDevice() == 0) {
    // This device could not be examined: an earlier device's memory layout
    // must not serve it, so a boot-mode update examines it before writing.
    m_personality->ForgetController();
    return;
  }
  TakePersonality(m_hid.BootMode() == 1).Probe();
}

ControllerInfo UpdateSession::Controller() const { return m_personality->Info(); }

UpdateResult UpdateSession::Run(const UpdateRequest& request) {
  if (!BeginUpdate(request)) return Result();
  return Update();
}

bool UpdateSession::BeginUpdate(const UpdateRequest& request) {
  m_state.SetRequest(request);
  if (!m_hid.OpenDevice()) {
    // Held by another program: nothing was written, and saying so tells
    // the user what to do.
    m_state.SetOutcome(UpdateOutcome::kFailed, m_hid.ControllerBusy() ? L"the controller is in use by another program"
                                                              : L"the controller could not be opened");
    return false;
  }
  // Chosen here, on the front end's thread, before the worker exists.
  TakePersonality(m_hid.BootMode() == 1);
  m_state.SetIdle(false);
  m_state.SetOutcome(UpdateOutcome::kNone);
  m_state.SetRunning(true);
  return true;
}

UpdateResult UpdateSession::Update() {
  // A computer that sleeps mid-flash leaves the controller half written:
  // kept awake for exactly the update, on the thread that runs it.
  std::unique_ptr<platform::AwakeHold> awake = awake_ ? awake_->Hold(L"Writing a controller's firmware") : nullptr;
  m_personality->RunUpdate();
  // Taken before the update counts as ended: a front end may begin the
  // next one as soon as it does.
  const UpdateResult result = Result();
  awake.reset();
  m_state.SetRunning(false);
  return result;
}

UpdateResult UpdateSession::AbandonBegun(const std::wstring& why) {
  m_state.SetRunning(false);
  m_state.SetOutcome(UpdateOutcome::kFailed, why);
  return Result();
}

UpdateResult UpdateSession::Result() const {
  const FirmwareTransfer& transfer = m_personality->Transfer();
  UpdateResult result;
  result.outcome = m_state.LastOutcome();
  result.verify = m_state.LastVerify();
  result.failure = m_state.LastFailure();
  result.cause = m_state.LastFailureCause();
  result.confirmed_bytes = m_state.ConfirmedBytes();
  result.sent_bytes = transfer.Sent();
  result.image_length = transfer.ImageLength();
  result.package_version = transfer.Version();
  return result;
}

bool UpdateSession::ResetAndExamine(platform::NotifyTarget* notify, const std::function<void(bool present)>& found) {
  m_personality->ClearTransfer();
  m_state.SetIdle(true);
  // Before the first presence check, whose one-time registration uses it.
  m_hid.SetNotifyTarget(notify);
  m_state.SetDeviceVersion(VERSION_UNKNOWN);

  const bool present = m_hid.DetectDevice() != 0;
  if (found) found(present);
  if (present) ProbeDevice();
  m_personality->ResetTransferState();
  return present;
}

bool UpdateSession::ControllerChanged(bool present) {
  // While a worker owns the report channel, a change must not start a
  // probe on that channel; the worker examines the controller again
  // before it writes to it.
  const bool updating = m_state.UpdateRunning();
  if (updating) {
    m_state.NoteControllerChanged();
  } else if (!present) {
    // Gone: its memory layout and product id must not serve the next one,
    // and this program lets it go (its channel and its hold).
    m_personality->ForgetController();
    m_hid.CloseDevice();
  }
  return updating;
}

void UpdateSession::StopForEnd() {
  m_state.RequestStop();
  m_state.SetIdle(true);
}

bool UpdateSession::TakeConfirmedVersion() {
  const std::uint32_t version = m_personality->Transfer().Version();
  if (m_state.LastVerify() != VerifyResult::kVerified || version == VERSION_NO_FIRMWARE) return false;
  m_state.SetDeviceVersion(version);
  return true;
}
