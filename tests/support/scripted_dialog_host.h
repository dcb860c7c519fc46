// The dialog framework for tests and demos: runs a dialog's events on the
// thread that calls DoModal, records what a user would see, and answers
// message boxes and file dialogs from a script.
//
// DoModal calls OnInitDialog, then runs queued work items one at a time,
// waiting through the clock between them (so virtual time advances while
// the dialog is idle), until EndDialog; then it calls OnDialogEnding and
// returns the result. Work items, in the order they were posted:
//   Invoke (from other threads)  the function; the caller waits for it
//   PostCall(fn)                 fn; the caller goes on at once
//   PostDeviceChange(event)      events.OnDeviceChange(event, 0)
//   PostCommand(id, code)        events.OnCommand(id, code); kIdOk and
//                                kIdCancel then end the dialog, as the
//                                framework's OK and Cancel do
//   PostPaint()                  events.OnPaint()
//   Post(action)                 action()
// Items posted before DoModal run once the loop starts (after
// OnInitDialog). When the dialog is asked to end, the PostCall items still
// queued run first (the screen a test reads after DoModal shows every change
// made before the end); then Invoke returns false without running its
// function and other posts are dropped; an Invoke that was queued but not
// run by then returns false too. DoModal runs once per host.
//
// Message boxes and file dialogs are modal. While one is up (for the
// answer's `after_ms` of clock time; zero by default) the host runs Invoke
// and PostCall items only, in their order, as a modal loop still delivers
// sent and posted messages. Commands, device changes and posted actions
// wait until the box is closed.
//
// The virtual clock would let a worker run many steps before the dialog's
// thread has a turn, where a real idle dialog shows each posted change while
// the worker waits for the controller. So PostCall from another thread, while
// the dialog's thread is idle (waiting for work, or in a modal box), waits
// through the clock until the dialog's thread has taken the call: runs are
// deterministic and every progress position shows, as before. A dialog
// thread that is busy (in a dialog event, a hook or a posted action) never
// holds the caller up: PostCall then returns at once. Benchmarks turn the
// wait off (SetPostsWaitForIdleDialog(false)), as the real hosts never wait.
//
// On the dialog's thread, the accessors below first run the PostCall items
// at the head of the queue, so a hook or dialog event that reads the screen
// sees the changes made before it. From other threads use WaitFor, which
// sees a settled screen.
//
// All recorded state is guarded by the clock's lock; the accessors take
// it, so do not call them from inside a clock condition (use WaitFor).
// Dialog events, hooks, Invoke functions and posted actions run without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "dialog/dialog_host.h"

namespace sim {

struct ControlState {
  std::wstring text;
  bool visible = true;  // as laid out in the template, until changed
  bool enabled = true;
  int range_lower = 0;  // a progress bar's default range
  int range_upper = 100;
  int pos = 0;
  std::vector<int> positions;  // every position set, in order
};

struct MessageBoxRecord {
  std::wstring text;
  std::wstring caption;
  platform::MsgBoxButtons buttons;
  platform::Micros time;  // when it was shown
};

struct IconRecord {
  void* icon;
  bool big;
};

struct PaintRecord {
  void* icon;
  platform::Point at;
};

// What a user would have seen.
struct Screen {
  std::wstring title;
  std::vector<std::wstring> titles;  // every title set, in order
  std::map<int, ControlState> controls;
  std::vector<IconRecord> icons;
  std::vector<MessageBoxRecord> message_boxes;
  std::vector<platform::OpenFileRequest> file_requests;
  std::vector<PaintRecord> minimised_paints;
  int default_paints = 0;
  // Window operations called off the dialog's thread: always a fault in the
  // caller, which should have gone through Invoke.
  int wrong_thread_calls = 0;
  bool running = false;
  bool ended = false;
};

class ScriptedDialogHost final : public platform::DialogHost {
 public:
  // `clock` outlives the host.
  explicit ScriptedDialogHost(platform::Clock& clock);
  ~ScriptedDialogHost() override;
  ScriptedDialogHost(const ScriptedDialogHost&) = delete;
  ScriptedDialogHost& operator=(const ScriptedDialogHost&) = delete;

  // --- Driving the dialog, from any thread ---
  void PostCommand(int id, int code = 0);
  void PostPaint();
  void Post(std::function<void()> action);

  // --- Script ---
  // Each box shown takes the next answer (default kOk when none is queued);
  // an OK-only box answers kOk whatever was queued, as Escape does.
  void QueueMessageBoxAnswer(platform::MsgBoxResult answer, std::uint32_t after_ms = 0);
  // Each file dialog takes the next answer (default: the user cancels).
  void QueueFileAnswer(std::optional<std::wstring> path, std::uint32_t after_ms = 0);
  // Called on the dialog's thread while the box or file dialog is up.
  void SetMessageBoxHook(std::function<void(const MessageBoxRecord&)> hook);
  void SetFileDialogHook(std::function<void(const platform::OpenFileRequest&)> hook);
  // Whether PostCall to an idle dialog waits until it is taken (default).
  void SetPostsWaitForIdleDialog(bool wait);
  void SetIconic(bool iconic);
  void SetClientSize(platform::Size size);
  void SetSystemIconSize(platform::Size size);

  // --- Observation, from any thread ---
  Screen Snapshot();
  ControlState Control(int id);
  std::wstring Title();
  std::vector<MessageBoxRecord> MessageBoxes();
  // The handle LoadIconResource gives for `resource_id`.
  void* IconHandle(int resource_id);
  // Waits through the clock until cond holds on the live screen (evaluated
  // under the clock's lock), or the time-out passes. Returns cond's value.
  // When it has to wait, an attached caller goes on only once the dialog's
  // thread and every other attached thread are blocked again, so the
  // screen it sees is a settled one.
  bool WaitFor(const std::function<bool(const Screen&)>& cond, std::optional<std::uint32_t> timeout_ms);

  // --- DialogHost ---
  int DoModal(platform::DialogEvents& events) override;
  void EndDialog(int result) override;
  bool IsDialogThread() override;
  bool Invoke(const std::function<void()>& fn) override;
  bool PostCall(std::function<void()> fn) override;
  void PostDeviceChange(std::uint32_t event) override;

  void SetTitle(const std::wstring& text) override;
  std::wstring GetTitle() override;
  void SetItemText(int id, const std::wstring& text) override;
  void ShowItem(int id, bool show) override;
  void EnableItem(int id, bool enable) override;
  void SetProgressRange(int id, int lower, int upper) override;
  void SetProgressPos(int id, int pos) override;
  void* LoadIconResource(int id) override;
  void SetIcon(void* icon, bool big) override;
  platform::MsgBoxResult MessageBox(const std::wstring& text, const std::wstring& caption,
                                    platform::MsgBoxButtons buttons) override;
  std::optional<std::wstring> GetOpenFileName(const platform::OpenFileRequest& request) override;
  bool IsIconic() override;
  platform::Size GetClientSize() override;
  platform::Size GetSystemIconSize() override;
  void PaintMinimisedIcon(void* icon, platform::Point at) override;
  void DefaultPaint() override;

 private:
  enum class State { kNotStarted, kRunning, kEnded };

  // An Invoke call's slot, on the calling thread's stack while it waits.
  struct InvokeSlot {
    const std::function<void()>* fn;
    enum class Stage { kQueued, kRunning, kDone, kDropped } stage = Stage::kQueued;
  };

  struct Item {
    enum class Kind { kInvoke, kPosted, kDeviceChange, kCommand, kPaint, kAction };
    Kind kind = Kind::kAction;
    InvokeSlot* slot = nullptr;
    std::uint64_t posted_number = 0;  // kPosted
    std::uint32_t event = 0;
    int id = 0;
    int code = 0;
    std::function<void()> action;
  };

  template <typename T>
  struct Answer {
    T value;
    std::uint32_t after_ms;
  };

  void Enqueue(Item item);
  void Dispatch(Item& item, platform::DialogEvents& events);
  void RunInvoke(InvokeSlot* slot);
  // Keeps a modal box up for `ms` of clock time, running Invoke and
  // PostCall items.
  void ModalPause(std::uint32_t ms);
  // On the dialog's thread: runs the PostCall items at the head of the queue.
  void RunHeadPostedCalls();
  void DropQueueLocked();
  // Takes a PostCall item off the queue; notes it as taken.
  Item TakePostedLocked(std::deque<Item>::iterator it);
  // Records a window operation; counts it when off the dialog's thread.
  void CheckThreadLocked();

  platform::Clock& clock_;
  std::atomic<std::thread::id> dialog_thread_{};

  // Guarded by the clock's lock.
  State state_ = State::kNotStarted;
  bool end_requested_ = false;
  int result_ = 0;
  std::deque<Item> queue_;
  // The dialog's thread waits for work (in the loop or a modal box).
  bool dialog_idle_ = false;
  bool posts_wait_for_idle_ = true;
  // PostCall items numbered in posting order, and the last one taken.
  std::uint64_t posted_count_ = 0;
  std::uint64_t posted_taken_ = 0;
  Screen screen_;
  std::deque<Answer<platform::MsgBoxResult>> box_answers_;
  std::deque<Answer<std::optional<std::wstring>>> file_answers_;
  std::function<void(const MessageBoxRecord&)> box_hook_;
  std::function<void(const platform::OpenFileRequest&)> file_hook_;
  bool iconic_ = false;
  platform::Size client_size_{360, 240};
  platform::Size icon_size_{32, 32};
  std::map<int, std::unique_ptr<int>> icon_handles_;
};

}  // namespace sim
