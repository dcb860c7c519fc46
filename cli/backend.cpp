/*
 * Assembles the devices for one run: MakeBackend picks a virtual or a real clock, then emulated
 * controllers or the system's HID bus, and may wrap the chosen bus in a recorder. Callers work
 * through the plain pointers bus and clock, while the owning members keep the targets alive, so
 * the order of creation and release matters. The platform factories choose the Linux or Windows
 * implementation at compile time.
 */
#include "cli/backend.h"

#include <cstdio>
#include <functional>
#include <mutex>

#include "cli/cli_texts.h"
#include "cli/replay.h"
#include "cli/version.h"
#include "emulator/replay_device.h"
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
#include "platform/linux/logind_awake.h"
#elif defined(VARNIX_HAVE_WIN32_BACKEND)
#include "platform/win32/win32_awake.h"
#include "platform/win32/win32_hid_bus.h"
#endif

namespace platform {
std::unique_ptr<HidBus> MakeSystemHidBus() {
#if defined(VARNIX_HAVE_LINUX_BACKEND)
  return MakeLinuxHidBus();
#elif defined(VARNIX_HAVE_WIN32_BACKEND)
  return MakeWin32HidBus();
#else
  // MakeBackend turns this null into its kNoUsbBackend error.
  return nullptr;
#endif
}

std::unique_ptr<Awake> MakeSystemAwake() {
#if defined(VARNIX_HAVE_LINUX_BACKEND)
  return linux_hid::MakeLogindAwake();
#elif defined(VARNIX_HAVE_WIN32_BACKEND)
  return win32::MakeWin32Awake();
#else
  // Unlike a null bus this is no error: MakeBackend stores it as it is.
  return nullptr;
#endif
}
}  // namespace platform

namespace cli {

Backend::Backend() = default;
Backend::~Backend() {
  // The clock goes last: everything above waits through it.
  recorder.reset();
  replays.clear();
  devices.clear();
  sim_bus.reset();
  system_bus.reset();
  // own_clock is not reset here: as a member it is destroyed after this body has run.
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
  // Emulated controllers on the real clock are flashed as the user watches,
  // as long as real ones: the computer is kept awake for them too.
  if (!options.virtual_time) out->awake = platform::MakeSystemAwake();
  if (!options.simulate.empty()) {
    // The emulated controllers run on the real clock here: the user watches.
    out->sim_bus = std::make_unique<sim::EmulatedBus>(*out->clock);
    for (const std::string& text : options.simulate) {
      if (IsReplay(text)) {
        std::string why;
        if (!PlugReplay(text, out, &why)) {
          *error = "--simulate " + text + ": " + why;
          // out stays partly filled, with the clock and any earlier devices; the Backend's
          // destructor releases them.
          return false;
        }
        continue;
      }
      sim::SimulateOptions desc;
      std::string why;
      if (!sim::ParseSimulateOptions(text, &desc, &why)) {
        *error = "--simulate " + text + ": " + why;
        return false;
      }
      sim::SimulatedDevice made = sim::MakeSimulatedDevice(desc, kMakerVendorId);
      // Numbered from 1 by the devices already held: with two in the list, this one gets 3.
      sim::PlugSimulatedDevice(*out->sim_bus, made, static_cast<unsigned>(out->devices.size() + 1));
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
    // The recorder wraps whichever bus was chosen above, so bus must be set by now; callers then
    // reach the controllers through the recorder.
    out->recorder = std::make_unique<platform::RecordingBus>(*out->bus, *out->clock, kProgramVersion, kMakerVendorId);
    // The error returns above leave record untouched, still the caller's; from here on the
    // recorder has it.
    out->recorder->AdoptFile(record);
    out->bus = out->recorder.get();
  }
  return true;
}

std::unique_ptr<platform::HidBus> MakeOnePathBus(platform::HidBus& inner, const std::wstring& path) {
  return platform::MakeOnePathBus(inner, path);
}

}  // namespace cli
