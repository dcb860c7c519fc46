// The body the Win32 and Qt hosts share, over a host whose "event loop" is
// the test thread: calls from the dialog's own thread, a worker ending the
// dialog in its turn, and the end of the modal loop releasing a worker.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialog/queued_dialog_host.h"
#include "emulator/virtual_clock.h"

namespace {

using platform::ClockParticipant;
using platform::DialogEvents;
using sim::VirtualClock;

// The test thread is the dialog's thread; wake-ups are recorded, and the
// test delivers them with Deliver.
class LoopHost final : public platform::QueuedDialogHost {
 public:
  explicit LoopHost(VirtualClock& clock) : QueuedDialogHost(clock), clock_(clock) {}

  bool window = false;
  std::vector<std::string> log;        // dialog thread
  std::vector<std::uint64_t> woken;    // under the clock's lock
  bool ending_on_dialog_thread = true;

  void Open(DialogEvents* events) {
    events_ = events;
    window = true;
    OpenCalls();
  }
  void Close() {
    window = false;
    ModalEnded();
  }
  bool HasEvents() const { return events_ != nullptr; }
  void Deliver(std::uint64_t number) { RunNextCall(number); }
  // Waits, in the clock's time and at most a second of it, until `count`
  // calls were announced.
  bool AwaitWoken(std::size_t count) {
    std::unique_lock<std::mutex> lock(clock_.Mutex());
    return clock_.WaitUntil(lock, [&] { return woken.size() >= count; }, clock_.Now() + platform::MsToUs(1000));
  }

  bool IsDialogThread() override { return std::this_thread::get_id() == dialog_thread_; }
  void PostDeviceChange(std::uint32_t) override {}
  int DoModal(DialogEvents&) override { return 0; }
  void SetTitle(const std::wstring&) override {}
  std::wstring GetTitle() override { return {}; }
  void SetItemText(int, const std::wstring&) override {}
  void ShowItem(int, bool) override {}
  void EnableItem(int, bool) override {}
  void SetProgressRange(int, int, int) override {}
  void SetProgressPos(int, int) override {}
  void* LoadIconResource(int) override { return nullptr; }
  void SetIcon(void*, bool) override {}
  platform::MsgBoxResult MessageBox(const std::wstring&, const std::wstring&, platform::MsgBoxButtons) override {
    return platform::MsgBoxResult::kOk;
  }
  std::optional<std::wstring> GetOpenFileName(const platform::OpenFileRequest&) override { return std::nullopt; }
  bool IsIconic() override { return false; }
  platform::Size GetClientSize() override { return {}; }
  platform::Size GetSystemIconSize() override { return {}; }
  void PaintMinimisedIcon(void*, platform::Point) override {}
  void DefaultPaint() override {}

 private:
  bool HasWindow() const override { return window; }
  void Ending(int result) override {
    if (!IsDialogThread()) ending_on_dialog_thread = false;
    if (events_) events_->OnDialogEnding();
    log.push_back("end " + std::to_string(result));
  }
  bool WakeForCall(std::uint64_t number) override {
    woken.push_back(number);
    return true;
  }

  VirtualClock& clock_;
  const std::thread::id dialog_thread_ = std::this_thread::get_id();
};

struct Events final : DialogEvents {
  std::vector<std::string>* log = nullptr;
  bool OnInitDialog() override { return true; }
  void OnPaint() override {}
  void* OnQueryDragIcon() override { return nullptr; }
  bool OnDeviceChange(std::uint32_t, std::uintptr_t) override { return false; }
  void OnCommand(int, int) override {}
  void OnDialogEnding() override { log->push_back("ending heard"); }
};

struct HostFixture : ::testing::Test {
  VirtualClock clock;
  LoopHost host{clock};
  Events events;
  HostFixture() { events.log = &host.log; }
  std::function<void()> Note(const std::string& what) {
    return [this, what] { host.log.push_back(what); };
  }
};

TEST_F(HostFixture, OnTheDialogsThreadCallsRunAtOnceOnlyWhileTheWindowIsUp) {
  // Before the window: nothing to run on, and nothing can be queued.
  EXPECT_FALSE(host.Invoke(Note("too early")));
  EXPECT_FALSE(host.PostCall(Note("too early")));
  EXPECT_TRUE(host.log.empty());

  host.Open(&events);
  EXPECT_TRUE(host.Invoke(Note("invoked")));
  EXPECT_EQ(host.log, (std::vector<std::string>{"invoked"}));
  // A post from the dialog's own thread runs after the current message.
  EXPECT_TRUE(host.PostCall(Note("posted")));
  EXPECT_EQ(host.log.size(), 1u);
  EXPECT_EQ(host.woken, (std::vector<std::uint64_t>{1}));
  host.EndDialog(2);  // at once, the dialog hearing of it first
  host.Deliver(1);
  EXPECT_EQ(host.log, (std::vector<std::string>{"invoked", "ending heard", "end 2", "posted"}));

  host.Close();
  EXPECT_FALSE(host.HasEvents());
  EXPECT_FALSE(host.Invoke(Note("too late")));
  EXPECT_FALSE(host.PostCall(Note("too late")));
  EXPECT_EQ(host.log.size(), 4u);
}

TEST_F(HostFixture, WorkersEndComesOnTheDialogsThreadAfterItsEarlierCalls) {
  ClockParticipant attached(clock);
  host.Open(&events);
  std::thread worker = clock.Spawn([&] {
    host.PostCall(Note("bar at 100"));
    host.EndDialog(1);  // waits until the dialog's thread has ended it
    host.PostCall(Note("after the end"));
  });
  EXPECT_TRUE(host.AwaitWoken(2));
  host.Deliver(2);  // not at the head: the end may not overtake the bar
  EXPECT_TRUE(host.log.empty());
  host.Deliver(1);
  host.Deliver(2);
  EXPECT_TRUE(host.AwaitWoken(3));
  clock.Join(worker);
  EXPECT_TRUE(host.ending_on_dialog_thread);
  EXPECT_EQ(host.log, (std::vector<std::string>{"bar at 100", "ending heard", "end 1"}));
  host.Close();
  host.Deliver(3);  // the post made after the end was dropped with the dialog
  EXPECT_EQ(host.log.size(), 3u);
}

TEST_F(HostFixture, EndOfTheModalLoopReleasesAWorkerWaitingToEndIt) {
  ClockParticipant attached(clock);
  host.Open(&events);
  std::thread worker = clock.Spawn([&] { host.EndDialog(1); });
  EXPECT_TRUE(host.AwaitWoken(1));
  host.Close();  // the user closed the dialog first
  clock.Join(worker);
  host.Deliver(1);
  EXPECT_TRUE(host.log.empty());
}

}  // namespace
