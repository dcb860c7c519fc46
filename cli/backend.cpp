#include "cli/backend.h"

#include <atomic>
#include <csignal>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif
#include <cstdio>

#include "app/updatedlg.h"
#include "cli/terminal_dialog_host.h"
#include "hid/hid.h"
#include "platform/factory.h"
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

bool MakeBackend(const Options& options, Backend* out, std::string* error) {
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
  if (!options.record.empty()) {
    out->recorder = std::make_unique<platform::RecordingBus>(*out->bus, *out->clock);
    if (!out->recorder->OpenFile(options.record)) {
      *error = "cannot write " + options.record;
      return false;
    }
    out->bus = out->recorder.get();
  }
  return true;
}

namespace {
std::atomic<bool> g_interrupted{false};
#ifdef _WIN32
extern "C" void OnInterrupt(int) { g_interrupted.store(true); }
#endif

std::string DescribeController(CUpdateDlg& dlg) {
  const bool boot = dlg.m_hid.m_bBootMode.load() != 0;
  std::string text = boot ? "boot loader" : "application-mode updater";
  text += " at " + platform::ToUtf8(dlg.m_hid.DevicePath());
  const std::uint32_t v = dlg.cur_devVersion.load();
  if (v == VERSION_NO_FIRMWARE)
    text += ", no valid firmware";
  else if (v != VERSION_UNKNOWN)
    text += ", firmware " + platform::ToUtf8(VersionText(v));
  else
    text += ", firmware version unknown";
  return text;
}
}  // namespace

int RunWaitMode(const Options& options, Backend& backend) {
  TerminalOptions topts;
  topts.assume_yes = true;  // only OK boxes are shown here
  TerminalDialogHost host(*backend.clock, topts);
  platform::Services services{backend.bus, &host, backend.clock};
  g_interrupted.store(false);
#ifndef _WIN32
  // Ctrl-C stays blocked in every thread (those started later inherit the
  // mask) and the watcher takes it with sigtimedwait: a handler could run on
  // a thread that never looks at its flag again.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask);
#else
  void (*previous)(int) = std::signal(SIGINT, OnInterrupt);
#endif
  bool arrived = false;
  {
    CUpdateDlg dlg(services);
    auto check = [&] {
      if (host.ItemEnabled(platform::kIdUpdateButton)) {
        arrived = true;
        host.PrintLine("Controller: " + DescribeController(dlg));
        host.EndDialog(0);
      }
    };
    host.SetAfterInit([&] {
      check();
      if (!arrived) host.PrintLine("Waiting for a controller (Ctrl-C to stop)...");
    });
    host.SetAfterDeviceChange(check);
    // Ctrl-C cannot take the dialog's lock from a signal handler; a watcher
    // turns the flag into the end of the dialog.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load()) {
#ifndef _WIN32
        const timespec tick{0, 50 * 1000 * 1000};
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) g_interrupted.store(true);
#endif
        if (g_interrupted.load()) {
          host.EndDialog(0);
          break;
        }
#ifdef _WIN32
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
#endif
      }
    });
    dlg.DoModal();
    done.store(true);
    watcher.join();
  }
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
#else
  std::signal(SIGINT, previous);
#endif
  (void)options;
  return arrived ? kExitDone : kExitNoController;
}

}  // namespace cli
