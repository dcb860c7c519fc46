#include "dialog/dialog_call_queue.h"

#include <utility>

namespace platform {

DialogCallQueue::DialogCallQueue(Clock& clock, Wake wake) : clock_(clock), wake_(std::move(wake)) {}

DialogCallQueue::~DialogCallQueue() {
  std::lock_guard<std::mutex> lock(clock_.Mutex());
  DropAll();
}

void DialogCallQueue::Open() {
  std::lock_guard<std::mutex> lock(clock_.Mutex());
  running_ = true;
}

void DialogCallQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(clock_.Mutex());
    running_ = false;
    DropAll();
  }
  clock_.NotifyAll();
}

void DialogCallQueue::DropAll() {
  for (Call* call : calls_) {
    if (call->fn)
      call->done = true;
    else
      delete call;
  }
  calls_.clear();
}

bool DialogCallQueue::Invoke(const std::function<void()>& fn) {
  Call call;
  call.fn = &fn;
  std::unique_lock<std::mutex> lock(clock_.Mutex());
  if (!Queue(&call)) return false;
  clock_.WaitUntil(lock, [&call] { return call.done; }, std::nullopt);
  return call.ran;
}

bool DialogCallQueue::Post(std::function<void()> fn) {
  auto* call = new Call;
  call->posted = std::move(fn);
  std::lock_guard<std::mutex> lock(clock_.Mutex());
  if (Queue(call)) return true;
  delete call;
  return false;
}

bool DialogCallQueue::Queue(Call* call) {
  if (!running_) return false;
  call->number = ++calls_queued_;
  calls_.push_back(call);
  if (!wake_(call->number)) {
    calls_.pop_back();
    return false;
  }
  return true;
}

void DialogCallQueue::RunNext(std::optional<std::uint64_t> number) {
  // One call per announcement: each call then runs in its announcement's
  // place among the dialog's messages, after a device change posted before
  // it, never ahead of one (draining every queued call would leave a later
  // announcement with nothing to run and let the next call overtake what
  // was posted between).
  Call* call = nullptr;
  {
    std::lock_guard<std::mutex> lock(clock_.Mutex());
    if (calls_.empty() || (number && calls_.front()->number != *number)) return;
    call = calls_.front();
    calls_.pop_front();
  }
  if (!call->fn) {
    call->posted();
    delete call;
    return;
  }
  (*call->fn)();
  {
    std::lock_guard<std::mutex> lock(clock_.Mutex());
    call->ran = true;
    call->done = true;
  }
  clock_.NotifyAll();
}

}  // namespace platform
