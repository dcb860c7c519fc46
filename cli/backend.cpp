#include "cli/backend.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "cli/cli_texts.h"
#include "cli/stop_target.h"
#include "cli/terminal_observer.h"
#include "hid/hid.h"
#include "platform/factory.h"
#include "platform/one_path_bus.h"
#include "platform/recording_bus.h"
#include "emulator/emulated_bus.h"
#include "emulator/simulate_options.h"
#include "emulator/virtual_clock.h"
#include "platform/utf.h"

#if defined(VARNIX_HAVE_LINUX_BACKEND)
#include "platform/linux/linux_hid_bus.h"
#elif defined(VARNIX_HAVE_WIN32_BACKEND)
#include "platform/win32/win32_hid_bus.h"
#endif

namespace platform {
std::unique_ptr<HidBus> MakeSystemHidBus() {
#if defined(VARNIX_HAVE_LINUX_BACKEND)
  return MakeLinuxHidBus();
#elif defined(VARNIX_HAVE_WIN32_BACKEND)
  return MakeWin32HidBus();
#else
  return nullptr;
#endif
}
}  // namespace platform

namespace cli {

Backend::Backend() = default;
Backend::~Backend() {
  // The clock goes last: everything above waits through it.
  recorder.reset();
  devices.clear();
  sim_bus.reset();
  system_bus.reset();
  participant.reset();
}

bool MakeBackend(const Options& options, std::FILE* record, Backend* out, std::string* error) {
  if (options.virtual_time) {
    out->own_clock = std::make_unique<sim::VirtualClock>();
    out->participant = std::make_unique<platform::ClockParticipant>(*out->own_clock);
  } else {
    out->own_clock = std::make_unique<platform::RealClock>();
  }
  out->clock = out->own_clock.get();
  if (!options.simulate.empty()) {
    // The emulated controllers run on the real clock here: the user watches.
    out->sim_bus = std::make_unique<sim::EmulatedBus>(*out->clock);
    for (const std::string& text : options.simulate) {
      sim::SimulateOptions desc;
      std::string why;
      if (!sim::ParseSimulateOptions(text, &desc, &why)) {
        *error = "--simulate " + text + ": " + why;
        return false;
      }
      sim::SimulatedDevice made = sim::MakeSimulatedDevice(desc, kMakerVendorId);
      out->sim_bus->Plug(made.device, made.vendor_id, made.product_id);
      out->devices.push_back(made.device);
    }
    out->bus = out->sim_bus.get();
  } else {
    out->system_bus = platform::MakeSystemHidBus();
    if (!out->system_bus) {
      *error = Text(Tx::kNoUsbBackend);
      return false;
    }
    out->bus = out->system_bus.get();
  }
  if (record) {
    out->recorder = std::make_unique<platform::RecordingBus>(*out->bus, *out->clock);
    out->recorder->AdoptFile(record);
    out->bus = out->recorder.get();
  }
  return true;
}

namespace {
std::string DescribeController(const UpdateSession& session) {
  const bool boot = session.m_hid.m_bBootMode.load() != 0;
  std::string text = Text(boot ? Tx::kBootLoaderName : Tx::kAppUpdaterName);
  text += Text(Tx::kAt) + platform::ToUtf8(session.m_hid.DevicePath());
  const std::uint32_t v = session.cur_devVersion.load();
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

std::unique_ptr<platform::HidBus> MakeOnePathBus(platform::HidBus& inner, const std::wstring& path) {
  return platform::MakeOnePathBus(inner, path);
}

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
    session.m_hid.m_hNotifyWnd = &changes;
    // A stop signal ends the wait; nothing wakes up meanwhile.
    SetStopTarget(&session, backend.clock);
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
