// A small CWnd/CDialog/CWinApp-like layer over a DialogHost.
//
// Control objects stay valid while the dialog object exists. Every window
// operation called off the dialog's thread is carried there and waited for,
// like SendMessage; once the dialog has ended such calls do nothing.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dialog_host.h"

namespace platform {

// MessageBox results and button sets with their Windows values.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;

class CWnd {
 public:
  CWnd(DialogHost& host, int id) : host_(host), id_(id) {}
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  int GetDlgCtrlID() const { return id_; }
  void SetWindowText(const std::wstring& text);
  void ShowWindow(bool show);
  void EnableWindow(bool enable);

 protected:
  // Runs fn on the dialog's thread (at once when already there).
  void OnDialogThread(const std::function<void()>& fn);
  DialogHost& host_;
  const int id_;
};

class CProgressCtrl : public CWnd {
 public:
  using CWnd::CWnd;
  void SetRange(int lower, int upper);
  // Setting the position it already has changes nothing on screen, so such
  // calls are not carried to the dialog's thread.
  void SetPos(int pos);

 private:
  std::atomic<int> pos_{-1};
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
  // Modal box owned by the dialog; from any thread. IDCANCEL when the dialog
  // is gone.
  int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type);
  std::optional<std::wstring> GetOpenFileName(const OpenFileRequest& request);

  // DialogEvents defaults: the framework's own behaviour.
  bool OnInitDialog() override { return true; }
  void OnPaint() override { host_.DefaultPaint(); }
  void* OnQueryDragIcon() override { return nullptr; }
  bool OnDeviceChange(std::uint32_t, std::uintptr_t) override { return true; }
  void OnCommand(int, int) override {}

 protected:
  DialogHost& host_;

 private:
  const int template_id_;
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
