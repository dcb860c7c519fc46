#include "app/updatedlg.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/program_texts.h"
#include "app/texts.h"
#include "platform/native_path.h"
#include "platform/trace.h"
#include "platform/utf.h"

namespace {

// The file-open dialog's one filter entry: "<text 3>(*.dat)" for "*.dat".
constexpr wchar_t kPackageFilterSuffix[] = L"(*.dat)";
constexpr wchar_t kPackagePattern[] = L"*.dat";
constexpr wchar_t kDefaultExtension[] = L"*.*";
// OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT.
constexpr std::uint32_t kOpenFileFlags = 0x4 | 0x2;

std::wstring CurrentDirectory() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::wstring();  // the dialog then starts where it likes
  return platform::WidePath(cwd);
}

}  // namespace


CUpdateDlg::CUpdateDlg(const platform::Services& services, platform::CWnd* /*parent*/)
    : platform::CDialog(platform::kIdDialogTemplate, *services.dialog),
      UpdateSession(*services.hid, *services.clock, static_cast<UpdateObserver&>(*this)),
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
  App().ResetTransferState();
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
    Boot().ForgetController();
  }
  if (present) {
    if (code != platform::kDeviceRemoveComplete && !updating) {
      m_pUpdateButton->EnableWindow(true);
      ProbeDevice();
    } else if (code != platform::kDeviceRemoveComplete) {
      m_arrivalWhileUpdating = true;  // looked at again once the worker has ended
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
    if (m_hid.ControllerBusy()) {
      // Another program holds it: nothing was written; the user can close
      // that program and click again.
      SetOutcome(UpdateOutcome::kFailed, kControllerBusyOutcome);
      MessageBox(ControllerBusyMessage(), LoadLocalizedText(kTextTitle), platform::MB_OK);
      if (m_onUpdateEnded) m_onUpdateEnded(UpdateOutcome::kFailed);
      return;
    }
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
  // An earlier worker has run its update to the end (no update runs): all
  // it may still do is post its ended-bookkeeping, which never waits for
  // this thread (the dialog's), so joining it here is short and safe.
  JoinWorker();
  m_updateRunning.store(true, std::memory_order_release);
  m_refreshFoundDevice.store(true);
  try {
    m_hUpdateThread = Clock().Spawn([this, routine] {
      routine(static_cast<UpdateSession*>(this));
      m_updateRunning.store(false, std::memory_order_release);
      const UpdateOutcome outcome = LastOutcome();
      // Posted, in order after the update's last control changes; dropped
      // when the dialog has ended, so it never runs on a dialog that is gone.
      PostToDialogThread([this, outcome] {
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
    });
  } catch (const std::system_error&) {
    m_updateRunning.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void CUpdateDlg::JoinWorker() {
  if (m_hUpdateThread.joinable()) Clock().Join(m_hUpdateThread);
}

void CUpdateDlg::RefreshUpdateButton() {
  const int present = m_hid.DetectDevice();
  m_refreshFoundDevice.store(present != 0);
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

// --- The session's notices, as the dialog shows them ---

void CUpdateDlg::OnDeviceExamined(std::uint32_t /*version_word*/, bool /*boot_loader*/,
                                  std::uint32_t /*product_id*/) {
  ShowDeviceVersion();
}

std::optional<std::wstring> CUpdateDlg::AskPackage() {
  platform::OpenFileRequest request;
  request.filter_name = LoadLocalizedText(kTextFileType) + kPackageFilterSuffix;
  request.filter_pattern = kPackagePattern;
  request.default_ext = kDefaultExtension;
  request.initial_dir = CurrentDirectory();
  request.flags = kOpenFileFlags;
  return GetOpenFileName(request);
}

bool CUpdateDlg::AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) {
  m_confirmedPackageVersion = package_version;
  m_confirmedDeviceVersion = device_version;
  const std::wstring question = ConfirmationText(package_version, device_version);
  return MessageBox(question, LoadLocalizedText(kTextTitle), platform::MB_OKCANCEL) == platform::IDOK;
}

void CUpdateDlg::Tell(Notice notice) {
  std::wstring text;
  switch (notice) {
    case Notice::kUpdateFailure:
      text = platform::Format(L"%ls\n", LoadLocalizedText(kTextUpdateFailure).c_str());
      break;
    case Notice::kUseBootMode:
      text = platform::Format(L"%ls\n", LoadLocalizedText(kTextUseBootMode).c_str());
      platform::TraceText(text);
      break;
    case Notice::kNotRecognized:
      text = platform::Format(L"%ls\n", LoadLocalizedText(kTextNotRecognized).c_str());
      break;
    case Notice::kUpgraded:
      // Only the controller's word makes a success; a protocol that could
      // not check says so with kSentNotConfirmed, and is held to it here.
      if (LastVerify() != VerifyResult::kNotVerified) {
        m_endLabelText = ConfirmedUpdateText(m_confirmedPackageVersion, m_confirmedDeviceVersion);
        text = platform::Format(L"\n %ls \n", LoadLocalizedText(m_endLabelText).c_str());
        break;
      }
      [[fallthrough]];
    case Notice::kSentNotConfirmed:
      m_endLabelText = kTextUnconfirmedLabel;
      text = platform::Format(L"%ls\n", LoadLocalizedText(kTextUnconfirmed).c_str());
      break;
  }
  MessageBox(text, LoadLocalizedText(kTextTitle), platform::MB_OK);
}

// The bar shows the image going out; the erase and the check after it
// have no share of their own in it.
void CUpdateDlg::OnProgress(Phase phase, int percent) {
  if (phase == Phase::kWrite) m_pProgressBar->SetPos(percent);
}

// The last data request makes the button usable again, as the dialog
// always did; the worker still ends the transfer.
void CUpdateDlg::OnImageSent() { m_pUpdateButton->EnableWindow(true); }

void CUpdateDlg::OnSucceeded() {
  m_pSuccessLabel->SetWindowText(LoadLocalizedText(m_endLabelText != 0 ? m_endLabelText : kTextUpgraded));
  m_endLabelText = 0;
  m_pSuccessLabel->ShowWindow(true);
  m_pProgressBar->SetPos(0);
  // The controller showed it holds the new firmware: the title says so,
  // rather than the version it had before.
  if (LastVerify() == VerifyResult::kVerified && desVersion != VERSION_NO_FIRMWARE) {
    cur_devVersion.store(desVersion);
    ShowDeviceVersion();
  }
}

void CUpdateDlg::OnFailed(bool present) {
  if (present) m_pUpdateButton->EnableWindow(true);
}

void CUpdateDlg::OnIdle() { RefreshUpdateButton(); }
