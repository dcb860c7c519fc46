// varnix-update.exe: the update dialog over the real Windows services.
// First: the dialog layer declares constants (IDOK, MB_OK...) that
// <windows.h> defines as macros; this file uses neither.
#include "app/updateapp.h"

#include "platform/win32/win32_windows.h"

#include <commctrl.h>

#include <memory>

#include "platform/clock.h"
#include "platform/trace.h"
#include "dialog/win32/win32_dialog_host.h"
#include "platform/win32/win32_awake.h"
#include "platform/win32/win32_hid_bus.h"
#include "platform/win32/win32_trace.h"

namespace {
platform::RealClock g_clock;
platform::win32::Win32HidBus g_hidBus;
const std::unique_ptr<platform::Awake> g_awake = platform::win32::MakeWin32Awake();
platform::win32::Win32DialogHost g_dialogHost(::GetModuleHandleW(nullptr), g_clock);
}  // namespace

// The one application object, constructed before the entry point runs.
CUpdateApp theApp(platform::Services{&g_hidBus, &g_dialogHost, &g_clock, g_awake.get()});

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*command_line*/, int /*show*/) {
  // Template 102 holds a progress bar, a common control.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);

  platform::win32::DebugOutputTraceSink trace(platform::win32::DebugOutputTraceSink::FileFromEnvironment());
  platform::SetTraceSink(&trace);
  // Runs the dialog to its end; the program has no message loop of its own.
  theApp.InitInstance();
  platform::SetTraceSink(nullptr);
  return 0;
}
