// A controller that comes back while a failed update's worker is ending:
// after the worker's last presence check, before the worker has gone. The
// arrival is then handled by the dialog while the worker still owns the
// channel, so it neither probes nor enables the button; it must be taken up
// once the worker has ended. (Under Wine's HID stack, a user replugging
// right after the failure box met exactly this.)
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <functional>
#include <thread>

#include "app/texts.h"
#include "app/updatedlg.h"
#include "platform/language.h"
#include "emulator/app_updater.h"
#include "emulator/emulated_bus.h"
#include "support/scripted_dialog_host.h"
#include "emulator/virtual_clock.h"
#include "platform/trace.h"
#include "platform/utf.h"
#include "support/test_files.h"

namespace {

using testing_support::RecordSpec;

constexpr std::uint32_t kGenerousMs = 10 * 60 * 1000;

// Counts "My Device detected." lines; and, once armed, runs `hook` when the
// worker writes its last line, before it has ended.
class HookedTrace final : public platform::TraceSink {
 public:
  HookedTrace() : previous_(platform::GetTraceSink()) { platform::SetTraceSink(this); }
  ~HookedTrace() override { platform::SetTraceSink(previous_); }
  void Write(const std::wstring& text) override {
    if (text.find(L"My Device detected.") != std::wstring::npos) detected_.fetch_add(1);
    if (text.find(L"Exit Usb_UpdateThread") != std::wstring::npos && armed_.exchange(false)) hook_();
  }
  std::atomic<int> detected_{0};
  std::atomic<bool> armed_{false};
  std::function<void()> hook_;

 private:
  platform::TraceSink* previous_;
};

TEST(ArrivalWhileUpdatingTest, AControllerBackBeforeTheWorkerEndsIsTakenUpAfterIt) {
  platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  sim::ScriptedDialogHost host(clock);
  HookedTrace trace;
  testing_support::TempDir dir;

  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;
  config.faults.unplug_after = 30;  // drops off part-way through the image
  auto updater = std::make_shared<sim::AppUpdater>(config);
  bus.Plug(updater, kMakerVendorId, kUpdaterProductId);
  host.QueueFileAnswer(
      dir.Write("fw.dat", testing_support::PackageBytes({RecordSpec{.version = 140, .length = 32 * 100}})));

  // Once the failure box has been up, the controller comes back when the
  // worker has made its last presence check (and found nothing) but has not
  // yet ended; the worker goes on once the dialog has handled the arrival.
  trace.hook_ = [&] {
    const int detected = trace.detected_.load();
    bus.Plug(updater, kMakerVendorId, kUpdaterProductId);
    EXPECT_TRUE(host.WaitFor([&](const sim::Screen&) { return trace.detected_.load() > detected; }, kGenerousMs));
  };
  host.SetMessageBoxHook([&](const sim::MessageBoxRecord& box) {
    if (box.text.find(LookupText(kTextUpdateFailure)) != std::wstring::npos) trace.armed_.store(true);
  });

  auto dlg = std::make_unique<CUpdateDlg>(platform::Services{&bus, &host, &clock});
  std::atomic<int> ended{0};
  dlg->m_onUpdateEnded = [&](const UpdateResult&) {
    ended.fetch_add(1);
    clock.NotifyAll();
  };
  std::thread ui = clock.Spawn([&] { dlg->DoModal(); });
  auto enabled = [](const sim::Screen& s) {
    const auto button = s.controls.find(platform::kIdUpdateButton);
    return button != s.controls.end() && button->second.enabled;
  };
  ASSERT_TRUE(host.WaitFor(enabled, kGenerousMs));
  host.PostCommand(platform::kIdUpdateButton);
  ASSERT_TRUE(host.WaitFor([&](const sim::Screen&) { return ended.load() > 0; }, kGenerousMs));
  EXPECT_EQ(dlg->Session().State().LastOutcome(), UpdateOutcome::kFailed);
  EXPECT_FALSE(trace.armed_.load()) << "the controller came back while the worker was ending";

  // The controller is there: the button is enabled and the title shows the
  // version it was asked once the worker had gone.
  EXPECT_TRUE(host.WaitFor(
      [&](const sim::Screen& s) { return enabled(s) && s.title == L"Varnix Update v2.30(DaraZov V1.37)"; },
      kGenerousMs))
      << platform::ToUtf8(host.Title());

  host.PostCommand(platform::kIdCancel);
  clock.Join(ui);
  if (dlg->m_hUpdateThread.joinable()) clock.Join(dlg->m_hUpdateThread);
  platform::SetUiLanguageOverride(nullptr);
}

}  // namespace
