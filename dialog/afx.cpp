#include "dialog/afx.h"

#include <utility>

namespace platform {

std::uint64_t CWnd::CountCall() { return calls_ ? calls_->fetch_add(1, std::memory_order_acq_rel) + 1 : 0; }

void CWnd::OnDialogThread(std::function<void()> fn) {
  CountCall();
  if (host_.IsDialogThread())
    fn();
  else
    host_.PostCall(std::move(fn));
}

// The posted calls hold a pointer to the host, the id and copies of their
// arguments, nothing of the caller's frame: the caller has gone on by the
// time they run.

void CWnd::SetWindowText(const std::wstring& text) {
  DialogHost* host = &host_;
  const int id = id_;
  OnDialogThread([host, id, text] { host->SetItemText(id, text); });
}

void CWnd::ShowWindow(bool show) {
  DialogHost* host = &host_;
  const int id = id_;
  OnDialogThread([host, id, show] { host->ShowItem(id, show); });
}

void CWnd::EnableWindow(bool enable) {
  DialogHost* host = &host_;
  const int id = id_;
  OnDialogThread([host, id, enable] { host->EnableItem(id, enable); });
}

void CProgressCtrl::SetRange(int lower, int upper) {
  DialogHost* host = &host_;
  const int id = id_;
  OnDialogThread([host, id, lower, upper] { host->SetProgressRange(id, lower, upper); });
}

void CProgressCtrl::SetPos(int pos) {
  if (pos_.exchange(pos, std::memory_order_relaxed) == pos) return;
  if (host_.IsDialogThread()) {
    CountCall();
    host_.SetProgressPos(id_, pos);
    return;
  }
  std::shared_ptr<QueuedPos> slot;
  {
    std::lock_guard<std::mutex> lock(queued_mutex_);
    // Only while nothing else was carried to the dialog's thread after the
    // queued position may the newer one take its place: what the user sees
    // keeps the order in which it was made.
    if (queued_ && !queued_->taken && calls_ && calls_->load(std::memory_order_acquire) == queued_after_) {
      queued_->pos = pos;
      return;
    }
    slot = std::make_shared<QueuedPos>(QueuedPos{pos});
    queued_ = slot;
    queued_after_ = CountCall();
  }
  // The control lives as long as the dialog object, which outlives every
  // call the host runs (none runs once DoModal has returned).
  const bool posted = host_.PostCall([this, slot] {
    int latest;
    {
      std::lock_guard<std::mutex> lock(queued_mutex_);
      slot->taken = true;
      latest = slot->pos;
    }
    host_.SetProgressPos(id_, latest);
  });
  if (!posted) {
    // Dropped: a later position must not wait in it.
    std::lock_guard<std::mutex> lock(queued_mutex_);
    slot->taken = true;
  }
}

CWnd* CDialog::GetDlgItem(int id) {
  if (id == kIdProgress) return GetProgressCtrl(id);
  std::lock_guard<std::mutex> lock(controls_mutex_);
  auto& slot = controls_[id];
  if (!slot) slot = std::make_unique<CWnd>(host_, id, &calls_);
  return slot.get();
}

CProgressCtrl* CDialog::GetProgressCtrl(int id) {
  std::lock_guard<std::mutex> lock(controls_mutex_);
  auto& slot = controls_[id];
  if (!slot) slot = std::make_unique<CProgressCtrl>(host_, id, &calls_);
  return static_cast<CProgressCtrl*>(slot.get());
}

bool CDialog::PostToDialogThread(std::function<void()> fn) {
  calls_.fetch_add(1, std::memory_order_acq_rel);
  return host_.PostCall(std::move(fn));
}

void CDialog::SetWindowText(const std::wstring& title) {
  calls_.fetch_add(1, std::memory_order_acq_rel);
  if (host_.IsDialogThread()) {
    host_.SetTitle(title);
    return;
  }
  DialogHost* host = &host_;
  host_.PostCall([host, title] { host->SetTitle(title); });
}

void CDialog::SetIcon(void* icon, bool big) {
  calls_.fetch_add(1, std::memory_order_acq_rel);
  if (host_.IsDialogThread()) {
    host_.SetIcon(icon, big);
    return;
  }
  DialogHost* host = &host_;
  host_.PostCall([host, icon, big] { host->SetIcon(icon, big); });
}

int CDialog::MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  calls_.fetch_add(1, std::memory_order_acq_rel);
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
  calls_.fetch_add(1, std::memory_order_acq_rel);
  std::optional<std::wstring> path;
  auto ask = [&] { path = host_.GetOpenFileName(request); };
  if (host_.IsDialogThread())
    ask();
  else if (!host_.Invoke(ask))
    return std::nullopt;
  return path;
}

}  // namespace platform
