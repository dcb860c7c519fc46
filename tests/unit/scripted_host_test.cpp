// The scripted dialog host: the dialog's thread, calls carried to it from
// workers, the end of the dialog, what the user sees and the scripted
// answers of message boxes and file dialogs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scripted_dialog_host.h"
#include "emulator/virtual_clock.h"

namespace {

using platform::ClockParticipant;
using platform::MsgBoxButtons;
using platform::MsgBoxResult;
using platform::MsToUs;
using sim::ScriptedDialogHost;
using sim::VirtualClock;

// Dialog events that log what the host calls; the log is only read after
// DoModal has returned.
class LoggingEvents : public platform::DialogEvents {
 public:
  // The entry is written before the hook runs, so anything on_init logs comes after "init".
  // Workers that call into the dialog are started from this hook, because by then the dialog
  // exists and can take their Invoke.
  bool OnInitDialog() override {
    log.push_back("init");
    if (on_init) on_init();
    return true;
  }
  void OnPaint() override { log.push_back("paint"); }
  void* OnQueryDragIcon() override { return nullptr; }
  // Both values are logged in decimal, so an arrival, 0x8000, reads "device 32768 0"; the expected
  // logs below are written that way.
  bool OnDeviceChange(std::uint32_t event, std::uintptr_t data) override {
    log.push_back("device " + std::to_string(event) + " " + std::to_string(data));
    return true;
  }
  // Logging is all this does: it never calls EndDialog. Where a posted kIdOk or kIdCancel ends the
  // dialog in these tests, the host does that itself, with the command's id as DoModal's result.
  void OnCommand(int id, int code) override { log.push_back("command " + std::to_string(id) + " " + std::to_string(code)); }
  void OnDialogEnding() override {
    log.push_back("ending");
    if (on_ending) on_ending();
  }
  std::function<void()> on_init;
  std::function<void()> on_ending;
  std::vector<std::string> log;
};

// Each test gets a fresh clock that starts at zero, which is why the cases compare Now() with
// plain totals of their sleeps. clock_ comes first because participant_ and host_ are built from
// it, and as members are destroyed in reverse order it also outlives them.
class ScriptedHostTest : public testing::Test {
 protected:
  VirtualClock clock_;
  ClockParticipant participant_{clock_};  // this thread runs the dialog
  ScriptedDialogHost host_{clock_};
  LoggingEvents events_;
};

// Times add up to prove the wait: the worker sleeps to 250 ms, the action holds the dialog thread
// for another 100, and the worker reads 350 after Invoke returns. An Invoke that merely queued the
// action would return at 250 with value still 0.
TEST_F(ScriptedHostTest, InvokeRunsOnTheDialogThreadAndTheCallerWaits) {
  std::thread worker;
  int value = 0;  // written on the dialog thread, read by the worker after Invoke
  bool on_dialog_thread = false;
  bool worker_saw_value = false;
  events_.on_init = [&] {
    worker = clock_.Spawn([&] {
      EXPECT_FALSE(host_.IsDialogThread());
      clock_.SleepMs(250);
      EXPECT_TRUE(host_.Invoke([&] {
        on_dialog_thread = host_.IsDialogThread();
        clock_.SleepMs(100);  // the caller must wait through this too
        value = 42;
      }));
      worker_saw_value = value == 42;
      EXPECT_EQ(clock_.Now(), MsToUs(350));
      host_.Invoke([&] { host_.EndDialog(7); });
    });
  };
  EXPECT_EQ(host_.DoModal(events_), 7);
  clock_.Join(worker);
  EXPECT_TRUE(on_dialog_thread);
  EXPECT_TRUE(worker_saw_value);
  EXPECT_FALSE(host_.IsDialogThread());
  EXPECT_EQ(events_.log, (std::vector<std::string>{"init", "ending"}));
}

// Invoke is tried on both sides of the one DoModal that runs. A call made too early is refused at
// once and not kept, unlike a posted command, which waits in the queue for the dialog to start.
TEST_F(ScriptedHostTest, InvokeOutsideTheDialogsLifeReturnsFalseWithoutRunning) {
  bool ran = false;
  std::thread before = clock_.Spawn([&] { EXPECT_FALSE(host_.Invoke([&] { ran = true; })); });
  clock_.Join(before);
  host_.PostCommand(platform::kIdCancel);
  EXPECT_EQ(host_.DoModal(events_), platform::kIdCancel);
  std::thread after = clock_.Spawn([&] { EXPECT_FALSE(host_.Invoke([&] { ran = true; })); });
  clock_.Join(after);
  EXPECT_FALSE(ran);
  EXPECT_EQ(host_.DoModal(events_), -1);  // one dialog per host
}

// An Invoke still queued when the dialog ends is dropped, and the dialog's
// ending may wait for a worker that is calling in: neither side hangs.
TEST_F(ScriptedHostTest, EndingDropsQueuedInvokesAndDoesNotBlockWorkers) {
  // The posted action keeps the dialog thread busy from 0 to 50 ms, the worker's first Invoke is
  // queued at 10, and EndDialog comes at 50 with that Invoke still waiting. It must then return
  // false, as must the second one made after it.
  std::thread worker;
  bool ran = false;
  // Both results start as true so that a false at the end can only have come from Invoke.
  bool queued_result = true;
  bool late_result = true;
  bool worker_done = false;  // guarded by the clock's lock
  events_.on_init = [&] {
    worker = clock_.Spawn([&] {
      clock_.SleepMs(10);  // the dialog is busy in the action below
      queued_result = host_.Invoke([&] { ran = true; });
      late_result = host_.Invoke([&] { ran = true; });
      // The flag is set under the clock's mutex and followed by NotifyAll, because on_ending waits
      // with that same mutex and has to be woken to look at the flag again.
      std::lock_guard<std::mutex> lock(clock_.Mutex());
      worker_done = true;
      clock_.NotifyAll();
    });
  };
  host_.Post([&] {
    clock_.SleepMs(50);  // meanwhile the worker queues its Invoke
    host_.EndDialog(platform::kIdOk);
  });
  events_.on_ending = [&] {
    std::unique_lock<std::mutex> lock(clock_.Mutex());
    // There is no deadline here, so if the host released queued callers only after OnDialogEnding,
    // the worker and the dialog would wait for each other for good.
    clock_.WaitUntil(lock, [&] { return worker_done; }, std::nullopt);
  };
  EXPECT_EQ(host_.DoModal(events_), platform::kIdOk);
  clock_.Join(worker);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(queued_result);
  EXPECT_FALSE(late_result);
  EXPECT_EQ(clock_.Now(), MsToUs(50));
}

// Everything is queued before DoModal, yet "init" comes first in the log. The items keep one
// common order whatever their kind, so the log follows the posting order up to kIdCancel, which
// ends the dialog and leaves the second kIdUpdateButton unread.
TEST_F(ScriptedHostTest, WorkItemsRunInPostingOrderAfterInit) {
  host_.PostDeviceChange(platform::kDeviceArrival);  // before DoModal: kept
  host_.PostCommand(platform::kIdUpdateButton);
  host_.PostPaint();
  host_.Post([&] { events_.log.push_back("action"); });
  host_.PostCommand(platform::kIdCancel);
  host_.PostCommand(platform::kIdUpdateButton);  // after the end: never runs
  EXPECT_EQ(host_.DoModal(events_), platform::kIdCancel);
  host_.PostDeviceChange(platform::kDeviceRemoveComplete);  // dropped
  EXPECT_EQ(events_.log, (std::vector<std::string>{"init", "device 32768 0", "command 1007 0", "paint",
                                                   "action", "command 2 0", "ending"}));
}

// The dialog has nothing to do while the worker sleeps. If its idle wait held the clock back, the
// 5000 ms would never pass and the command that ends the dialog would never be posted.
TEST_F(ScriptedHostTest, IdleDialogLetsVirtualTimeRun) {
  std::thread worker;
  events_.on_init = [&] {
    worker = clock_.Spawn([&] {
      clock_.SleepMs(5000);
      host_.PostCommand(platform::kIdOk);
    });
  };
  EXPECT_EQ(host_.DoModal(events_), platform::kIdOk);
  clock_.Join(worker);
  EXPECT_EQ(clock_.Now(), MsToUs(5000));
}

TEST_F(ScriptedHostTest, RecordsWhatTheUserSees) {
  std::thread worker;
  events_.on_init = [&] {
    host_.SetTitle(L"Varnix Update v2.30(DaraZov V1.37)");
    host_.SetTitle(L"Varnix Update v2.30");
    host_.SetIcon(host_.LoadIconResource(platform::kIdIcon), true);
    host_.SetIcon(host_.LoadIconResource(platform::kIdIcon), false);
    host_.ShowItem(platform::kIdSuccessLabel, false);
    host_.SetItemText(platform::kIdSuccessLabel, L"Firmware upgraded!");
    host_.EnableItem(platform::kIdUpdateButton, false);
    host_.SetProgressRange(platform::kIdProgress, 0, 100);
    host_.SetProgressPos(platform::kIdProgress, 0);
    worker = clock_.Spawn([&] {
      // Capturing the loop's pos by reference works because Invoke returns only after the action
      // has run.
      for (int pos : {10, 55, 100}) host_.Invoke([&] { host_.SetProgressPos(platform::kIdProgress, pos); });
      host_.SetItemText(platform::kIdInstructions, L"direct");  // a fault: not through Invoke
      host_.Invoke([&] { host_.EndDialog(platform::kIdOk); });
    });
  };
  host_.DoModal(events_);
  clock_.Join(worker);

  const sim::Screen screen = host_.Snapshot();
  EXPECT_EQ(screen.title, L"Varnix Update v2.30");
  EXPECT_EQ(screen.titles, (std::vector<std::wstring>{L"Varnix Update v2.30(DaraZov V1.37)", L"Varnix Update v2.30"}));
  EXPECT_EQ(host_.Title(), L"Varnix Update v2.30");
  ASSERT_EQ(screen.icons.size(), 2u);
  EXPECT_EQ(screen.icons[0].icon, host_.IconHandle(platform::kIdIcon));
  EXPECT_NE(host_.IconHandle(platform::kIdIcon), host_.IconHandle(1));
  EXPECT_TRUE(screen.icons[0].big);
  EXPECT_FALSE(screen.icons[1].big);

  const sim::ControlState label = host_.Control(platform::kIdSuccessLabel);
  EXPECT_FALSE(label.visible);
  EXPECT_EQ(label.text, L"Firmware upgraded!");
  EXPECT_FALSE(host_.Control(platform::kIdUpdateButton).enabled);
  const sim::ControlState bar = host_.Control(platform::kIdProgress);
  EXPECT_EQ(bar.pos, 100);
  // The bar keeps its whole history, so the 0 set in on_init stands ahead of the worker's 10, 55
  // and 100.
  EXPECT_EQ(bar.positions, (std::vector<int>{0, 10, 55, 100}));
  EXPECT_EQ(bar.range_upper, 100);
  EXPECT_EQ(screen.wrong_thread_calls, 1);
  EXPECT_TRUE(screen.ended);
  // An untouched control is as the template made it.
  EXPECT_TRUE(host_.Control(1234).visible);
  EXPECT_TRUE(host_.Control(1234).enabled);
}

// Each box uses up one queued answer, even an OK-only box that cannot return it. If the second box
// left its kCancel in the queue, the third would return kCancel instead of the kOk it gets from an
// empty queue.
TEST_F(ScriptedHostTest, MessageBoxesTakeScriptedAnswersInOrder) {
  host_.QueueMessageBoxAnswer(MsgBoxResult::kCancel);
  host_.QueueMessageBoxAnswer(MsgBoxResult::kCancel);  // taken by an OK-only box: still OK
  std::vector<MsgBoxResult> results;
  events_.on_init = [&] {
    results.push_back(host_.MessageBox(L"Update to V1.40?", L"Varnix Update v2.30", MsgBoxButtons::kOkCancel));
    results.push_back(host_.MessageBox(L"no firmware", L"Varnix Update v2.30", MsgBoxButtons::kOk));
    results.push_back(host_.MessageBox(L"again?", L"c", MsgBoxButtons::kOkCancel));  // none left: OK
    host_.EndDialog(platform::kIdOk);
  };
  host_.DoModal(events_);
  EXPECT_EQ(results, (std::vector<MsgBoxResult>{MsgBoxResult::kCancel, MsgBoxResult::kOk, MsgBoxResult::kOk}));
  const auto boxes = host_.MessageBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, L"Update to V1.40?");
  EXPECT_EQ(boxes[0].caption, L"Varnix Update v2.30");
  EXPECT_EQ(boxes[0].buttons, MsgBoxButtons::kOkCancel);
  EXPECT_EQ(boxes[1].buttons, MsgBoxButtons::kOk);
}

// While a box is up on the dialog's thread, a worker's Invoke still runs
// (as a sent message would); commands and device changes wait for the box.
TEST_F(ScriptedHostTest, ModalBoxRunsInvokesButHoldsOtherItems) {
  std::thread worker;
  platform::Micros invoke_ran_at = 0;
  platform::Micros box_closed_at = 0;
  host_.QueueMessageBoxAnswer(MsgBoxResult::kOk, /*after_ms=*/1000);
  // The hook posts both items from the dialog thread while the box is up. The worker's Invoke at
  // 200 ms still runs during the box; the items wait until it closes at 1000, and kIdCancel then
  // ends the dialog.
  host_.SetMessageBoxHook([&](const sim::MessageBoxRecord& box) {
    EXPECT_EQ(box.text, L"no firmware");
    EXPECT_TRUE(host_.IsDialogThread());
    host_.PostDeviceChange(platform::kDeviceRemoveComplete);  // say, the device was unplugged
    host_.PostCommand(platform::kIdCancel);                   // and the user closed the dialog
  });
  events_.on_init = [&] {
    worker = clock_.Spawn([&] {
      clock_.SleepMs(200);
      host_.Invoke([&] {
        invoke_ran_at = clock_.Now();
        events_.log.push_back("invoke");
      });
    });
    host_.MessageBox(L"no firmware", L"t", MsgBoxButtons::kOk);
    box_closed_at = clock_.Now();
    events_.log.push_back("box closed");
  };
  host_.DoModal(events_);
  clock_.Join(worker);
  EXPECT_EQ(invoke_ran_at, MsToUs(200));
  EXPECT_EQ(box_closed_at, MsToUs(1000));
  EXPECT_EQ(host_.MessageBoxes()[0].time, 0u);
  EXPECT_EQ(events_.log, (std::vector<std::string>{"init", "invoke", "box closed", "device 32772 0", "command 2 0",
                                                   "ending"}));
}

TEST_F(ScriptedHostTest, FileDialogAnswersAndRequests) {
  platform::OpenFileRequest request;
  request.filter_name = L"File type(*.dat)";
  request.filter_pattern = L"*.dat";
  request.default_ext = L"*.*";
  request.flags = 6;
  // Only one answer is queued for two requests. The second returns nullopt, yet it too reaches the
  // hook and is recorded, hence two hook calls and two file_requests.
  host_.QueueFileAnswer(L"C:\\fw\\pad.dat");
  int hook_calls = 0;
  host_.SetFileDialogHook([&](const platform::OpenFileRequest& r) {
    ++hook_calls;
    EXPECT_EQ(r.filter_pattern, L"*.dat");
  });
  std::vector<std::optional<std::wstring>> answers;
  events_.on_init = [&] {
    answers.push_back(host_.GetOpenFileName(request));
    answers.push_back(host_.GetOpenFileName(request));  // nothing queued: cancelled
    host_.EndDialog(platform::kIdCancel);
  };
  host_.DoModal(events_);
  EXPECT_EQ(answers, (std::vector<std::optional<std::wstring>>{L"C:\\fw\\pad.dat", std::nullopt}));
  EXPECT_EQ(hook_calls, 2);
  const auto requests = host_.Snapshot().file_requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].filter_name, L"File type(*.dat)");
  EXPECT_EQ(requests[0].default_ext, L"*.*");
  EXPECT_EQ(requests[0].flags, 6u);
}

// The first wait gives up at 100 ms because its title is never set; the second has no limit and
// returns when the posted action sets "ready" at 300. A saw_at of exactly 300 shows that the
// watcher notices the change without any delay in virtual time.
TEST_F(ScriptedHostTest, WaitForWatchesTheScreenFromAnotherThread) {
  std::thread watcher;
  bool saw_title = false;
  bool timed_out = true;
  platform::Micros saw_at = 0;
  events_.on_init = [&] {
    watcher = clock_.Spawn([&] {
      timed_out = !host_.WaitFor([](const sim::Screen& s) { return s.title == L"never"; }, 100);
      saw_title = host_.WaitFor([](const sim::Screen& s) { return s.title == L"ready"; }, std::nullopt);
      saw_at = clock_.Now();
      host_.PostCommand(platform::kIdOk);
    });
  };
  host_.Post([&] {
    clock_.SleepMs(300);
    host_.SetTitle(L"ready");
  });
  host_.DoModal(events_);
  clock_.Join(watcher);
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(saw_title);
  EXPECT_EQ(saw_at, MsToUs(300));
}

TEST_F(ScriptedHostTest, MinimisedPaintSettingsAndRecord) {
  host_.SetIconic(true);
  host_.SetClientSize({36, 36});
  host_.SetSystemIconSize({32, 32});
  events_.on_init = [&] {
    EXPECT_TRUE(host_.IsIconic());
    EXPECT_EQ(host_.GetClientSize().cx, 36);
    EXPECT_EQ(host_.GetSystemIconSize().cy, 32);
    // (36 - 32) / 2 = 2 puts the icon in the middle of the client area; the host records the point
    // it is handed.
    host_.PaintMinimisedIcon(host_.LoadIconResource(platform::kIdIcon), {2, 2});
    host_.DefaultPaint();
    host_.EndDialog(platform::kIdOk);
  };
  host_.DoModal(events_);
  const sim::Screen screen = host_.Snapshot();
  ASSERT_EQ(screen.minimised_paints.size(), 1u);
  EXPECT_EQ(screen.minimised_paints[0].icon, host_.IconHandle(platform::kIdIcon));
  EXPECT_EQ(screen.minimised_paints[0].at.x, 2);
  EXPECT_EQ(screen.minimised_paints[0].at.y, 2);
  EXPECT_EQ(screen.default_paints, 1);
}

}  // namespace
