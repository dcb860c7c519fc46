// No command: wait for a controller, then say which one arrived and its
// version. Its session is the only one the terminal drives outside
// cli/flash_session.cpp: it needs the session's presence checks.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "cli/backend.h"
#include "cli/cli_texts.h"
#include "cli/stop_target.h"
#include "cli/terminal_observer.h"
#include "platform/utf.h"
#include "protocol/update_session.h"

namespace cli {

namespace {
std::string DescribeController(const UpdateSession& session) {
  const bool boot = session.m_hid.BootMode() != 0;
  std::string text = Text(boot ? Tx::kBootLoaderName : Tx::kAppUpdaterName);
  text += Text(Tx::kAt) + platform::ToUtf8(session.m_hid.DevicePath());
  const std::uint32_t v = session.DeviceVersion();
  if (v == VERSION_NO_FIRMWARE)
    text += ", " + Text(Tx::kNoValidFirmware);
  else if (v != VERSION_UNKNOWN)
    text += ", " + Text(Tx::kFirmwareWord) + " " + platform::ToUtf8(VersionText(v));
  else
    text += ", " + Text(Tx::kFirmwareWord) + " " + Text(Tx::kCurrentUnknown);
  return text;
}

// Device changes from the bus's notification thread, queued for the thread
// that waits for a controller.
class ChangeQueue final : public platform::NotifyTarget {
 public:
  explicit ChangeQueue(platform::Clock& clock) : clock_(clock) {}
  void PostDeviceChange(std::uint32_t event) override {
    {
      std::lock_guard<std::mutex> lock(clock_.Mutex());
      events_.push_back(event);
    }
    clock_.NotifyAll();
  }
  // Waits for the next change; nullopt once `stopped()` holds.
  std::optional<std::uint32_t> Next(const std::function<bool()>& stopped) {
    std::unique_lock<std::mutex> lock(clock_.Mutex());
    clock_.WaitUntil(lock, [&] { return stopped() || !events_.empty(); }, std::nullopt);
    if (stopped()) return std::nullopt;
    const std::uint32_t event = events_.front();
    events_.pop_front();
    return event;
  }

 private:
  platform::Clock& clock_;
  std::deque<std::uint32_t> events_;  // guarded by clock_.Mutex()
};

}  // namespace

int RunWaitMode(const Options& options, Backend& backend, std::FILE* out) {
  ScreenOptions sopts;
  sopts.out = out;
  sopts.quiet = options.quiet;
  TerminalScreen screen(sopts);
  TerminalObserver observer(screen, std::wstring());
  ChangeQueue changes(*backend.clock);
  bool arrived = false;
  {
    UpdateSession session(*backend.bus, *backend.clock, observer);
    // Registered by the first presence check, which Examine makes.
    session.m_hid.SetNotifyTarget(&changes);
    // A stop signal ends the wait; nothing wakes up meanwhile.
    SetStopTarget([&session] { session.RequestStop(); }, backend.clock);
    arrived = session.Examine();
    observer.ShowPlainTitle();
    if (!arrived) screen.PrintLine(Text(Tx::kWaiting));
    while (!arrived) {
      const std::optional<std::uint32_t> event = changes.Next([&] { return session.StopRequested(); });
      if (!event) break;
      const std::uint32_t code = *event & 0xFFFF;
      if (code != platform::kDevNodesChanged && code != platform::kDeviceArrival &&
          code != platform::kDeviceRemoveComplete)
        continue;
      const bool present = session.m_hid.DetectDevice() != 0;
      if (present && code != platform::kDeviceRemoveComplete) {
        session.ProbeDevice();
        arrived = true;
      } else if (!present && code != platform::kDeviceArrival) {
        observer.ShowPlainTitle();
      }
    }
    SetStopTarget(nullptr, nullptr);
    if (arrived) screen.PrintLine(Text(Tx::kController) + DescribeController(session));
    // The session goes before the queue it may still post to.
  }
  return arrived ? kExitDone : kExitNoController;
}

}  // namespace cli
