#include "app/updatedlg.h"

#include <cstring>

#include "app/texts.h"
#include "platform/trace.h"

std::atomic<CUpdateDlg*> g_pUpdateDlg{nullptr};
platform::CWnd* g_pUpdateButton = nullptr;
platform::CProgressCtrl* g_pProgressBar = nullptr;
platform::CWnd* g_pSuccessLabel = nullptr;
platform::CWnd* g_pInstructionText = nullptr;
std::atomic<int> g_bIdle{0};
std::atomic<int> g_updateState{0};
std::atomic<std::uint32_t> g_firmwareType{0};
std::atomic<std::uint32_t> cur_devVersion{0};

void ResetProcessState() {
  g_pUpdateDlg.store(nullptr);
  g_pUpdateButton = nullptr;
  g_pProgressBar = nullptr;
  g_pSuccessLabel = nullptr;
  g_pInstructionText = nullptr;
  g_bIdle.store(0);
  g_updateState.store(0);
  g_firmwareType.store(0);
  cur_devVersion.store(0);
  g_bBootMode.store(0);
  std::memset(g_outputReport, 0, sizeof g_outputReport);
  std::memset(g_recvBuffer, 0, sizeof g_recvBuffer);
  std::memset(g_sendBuffer, 0, sizeof g_sendBuffer);
}

CUpdateDlg::CUpdateDlg(const platform::Services& services, platform::CWnd* /*parent*/)
    : platform::CDialog(platform::kIdDialogTemplate, *services.dialog),
      m_hid(*services.hid),
      services_(services) {
  m_hIcon = host_.LoadIconResource(platform::kIdIcon);
  g_pUpdateDlg.store(this);
}

CUpdateDlg::~CUpdateDlg() {
  // The dialog has ended, so a worker's calls to it now return at once;
  // tell it to stop and wait, so it never touches us or m_hid once gone.
  m_stopRequested.store(true, std::memory_order_release);
  g_bIdle.store(1);
  JoinWorker();
  if (m_file.is_open()) m_file.close();
  CUpdateDlg* self = this;
  g_pUpdateDlg.compare_exchange_strong(self, nullptr);
}

std::wstring CUpdateDlg::LoadLocalizedText(int index) { return LookupText(index); }

bool CUpdateDlg::OnInitDialog() {
  platform::CDialog::OnInitDialog();
  SetIcon(m_hIcon, true);
  SetIcon(m_hIcon, false);

  g_pUpdateButton = GetDlgItem(platform::kIdUpdateButton);
  g_pProgressBar = GetProgressCtrl(platform::kIdProgress);
  g_pSuccessLabel = GetDlgItem(platform::kIdSuccessLabel);
  g_pSuccessLabel->ShowWindow(false);
  g_pSuccessLabel->SetWindowText(LoadLocalizedText(kTextUpgraded));
  g_pInstructionText = GetDlgItem(platform::kIdInstructions);
  g_pInstructionText->SetWindowText(LoadLocalizedText(kTextInstructions));
  g_pProgressBar->SetRange(0, 100);
  g_pProgressBar->SetPos(0);

  std::memset(m_packetBuffer, 0, sizeof m_packetBuffer);
  desVersion = 0;
  m_imageLength = 0;
  m_flashAddress = 0;
  read_pos = 0;
  offset_pos = 0;
  m_firmwareHeader = firmware_Header();

  g_bIdle.store(1);
  g_pUpdateButton->SetWindowText(LoadLocalizedText(kTextButton));
  // Before the first presence check, whose one-time registration uses it.
  m_hid.m_hNotifyWnd = &host_;
  cur_devVersion.store(VERSION_UNKNOWN);

  if (m_hid.DetectDevice()) {
    g_pUpdateButton->EnableWindow(true);
    ProbeDevice();
  } else {
    g_pUpdateButton->EnableWindow(false);
  }
  g_updateState.store(3);
  SetWindowText(LoadLocalizedText(kTextTitle));
  return true;
}

void CUpdateDlg::OnPaint() {
  if (!host_.IsIconic()) {
    host_.DefaultPaint();
    return;
  }
  const platform::Size client = host_.GetClientSize();
  const platform::Size icon = host_.GetSystemIconSize();
  // Signed division, truncated toward zero: a tiny client area gives a
  // negative position, as the system expects.
  const int x = (client.cx - icon.cx + 1) / 2;
  const int y = (client.cy - icon.cy + 1) / 2;
  host_.PaintMinimisedIcon(m_hIcon, platform::Point{x, y});
}

void* CUpdateDlg::OnQueryDragIcon() { return m_hIcon; }

bool CUpdateDlg::OnDeviceChange(std::uint32_t event, std::uintptr_t /*data*/) {
  const std::uint32_t code = event & 0xFFFF;
  if (code != platform::kDevNodesChanged && code != platform::kDeviceArrival &&
      code != platform::kDeviceRemoveComplete)
    return true;

  const int present = m_hid.DetectDevice();
  // While a worker owns the report channel, a change must neither start a
  // probe on that channel nor enable the button for a second worker; the
  // worker examines the controller again before it writes to it.
  const bool updating = UpdateRunning();
  if (updating) {
    m_controllerChanged.store(true, std::memory_order_release);
  } else if (!present) {
    // Gone: its memory layout and product id must not serve the next one.
    m_imageBase = 0;
    m_probedPath.clear();
    m_versionAddress = 0;
    m_devicePid = 0;
  }
  if (present) {
    if (code != platform::kDeviceRemoveComplete && !updating) {
      g_pUpdateButton->EnableWindow(true);
      ProbeDevice();
    } else if (code != platform::kDeviceRemoveComplete) {
      m_arrivalWhileUpdating = true;  // looked at again once the worker has ended
    }
    return true;
  }
  if (code != platform::kDeviceArrival) {
    g_pUpdateButton->EnableWindow(false);
    if (code == platform::kDeviceRemoveComplete) platform::TraceText(LoadLocalizedText(kTextTitle));
    SetWindowText(LoadLocalizedText(kTextTitle));
  }
  return true;
}

void CUpdateDlg::OnCommand(int id, int code) {
  if (id == platform::kIdUpdateButton && code == 0 /*BN_CLICKED*/) OnUsbUpdateClicked();
}

void CUpdateDlg::OnDialogEnding() {
  m_stopRequested.store(true, std::memory_order_release);
  g_bIdle.store(1);
}

void CUpdateDlg::OnUsbUpdateClicked() {
  // The button can be enabled again before the worker has quite ended (the
  // last data request enables it); one worker at a time.
  if (UpdateRunning()) return;
  g_pSuccessLabel->ShowWindow(false);
  if (!m_hid.OpenDevice()) {
    SetOutcome(UpdateOutcome::kFailed, L"the controller could not be opened");
    if (m_onUpdateEnded) m_onUpdateEnded(UpdateOutcome::kFailed);
    return;
  }
  g_bIdle.store(0);
  g_pUpdateButton->EnableWindow(false);
  g_pProgressBar->SetPos(0);
  SetOutcome(UpdateOutcome::kNone);
  if (!StartWorker(g_bBootMode.load() ? &BootUpdateThread : &Usb_UpdateThread)) {
    SetOutcome(UpdateOutcome::kFailed, L"the update thread could not be started");
    if (m_onUpdateEnded) m_onUpdateEnded(UpdateOutcome::kFailed);
  }
}

bool CUpdateDlg::StartWorker(unsigned (*routine)(void*)) {
  // An earlier worker has cleared its running flag, but it may still wait
  // for this thread (the dialog's) to run its ended-callback: joining it
  // here would wait for ever. Such a worker is set aside and joined once
  // it has exited; one that has exited is joined now.
  if (m_hUpdateThread.joinable())
    m_retiredWorkers.push_back({std::move(m_hUpdateThread), std::move(m_workerExited)});
  JoinExitedWorkers();
  auto exited = std::make_shared<std::atomic<bool>>(false);
  m_updateRunning.store(true, std::memory_order_release);
  m_refreshFoundDevice.store(true);
  try {
    m_hUpdateThread = Clock().Spawn([this, routine, exited] {
      routine(nullptr);
      m_updateRunning.store(false, std::memory_order_release);
      const UpdateOutcome outcome = LastOutcome();
      host_.Invoke([this, outcome] {
        // A controller that arrived after the worker's last presence check,
        // while the worker still ran, was neither probed nor let enable the
        // button: it is handled now. Runs on the dialog's thread, as every
        // device change does, so none can slip between.
        if (m_arrivalWhileUpdating) {
          m_arrivalWhileUpdating = false;
          if (!m_refreshFoundDevice.load()) OnDeviceChange(platform::kDeviceArrival, 0);
        }
        if (m_onUpdateEnded) m_onUpdateEnded(outcome);
      });
      exited->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    m_updateRunning.store(false, std::memory_order_release);
    return false;
  }
  m_workerExited = std::move(exited);
  return true;
}

void CUpdateDlg::JoinExitedWorkers() {
  for (auto it = m_retiredWorkers.begin(); it != m_retiredWorkers.end();) {
    if (it->exited && !it->exited->load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) Clock().Join(it->thread);
    it = m_retiredWorkers.erase(it);
  }
}

void CUpdateDlg::JoinWorker() {
  if (m_hUpdateThread.joinable()) Clock().Join(m_hUpdateThread);
  for (RetiredWorker& w : m_retiredWorkers)
    if (w.thread.joinable()) Clock().Join(w.thread);
  m_retiredWorkers.clear();
}

void CUpdateDlg::RefreshUpdateButton() {
  const int present = m_hid.DetectDevice();
  m_refreshFoundDevice.store(present != 0);
  g_pUpdateButton->EnableWindow(present != 0);
}

void CUpdateDlg::ShowDeviceVersion() {
  const std::uint32_t w = cur_devVersion.load();
  TRACE_DLG(L"cur_devVersion 0x%x\n", w);
  if (w == VERSION_NO_FIRMWARE) {
    MessageBox(platform::Format(L"%ls", LoadLocalizedText(kTextInstructions).c_str()),
               LoadLocalizedText(kTextTitle), platform::MB_OK);
    return;
  }
  const unsigned low = w & 0xFFFF;
  const unsigned high = w >> 16;
  const std::wstring title = LoadLocalizedText(kTextTitle);
  if (high != 0)
    SetWindowText(platform::Format(L"%ls(DaraZov V%0.2f beta%d)", title.c_str(), low / 100.0,
                                   static_cast<int>(high)));
  else
    SetWindowText(platform::Format(L"%ls(DaraZov V%0.2f)", title.c_str(), w / 100.0));
}

void CUpdateDlg::SetOutcome(UpdateOutcome outcome, const std::wstring& why) {
  {
    std::lock_guard<std::mutex> lock(outcome_mutex_);
    m_lastFailure = why;
  }
  m_lastOutcome.store(outcome, std::memory_order_release);
}

std::wstring CUpdateDlg::LastFailure() const {
  std::lock_guard<std::mutex> lock(outcome_mutex_);
  return m_lastFailure;
}

unsigned BootUpdateThread(void* /*param*/) {
  if (CUpdateDlg* dlg = g_pUpdateDlg.load()) dlg->BootUpdate();
  return 0;
}
