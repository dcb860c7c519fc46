#include "app/updatedlg.h"

#include <cstring>

#include "app/texts.h"
#include "platform/trace.h"

CUpdateDlg::CUpdateDlg(const platform::Services& services, platform::CWnd* /*parent*/)
    : platform::CDialog(platform::kIdDialogTemplate, *services.dialog),
      m_hid(*services.hid),
      services_(services) {
  m_hIcon = host_.LoadIconResource(platform::kIdIcon);
}

CUpdateDlg::~CUpdateDlg() {
  // The dialog has ended, so a worker's calls to it now return at once;
  // tell it to stop and wait, so it never touches us or m_hid once gone.
  m_stopRequested.store(true, std::memory_order_release);
  m_bIdle.store(1);
  JoinWorker();
  if (m_file.is_open()) m_file.close();
}

std::wstring CUpdateDlg::LoadLocalizedText(int index) { return LookupText(index); }

bool CUpdateDlg::OnInitDialog() {
  platform::CDialog::OnInitDialog();
  SetIcon(m_hIcon, true);
  SetIcon(m_hIcon, false);

  m_pUpdateButton = GetDlgItem(platform::kIdUpdateButton);
  m_pProgressBar = GetProgressCtrl(platform::kIdProgress);
  m_pSuccessLabel = GetDlgItem(platform::kIdSuccessLabel);
  m_pSuccessLabel->ShowWindow(false);
  m_pSuccessLabel->SetWindowText(LoadLocalizedText(kTextUpgraded));
  m_pInstructionText = GetDlgItem(platform::kIdInstructions);
  m_pInstructionText->SetWindowText(LoadLocalizedText(kTextInstructions));
  m_pProgressBar->SetRange(0, 100);
  m_pProgressBar->SetPos(0);

  std::memset(m_packetBuffer, 0, sizeof m_packetBuffer);
  desVersion = 0;
  m_imageLength = 0;
  m_flashAddress = 0;
  read_pos = 0;
  offset_pos = 0;
  m_firmwareHeader = firmware_Header();

  m_bIdle.store(1);
  m_pUpdateButton->SetWindowText(LoadLocalizedText(kTextButton));
  // Before the first presence check, whose one-time registration uses it.
  m_hid.m_hNotifyWnd = &host_;
  cur_devVersion.store(VERSION_UNKNOWN);

  if (m_hid.DetectDevice()) {
    m_pUpdateButton->EnableWindow(true);
    ProbeDevice();
  } else {
    m_pUpdateButton->EnableWindow(false);
  }
  m_updateState.store(3);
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
      m_pUpdateButton->EnableWindow(true);
      ProbeDevice();
    }
    return true;
  }
  if (code != platform::kDeviceArrival) {
    m_pUpdateButton->EnableWindow(false);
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
  m_bIdle.store(1);
}

void CUpdateDlg::OnUsbUpdateClicked() {
  // The button can be enabled again before the worker has quite ended (the
  // last data request enables it); one worker at a time.
  if (UpdateRunning()) return;
  m_pSuccessLabel->ShowWindow(false);
  if (!m_hid.OpenDevice()) {
    SetOutcome(UpdateOutcome::kFailed, L"the controller could not be opened");
    if (m_onUpdateEnded) m_onUpdateEnded(UpdateOutcome::kFailed);
    return;
  }
  m_bIdle.store(0);
  m_pUpdateButton->EnableWindow(false);
  m_pProgressBar->SetPos(0);
  SetOutcome(UpdateOutcome::kNone);
  if (!StartWorker(m_hid.m_bBootMode.load() ? &BootUpdateThread : &Usb_UpdateThread)) {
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
  try {
    m_hUpdateThread = Clock().Spawn([this, routine, exited] {
      routine(this);
      m_updateRunning.store(false, std::memory_order_release);
      const UpdateOutcome outcome = LastOutcome();
      host_.Invoke([this, outcome] {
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
  m_pUpdateButton->EnableWindow(present != 0);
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

unsigned BootUpdateThread(void* param) {
  if (auto* dlg = static_cast<CUpdateDlg*>(param)) dlg->BootUpdate();
  return 0;
}
