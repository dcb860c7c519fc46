#include "cli/backend.h"

#include <cstdio>

#include "app/updatedlg.h"
#include "cli/cli_texts.h"
#include "cli/stop_target.h"
#include "cli/terminal_dialog_host.h"
#include "hid/hid.h"
#include "platform/factory.h"
#include "platform/one_path_bus.h"
#include "platform/recording_bus.h"
#include "platform/sim/emulated_bus.h"
#include "platform/sim/simulate_options.h"
#include "platform/sim/virtual_clock.h"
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
      *error = "this build has no USB backend; use --simulate DEVICE";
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
std::string DescribeController(CUpdateDlg& dlg) {
  const bool boot = dlg.m_hid.m_bBootMode.load() != 0;
  std::string text = Text(boot ? Tx::kBootLoaderName : Tx::kAppUpdaterName);
  text += Text(Tx::kAt) + platform::ToUtf8(dlg.m_hid.DevicePath());
  const std::uint32_t v = dlg.cur_devVersion.load();
  if (v == VERSION_NO_FIRMWARE)
    text += ", " + Text(Tx::kNoValidFirmware);
  else if (v != VERSION_UNKNOWN)
    text += ", " + Text(Tx::kFirmwareWord) + " " + platform::ToUtf8(VersionText(v));
  else
    text += ", " + Text(Tx::kFirmwareWord) + " " + Text(Tx::kCurrentUnknown);
  return text;
}

}  // namespace

std::unique_ptr<platform::HidBus> MakeOnePathBus(platform::HidBus& inner, const std::wstring& path) {
  return platform::MakeOnePathBus(inner, path);
}

int RunWaitMode(const Options& options, Backend& backend, std::FILE* out) {
  TerminalOptions topts;
  topts.out = out;
  topts.quiet = options.quiet;
  topts.assume_yes = true;  // only OK boxes are shown here
  TerminalDialogHost host(*backend.clock, topts);
  platform::Services services{backend.bus, &host, backend.clock};
  bool arrived = false;
  {
    CUpdateDlg dlg(services);
    auto check = [&] {
      if (host.ItemEnabled(platform::kIdUpdateButton)) {
        arrived = true;
        host.PrintLine(Text(Tx::kController) + DescribeController(dlg));
        host.EndDialog(0);
      }
    };
    host.SetAfterInit([&] {
      check();
      if (!arrived) host.PrintLine(Text(Tx::kWaiting));
    });
    host.SetAfterDeviceChange(check);
    // A stop signal ends the dialog; nothing wakes up meanwhile.
    SetStopTarget(&host);
    dlg.DoModal();
    SetStopTarget(nullptr);
  }
  return arrived ? kExitDone : kExitNoController;
}

}  // namespace cli
