// A small CWnd/CDialog/CWinApp-like layer over a DialogHost.
//
// Control objects stay valid while the dialog object exists. A control change
// called off the dialog's thread is posted there, like PostMessage: the
// caller goes on at once, and the changes show in the order they were made.
// Questions (message boxes, the file dialog) are carried there and waited
// for, like SendMessage. Once the dialog has ended such calls do nothing, and
// a question returns as cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dialog/dialog_host.h"

namespace platform {

// MessageBox results and button sets with their Windows values.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;

// Counts the calls one dialog's controls carried to the dialog's thread, so a
// progress position may take a newer one's place only while nothing else was
// carried there after it.
using CallCount = std::atomic<std::uint64_t>;

class CWnd {
 public:
  CWnd(DialogHost& host, int id, CallCount* calls = nullptr) : host_(host), id_(id), calls_(calls) {}
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  int GetDlgCtrlID() const { return id_; }
  void SetWindowText(const std::wstring& text);
  void ShowWindow(bool show);
  void EnableWindow(bool enable);

 protected:
  // Runs fn on the dialog's thread: at once when already there, else posted.
  void OnDialogThread(std::function<void()> fn);
  // Counts a call carried to the dialog's thread; the count after it.
  std::uint64_t CountCall();
  DialogHost& host_;
  const int id_;
  CallCount* const calls_;
};

class CProgressCtrl : public CWnd {
 public:
  using CWnd::CWnd;
  void SetRange(int lower, int upper);
  // Setting the position it already has changes nothing on screen, so such
  // calls are not carried to the dialog's thread. Off the dialog's thread a
  // position still queued, with nothing carried there after it, takes the
  // newer one: a flash of thousands of chunks queues one position at a time.
  void SetPos(int pos);

 private:
  struct QueuedPos {
    int pos;
    bool taken = false;  // the dialog's thread has read it
  };
  std::atomic<int> pos_{-1};
  std::mutex queued_mutex_;
  std::shared_ptr<QueuedPos> queued_;  // the last position posted
  std::uint64_t queued_after_ = 0;     // the call count once it was posted
};

class CDialog : public DialogEvents {
 public:
  CDialog(int template_id, DialogHost& host) : host_(host), template_id_(template_id) {}
  ~CDialog() override = default;

  int DoModal() { return host_.DoModal(*this); }
  void EndDialog(int result) { host_.EndDialog(result); }
  DialogHost& Host() { return host_; }
  int TemplateId() const { return template_id_; }

  // A control of the template; the same object for the dialog's life.
  CWnd* GetDlgItem(int id);
  CProgressCtrl* GetProgressCtrl(int id);

  void SetWindowText(const std::wstring& title);
  void SetIcon(void* icon, bool big);
  // Modal box owned by the dialog; from any thread, waiting for the answer.
  // IDCANCEL when the dialog ends before the box was shown, or has ended.
  int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type);
  // The file dialog, likewise; nothing (cancelled) once the dialog has ended.
  std::optional<std::wstring> GetOpenFileName(const OpenFileRequest& request);

  // DialogEvents defaults: the framework's own behaviour.
  bool OnInitDialog() override { return true; }
  void OnPaint() override { host_.DefaultPaint(); }
  void* OnQueryDragIcon() override { return nullptr; }
  bool OnDeviceChange(std::uint32_t, std::uintptr_t) override { return true; }
  void OnCommand(int, int) override {}

 protected:
  // Posts fn to the dialog's thread in order with the controls' changes;
  // false when it was dropped (the dialog has ended).
  bool PostToDialogThread(std::function<void()> fn);
  DialogHost& host_;

 private:
  const int template_id_;
  CallCount calls_{0};
  std::mutex controls_mutex_;
  std::map<int, std::unique_ptr<CWnd>> controls_;
};

class CWinApp {
 public:
  virtual ~CWinApp() = default;
  // Returns false when the program should end without a message loop.
  virtual bool InitInstance() = 0;
  CDialog* m_pMainWnd = nullptr;
};

}  // namespace platform
