#include "app/updatedlg.h"

#include <filesystem>
#include <system_error>

#include "app/program_texts.h"
#include "app/texts.h"
#include "app/version_change.h"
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
      services_(services),
      session_(*services.hid, *services.clock, static_cast<UpdateObserver&>(*this)) {
  session_.SetAwake(services.awake);
  m_hIcon = host_.LoadIconResource(platform::kIdIcon);
}

CUpdateDlg::~CUpdateDlg() {
  // The dialog has ended, so a worker's calls to it now return at once;
  // tell it to stop and wait, so it never touches us or the session once
  // gone.
  session_.StopForEnd();
  JoinWorker();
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

  m_pUpdateButton->SetWindowText(LoadLocalizedText(kTextButton));
  // The button before the probe, whose result shows in the title.
  session_.ResetAndExamine(&host_, [this](bool present) { m_pUpdateButton->EnableWindow(present); });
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

  const int present = session_.m_hid.DetectDevice();
  // While a worker owns the report channel, a change must neither start a
  // probe on that channel nor enable the button for a second worker.
  const bool updating = session_.ControllerChanged(present != 0);
  if (present) {
    if (code != platform::kDeviceRemoveComplete && !updating) {
      m_pUpdateButton->EnableWindow(true);
      session_.ProbeDevice();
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

void CUpdateDlg::OnDialogEnding() { session_.StopForEnd(); }

void CUpdateDlg::OnUsbUpdateClicked() {
  // The button can be enabled again before the worker has quite ended (the
  // last data request enables it); one worker at a time.
  if (session_.UpdateRunning()) return;
  m_pSuccessLabel->ShowWindow(false);
  // An earlier worker has run its update to the end (no update runs): all
  // it may still do is post its ended-bookkeeping, which never waits for
  // this thread (the dialog's), so joining it here is short and safe. It
  // is joined before the session is marked running again.
  JoinWorker();
  if (!session_.BeginUpdate(m_request)) {
    const UpdateResult result = session_.Result();
    // Another program holds it: nothing was written; the user can close
    // that program and click again.
    if (session_.m_hid.ControllerBusy())
      MessageBox(ControllerBusyMessage(), LoadLocalizedText(kTextTitle), platform::MB_OK);
    if (m_onUpdateEnded) m_onUpdateEnded(result);
    return;
  }
  m_pUpdateButton->EnableWindow(false);
  m_pProgressBar->SetPos(0);
  if (!StartWorker()) {
    const UpdateResult result = session_.AbandonBegun(L"the update thread could not be started");
    if (m_onUpdateEnded) m_onUpdateEnded(result);
  }
}

bool CUpdateDlg::StartWorker() {
  m_refreshFoundDevice.store(true);
  try {
    m_hUpdateThread = session_.Clock().Spawn([this] {
      const UpdateResult result = session_.Update();
      // Posted, in order after the update's last control changes; dropped
      // when the dialog has ended, so it never runs on a dialog that is gone.
      PostToDialogThread([this, result] {
        // A controller that arrived after the worker's last presence check,
        // while the worker still ran, was neither probed nor let enable the
        // button: it is handled now. Runs on the dialog's thread, as every
        // device change does, so none can slip between.
        if (m_arrivalWhileUpdating) {
          m_arrivalWhileUpdating = false;
          if (!m_refreshFoundDevice.load()) OnDeviceChange(platform::kDeviceArrival, 0);
        }
        if (m_onUpdateEnded) m_onUpdateEnded(result);
      });
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CUpdateDlg::JoinWorker() {
  if (m_hUpdateThread.joinable()) session_.Clock().Join(m_hUpdateThread);
}

void CUpdateDlg::RefreshUpdateButton() {
  const int present = session_.m_hid.DetectDevice();
  m_refreshFoundDevice.store(present != 0);
  m_pUpdateButton->EnableWindow(present != 0);
}

void CUpdateDlg::ShowDeviceVersion() {
  const std::uint32_t w = session_.DeviceVersion();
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
  const std::wstring question = ConfirmationText(DescribeVersionChange(package_version, device_version));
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
      if (session_.LastVerify() != VerifyResult::kNotVerified) {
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
  if (session_.TakeConfirmedVersion()) ShowDeviceVersion();
}

void CUpdateDlg::OnFailed(bool present) {
  if (present) m_pUpdateButton->EnableWindow(true);
}

void CUpdateDlg::OnIdle() { RefreshUpdateButton(); }
