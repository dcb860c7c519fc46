/*
 * Forwards window calls to the dialog host, directly on the dialog's thread and through Invoke
 * from any other. The lambdas capture arguments and results by reference, which works only because
 * Invoke waits for them to finish. Control objects are made on first request and kept in a map
 * under a mutex of its own.
 */
#include "platform/ui/afx.h"

namespace platform {

void CWnd::OnDialogThread(const std::function<void()>& fn) {
  if (host_.IsDialogThread())
    fn();
  else
    host_.Invoke(fn);
}

void CWnd::SetWindowText(const std::wstring& text) {
  OnDialogThread([&] { host_.SetItemText(id_, text); });
}

void CWnd::ShowWindow(bool show) {
  OnDialogThread([&] { host_.ShowItem(id_, show); });
}

void CWnd::EnableWindow(bool enable) {
  OnDialogThread([&] { host_.EnableItem(id_, enable); });
}

void CProgressCtrl::SetRange(int lower, int upper) {
  OnDialogThread([&] { host_.SetProgressRange(id_, lower, upper); });
}

void CProgressCtrl::SetPos(int pos) {
  // Swapping and comparing in one step lets only one of two threads setting the same position
  // carry it over. Since pos_ starts at -1, a first call with -1 is dropped.
  if (pos_.exchange(pos, std::memory_order_relaxed) == pos) return;
  OnDialogThread([&] { host_.SetProgressPos(id_, pos); });
}

CWnd* CDialog::GetDlgItem(int id) {
  // Handed on before the lock is taken, because GetProgressCtrl locks the same non-recursive
  // mutex. It also ensures this id's slot holds a CProgressCtrl.
  if (id == kIdProgress) return GetProgressCtrl(id);
  std::lock_guard<std::mutex> lock(controls_mutex_);
  auto& slot = controls_[id];
  if (!slot) slot = std::make_unique<CWnd>(host_, id);
  return slot.get();
}

CProgressCtrl* CDialog::GetProgressCtrl(int id) {
  std::lock_guard<std::mutex> lock(controls_mutex_);
  auto& slot = controls_[id];
  if (!slot) slot = std::make_unique<CProgressCtrl>(host_, id);
  // The cast relies on the slot having been made here: a progress bar with another id must not be
  // fetched through GetDlgItem first.
  return static_cast<CProgressCtrl*>(slot.get());
}

void CDialog::SetWindowText(const std::wstring& title) {
  if (host_.IsDialogThread())
    host_.SetTitle(title);
  else
    host_.Invoke([&] { host_.SetTitle(title); });
}

void CDialog::SetIcon(void* icon, bool big) {
  if (host_.IsDialogThread())
    host_.SetIcon(icon, big);
  else
    host_.Invoke([&] { host_.SetIcon(icon, big); });
}

int CDialog::MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  // Only the low four bits choose the buttons, so 0x31 still gives OK and Cancel; other sets than
  // MB_OKCANCEL show OK alone.
  const MsgBoxButtons buttons = (type & 0xF) == MB_OKCANCEL ? MsgBoxButtons::kOkCancel : MsgBoxButtons::kOk;
  MsgBoxResult result = MsgBoxResult::kCancel;
  auto show = [&] { result = host_.MessageBox(text, caption, buttons); };
  if (host_.IsDialogThread())
    show();
  else if (!host_.Invoke(show))
    return IDCANCEL;
  return result == MsgBoxResult::kOk ? IDOK : IDCANCEL;
}

std::optional<std::wstring> CDialog::GetOpenFileName(const OpenFileRequest& request) {
  // Stays empty when Invoke does not run the request.
  std::optional<std::wstring> path;
  auto ask = [&] { path = host_.GetOpenFileName(request); };
  if (host_.IsDialogThread())
    ask();
  else
    host_.Invoke(ask);
  return path;
}

}  // namespace platform
