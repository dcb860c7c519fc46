// The update dialog's own behaviour: start-up, device changes, the version
// title, painting while minimised, the button, and shutting down.
#include <gtest/gtest.h>

#include "platform/language.h"
#include "emulator/boot_loader.h"
#include "support/appmode_fixture.h"

namespace {

using testing_support::AppModeFixture;

// Shared set-up for the dialog tests. Handlers with effects on the dialog are run through
// OnDialog, so they execute on its thread and have finished when the helper returns; the state and
// the recorded screen are then read from the test's own thread.
class DialogTest : public AppModeFixture {
 protected:
  // The override is in place before a test body can open the dialog, so the English literals below
  // hold whatever the machine's language. A test that needs another language replaces it before
  // its own OpenDialog.
  DialogTest() { platform::SetUiLanguageOverride([] { return platform::kLangEnUS; }); }
  // The dialog is closed before the override goes, so a running dialog never sees the language
  // change at teardown. One test closes the dialog itself, so CloseDialog has to accept a second
  // call.
  ~DialogTest() override {
    CloseDialog();
    platform::SetUiLanguageOverride(nullptr);
  }
  // Runs fn on the dialog's thread and waits for it.
  void OnDialog(const std::function<void()>& fn) {
    // Written on the dialog's thread and read by the waiting test thread, hence atomic. It is set
    // only after fn returns, so whatever fn did is complete once the wait ends.
    std::atomic<bool> done{false};
    host_.Post([&] {
      fn();
      done.store(true);
      // Storing the flag wakes nobody by itself; this makes the waiter evaluate its predicate
      // again.
      clock_.NotifyAll();
    });
    ASSERT_TRUE(host_.WaitFor([&](const sim::Screen&) { return done.load(); }, kGenerousMs));
  }
  void DeviceChange(std::uint32_t event) {
    OnDialog([&] { dlg_->OnDeviceChange(event, 0); });
  }
  // The plain title. A version suffix follows it directly, with no space between: "Varnix Update
  // v2.30(DaraZov V1.37)".
  static constexpr const wchar_t* kTitle = L"Varnix Update v2.30";
};

TEST_F(DialogTest, StartWithoutAControllerDisablesTheButtonAndProbesNothing) {
  OpenDialog();
  const sim::Screen s = host_.Snapshot();
  EXPECT_EQ(s.title, kTitle);
  EXPECT_FALSE(s.controls.at(platform::kIdUpdateButton).enabled);
  EXPECT_EQ(s.controls.at(platform::kIdUpdateButton).text, L"USB Update");
  EXPECT_FALSE(s.controls.at(platform::kIdSuccessLabel).visible);
  EXPECT_EQ(s.controls.at(platform::kIdSuccessLabel).text, L"Firmware upgraded!");
  EXPECT_EQ(s.controls.at(platform::kIdInstructions).text, Text(14));
  EXPECT_EQ(s.controls.at(platform::kIdProgress).range_upper, 100);
  EXPECT_EQ(s.controls.at(platform::kIdProgress).pos, 0);
  EXPECT_TRUE(s.message_boxes.empty());
  // Fatal on purpose: the lines below index both entries.
  ASSERT_EQ(s.icons.size(), 2u);
  EXPECT_EQ(s.icons[0].icon, host_.IconHandle(platform::kIdIcon));
  EXPECT_TRUE(s.icons[0].big);
  EXPECT_FALSE(s.icons[1].big);
  EXPECT_EQ(s.wrong_thread_calls, 0);
  EXPECT_EQ(dlg_->Session().State().Idle(), 1);
  EXPECT_EQ(dlg_->Session().App().TransferState(), 3);
  EXPECT_EQ(dlg_->Session().DeviceVersion(), VERSION_UNKNOWN);
  // An empty wire log is the proof that start-up sent nothing, which the state checks above could
  // not show alone.
  EXPECT_TRUE(bus_.WireLog().empty());
}

TEST_F(DialogTest, TheVersionLearntAtStartShowsAfterTheNextChange) {
  sim::AppUpdaterConfig config;
  config.firmware_version = 0x89;
  PlugUpdater(config);
  OpenDialog();
  // The word 0x89 is 137 with an empty upper half, which reads as V1.37 without a beta part. The
  // session already knows it here, although the title does not show it until the device change
  // below.
  EXPECT_EQ(dlg_->Session().DeviceVersion(), 0x89u);
  EXPECT_EQ(host_.Title(), kTitle) << "initialisation ends with the plain title";
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);
  DeviceChange(platform::kDevNodesChanged);
  EXPECT_EQ(host_.Title(), std::wstring(kTitle) + L"(DaraZov V1.37)");
  // An arrival probes again too.
  updater_->SetFirmwareVersion((3u << 16) | 140);
  DeviceChange(platform::kDeviceArrival);
  // The new word carries 3 in its upper 16 bits and 140 in its lower ones, giving V1.40 and beta3.
  // The old 1.37 in the title would mean the arrival had not read the controller again.
  EXPECT_EQ(host_.Title(), std::wstring(kTitle) + L"(DaraZov V1.40 beta3)");
}

TEST_F(DialogTest, VersionTitles) {
  OpenDialog();
  // The low 16 bits are the version times a hundred and the high 16 bits the beta number, left out
  // when zero. So 0x1F6 is 502 and shows as V5.02, 1000 shows as V10.00, and 0xFFFF0000 has
  // version 0 with beta 65535.
  struct Case {
    std::uint32_t word;
    const wchar_t* suffix;
  } cases[] = {
      {(2u << 16) | 137, L"(DaraZov V1.37 beta2)"},
      {0x1F6, L"(DaraZov V5.02)"},
      {1u << 16, L"(DaraZov V0.00 beta1)"},
      {0xFFFF0000u, L"(DaraZov V0.00 beta65535)"},
      {1000, L"(DaraZov V10.00)"},
  };
  for (const Case& c : cases) {
    // The word is put straight into the state, so the formatting is tested with no controller
    // plugged in.
    dlg_->Session().State().SetDeviceVersion(c.word);
    OnDialog([&] { dlg_->ShowDeviceVersion(); });
    EXPECT_EQ(host_.Title(), std::wstring(kTitle) + c.suffix) << std::hex << c.word;
    // The trace is not cleared between cases; the count is still one because every case uses a
    // different word.
    EXPECT_EQ(trace_.Count(platform::Format(L"cur_devVersion 0x%x\n", c.word)), 1);
  }
  // No valid firmware: the instructions in a box, the title stays.
  const std::wstring before = host_.Title();
  dlg_->Session().State().SetDeviceVersion(VERSION_NO_FIRMWARE);
  OnDialog([&] { dlg_->ShowDeviceVersion(); });
  // The title still holds the V10.00 suffix of the last case, so this also shows that it is not
  // reset to the plain one.
  EXPECT_EQ(host_.Title(), before);
  const auto boxes = host_.MessageBoxes();
  // One box in total, so none of the ordinary versions above opened one.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, Text(14));
  EXPECT_EQ(boxes[0].caption, kTitle);
  EXPECT_EQ(boxes[0].buttons, platform::MsgBoxButtons::kOk);
}

TEST_F(DialogTest, AControllerWithoutFirmwareAtStartShowsTheInstructionsFirst) {
  sim::AppUpdaterConfig config;
  config.firmware_version = VERSION_NO_FIRMWARE;
  PlugUpdater(config);
  OpenDialog();
  const sim::Screen s = host_.Snapshot();
  ASSERT_EQ(s.message_boxes.size(), 1u);
  EXPECT_EQ(s.message_boxes[0].text, Text(14));
  EXPECT_EQ(s.title, kTitle);
}

TEST_F(DialogTest, RemovalAndArrivalFollowThePresenceCheck) {
  const std::wstring path = PlugUpdater();
  OpenDialog();
  DeviceChange(platform::kDevNodesChanged);
  ASSERT_NE(host_.Title(), kTitle);

  // A removal while the controller is still there changes nothing.
  DeviceChange(platform::kDeviceRemoveComplete);
  EXPECT_NE(host_.Title(), kTitle);
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);

  bus_.Unplug(path);  // posts the removal itself
  ASSERT_TRUE(host_.WaitFor(
      [](const sim::Screen& s) {
        // Both conditions are awaited together, because the button and the title are separate
        // changes and one may be seen before the other.
        return !s.controls.at(platform::kIdUpdateButton).enabled && s.title == kTitle;
      },
      kGenerousMs));
  EXPECT_GE(trace_.Count(std::wstring(kTitle)), 1) << "the title is written as a trace line";

  // An arrival that finds nothing changes nothing more; a node change
  // without the controller resets the title.
  DeviceChange(platform::kDeviceArrival);
  EXPECT_FALSE(host_.Control(platform::kIdUpdateButton).enabled);
  PlugUpdater();
  const std::wstring with_version = std::wstring(kTitle) + L"(DaraZov V1.37)";
  // No device change is sent by hand here: plugging the controller in has to be enough to bring
  // the version and the button back.
  ASSERT_TRUE(host_.WaitFor([&](const sim::Screen& s) { return s.title == with_version; }, kGenerousMs));
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);
}

TEST_F(DialogTest, OtherEventCodesAreIgnored) {
  OpenDialog();
  // Drops the lines written during start-up, so the counts below cover only the two events sent
  // here.
  trace_.Clear();
  bool result = false;
  OnDialog([&] { result = dlg_->OnDeviceChange(0x0018 /*DBT_CONFIGCHANGED*/, 0); });
  EXPECT_TRUE(result);
  EXPECT_EQ(trace_.Count(L"My Device"), 0);
  // The code is compared on its low 16 bits.
  OnDialog([&] { result = dlg_->OnDeviceChange(0x10007, 0); });
  // 0x10007 cut to its low 16 bits is 0x0007, the node change code, so the presence check runs and
  // reports no device. The single line also shows that the ignored code wrote none.
  EXPECT_EQ(trace_.Count(L"My Device not detected."), 1);
}

TEST_F(DialogTest, MinimisedIconIsCentredWithTruncatingDivision) {
  OpenDialog();
  host_.SetIconic(true);
  host_.SetSystemIconSize({32, 32});
  struct Case {
    // The expected values follow (client - 32 + 1) / 2, rounded towards zero. For 37 that is 6 / 2
    // = 3; for 0 it is -31 / 2 = -15, and for 20 it is -11 / 2 = -5. Rounding down, as a right
    // shift would, gives -16 and -6 instead.
    int cx, cy, x, y;
  } cases[] = {{36, 36, 2, 2}, {37, 37, 3, 3}, {0, 0, -15, -15}, {100, 20, 34, -5}};
  for (const Case& c : cases) {
    host_.SetClientSize({c.cx, c.cy});
    OnDialog([&] { dlg_->OnPaint(); });
    const auto paints = host_.Snapshot().minimised_paints;
    ASSERT_FALSE(paints.empty());
    // Paints pile up over the cases, so only the last one belongs to this size.
    EXPECT_EQ(paints.back().at.x, c.x) << c.cx;
    EXPECT_EQ(paints.back().at.y, c.y) << c.cy;
    EXPECT_EQ(paints.back().icon, host_.IconHandle(platform::kIdIcon));
  }
  host_.SetIconic(false);
  OnDialog([&] { dlg_->OnPaint(); });
  EXPECT_EQ(host_.Snapshot().default_paints, 1);
  void* drag = nullptr;
  OnDialog([&] { drag = dlg_->OnQueryDragIcon(); });
  EXPECT_EQ(drag, host_.IconHandle(platform::kIdIcon));
}

TEST_F(DialogTest, AClickOnAControllerThatCannotBeOpenedStartsNothing) {
  const std::wstring path = PlugUpdater();
  OpenDialog();
  // Only opening for writing fails, so the controller still counts as present and the button stays
  // enabled after the click.
  bus_.SetOpenFailure(path, platform::OpenMode::kWrite);
  OnDialog([&] { dlg_->OnCommand(platform::kIdUpdateButton, 0); });
  EXPECT_FALSE(dlg_->Session().UpdateRunning());
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);
  EXPECT_FALSE(host_.Control(platform::kIdSuccessLabel).visible);
  EXPECT_EQ(dlg_->Session().State().Idle(), 1);
  EXPECT_EQ(updater_->Counts().get_device_info, 0u);
}

TEST_F(DialogTest, ADeviceChangeDuringAnUpdateNeitherProbesNorEnablesTheButton) {
  PlugUpdater();
  OpenDialog();
  // Start-up may already have probed, so the later check compares with this count and not with
  // zero.
  const std::uint32_t probes_before = updater_->Counts().get_firmware_version;
  // The user sits in the file dialog while a device change arrives.
  std::vector<bool> enabled_during;
  host_.SetFileDialogHook([&](const platform::OpenFileRequest&) {
    dlg_->OnDeviceChange(platform::kDevNodesChanged, 0);
    enabled_during.push_back(host_.Control(platform::kIdUpdateButton).enabled);
    dlg_->OnDeviceChange(platform::kDeviceArrival, 0);
    enabled_during.push_back(host_.Control(platform::kIdUpdateButton).enabled);
  });
  // An empty answer stands for the user cancelling the file dialog, which gives the kCancelled
  // outcome checked at the end.
  host_.QueueFileAnswer(std::nullopt);
  host_.PostCommand(platform::kIdUpdateButton);
  // This wait must come first. Before the click is handled no update is running, so the wait below
  // could pass at once without testing anything.
  ASSERT_TRUE(host_.WaitFor([](const sim::Screen& s) { return !s.file_requests.empty(); }, kGenerousMs));
  ASSERT_TRUE(host_.WaitFor([&](const sim::Screen&) { return !dlg_->Session().UpdateRunning(); }, kGenerousMs));
  EXPECT_EQ(updater_->Counts().get_firmware_version, probes_before) << "no probe on the worker's channel";
  EXPECT_EQ(enabled_during, (std::vector<bool>{false, false}));
  // Once the worker has ended, the button follows the presence check.
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);
  EXPECT_EQ(dlg_->Session().State().LastOutcome(), UpdateOutcome::kCancelled);
}

TEST_F(DialogTest, ClosingTheDialogDuringAnUpdateStopsTheWorker) {
  sim::AppUpdaterConfig config;
  // Slows the controller down so that the transfer is still going when the dialog is closed.
  config.faults.slow_ms = 50;
  PlugUpdater(config);
  OpenDialog();
  OfferPackage({{.pid = 0x3009, .version = 140, .address = 0x08004000, .length = 64 * 1024}});
  host_.PostCommand(platform::kIdUpdateButton);
  // Close once the transfer is under way.
  ASSERT_TRUE(host_.WaitFor(
      [](const sim::Screen& s) { return s.controls.at(platform::kIdProgress).pos >= 10; }, kGenerousMs));
  CloseDialog();
  // Checked straight after CloseDialog returns: the interrupted image must be neither ended nor
  // committed.
  EXPECT_EQ(updater_->Counts().commits, 0u);
  EXPECT_EQ(updater_->Counts().set_firmware_end, 0u);
}

}  // namespace

namespace {

TEST_F(DialogTest, ABootLoaderThatCouldNotBeProbedIsExaminedBeforeItIsWritten) {
  // A 0x6007 boot loader is probed at start and its layout learnt.
  sim::BootLoaderConfig alt;
  alt.product_id = 0x6007;
  auto first = std::make_shared<sim::BootLoader>(alt);
  const std::wstring first_path = bus_.Plug(first, kMakerVendorId, kBootLoaderProductId);
  OpenDialog();
  // Shows that the first layout really was learnt. Without this the test could pass with no stale
  // address to get wrong.
  ASSERT_EQ(dlg_->Session().Boot().ImageBase(), 0x01018000u);

  // It is swapped for a 0x3009 boot loader whose channel cannot be opened
  // when it arrives, so no probe examines it.
  bus_.Unplug(first_path);
  auto second = std::make_shared<sim::BootLoader>(sim::BootLoaderConfig{});
  const std::wstring second_path = L"\\\\?\\hid#vid_f055&pid_3208#second";
  // The path is chosen by the test so that the failure can be set before plugging in; afterwards
  // the arrival might already have opened the channel.
  bus_.SetOpenFailure(second_path, platform::OpenMode::kRead);
  bus_.Plug(second, kMakerVendorId, kBootLoaderProductId, second_path);
  // Items run in order: once this one has run, the arrival has been handled.
  OnDialog([] {});
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);
  // Lifted only after the arrival has been handled, so the update is the first chance to examine
  // this device.
  bus_.SetOpenFailure(second_path, platform::OpenMode::kRead, false);

  OfferPackage({{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 100}});
  ASSERT_EQ(RunUpdate(), UpdateOutcome::kSucceeded);
  // The image went where this device keeps it, not where the first one did.
  std::vector<std::uint8_t> expected = testing_support::ImageBytes({.length = 100});
  // This layout keeps the version word 0x34 bytes into the image.
  const std::uint8_t version[4] = {140, 0, 0, 0};
  // The version 140 is stored low byte first at offsets 0x34 to 0x37, so the flash differs from
  // the package's bytes there.
  std::copy(version, version + 4, expected.begin() + 0x34);
  EXPECT_EQ(second->Flash(0x08003400, 100), expected);
  // A write at the first device's base, 0x01018000, would be caught here even if the right range
  // were also filled.
  EXPECT_TRUE(second->StrayWrites().empty());
}

}  // namespace

namespace {

// A controller another program holds: the dialog writes nothing to it, and
// a click says why, in the user's language; once it is free it updates.
struct HeldCase {
  std::uint16_t lang;
  const wchar_t* box;
};
// Runs the same body once per language, on top of the dialog fixture.
class HeldControllerTest : public DialogTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldControllerTest, IsLeftAloneAndTheClickSaysSo) {
  // Replaces the English override from the base constructor; the base destructor clears it.
  platform::SetUiLanguageOverride([lang = GetParam().lang] { return lang; });
  const std::wstring path = PlugUpdater();
  bus_.SetHeldElsewhere(path);
  OpenDialog();
  EXPECT_EQ(host_.Snapshot().title, kTitle) << "no version was read";
  OnDialog([&] { dlg_->OnCommand(platform::kIdUpdateButton, 0); });
  EXPECT_FALSE(dlg_->Session().UpdateRunning());
  EXPECT_EQ(dlg_->Session().State().LastOutcome(), UpdateOutcome::kFailed);
  // The recorded reason is the same English text in both runs; only the box follows the user's
  // language.
  EXPECT_EQ(dlg_->Session().State().LastFailure(), L"the controller is in use by another program");
  const auto boxes = host_.MessageBoxes();
  // Exactly one box, so opening the dialog on a held controller stayed silent and only the click
  // spoke.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, GetParam().box);
  EXPECT_EQ(boxes[0].caption, kTitle);
  EXPECT_TRUE(bus_.WireLog().empty()) << "nothing was written to the held controller";
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled) << "the user may try again";

  // Free again: the next change probes it and a click updates.
  bus_.SetHeldElsewhere(path, false);
  DeviceChange(platform::kDevNodesChanged);
  EXPECT_EQ(host_.Snapshot().title, std::wstring(kTitle) + L"(DaraZov V1.37)");
  OfferPackage({{.pid = 0x3009, .version = 140, .address = 0x08004000, .length = 256}});
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kSucceeded);
  // The package's version, 140, has replaced the 137 shown in the title, so the earlier refusal
  // left nothing behind that blocks an update.
  EXPECT_EQ(updater_->FirmwareVersion(), 140u);
}

INSTANTIATE_TEST_SUITE_P(
    BothLanguages, HeldControllerTest,
    ::testing::Values(
        HeldCase{platform::kLangEnUS,
                 L"The controller is in use by another program. Close that program, then try again."},
        HeldCase{platform::kLangZhCN, L"手柄正被另一个程序使用。请先关闭那个程序，再重试。"}));

}  // namespace
