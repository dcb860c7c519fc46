// Control changes a worker makes through the dialog's controls (CWnd,
// CProgressCtrl, CDialog) are posted to the dialog's thread: the worker never
// waits for a busy dialog, the changes show in the order they were made (also
// around a question, which waits), progress positions queue one at a time,
// and nothing reaches a dialog that has ended. Questions asked of a dialog
// that ends return as cancelled.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_dialog_host.h"
#include "emulator/virtual_clock.h"
#include "dialog/afx.h"

namespace {

using platform::ClockParticipant;
using platform::kIdProgress;
using platform::kIdSuccessLabel;
using platform::kIdUpdateButton;
using platform::Micros;
using platform::MsToUs;

// A dialog whose worker is started from OnInitDialog.
class WorkerDialog : public platform::CDialog {
 public:
  WorkerDialog(platform::DialogHost& host, platform::Clock& clock)
      : platform::CDialog(platform::kIdDialogTemplate, host), clock_(clock) {}
  ~WorkerDialog() override { JoinWorker(); }
  void JoinWorker() { clock_.Join(worker_); }

  bool OnInitDialog() override {
    bar = GetProgressCtrl(kIdProgress);
    button = GetDlgItem(kIdUpdateButton);
    label = GetDlgItem(kIdSuccessLabel);
    bar->SetRange(0, 100);
    bar->SetPos(0);
    label->ShowWindow(false);
    if (work) worker_ = clock_.Spawn(work);
    return true;
  }

  std::function<void()> work;
  platform::CProgressCtrl* bar = nullptr;
  platform::CWnd* button = nullptr;
  platform::CWnd* label = nullptr;

 private:
  platform::Clock& clock_;
  std::thread worker_;
};

class ControlChangesTest : public testing::Test {
 protected:
  // Keeps the dialog's thread busy, from the start of its loop, until
  // `done` holds or `limit_ms` of clock time have passed; *done_in_time
  // tells which.
  void KeepDialogBusyUntil(const bool& done, std::uint32_t limit_ms, bool* done_in_time) {
    host_.Post([this, &done, limit_ms, done_in_time] {
      std::unique_lock<std::mutex> lock(clock_.Mutex());
      *done_in_time = clock_.WaitUntil(lock, [&] { return done; }, clock_.Now() + MsToUs(limit_ms));
    });
  }
  void Signal(bool& flag) {
    {
      std::lock_guard<std::mutex> lock(clock_.Mutex());
      flag = true;
    }
    clock_.NotifyAll();
  }

  sim::VirtualClock clock_;
  ClockParticipant participant_{clock_};  // this thread runs the dialog
  sim::ScriptedDialogHost host_{clock_};
};

TEST_F(ControlChangesTest, AWorkerIsNotHeldUpByABusyDialogAndItsChangesShowInOrder) {
  constexpr int kChunks = 4000;  // an 8 MiB image in 2 KiB chunks
  WorkerDialog dlg(host_, clock_);
  bool posted_all = false;
  Micros posted_all_at = 0;
  int answer = 0;
  sim::Screen at_question;
  host_.SetMessageBoxHook([&](const sim::MessageBoxRecord&) { at_question = host_.Snapshot(); });
  dlg.work = [&] {
    dlg.button->EnableWindow(false);
    for (int chunk = 1; chunk <= kChunks; ++chunk) dlg.bar->SetPos(chunk * 100 / kChunks);
    dlg.SetWindowText(L"Varnix Update v2.30(DaraZov V1.40)");
    dlg.label->SetWindowText(L"Firmware upgraded!");
    dlg.label->ShowWindow(true);
    posted_all_at = clock_.Now();
    Signal(posted_all);
    // A question waits, and shows only after every change made before it.
    answer = dlg.MessageBox(L"\n Firmware upgraded! \n", L"Varnix Update v2.30", platform::MB_OK);
    dlg.bar->SetPos(0);
    dlg.button->EnableWindow(true);
    dlg.EndDialog(platform::kIdOk);
  };
  bool done_while_busy = false;
  KeepDialogBusyUntil(posted_all, 1000, &done_while_busy);
  EXPECT_EQ(dlg.DoModal(), platform::kIdOk);
  dlg.JoinWorker();

  EXPECT_TRUE(done_while_busy) << "the worker waited for the dialog's thread";
  EXPECT_EQ(posted_all_at, 0u);
  EXPECT_EQ(answer, platform::IDOK);
  EXPECT_EQ(at_question.controls[kIdProgress].pos, 100);
  EXPECT_TRUE(at_question.controls[kIdSuccessLabel].visible);
  EXPECT_EQ(at_question.controls[kIdSuccessLabel].text, L"Firmware upgraded!");
  EXPECT_FALSE(at_question.controls[kIdUpdateButton].enabled);
  EXPECT_EQ(at_question.title, L"Varnix Update v2.30(DaraZov V1.40)");
  // Thousands of positions made while the dialog was busy reached it as one.
  sim::Screen end = host_.Snapshot();
  EXPECT_EQ(end.controls[kIdProgress].positions, (std::vector<int>{0, 100, 0}));
  EXPECT_TRUE(end.controls[kIdUpdateButton].enabled);
  EXPECT_EQ(end.wrong_thread_calls, 0);
}

// A position may take a queued one's place only while nothing else was
// carried to the dialog after it: the bar reaches 100 before the label shows
// and goes back to 0 after it, even when the dialog runs none of it between.
TEST_F(ControlChangesTest, PositionsDoNotJumpAheadOfOtherChanges) {
  WorkerDialog dlg(host_, clock_);
  bool posted_all = false;
  dlg.work = [&] {
    dlg.bar->SetPos(50);
    dlg.bar->SetPos(100);
    dlg.label->ShowWindow(true);
    dlg.bar->SetPos(0);
    Signal(posted_all);
  };
  bool done_while_busy = false;
  KeepDialogBusyUntil(posted_all, 1000, &done_while_busy);
  host_.Post([&] { host_.EndDialog(platform::kIdOk); });
  dlg.DoModal();
  dlg.JoinWorker();
  EXPECT_TRUE(done_while_busy);
  EXPECT_EQ(host_.Control(kIdProgress).positions, (std::vector<int>{0, 100, 0}));
  EXPECT_TRUE(host_.Control(kIdSuccessLabel).visible);
}

// Once the dialog has ended nothing a worker does reaches it, and a question
// returns at once as cancelled, without a box.
TEST_F(ControlChangesTest, NothingReachesADialogThatHasEnded) {
  WorkerDialog dlg(host_, clock_);
  int box = 0;
  std::optional<std::wstring> file = L"unset";
  Micros asked_at = 0, answered_at = 0;
  dlg.work = [&] {
    ASSERT_TRUE(host_.WaitFor([](const sim::Screen& s) { return s.ended; }, 1000));
    dlg.bar->SetPos(42);
    dlg.label->SetWindowText(L"late");
    dlg.button->EnableWindow(false);
    dlg.SetWindowText(L"late");
    asked_at = clock_.Now();
    box = dlg.MessageBox(L"question", L"caption", platform::MB_OKCANCEL);
    file = dlg.GetOpenFileName(platform::OpenFileRequest{});
    answered_at = clock_.Now();
  };
  host_.Post([&] { host_.EndDialog(platform::kIdCancel); });
  dlg.DoModal();
  dlg.JoinWorker();
  sim::Screen screen = host_.Snapshot();
  EXPECT_EQ(screen.controls[kIdProgress].positions, (std::vector<int>{0}));
  EXPECT_TRUE(screen.controls[kIdSuccessLabel].text.empty());
  EXPECT_TRUE(screen.controls[kIdUpdateButton].enabled);
  EXPECT_TRUE(screen.titles.empty());
  EXPECT_EQ(box, platform::IDCANCEL);
  EXPECT_EQ(file, std::nullopt);
  EXPECT_EQ(answered_at, asked_at);
  EXPECT_TRUE(screen.message_boxes.empty());
  EXPECT_TRUE(screen.file_requests.empty());
}

// The dialog ends while a worker's question waits for its busy thread: the
// question returns as cancelled, its box never shown, and the next one too.
TEST_F(ControlChangesTest, EndingTheDialogCancelsAWaitingQuestion) {
  WorkerDialog dlg(host_, clock_);
  bool asking = false;
  int box = 0;
  std::optional<std::wstring> file = L"unset";
  host_.QueueMessageBoxAnswer(platform::MsgBoxResult::kOk);
  host_.QueueFileAnswer(L"package.dat");
  dlg.work = [&] {
    Signal(asking);
    box = dlg.MessageBox(L"New firmware 1.40 and current is 1.37\n", L"Varnix Update v2.30", platform::MB_OKCANCEL);
    file = dlg.GetOpenFileName(platform::OpenFileRequest{});
  };
  // Busy until the worker asks, then a while longer, then the user closes
  // the dialog.
  host_.Post([&] {
    std::unique_lock<std::mutex> lock(clock_.Mutex());
    clock_.WaitUntil(lock, [&] { return asking; }, std::nullopt);
    clock_.WaitUntil(lock, [] { return false; }, clock_.Now() + MsToUs(500));
    lock.unlock();
    host_.EndDialog(platform::kIdCancel);
  });
  dlg.DoModal();
  dlg.JoinWorker();
  EXPECT_EQ(box, platform::IDCANCEL);
  EXPECT_EQ(file, std::nullopt);
  EXPECT_TRUE(host_.MessageBoxes().empty());
  EXPECT_TRUE(host_.Snapshot().file_requests.empty());
}

}  // namespace
