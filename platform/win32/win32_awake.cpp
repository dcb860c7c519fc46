#include "platform/win32/win32_awake.h"

#include "platform/trace.h"
#include "platform/win32/win32_windows.h"

namespace platform::win32 {
namespace {

// ES_CONTINUOUS | ES_SYSTEM_REQUIRED: the system does not sleep on its idle
// timer while the thread that asked keeps asking. Windows keeps the request
// per thread, so the hold is ended on the thread that took it.
class ExecutionStateHold final : public AwakeHold {
 public:
  explicit ExecutionStateHold(EXECUTION_STATE before) : before_(before) {}
  ~ExecutionStateHold() override {
    // Back to what the thread asked before (nothing, as a rule).
    ::SetThreadExecutionState(ES_CONTINUOUS | (before_ & ~ES_CONTINUOUS));
    TRACE_PLAIN(L"system sleep allowed again\n");
  }
  ExecutionStateHold(const ExecutionStateHold&) = delete;
  ExecutionStateHold& operator=(const ExecutionStateHold&) = delete;

 private:
  const EXECUTION_STATE before_;
};

class Win32Awake final : public Awake {
 public:
  std::unique_ptr<AwakeHold> Hold(const std::wstring& /*why*/) override {
    const EXECUTION_STATE before = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    if (before == 0) {
      TRACE_PLAIN(L"SetThreadExecutionState failed, so nothing keeps the computer awake during the flash\n");
      return nullptr;
    }
    TRACE_PLAIN(L"system sleep held off: ES_CONTINUOUS | ES_SYSTEM_REQUIRED\n");
    return std::make_unique<ExecutionStateHold>(before);
  }
};

}  // namespace

std::unique_ptr<Awake> MakeWin32Awake() { return std::make_unique<Win32Awake>(); }

}  // namespace platform::win32
