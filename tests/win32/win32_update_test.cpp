// The update dialog on the real Win32 dialog, over an emulated controller:
// device changes delivered as window messages, the file-open dialog and the
// message boxes of the system, the worker's changes carried to the dialog's
// thread.
//
// The dialog's thread is this test's own and takes no part in the virtual
// clock (it waits in the system's message loop, not in the clock); the
// worker does. The clock may therefore see the worker waiting for the
// dialog with nobody of its own left to wake it: that is not a deadlock
// here, so its handler does nothing and the dialog's thread wakes it.
#include "app/updatedlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/texts.h"
#include "platform/language.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "dialog/win32/win32_dialog_host.h"
#include "support/test_files.h"
#include "win32_test_support.h"

#include <commctrl.h>

namespace {

using testing_support::PackageBytes;
using testing_support::RecordSpec;
using win32_testing::Answer;
using win32_testing::ModalDriver;

constexpr const wchar_t* kTitle = L"Varnix Update v2.30";

std::wstring WindowText(HWND hwnd) {
  wchar_t text[1024] = {};
  ::GetWindowTextW(hwnd, text, 1024);
  return text;
}

class Win32UpdateTest : public ::testing::Test {
 protected:
  Win32UpdateTest() {
    platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
    clock_.SetDeadlockHandler([](std::size_t) {});
  }
  ~Win32UpdateTest() override { platform::SetUiLanguageOverride(nullptr); }

  void SetUp() override {
    ASSERT_TRUE(win32_testing::HaveDisplay()) << "these tests show dialogs: run them with a display (xvfb-run)";
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
  }

  std::wstring PlugUpdater(const sim::AppUpdaterConfig& config = {}) {
    updater_ = std::make_shared<sim::AppUpdater>(config);
    return bus_.Plug(updater_, kMakerVendorId, kUpdaterProductId);
  }

  // Runs the dialog on this thread; `shown` runs on it once it is up.
  void Run(std::function<void(HWND)> shown) {
    dlg_ = std::make_unique<CUpdateDlg>(platform::Services{&bus_, &host_, &clock_});
    host_.on_shown = std::move(shown);
    dlg_->DoModal();
    dlg_.reset();  // waits for a worker that is still ending
  }

  struct UpdateRun {
    UpdateOutcome outcome = UpdateOutcome::kNone;
    bool label_shown = false;
    int progress = -1;
    std::vector<win32_testing::Box> boxes;
  };

  // One click on the real button; the package picked in the system's file
  // dialog, the version change confirmed, the success message closed; the
  // dialog closed once the worker has ended.
  UpdateRun ClickAndAnswer(const std::wstring& package) {
    ModalDriver driver;
    driver.Queue(Answer(IDOK, package));  // the file
    driver.Queue(Answer(IDOK));           // the confirmation
    driver.Queue(Answer(IDOK));           // the success message
    UpdateRun run;
    Run([&](HWND dialog) {
      dlg_->m_onUpdateEnded = [&, dialog](const UpdateResult& result) {
        run.outcome = result.outcome;
        run.label_shown = ::IsWindowVisible(::GetDlgItem(dialog, platform::kIdSuccessLabel));
        run.progress = static_cast<int>(::SendMessageW(::GetDlgItem(dialog, platform::kIdProgress), PBM_GETPOS, 0, 0));
        ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
      };
      HWND button = ::GetDlgItem(dialog, platform::kIdUpdateButton);
      EXPECT_TRUE(::IsWindowEnabled(button));
      ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(platform::kIdUpdateButton, BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
    });
    run.boxes = driver.Seen();
    return run;
  }

  static void ExpectTheUsualBoxes(const UpdateRun& run) {
    EXPECT_TRUE(run.label_shown);
    EXPECT_EQ(run.progress, 0) << "the bar goes back to 0 once the success message is closed";
    ASSERT_EQ(run.boxes.size(), 3u);
    EXPECT_TRUE(run.boxes[0].file_dialog);
    EXPECT_EQ(run.boxes[0].filter, L"File type(*.dat)");
    EXPECT_EQ(run.boxes[1].text, L"New firmware 1.40 and current is 1.37\n");
    EXPECT_EQ(run.boxes[1].caption, kTitle);
    EXPECT_EQ(run.boxes[1].buttons, (std::vector<int>{IDOK, IDCANCEL}));
    EXPECT_EQ(run.boxes[2].text, L"\n Firmware upgraded! \n");
    EXPECT_EQ(run.boxes[2].caption, kTitle);
    EXPECT_EQ(run.boxes[2].buttons, std::vector<int>{IDOK});
  }

  sim::VirtualClock clock_;
  sim::EmulatedBus bus_{clock_};
  platform::win32::Win32DialogHost host_{win32_testing::Resources(), clock_};
  testing_support::TraceCapture trace_;
  testing_support::TempDir dir_;
  std::shared_ptr<sim::AppUpdater> updater_;
  std::unique_ptr<CUpdateDlg> dlg_;
};

TEST_F(Win32UpdateTest, ArrivalAndRemovalReachTheDialogAsWindowMessages) {
  bool disabled_at_start = false;
  std::wstring title_at_start, title_after_arrival, title_after_removal;
  bool enabled_after_arrival = false, enabled_after_removal = true;
  std::thread user;
  Run([&](HWND dialog) {
    HWND button = ::GetDlgItem(dialog, platform::kIdUpdateButton);
    disabled_at_start = !::IsWindowEnabled(button);
    title_at_start = WindowText(dialog);
    // Each call below reaches the dialog after the device change before it.
    user = std::thread([&, dialog, button] {
      const std::wstring path = PlugUpdater();
      host_.Invoke([&] {
        title_after_arrival = WindowText(dialog);
        enabled_after_arrival = ::IsWindowEnabled(button);
      });
      bus_.Unplug(path);
      host_.Invoke([&] {
        title_after_removal = WindowText(dialog);
        enabled_after_removal = ::IsWindowEnabled(button);
      });
      ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    });
  });
  user.join();
  EXPECT_TRUE(disabled_at_start);
  EXPECT_EQ(title_at_start, kTitle);
  EXPECT_TRUE(enabled_after_arrival);
  EXPECT_EQ(title_after_arrival, std::wstring(kTitle) + L"(DaraZov V1.37)");
  EXPECT_FALSE(enabled_after_removal);
  EXPECT_EQ(title_after_removal, kTitle);
}

TEST_F(Win32UpdateTest, AControllerWithoutFirmwareAtStartShowsTheInstructionsBeforeTheDialog) {
  sim::AppUpdaterConfig config;
  config.firmware_version = VERSION_NO_FIRMWARE;
  PlugUpdater(config);
  ModalDriver driver;
  Run([&](HWND dialog) { ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); });
  const auto boxes = driver.Seen();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, LookupText(kTextInstructions));
  EXPECT_EQ(boxes[0].caption, kTitle);
  EXPECT_FALSE(boxes[0].owner_visible) << "the box comes before the dialog is shown";
}

TEST_F(Win32UpdateTest, AnApplicationModeUpdateThroughTheSystemsFileDialogAndBoxes) {
  PlugUpdater();
  RecordSpec record;
  record.version = 140;
  record.address = 0x08014000;
  record.length = 32 * 40;
  const UpdateRun run = ClickAndAnswer(dir_.Write("update.dat", PackageBytes({record})));
  EXPECT_EQ(run.outcome, UpdateOutcome::kSucceeded);
  EXPECT_EQ(updater_->CommittedImage(), testing_support::ImageBytes(record));
  ExpectTheUsualBoxes(run);
}

TEST_F(Win32UpdateTest, ABootModeUpdateThroughTheSystemsFileDialogAndBoxes) {
  sim::BootLoaderConfig config;
  config.product_id = 0x3009;
  config.version_word = 137;
  auto loader = std::make_shared<sim::BootLoader>(config);
  bus_.Plug(loader, kMakerVendorId, kBootLoaderProductId);
  RecordSpec record;
  record.pid = 0x3009;
  record.version = 140;
  record.address = 0x08003400;
  record.length = 46 * 30;
  const UpdateRun run = ClickAndAnswer(dir_.Write("update.dat", PackageBytes({record})));
  EXPECT_EQ(run.outcome, UpdateOutcome::kSucceeded);
  EXPECT_EQ(loader->VersionWord(), 140u);
  ExpectTheUsualBoxes(run);
}

}  // namespace
