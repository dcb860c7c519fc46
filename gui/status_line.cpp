/*
 * Words the status line and decides which sentence stands on it. The dialog lets its base class
 * handle each event first, then reads the session's state and shows presence, update phase or
 * outcome, with every change passing through ShowStatus. While an update runs, presence and probe
 * results are kept off the line; afterwards the outcome stays until its controller goes or a new
 * update starts. The text and the phase are shared under mutex_, which is not recursive, so it is
 * released before another method that takes it is called.
 */
#include "gui/status_line.h"

#include <cwctype>

#include "app/program_texts.h"
#include "app/texts.h"
#include "platform/language.h"
#include "dialog/qt/qt_dialog_host.h"
#include "platform/trace.h"

namespace gui {
namespace {

// Asked at each call and not stored, so a sentence follows the language in force when it is built.
bool Chinese() { return platform::GetUserDefaultUILanguage() == platform::kLangZhCN; }

// The low 16 bits hold the version times 100, the high 16 bits a beta number, 0 for none.
// 0x00020069 has low 105 and high 2 and gives "1.05 beta2"; 0x00000069 gives "1.05".
std::wstring VersionText(std::uint32_t w) {
  const unsigned low = w & 0xFFFF;
  const unsigned high = w >> 16;
  if (high != 0) return platform::Format(L"%.02f beta%u", low / 100.0, high);
  return platform::Format(L"%.02f", low / 100.0);
}

// The first "0x…" number of a text, or empty.
std::wstring FirstHex(const std::wstring& text) {
  const std::size_t at = text.find(L"0x");
  if (at == std::wstring::npos) return std::wstring();
  std::size_t end = at + 2;
  while (end < text.size() && std::iswxdigit(static_cast<wint_t>(text[end]))) ++end;
  // At least one digit must follow the prefix: "at 0x08004000: no reply" gives "0x08004000", a
  // bare "0x" gives nothing.
  return end > at + 2 ? text.substr(at, end - at) : std::wstring();
}

// The English text is a key compared with the start of what the update recorded, so rewording a
// recorded reason means changing its entry here; otherwise the Chinese interface falls back to the
// general failure text.
struct Translation {
  const wchar_t* english;  // the start of the recorded reason
  const wchar_t* chinese;
  bool keep_address;       // add the first 0x number of the recorded reason
};

// The reasons an update records, by how they start.
constexpr Translation kReasons[] = {
    {L"the controller is in use by another program", L"手柄正被另一个程序使用", false},
    {L"the controller could not be opened", L"无法打开手柄", false},
    {L"the controller did not take the device information request", L"手柄未接受设备信息请求", false},
    {L"no report from the controller", L"手柄长时间没有回应", false},
    {L"verify failed", L"校验失败：手柄中的数据与升级文件不符", true},
    {L"the dialog was closed", L"更新已停止", false},
    {L"the update was stopped", L"更新已停止", false},
    {L"firmware type", L"此类固件需在 BOOT 模式下更新", false},
    {L"the controller reported a failure", L"手柄报告了错误", true},
    {L"the controller asked to finish a transfer", L"手柄在传输开始前要求结束", false},
    {L"the package file ended", L"升级文件在映像中途结束", false},
    {L"the package ends after", L"升级文件在映像中途结束", false},
    {L"no package file was chosen", L"未选择升级文件", false},
    {L"the package holds no record for product", L"升级文件中没有适合此手柄的记录", true},
    {L"the package file cannot be opened", L"无法打开升级文件", false},
    {L"the package's record header is cut short", L"升级文件的记录头不完整", false},
    {L"the package is empty", L"升级文件为空", false},
    {L"version ", L"版本低于此手柄的最低要求", false},
    {L"the version change was not confirmed", L"未确认版本变更", false},
    {L"the record is for product", L"该记录不适用于此手柄", true},
    {L"the record is for address", L"该记录的地址与此引导程序不符", true},
    {L"the controller changed while", L"选择升级文件期间手柄已更换", false},
    {L"erase failed", L"擦除失败", true},
    {L"write failed", L"写入失败", true},
    {L"version word write failed", L"写入版本字失败", true},
    {L"the update thread could not be started", L"无法启动更新线程", false},
    {L"the controller was disconnected", L"手柄已断开连接", false},
};

}  // namespace

std::wstring WaitingText() { return Chinese() ? L"正在等待手柄…" : L"Waiting for a controller…"; }

// The two special version words are tested before VersionText, which would print them as if they
// were numbers. A product of 0 means it is not known and is left out; for the updater it is not
// looked at.
std::wstring FoundText(bool boot_loader, std::uint32_t product_id, std::uint32_t version_word) {
  const bool zh = Chinese();
  std::wstring who;
  if (!boot_loader)
    who = zh ? L"应用模式升级程序" : L"application-mode updater";
  else if (product_id != 0)
    who = platform::Format(zh ? L"引导程序（产品 0x%04x）" : L"boot loader (product 0x%04x)", product_id);
  else
    who = zh ? L"引导程序" : L"boot loader";
  std::wstring firmware;
  if (version_word == VERSION_NO_FIRMWARE)
    firmware = zh ? L"无有效固件" : L"no valid firmware";
  else if (version_word == VERSION_UNKNOWN)
    firmware = zh ? L"未报告版本" : L"version not reported";
  else
    firmware = (zh ? L"固件 " : L"firmware ") + VersionText(version_word);
  return (zh ? L"已找到：" : L"Found: ") + who + (zh ? L"，" : L", ") + firmware;
}

std::wstring HeldElsewhereText() {
  return Chinese() ? L"已找到手柄，但" + ControllerBusyReason() + L"；请关闭那个程序后重试"
                   : L"Found a controller, but " + ControllerBusyReason() + L": close that program, then try again";
}

std::wstring NoAccessText() {
  return Chinese() ? L"手柄已连接，但当前用户无权打开它：见下方说明，或运行 varnix-update doctor"
                   : L"A controller is plugged in, but this user may not open it: see the note below, "
                     L"or run varnix-update doctor";
}

std::wstring UpdatingText() { return Chinese() ? L"正在更新…" : L"Updating…"; }

std::wstring PhaseText(::UpdateObserver::Phase phase) {
  const bool zh = Chinese();
  switch (phase) {
    case UpdateObserver::Phase::kErase:
      return zh ? L"正在擦除手柄闪存…请勿拔下手柄" : L"Erasing the controller's flash… do not unplug it";
    case UpdateObserver::Phase::kWrite:
      return zh ? L"正在写入固件…请勿拔下手柄" : L"Writing the firmware… do not unplug the controller";
    case UpdateObserver::Phase::kVerify:
      return zh ? L"正在校验固件…" : L"Checking the firmware…";
  }
  // Reached by a phase that has no case above.
  return UpdatingText();
}

// Without confirmation no version is named, because the controller has not shown that it holds the
// new firmware.
std::wstring DoneText(std::uint32_t version_word, bool confirmed) {
  if (!confirmed)
    return Chinese() ? L"固件已发送，但手柄未确认：请拔下手柄再重新插入以检查"
                     : L"Sent, but the controller did not confirm it: unplug it and plug it in again to check";
  return Chinese() ? L"完成：手柄固件为 " + VersionText(version_word)
                   : L"Done: the controller has firmware " + VersionText(version_word);
}

std::wstring CancelledText() { return Chinese() ? L"已取消：手柄未被改动" : L"Cancelled: the controller was not changed"; }

std::wstring NotUpdatedText(const std::wstring& reason) {
  return (Chinese() ? L"未更新：" : L"Not updated: ") + reason;
}

std::wstring FailedText(const std::wstring& reason) { return (Chinese() ? L"失败：" : L"Failed: ") + reason; }

// Goes through the table like a recorded reason, so this literal must keep matching its entry
// there.
std::wstring DisconnectedReason() { return ReasonText(L"the controller was disconnected"); }

std::wstring ReasonText(const std::wstring& recorded) {
  // English shows the recorded text unchanged; only an empty one is replaced by the general
  // failure text.
  if (!Chinese()) return recorded.empty() ? LookupText(kTextUpdateFailure) : recorded;
  for (const Translation& t : kReasons) {
    // rfind with position 0 tests the start only, and the first entry that fits is taken. An empty
    // reason fits none and reaches the fallback below.
    if (recorded.rfind(t.english, 0) != 0) continue;
    std::wstring text = t.chinese;
    const std::wstring address = t.keep_address ? FirstHex(recorded) : std::wstring();
    if (!address.empty()) text += L"（" + address + L"）";
    return text;
  }
  // One not known here: the dialog's own words rather than English.
  return LookupText(kTextUpdateFailure);
}

// --- The dialog ---

DesktopUpdateDlg::DesktopUpdateDlg(const platform::Services& services) : CUpdateDlg(services) {
  // The line is set before the hook is called, so a hook that reads StatusText finds the outcome
  // there.
  m_onUpdateEnded = [this](const UpdateResult& result) {
    ShowOutcome(result);
    if (m_afterUpdate) m_afterUpdate(result);
  };
}

std::wstring DesktopUpdateDlg::StatusText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void DesktopUpdateDlg::ShowStatus(const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same sentence again changes nothing on screen: not carried there.
    if (text == status_) return;
    status_ = text;
  }
  // Called with mutex_ released: if setting the text led back into StatusText on this thread, a
  // held lock would block for good.
  GetDlgItem(platform::qt::kIdStatusLine)->SetWindowText(text);
}

bool DesktopUpdateDlg::OnInitDialog() {
  const bool result = CUpdateDlg::OnInitDialog();
  ShowPresence();
  return result;
}

bool DesktopUpdateDlg::OnDeviceChange(std::uint32_t event, std::uintptr_t data) {
  const bool result = CUpdateDlg::OnDeviceChange(event, data);
  // While an update runs its own steps speak; after one, its outcome stays
  // until its controller goes.
  if (!Session().UpdateRunning() && !(outcome_shown_ && Session().m_hid.DeviceFound() == 1)) {
    // Reached when no update runs and either no outcome is on show or its controller is no longer
    // found. With a finished update's controller still found, further device events leave its
    // outcome standing.
    outcome_shown_ = false;
    ShowPresence();
  }
  return result;
}

void DesktopUpdateDlg::OnCommand(int id, int code) {
  // Comparing before and after the base call picks out the one command that started an update.
  // Other commands, and those given while an update already runs, leave the line alone.
  const bool was_running = Session().UpdateRunning();
  CUpdateDlg::OnCommand(id, code);
  if (!was_running && Session().UpdateRunning()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Forgets the last update's phase. If that one stopped while writing, the new update's write
      // phase would otherwise look unchanged and never be shown.
      phase_known_ = false;
    }
    outcome_shown_ = false;
    ShowStatus(UpdatingText());
  }
}

void DesktopUpdateDlg::OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t product_id) {
  CUpdateDlg::OnDeviceExamined(version_word, boot_loader, product_id);
  // A probe made during an update must not replace the phase text.
  if (!Session().UpdateRunning()) ShowStatus(FoundText(boot_loader, product_id, version_word));
}

void DesktopUpdateDlg::OnProgress(::UpdateObserver::Phase phase, int percent) {
  CUpdateDlg::OnProgress(phase, percent);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Progress comes with many percentages for one phase; only a change of phase alters the
    // sentence, while the base class has already been given the percentage.
    if (phase_known_ && phase_ == phase) return;
    phase_known_ = true;
    phase_ = phase;
  }
  ShowStatus(PhaseText(phase));
}

void DesktopUpdateDlg::ShowPresence() {
  UpdateSession& session = Session();
  if (session.m_hid.DeviceFound() != 1) {
    // A controller this user may not open is not found by the presence check either, so the hook
    // tells the two cases apart. Without a hook the line just says it is waiting.
    ShowStatus(m_controllerClosed && m_controllerClosed() ? NoAccessText() : WaitingText());
    return;
  }
  // Tested before the version is read: a controller held by another program is reported as held,
  // not as found.
  if (session.m_hid.ControllerBusy()) {
    ShowStatus(HeldElsewhereText());
    return;
  }
  const bool boot = session.m_hid.BootMode() == 1;
  // The product is asked for only in boot mode; the updater passes 0.
  ShowStatus(FoundText(boot, boot ? session.Personality().KnownProduct() : 0, session.DeviceVersion()));
}

void DesktopUpdateDlg::ShowOutcome(const UpdateResult& result) {
  // Set for every outcome, so that later device changes keep the sentence while the controller is
  // still there.
  outcome_shown_ = true;
  switch (result.outcome) {
    case UpdateOutcome::kSucceeded:
      // An update that succeeded without its verify step is worded as unconfirmed, just like
      // kUnconfirmed below.
      ShowStatus(DoneText(result.package_version, result.verify != VerifyResult::kNotVerified));
      return;
    case UpdateOutcome::kUnconfirmed:
      ShowStatus(DoneText(result.package_version, false));
      return;
    case UpdateOutcome::kCancelled:
      ShowStatus(CancelledText());
      return;
    case UpdateOutcome::kRefused:
      ShowStatus(NotUpdatedText(ReasonText(result.failure)));
      return;
    case UpdateOutcome::kFailed:
    case UpdateOutcome::kNone:
      break;
  }
  // For a failure, the channel's present state goes before the recorded reason: a controller held
  // elsewhere first, then one that is gone. If a write failed because the plug was pulled, the
  // line says disconnected and not "write failed".
  const CHid& hid = Session().m_hid;
  if (hid.ControllerBusy()) {
    ShowStatus(HeldElsewhereText());
  } else if (hid.DeviceFound() != 1) {
    ShowStatus(FailedText(DisconnectedReason()));
  } else {
    ShowStatus(FailedText(ReasonText(result.failure)));
  }
}

}  // namespace gui
