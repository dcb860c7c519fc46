// The Win32 dialog host on a real dialog from template 102: what the update
// dialog relies on of the framework (controls, texts, states, messages to
// its handlers, the standard ways out, boxes owned by it) and the worker's
// calls carried to the dialog's thread.
#include <gtest/gtest.h>

#include "emulator/virtual_clock.h"
#include "dialog/win32/win32_dialog_host.h"
#include "win32_test_support.h"

#include <commctrl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::DialogEvents;
using platform::win32::Win32DialogHost;
using win32_testing::Answer;
using win32_testing::ModalDriver;

// Records what the host delivers; `on_shown` drives the dialog from its own
// thread once it is on screen.
class RecordingEvents : public DialogEvents {
 public:
  bool OnInitDialog() override {
    log.push_back(L"init");
    visible_at_init = ::IsWindowVisible(static_cast<HWND>(host->NativeWindow())) != 0;
    return true;
  }
  void OnPaint() override {
    ++paints;
    if (paint_minimised)
      host->PaintMinimisedIcon(host->LoadIconResource(platform::kIdIcon), platform::Point{2, 2});
    else
      host->DefaultPaint();
  }
  void* OnQueryDragIcon() override { return drag_icon; }
  bool OnDeviceChange(std::uint32_t event, std::uintptr_t) override {
    log.push_back(L"device " + std::to_wstring(event));
    return true;
  }
  void OnCommand(int id, int code) override {
    log.push_back(L"command " + std::to_wstring(id) + L" " + std::to_wstring(code));
  }
  void OnDialogEnding() override { log.push_back(L"ending"); }

  Win32DialogHost* host = nullptr;
  std::vector<std::wstring> log;
  bool visible_at_init = true;
  bool paint_minimised = false;
  int paints = 0;
  void* drag_icon = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1234));
};

class Win32DialogHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win32_testing::HaveDisplay()) << "these tests show dialogs: run them with a display (xvfb-run)";
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    events_.host = &host_;
  }

  // Runs the dialog; `shown` runs on its thread once it is up.
  int Run(std::function<void(HWND)> shown) {
    host_.on_shown = std::move(shown);
    return host_.DoModal(events_);
  }

  HWND Item(HWND dialog, int id) { return ::GetDlgItem(dialog, id); }

  sim::VirtualClock clock_;
  Win32DialogHost host_{win32_testing::Resources(), clock_};
  RecordingEvents events_;
};

std::wstring ClassName(HWND hwnd) {
  wchar_t name[64] = {};
  ::GetClassNameW(hwnd, name, 64);
  return name;
}

std::wstring Text(HWND hwnd) {
  wchar_t text[512] = {};
  ::GetWindowTextW(hwnd, text, 512);
  return text;
}

TEST_F(Win32DialogHostTest, TemplateControlsAndTheWindowOperations) {
  const int result = Run([&](HWND dialog) {
    struct Control {
      int id;
      const wchar_t* cls;
    } controls[] = {{1003, L"msctls_progress32"}, {1007, L"Button"}, {-1, L"Static"}, {1008, L"Static"}};
    for (const Control& c : controls) {
      HWND item = Item(dialog, c.id);
      ASSERT_NE(item, nullptr) << c.id;
      EXPECT_EQ(_wcsicmp(ClassName(item).c_str(), c.cls), 0) << c.id << ": " << ClassName(item);
    }
    EXPECT_TRUE(host_.IsDialogThread());
    EXPECT_EQ(host_.NativeWindow(), dialog);

    host_.SetTitle(L"Varnix Update v2.30(DaraZov V1.37)");
    EXPECT_EQ(host_.GetTitle(), L"Varnix Update v2.30(DaraZov V1.37)");
    host_.SetItemText(platform::kIdSuccessLabel, L"升级成功。");
    EXPECT_EQ(Text(Item(dialog, -1)), L"升级成功。");
    host_.ShowItem(platform::kIdSuccessLabel, false);
    EXPECT_FALSE(::IsWindowVisible(Item(dialog, -1)));
    host_.ShowItem(platform::kIdSuccessLabel, true);
    EXPECT_TRUE(::IsWindowVisible(Item(dialog, -1)));
    host_.EnableItem(platform::kIdUpdateButton, false);
    EXPECT_FALSE(::IsWindowEnabled(Item(dialog, 1007)));
    host_.EnableItem(platform::kIdUpdateButton, true);
    EXPECT_TRUE(::IsWindowEnabled(Item(dialog, 1007)));

    host_.SetProgressRange(platform::kIdProgress, 0, 100);
    host_.SetProgressPos(platform::kIdProgress, 42);
    PBRANGE range{};
    ::SendMessageW(Item(dialog, 1003), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 100);
    EXPECT_EQ(::SendMessageW(Item(dialog, 1003), PBM_GETPOS, 0, 0), 42);

    void* icon = host_.LoadIconResource(platform::kIdIcon);
    ASSERT_NE(icon, nullptr);
    host_.SetIcon(icon, true);
    host_.SetIcon(icon, false);
    EXPECT_EQ(reinterpret_cast<void*>(::SendMessageW(dialog, WM_GETICON, ICON_BIG, 0)), icon);
    EXPECT_EQ(reinterpret_cast<void*>(::SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0)), icon);
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(static_cast<HICON>(icon), &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, ::GetSystemMetrics(SM_CXICON));
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);

    const platform::Size icon_size = host_.GetSystemIconSize();
    EXPECT_EQ(icon_size.cx, ::GetSystemMetrics(SM_CXICON));
    EXPECT_EQ(icon_size.cy, ::GetSystemMetrics(SM_CYICON));
    RECT client{};
    ::GetClientRect(dialog, &client);
    EXPECT_EQ(host_.GetClientSize().cx, client.right);
    EXPECT_EQ(host_.GetClientSize().cy, client.bottom);
    EXPECT_FALSE(host_.IsIconic());

    // Centred on the work area when first shown.
    RECT window{};
    ::GetWindowRect(dialog, &window);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(dialog, MONITOR_DEFAULTTOPRIMARY), &monitor);
    EXPECT_NEAR((window.left + window.right) / 2, (monitor.rcWork.left + monitor.rcWork.right) / 2, 1);
    EXPECT_NEAR((window.top + window.bottom) / 2, (monitor.rcWork.top + monitor.rcWork.bottom) / 2, 1);

    host_.EndDialog(platform::kIdOk);
  });
  EXPECT_EQ(result, platform::kIdOk);
  EXPECT_FALSE(events_.visible_at_init) << "initialisation runs before the dialog is first shown";
  EXPECT_EQ(events_.log, (std::vector<std::wstring>{L"init", L"ending"}));
  EXPECT_EQ(host_.NativeWindow(), nullptr);
  EXPECT_FALSE(host_.IsDialogThread());
}

TEST_F(Win32DialogHostTest, MessagesReachTheirHandlers) {
  LRESULT device_result = 0;
  LRESULT drag_icon = 0;
  const int result = Run([&](HWND dialog) {
    device_result = ::SendMessageW(dialog, WM_DEVICECHANGE, 0x8000, 0);
    host_.PostDeviceChange(0x0007);
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(1007, BN_CLICKED), reinterpret_cast<LPARAM>(Item(dialog, 1007)));
    drag_icon = ::SendMessageW(dialog, WM_QUERYDRAGICON, 0, 0);
    // The close box.
    ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(device_result, TRUE);
  EXPECT_EQ(reinterpret_cast<void*>(drag_icon), events_.drag_icon);
  EXPECT_EQ(events_.log, (std::vector<std::wstring>{L"init", L"device 32768", L"device 7", L"command 1007 0",
                                                    L"ending"}));
}

TEST_F(Win32DialogHostTest, EnterAndEscapeEndTheDialogOrClickTheButton) {
  struct Case {
    const char* name;
    bool button_enabled;  // a disabled button has no focus
    WPARAM key;
    bool ends;  // false: the dialog stays and is then closed with Escape
    int expect_result;
    std::vector<std::wstring> expect_log;
  };
  const Case cases[] = {
      {"Enter on the button clicks it", true, VK_RETURN, false, IDCANCEL,
       {L"init", L"command 1007 0", L"ending"}},
      {"Enter away from the button accepts", false, VK_RETURN, true, IDOK, {L"init", L"ending"}},
      {"Escape cancels", true, VK_ESCAPE, true, IDCANCEL, {L"init", L"ending"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.log.clear();
    const int result = Run([&](HWND dialog) {
      host_.EnableItem(platform::kIdUpdateButton, c.button_enabled);
      HWND focus = ::GetFocus();
      EXPECT_EQ(focus == Item(dialog, 1007), c.button_enabled);
      HWND target = focus ? focus : dialog;
      ::PostMessageW(target, WM_KEYDOWN, c.key, 0);
      ::PostMessageW(target, WM_KEYUP, c.key, 0);
      if (!c.ends) ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(result, c.expect_result);
    EXPECT_EQ(events_.log, c.expect_log);
  }
}

TEST_F(Win32DialogHostTest, AWorkersCallRunsOnTheDialogsThreadWhileItWaits) {
  DWORD ran_on = 0;
  DWORD dialog_thread = 0;
  bool invoked = false;
  std::wstring title_seen_by_worker;
  std::thread worker;
  const int result = Run([&](HWND dialog) {
    dialog_thread = ::GetCurrentThreadId();
    worker = std::thread([&, dialog] {
      invoked = host_.Invoke([&] {
        ran_on = ::GetCurrentThreadId();
        host_.SetTitle(L"from the worker");
      });
      // The change is complete when Invoke returns.
      title_seen_by_worker = Text(dialog);
      ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
  });
  worker.join();
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(invoked);
  EXPECT_EQ(ran_on, dialog_thread);
  EXPECT_EQ(title_seen_by_worker, L"from the worker");
}

// The dialog ends while a worker waits for its call: the worker is let go
// with "not run" instead of waiting for a thread that will never run it
// (the dialog's destructor then waits for the worker, which would deadlock).
TEST_F(Win32DialogHostTest, AWorkerWaitingWhenTheDialogEndsIsReleasedUnrun) {
  std::atomic<bool> ran{false};
  std::atomic<int> invoked{-1};
  std::thread worker;
  Run([&](HWND) {
    worker = std::thread([&] { invoked.store(host_.Invoke([&] { ran.store(true); }) ? 1 : 0); });
    // Until the worker's call has been posted to this thread...
    EXPECT_EQ(::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_POSTMESSAGE), WAIT_OBJECT_0);
    // ...then end without looking at it again.
    host_.EndDialog(platform::kIdCancel);
  });
  worker.join();
  EXPECT_EQ(invoked.load(), 0);
  EXPECT_FALSE(ran.load());
  // And once the dialog has ended, a call is refused at once.
  std::thread late([&] { EXPECT_FALSE(host_.Invoke([&] { ran.store(true); })); });
  late.join();
  EXPECT_FALSE(ran.load());
}

// A worker posts its control changes while the dialog's thread is busy: it
// is not held up, and the calls run, once the thread is free, in the order
// they were made, a device change posted between them in its place. Calls
// still queued when the dialog ends never run.
TEST_F(Win32DialogHostTest, PostedCallsDoNotWaitForABusyDialogAndKeepTheirOrder) {
  std::atomic<bool> posted_all{false};
  bool worker_went_on = false;
  int asked = -1;
  int question_after_end = -1;
  std::atomic<bool> dropped_ran{false};
  std::thread worker;
  const int result = Run([&](HWND dialog) {
    worker = std::thread([&, dialog] {
      for (int pos = 0; pos <= 100; pos += 50)
        host_.PostCall([&, pos] {
          host_.SetProgressPos(platform::kIdProgress, pos);
          events_.log.push_back(L"pos " + std::to_wstring(pos));
        });
      ::PostMessageW(dialog, platform::win32::kMsgDeviceChange, 7, 0);
      host_.PostCall([&] { events_.log.push_back(L"title"); });
      posted_all.store(true);
      asked = host_.Invoke([&] { events_.log.push_back(L"question"); }) ? 1 : 0;
      host_.PostCall([&] {
        events_.log.push_back(L"last");
        // Queued behind the end: dropped with the dialog.
        host_.PostCall([&] { dropped_ran.store(true); });
        host_.EndDialog(platform::kIdOk);
      });
      // Queued behind the end (or made after it): let go unrun.
      question_after_end = host_.Invoke([&] { dropped_ran.store(true); }) ? 1 : 0;
    });
    // Busy on the dialog's thread until the worker has posted everything
    // (bounded: the old waiting calls would never get there).
    for (int i = 0; i < 10000 && !posted_all.load(); ++i) ::Sleep(1);
    worker_went_on = posted_all.load();
  });
  worker.join();
  // Nothing queued runs once DoModal has returned, whatever the thread pumps.
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  EXPECT_EQ(result, platform::kIdOk);
  EXPECT_TRUE(worker_went_on);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(question_after_end, 0);
  EXPECT_FALSE(dropped_ran.load());
  EXPECT_EQ(events_.log, (std::vector<std::wstring>{L"init", L"pos 0", L"pos 50", L"pos 100", L"device 7", L"title",
                                                    L"question", L"last", L"ending"}));
  std::atomic<bool> late_ran{false};
  std::thread late([&] { EXPECT_FALSE(host_.PostCall([&] { late_ran.store(true); })); });
  late.join();
  EXPECT_FALSE(late_ran.load());
}

TEST_F(Win32DialogHostTest, BoxesAreOwnedByTheDialogAndAnswered) {
  ModalDriver driver;
  driver.Queue(Answer{IDCANCEL});
  driver.Queue(Answer{IDOK});
  driver.Queue(Answer{IDOK});
  driver.Queue(Answer{IDOK, L"C:\\windows\\win.ini"});
  driver.Queue(Answer{IDCANCEL});
  platform::MsgBoxResult cancel{}, ok{}, ok_only{};
  std::optional<std::wstring> chosen, none;
  HWND dialog_window = nullptr;
  platform::OpenFileRequest request;
  request.filter_name = L"File type(*.dat)";
  request.filter_pattern = L"*.dat";
  request.default_ext = L"*.*";
  request.flags = 6;  // OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT
  Run([&](HWND dialog) {
    dialog_window = dialog;
    cancel = host_.MessageBox(L"New firmware 1.40 and current is 1.37\n", L"Varnix Update v2.30",
                              platform::MsgBoxButtons::kOkCancel);
    ok = host_.MessageBox(L"again", L"Varnix Update v2.30", platform::MsgBoxButtons::kOkCancel);
    ok_only = host_.MessageBox(L"Firmware upgraded!", L"Varnix Update v2.30", platform::MsgBoxButtons::kOk);
    chosen = host_.GetOpenFileName(request);
    none = host_.GetOpenFileName(request);
    host_.EndDialog(platform::kIdCancel);
  });
  EXPECT_EQ(cancel, platform::MsgBoxResult::kCancel);
  EXPECT_EQ(ok, platform::MsgBoxResult::kOk);
  EXPECT_EQ(ok_only, platform::MsgBoxResult::kOk);
  EXPECT_EQ(chosen, std::optional<std::wstring>(L"C:\\windows\\win.ini"));
  EXPECT_EQ(none, std::nullopt);

  const auto boxes = driver.Seen();
  ASSERT_EQ(boxes.size(), 5u);
  for (const auto& box : boxes) EXPECT_EQ(box.owner, dialog_window);
  EXPECT_EQ(boxes[0].text, L"New firmware 1.40 and current is 1.37\n");
  EXPECT_EQ(boxes[0].caption, L"Varnix Update v2.30");
  EXPECT_EQ(boxes[0].buttons, (std::vector<int>{IDOK, IDCANCEL}));
  EXPECT_EQ(boxes[2].buttons, std::vector<int>{IDOK});
  EXPECT_TRUE(boxes[3].file_dialog);
  EXPECT_EQ(boxes[3].filter, L"File type(*.dat)");
}

// A WM_PAINT that leaves its region invalid comes back at once, for ever:
// both ways of painting must leave nothing to paint.
TEST_F(Win32DialogHostTest, PaintingLeavesNothingToPaint) {
  for (bool minimised_path : {false, true}) {
    SCOPED_TRACE(minimised_path ? "icon painting" : "default painting");
    events_.paint_minimised = minimised_path;
    events_.paints = 0;
    BOOL left = TRUE;
    Run([&](HWND dialog) {
      ::InvalidateRect(dialog, nullptr, TRUE);
      ::UpdateWindow(dialog);
      left = ::GetUpdateRect(dialog, nullptr, FALSE);
      host_.EndDialog(platform::kIdCancel);
    });
    EXPECT_GE(events_.paints, 1);
    EXPECT_FALSE(left);
  }
}

}  // namespace
