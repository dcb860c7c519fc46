/*
 * Plays a dialog on the thread that calls DoModal, with one item queue feeding it and a Screen
 * record standing in for real windows. Other threads add items under the clock's lock and wake the
 * clock; the dialog's thread takes them off under that lock and runs them with it released, so
 * they can call back into the host. Items are run from three places: the main loop, the pause
 * behind a modal box, and the accessors when used on the dialog's thread. The state moves from not
 * started to running to ended and does not go back.
 */
#include "support/scripted_dialog_host.h"

#include <algorithm>
#include <utility>

namespace sim {

using Lock = std::unique_lock<std::mutex>;

ScriptedDialogHost::ScriptedDialogHost(platform::Clock& clock) : clock_(clock) {}

ScriptedDialogHost::~ScriptedDialogHost() {
  // No caller may be left waiting on a slot that nobody will run.
  Lock lock(clock_.Mutex());
  state_ = State::kEnded;
  DropQueueLocked();
}

// Adds an item that no caller waits for. Items are kept if DoModal has not started yet and
// silently discarded once the dialog has ended.
void ScriptedDialogHost::Enqueue(Item item) {
  {
    Lock lock(clock_.Mutex());
    if (state_ == State::kEnded) return;
    queue_.push_back(std::move(item));
  }
  clock_.NotifyAll();
}

void ScriptedDialogHost::PostCommand(int id, int code) {
  Item item;
  item.kind = Item::Kind::kCommand;
  item.id = id;
  item.code = code;
  Enqueue(std::move(item));
}

void ScriptedDialogHost::PostPaint() {
  Item item;
  item.kind = Item::Kind::kPaint;
  Enqueue(std::move(item));
}

void ScriptedDialogHost::Post(std::function<void()> action) {
  Item item;
  item.kind = Item::Kind::kAction;
  item.action = std::move(action);
  Enqueue(std::move(item));
}

// The state check, the numbering and the push share one hold of the lock, so numbers rise in queue
// order. True means the call was queued, not that it has run; false means the dialog had already
// ended and fn is discarded.
bool ScriptedDialogHost::PostCall(std::function<void()> fn) {
  Item item;
  item.kind = Item::Kind::kPosted;
  item.action = std::move(fn);
  Lock lock(clock_.Mutex());
  if (state_ == State::kEnded) return false;
  const std::uint64_t number = ++posted_count_;
  item.posted_number = number;
  queue_.push_back(std::move(item));
  clock_.NotifyAll();
  // The dialog's own thread must not wait here, as it is the one that would take the call. The
  // wait also ends when the dialog turns busy: with a command queued ahead of this call, the
  // dialog wakes for the command and clears dialog_idle_, which satisfies the condition.
  if (posts_wait_for_idle_ && dialog_idle_ && !IsDialogThread()) {
    clock_.WaitUntil(
        lock, [&] { return state_ == State::kEnded || posted_taken_ >= number || !dialog_idle_; }, std::nullopt);
  }
  return true;
}

ScriptedDialogHost::Item ScriptedDialogHost::TakePostedLocked(std::deque<Item>::iterator it) {
  Item item = std::move(*it);
  queue_.erase(it);
  // Posted calls leave the queue in number order even when items of other kinds are passed over,
  // so this mark covers the lower numbers too: a caller waiting on 4 may go on once 4 or a later
  // one is taken.
  if (item.posted_number > posted_taken_) posted_taken_ = item.posted_number;
  clock_.NotifyAll();
  return item;
}

void ScriptedDialogHost::PostDeviceChange(std::uint32_t event) {
  Item item;
  item.kind = Item::Kind::kDeviceChange;
  item.event = event;
  Enqueue(std::move(item));
}

// Waiting Invoke callers must be told kDropped, because clearing the queue only discards pointers
// to slots on their stacks. The caller of this method holds the clock's lock, which keeps those
// threads from returning, and their slots alive, until the loop is done.
void ScriptedDialogHost::DropQueueLocked() {
  for (Item& item : queue_)
    if (item.slot) item.slot->stage = InvokeSlot::Stage::kDropped;
  queue_.clear();
  clock_.NotifyAll();
}

int ScriptedDialogHost::DoModal(platform::DialogEvents& events) {
  {
    Lock lock(clock_.Mutex());
    // A second DoModal returns -1 without raising a single dialog event.
    if (state_ != State::kNotStarted) return -1;
    state_ = State::kRunning;
    screen_.running = true;
  }
  // Set before OnInitDialog, so that its window operations count as made on the dialog's thread
  // and its Invoke calls run in place.
  dialog_thread_.store(std::this_thread::get_id());

  events.OnInitDialog();
  for (;;) {
    Item item;
    {
      Lock lock(clock_.Mutex());
      dialog_idle_ = true;
      clock_.WaitUntil(lock, [&] { return end_requested_ || !queue_.empty(); }, std::nullopt);
      dialog_idle_ = false;
      // An end request goes ahead of the rest of the queue. With a command, call A, a paint and
      // call B queued, A and B run in two passes through here, then the command and the paint are
      // dropped.
      if (end_requested_) {
        // Control changes made before the end still show.
        auto posted = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Item& i) { return i.kind == Item::Kind::kPosted; });
        if (posted != queue_.end()) {
          Item change = TakePostedLocked(posted);
          // The call may use window operations, which take this same non-recursive lock.
          lock.unlock();
          change.action();
          continue;
        }
        // Refuse further calls before the dialog's own ending runs, so that
        // it may wait for a worker that is trying to reach the dialog.
        state_ = State::kEnded;
        screen_.running = false;
        screen_.ended = true;
        DropQueueLocked();
        break;
      }
      if (queue_.front().kind == Item::Kind::kPosted) {
        item = TakePostedLocked(queue_.begin());
      } else {
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      if (item.slot) item.slot->stage = InvokeSlot::Stage::kRunning;
    }
    Dispatch(item, events);
  }
  // dialog_thread_ is still set here, so the ending code can change controls without being counted
  // as off-thread, and its Invoke calls run in place. PostCall is already refused.
  events.OnDialogEnding();
  dialog_thread_.store(std::thread::id());
  Lock lock(clock_.Mutex());
  return result_;
}

void ScriptedDialogHost::Dispatch(Item& item, platform::DialogEvents& events) {
  switch (item.kind) {
    case Item::Kind::kInvoke:
      RunInvoke(item.slot);
      break;
    case Item::Kind::kDeviceChange:
      events.OnDeviceChange(item.event, 0);
      break;
    case Item::Kind::kCommand:
      events.OnCommand(item.id, item.code);
      // The handler runs first; if it has already ended the dialog with a result of its own, this
      // call changes nothing.
      if ((item.id == platform::kIdOk || item.id == platform::kIdCancel) && item.code == 0) EndDialog(item.id);
      break;
    case Item::Kind::kPaint:
      events.OnPaint();
      break;
    case Item::Kind::kPosted:
    case Item::Kind::kAction:
      item.action();
      break;
  }
}

// The slot lies on the caller's stack, so it must not be touched once the lock that covers kDone
// is released: the caller may return and its frame be gone.
void ScriptedDialogHost::RunInvoke(InvokeSlot* slot) {
  (*slot->fn)();
  {
    Lock lock(clock_.Mutex());
    slot->stage = InvokeSlot::Stage::kDone;
  }
  clock_.NotifyAll();
}

void ScriptedDialogHost::EndDialog(int result) {
  {
    Lock lock(clock_.Mutex());
    // The first request wins and its result is what DoModal returns. A request made before the
    // dialog runs is ignored, not remembered.
    if (state_ != State::kRunning || end_requested_) return;
    end_requested_ = true;
    result_ = result;
  }
  clock_.NotifyAll();
}

// Reads an atomic, so it can be called with or without the clock's lock held.
bool ScriptedDialogHost::IsDialogThread() { return dialog_thread_.load() == std::this_thread::get_id(); }

bool ScriptedDialogHost::Invoke(const std::function<void()>& fn) {
  // Queueing from this thread would hang, as it would wait for itself to run the item.
  if (IsDialogThread()) {
    fn();
    return true;
  }
  InvokeSlot slot{&fn};
  Lock lock(clock_.Mutex());
  // Unlike a post, an Invoke made before DoModal is refused, not kept for later.
  if (state_ != State::kRunning) return false;
  Item item;
  item.kind = Item::Kind::kInvoke;
  item.slot = &slot;
  queue_.push_back(std::move(item));
  clock_.NotifyAll();
  // Wait until it ran or was dropped: a started function always finishes
  // before we return, since it uses our caller's frame.
  clock_.WaitUntil(
      lock,
      [&] { return slot.stage == InvokeSlot::Stage::kDone || slot.stage == InvokeSlot::Stage::kDropped; },
      std::nullopt);
  return slot.stage == InvokeSlot::Stage::kDone;
}

// A zero pause returns at once and leaves queued calls where they are. An end request does not cut
// a pause short; the main loop acts on it after the box has closed.
void ScriptedDialogHost::ModalPause(std::uint32_t ms) {
  if (ms == 0) return;
  Lock lock(clock_.Mutex());
  // Fixed once, so running calls does not lengthen the pause: a call that uses 200 of 500 ms
  // leaves 300. Calls already queued at the deadline still run before the pause ends.
  const platform::Micros until = clock_.Now() + platform::MsToUs(ms);
  auto next_call = [&] {
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (it->kind == Item::Kind::kInvoke || it->kind == Item::Kind::kPosted) return it;
    return queue_.end();
  };
  for (;;) {
    dialog_idle_ = true;
    clock_.WaitUntil(lock, [&] { return next_call() != queue_.end(); }, until);
    dialog_idle_ = false;
    // Searched again because the wait gives no position, and after a time-out there may be nothing
    // to run.
    auto it = next_call();
    if (it != queue_.end()) {
      Item call;
      if (it->kind == Item::Kind::kPosted) {
        call = TakePostedLocked(it);
      } else {
        call = std::move(*it);
        queue_.erase(it);
      }
      if (call.slot) call.slot->stage = InvokeSlot::Stage::kRunning;
      lock.unlock();
      if (call.slot)
        RunInvoke(call.slot);
      else
        call.action();
      lock.lock();
      continue;
    }
    if (clock_.Now() >= until) return;
  }
}

// Stops at the first item of another kind, which keeps the posting order: with two calls, a
// command and a third call queued, the two run and the third stays. Off the dialog's thread it
// does nothing.
void ScriptedDialogHost::RunHeadPostedCalls() {
  if (!IsDialogThread()) return;
  for (;;) {
    Item call;
    {
      Lock lock(clock_.Mutex());
      if (state_ != State::kRunning || queue_.empty() || queue_.front().kind != Item::Kind::kPosted) return;
      call = TakePostedLocked(queue_.begin());
    }
    call.action();
  }
}

// --- Script and observation ---

void ScriptedDialogHost::QueueMessageBoxAnswer(platform::MsgBoxResult answer, std::uint32_t after_ms) {
  Lock lock(clock_.Mutex());
  box_answers_.push_back({answer, after_ms});
}

void ScriptedDialogHost::QueueFileAnswer(std::optional<std::wstring> path, std::uint32_t after_ms) {
  Lock lock(clock_.Mutex());
  file_answers_.push_back({std::move(path), after_ms});
}

void ScriptedDialogHost::SetMessageBoxHook(std::function<void(const MessageBoxRecord&)> hook) {
  Lock lock(clock_.Mutex());
  box_hook_ = std::move(hook);
}

void ScriptedDialogHost::SetFileDialogHook(std::function<void(const platform::OpenFileRequest&)> hook) {
  Lock lock(clock_.Mutex());
  file_hook_ = std::move(hook);
}

void ScriptedDialogHost::SetPostsWaitForIdleDialog(bool wait) {
  Lock lock(clock_.Mutex());
  posts_wait_for_idle_ = wait;
}

void ScriptedDialogHost::SetIconic(bool iconic) {
  Lock lock(clock_.Mutex());
  iconic_ = iconic;
}

void ScriptedDialogHost::SetClientSize(platform::Size size) {
  Lock lock(clock_.Mutex());
  client_size_ = size;
}

void ScriptedDialogHost::SetSystemIconSize(platform::Size size) {
  Lock lock(clock_.Mutex());
  icon_size_ = size;
}

Screen ScriptedDialogHost::Snapshot() {
  RunHeadPostedCalls();
  Lock lock(clock_.Mutex());
  return screen_;
}

// Uses find, not operator[], so that asking about an untouched control returns the defaults
// without adding it to the screen.
ControlState ScriptedDialogHost::Control(int id) {
  RunHeadPostedCalls();
  Lock lock(clock_.Mutex());
  auto it = screen_.controls.find(id);
  return it == screen_.controls.end() ? ControlState{} : it->second;
}

std::wstring ScriptedDialogHost::Title() {
  RunHeadPostedCalls();
  Lock lock(clock_.Mutex());
  return screen_.title;
}

std::vector<MessageBoxRecord> ScriptedDialogHost::MessageBoxes() {
  RunHeadPostedCalls();
  Lock lock(clock_.Mutex());
  return screen_.message_boxes;
}

void* ScriptedDialogHost::IconHandle(int resource_id) { return LoadIconResource(resource_id); }

// Without a time-out the wait has no limit. On the dialog's thread, calls at the head of the queue
// are run first, since that thread cannot serve the queue while it waits here.
bool ScriptedDialogHost::WaitFor(const std::function<bool(const Screen&)>& cond,
                                 std::optional<std::uint32_t> timeout_ms) {
  RunHeadPostedCalls();
  Lock lock(clock_.Mutex());
  std::optional<platform::Micros> deadline;
  if (timeout_ms) deadline = clock_.Now() + platform::MsToUs(*timeout_ms);
  return clock_.WaitUntil(lock, [&] { return cond(screen_); }, deadline);
}

// --- Window operations ---

void ScriptedDialogHost::CheckThreadLocked() {
  if (!IsDialogThread()) ++screen_.wrong_thread_calls;
}

// Like the other setters, changes the record under the lock and then wakes the clock, so that a
// WaitFor condition is tested against the new screen.
void ScriptedDialogHost::SetTitle(const std::wstring& text) {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    screen_.title = text;
    screen_.titles.push_back(text);
  }
  clock_.NotifyAll();
}

// Returns the title as it stands; unlike Title, it does not run queued calls first.
std::wstring ScriptedDialogHost::GetTitle() {
  Lock lock(clock_.Mutex());
  return screen_.title;
}

// The first change to an id creates its ControlState, with the other fields at their defaults.
void ScriptedDialogHost::SetItemText(int id, const std::wstring& text) {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    screen_.controls[id].text = text;
  }
  clock_.NotifyAll();
}

void ScriptedDialogHost::ShowItem(int id, bool show) {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    screen_.controls[id].visible = show;
  }
  clock_.NotifyAll();
}

void ScriptedDialogHost::EnableItem(int id, bool enable) {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    screen_.controls[id].enabled = enable;
  }
  clock_.NotifyAll();
}

void ScriptedDialogHost::SetProgressRange(int id, int lower, int upper) {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    ControlState& c = screen_.controls[id];
    c.range_lower = lower;
    c.range_upper = upper;
  }
  clock_.NotifyAll();
}

// Positions are stored as given: repeats are kept and nothing is clamped to the range.
void ScriptedDialogHost::SetProgressPos(int id, int pos) {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    ControlState& c = screen_.controls[id];
    c.pos = pos;
    c.positions.push_back(pos);
  }
  clock_.NotifyAll();
}

// Each id gets one small allocation whose address serves as the handle. Asking again gives the
// same pointer, which stays valid as long as the host.
void* ScriptedDialogHost::LoadIconResource(int id) {
  // The dialog loads its icon in its constructor, before any dialog thread
  // exists, so this one is not a window operation.
  Lock lock(clock_.Mutex());
  auto& handle = icon_handles_[id];
  if (!handle) handle = std::make_unique<int>(id);
  return handle.get();
}

void ScriptedDialogHost::SetIcon(void* icon, bool big) {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    screen_.icons.push_back({icon, big});
  }
  clock_.NotifyAll();
}

// The record is stored and the answer taken before the hook runs, so an answer queued by the hook
// serves a later box. An OK-only box uses up the front answer and its pause too, though its value
// is ignored.
platform::MsgBoxResult ScriptedDialogHost::MessageBox(const std::wstring& text, const std::wstring& caption,
                                                      platform::MsgBoxButtons buttons) {
  MessageBoxRecord record{text, caption, buttons, 0};
  Answer<platform::MsgBoxResult> answer{platform::MsgBoxResult::kOk, 0};
  std::function<void(const MessageBoxRecord&)> hook;
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    record.time = clock_.Now();
    screen_.message_boxes.push_back(record);
    if (!box_answers_.empty()) {
      answer = box_answers_.front();
      box_answers_.pop_front();
    }
    // Copied so that it runs without the lock and may call the accessors or even replace itself.
    hook = box_hook_;
  }
  clock_.NotifyAll();
  if (hook) hook(record);
  ModalPause(answer.after_ms);
  if (buttons == platform::MsgBoxButtons::kOk) return platform::MsgBoxResult::kOk;
  return answer.value;
}

// Works as MessageBox does, in the same order; an empty optional stands for a cancelled dialog.
std::optional<std::wstring> ScriptedDialogHost::GetOpenFileName(const platform::OpenFileRequest& request) {
  Answer<std::optional<std::wstring>> answer{std::nullopt, 0};
  std::function<void(const platform::OpenFileRequest&)> hook;
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    screen_.file_requests.push_back(request);
    if (!file_answers_.empty()) {
      answer = std::move(file_answers_.front());
      file_answers_.pop_front();
    }
    hook = file_hook_;
  }
  clock_.NotifyAll();
  if (hook) hook(request);
  ModalPause(answer.after_ms);
  return answer.value;
}

bool ScriptedDialogHost::IsIconic() {
  Lock lock(clock_.Mutex());
  return iconic_;
}

platform::Size ScriptedDialogHost::GetClientSize() {
  Lock lock(clock_.Mutex());
  return client_size_;
}

platform::Size ScriptedDialogHost::GetSystemIconSize() {
  Lock lock(clock_.Mutex());
  return icon_size_;
}

void ScriptedDialogHost::PaintMinimisedIcon(void* icon, platform::Point at) {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    screen_.minimised_paints.push_back({icon, at});
  }
  clock_.NotifyAll();
}

void ScriptedDialogHost::DefaultPaint() {
  {
    Lock lock(clock_.Mutex());
    CheckThreadLocked();
    ++screen_.default_paints;
  }
  clock_.NotifyAll();
}

}  // namespace sim
