// The application-mode flow end to end: the connect-time probe, a whole
// update against the emulated updater, the device's failures, silence and
// removal, and messages that come when no update of ours is under way. The
// protocol through an update session; what the dialog shows of it (title,
// boxes and their timing, label, button) through the dialog.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/scripted_device.h"
#include "platform/utf.h"
#include "support/app_session_fixture.h"
#include "support/appmode_fixture.h"

namespace {

using testing_support::AppModeFixture;
using testing_support::AppSessionFixture;
using testing_support::ImageBytes;
using testing_support::RecordSpec;
using Bytes = std::vector<std::uint8_t>;

const std::wstring kTitle = L"Varnix Update v2.30";

// Device messages as report payloads: length byte, then the message.
const char* const kVersionQuery = "05 00 16 01 00 04";
const char* const kDeviceInfoRequest = "05 00 1A 01 00 00";
const char* const kEndCommand = "05 00 16 01 00 02";
const char* const kDataRequest = "05 00 16 01 00 14";

// Payload length bytes of the data messages among `sent`, in order.
std::vector<int> DataLengthsIn(const std::vector<Bytes>& sent) {
  std::vector<int> out;
  for (const Bytes& p : sent)
    if (p[0] >= 5 && p[1] == 0x00 && p[2] == FIRMWARE_PACKET && p[5] == SET_FIRMWARE_DATA) out.push_back(p[0]);
  return out;
}

// How many of `sent` start with `hex`.
int CountStartingWith(const std::vector<Bytes>& sent, const char* hex) {
  const Bytes want = sim::Hex(hex);
  int n = 0;
  for (const Bytes& p : sent)
    if (std::equal(want.begin(), want.end(), p.begin())) ++n;
  return n;
}

class AppFlowDialogTest : public AppModeFixture {
 protected:
  using AppModeFixture::Sent;
  // Payload length bytes of the data messages sent, in order.
  std::vector<int> DataMessageLengths() { return DataLengthsIn(Sent()); }
  // Output reports that start with `hex`.
  int Sent(const char* hex) { return CountStartingWith(Sent(), hex); }
  std::vector<int> Progress() { return host_.Control(platform::kIdProgress).positions; }

  // Runs one update of `records` against the plugged updater, confirming.
  UpdateOutcome Update(const std::vector<RecordSpec>& records) {
    OfferPackage(records);
    host_.QueueMessageBoxAnswer(platform::MsgBoxResult::kOk);
    return RunUpdate();
  }
};

// The same views of the wire, for a session.
class AppFlowTest : public AppSessionFixture {
 protected:
  std::vector<Bytes> Sent() {
    std::vector<Bytes> out;
    for (const sim::WireRecord& r : bus_.WireLog())
      if (r.direction == platform::WireDirection::kOut) out.emplace_back(r.bytes.begin() + 1, r.bytes.end());
    return out;
  }
  std::vector<int> DataMessageLengths() { return DataLengthsIn(Sent()); }
  int Sent(const char* hex) { return CountStartingWith(Sent(), hex); }
  std::wstring PlugDevice(std::shared_ptr<sim::Device> device) {
    path_ = bus_.Plug(std::move(device), kMakerVendorId, kUpdaterProductId);
    return path_;
  }
  // The write phase's progress, as the bar would show it.
  std::vector<int> Progress() { return observer_.WritePercents(); }

  // Runs one update of `records` against the plugged updater, confirming.
  UpdateOutcome Update(const std::vector<RecordSpec>& records) {
    OfferPackage(records);
    return RunUpdate();
  }
};

// --- The connect-time probe ---

TEST_F(AppFlowDialogTest, ProbeLearnsTheVersionAndANodeChangeShowsIt) {
  sim::AppUpdaterConfig config;
  config.firmware_version = 0x89;
  PlugUpdater(config);
  OpenDialog();
  EXPECT_EQ(dlg_->Session().DeviceVersion(), 0x89u);
  EXPECT_EQ(host_.Title(), kTitle) << "initialisation ends on the plain title";
  EXPECT_EQ(trace_.Count(L"cur_devVersion 0x89\n"), 2) << "the probe's line and the tagged one of the title";

  struct Case {
    std::uint32_t word;
    std::wstring suffix;
  };
  const std::vector<Case> cases = {
      {0x89, L"(DaraZov V1.37)"},
      {0x0002008C, L"(DaraZov V1.40 beta2)"},
      {0x1F6, L"(DaraZov V5.02)"},
      {0x00010000, L"(DaraZov V0.00 beta1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    updater_->SetFirmwareVersion(c.word);
    host_.PostDeviceChange(platform::kDevNodesChanged);
    Settle();
    EXPECT_EQ(dlg_->Session().DeviceVersion(), c.word);
    EXPECT_EQ(host_.Title(), kTitle + c.suffix);
  }
  EXPECT_TRUE(host_.MessageBoxes().empty());
}

TEST_F(AppFlowDialogTest, DeviceWithoutFirmwareGetsTheInstructions) {
  sim::AppUpdaterConfig config;
  config.firmware_version = VERSION_NO_FIRMWARE;
  PlugUpdater(config);
  OpenDialog();
  const sim::Screen screen = host_.Snapshot();
  ASSERT_EQ(screen.message_boxes.size(), 1u);
  EXPECT_EQ(screen.message_boxes[0].text, Text(kTextInstructions));
  EXPECT_EQ(screen.message_boxes[0].caption, kTitle);
  for (const std::wstring& t : screen.titles) EXPECT_EQ(t.find(L"DaraZov"), std::wstring::npos) << t;
  EXPECT_EQ(dlg_->Session().DeviceVersion(), VERSION_NO_FIRMWARE);
}

// The probe holds the dialog's thread; a silent device must not keep it.
TEST_F(AppFlowTest, ProbeOfASilentDeviceEnds) {
  sim::AppUpdaterConfig config;
  config.faults.silent = true;
  PlugUpdater(config);
  const platform::Micros start = clock_.Now();
  Open();
  EXPECT_EQ(session_->DeviceVersion(), VERSION_UNKNOWN);
  EXPECT_TRUE(observer_.Examined().empty()) << "no version to show";
  EXPECT_EQ(trace_.Count(L"recv() failed with error code 0x102\n"), kProbeMaxFailedReads);
  EXPECT_EQ(updater_->Counts().request_resend, static_cast<std::uint32_t>(kProbeMaxFailedReads));
  EXPECT_EQ(Sent("05 00 1D 01 00 00"), kProbeMaxFailedReads) << "each failed read asks for a resend";
  EXPECT_EQ(trace_.Count(L"no version report after"), 1);
  EXPECT_EQ(clock_.Now() - start, platform::MsToUs(200) * kProbeMaxFailedReads) << "200 ms per read";
  EXPECT_TRUE(session_->m_hid.DeviceFound() == 1) << "the device is there";
}

// A device that talks without ever giving its version ends the probe too.
TEST_F(AppFlowTest, ProbeOfAChattyDeviceEnds) {
  std::vector<Bytes> chatter(100, sim::Hex("05 01 16 01 00 04"));  // lead byte 1: not ours
  PlugDevice(std::make_shared<sim::ScriptedDevice>(
      std::vector<sim::ScriptedDevice::Row>{{sim::Hex(kVersionQuery), chatter}}));
  Open();
  EXPECT_EQ(session_->DeviceVersion(), VERSION_UNKNOWN);
  EXPECT_EQ(trace_.Count(L" 5 Bytes received from sender\n"), 60);
  EXPECT_EQ(trace_.Count(L"no version report after 60 reads (0 failed)"), 1);
}

// Messages the probe does not wait for are passed over: a data request
// before initialisation has set a transfer state, a foreign lead byte, a
// type the host does not know; the version report then ends the probe.
TEST_F(AppFlowTest, ProbePassesOverOtherMessages) {
  auto device = std::make_shared<sim::ScriptedDevice>(std::vector<sim::ScriptedDevice::Row>{
      {sim::Hex(kVersionQuery),
       {sim::Hex(kDataRequest), sim::Hex("05 01 16 01 00 04"), sim::Hex("05 00 04 01 00 00"),
        sim::Hex("0B 00 16 07 00 04 04 00 8C 00 02 00")}},
  });
  PlugDevice(device);
  Open();
  EXPECT_EQ(session_->DeviceVersion(), 0x0002008Cu);
  EXPECT_EQ(device->Problems(), "") << "nothing was sent in reply to the other messages";
  EXPECT_EQ(trace_.Count(L" 5 Bytes received from sender\n"), 3);
  EXPECT_EQ(trace_.Count(L" 11 Bytes received from sender\n"), 1);
  EXPECT_EQ(trace_.Count(L"SendFirmwarePacket cmd 2"), 0);
}

// --- A whole update ---

TEST_F(AppFlowDialogTest, HundredByteImageGoesInFourChunks) {
  PlugUpdater();
  OpenDialog();
  const RecordSpec record{.version = 140, .length = 100};
  EXPECT_EQ(Update({record}), UpdateOutcome::kSucceeded);

  EXPECT_EQ(DataMessageLengths(), (std::vector<int>{39, 39, 39, 11}));
  EXPECT_EQ(Sent(kEndCommand), 1);
  EXPECT_EQ(Progress(), (std::vector<int>{0, 64, 96, 100, 0}));
  EXPECT_EQ(updater_->CommittedImage(), ImageBytes(record)) << "the flash holds exactly the image";
  EXPECT_EQ(updater_->FirmwareVersion(), 140u);
  EXPECT_EQ(updater_->GetTransfer().stray_bytes, 0u);

  const std::vector<sim::MessageBoxRecord> boxes = host_.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);  // the confirmation, then the success
  EXPECT_EQ(boxes[1].text, L"\n Firmware upgraded! \n");
  EXPECT_EQ(boxes[1].caption, kTitle);
  EXPECT_EQ(boxes[1].buttons, platform::MsgBoxButtons::kOk);
  EXPECT_TRUE(host_.Control(platform::kIdSuccessLabel).visible);
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);
  EXPECT_FALSE(dlg_->Session().Personality().Transfer().StreamOpen());
  EXPECT_EQ(dlg_->Session().App().TransferState(), 3);
  EXPECT_EQ(dlg_->Session().Personality().Transfer().Sent(), 100u);

  EXPECT_EQ(trace_.Count(L"send() is OK!\nBytes Sent: 1\n"), 1);
  EXPECT_EQ(trace_.Count(L"firmware type 1\n"), 2);
  EXPECT_EQ(trace_.Count(L"serial 470031 3436510b 20333750\n"), 2);
  EXPECT_EQ(trace_.Count(L"Boot serial 32001d 3130470e 39383533\n"), 1);
  EXPECT_EQ(trace_.Count(L"m_boot_version 0x105\n"), 1);
  EXPECT_EQ(trace_.Count(L"m_darazov_hw_type 0\n"), 1);
  EXPECT_EQ(trace_.Count(L"update file is 0x64\n"), 1);
  EXPECT_EQ(trace_.Count(L"\nSET_FIRMWARE_DATA read_pos 32 offset 0x40\n\n"), 1);
  EXPECT_EQ(trace_.Count(L"\nSET_FIRMWARE_DATA read_pos 4 offset 0x64\n\n"), 1);
  EXPECT_EQ(trace_.Count(L"update successful\n"), 1);
  EXPECT_EQ(trace_.Count(L"Exit Usb_UpdateThread\n"), 1);

  // The next click starts afresh: the label goes first.
  host_.QueueFileAnswer(std::nullopt);
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kCancelled);
  EXPECT_FALSE(host_.Control(platform::kIdSuccessLabel).visible);
}

// The last chunk stops at the end of the image even when the package goes
// on: the device gets no byte of the next record.
TEST_F(AppFlowTest, LastChunkStopsAtTheImageEnd) {
  PlugUpdater();
  Open();
  const RecordSpec record{.version = 140, .length = 100, .seed = 3};
  EXPECT_EQ(Update({record, RecordSpec{.pid = 0x1234, .length = 64}}), UpdateOutcome::kSucceeded);
  EXPECT_EQ(DataMessageLengths(), (std::vector<int>{39, 39, 39, 11}));
  EXPECT_EQ(session_->Personality().Transfer().Sent(), 100u);
  EXPECT_EQ(updater_->GetTransfer().stray_bytes, 0u);
  EXPECT_EQ(updater_->CommittedImage(), ImageBytes(record));
  for (int pos : Progress()) EXPECT_LE(pos, 100);
}

// An image shorter than a chunk: all of it in the first answer, then a data
// message without data, which completes the transfer, then the end.
TEST_F(AppFlowTest, TwentyByteImage) {
  PlugUpdater();
  Open();
  const RecordSpec record{.version = 141, .length = 20};
  EXPECT_EQ(Update({record}), UpdateOutcome::kSucceeded);
  EXPECT_EQ(DataMessageLengths(), (std::vector<int>{27, 5}));
  EXPECT_EQ(updater_->Counts().empty_data, 1u);
  EXPECT_EQ(Sent(kEndCommand), 1);
  EXPECT_EQ(Progress(), (std::vector<int>{100}));
  EXPECT_EQ(updater_->CommittedImage(), ImageBytes(record));
}

// With a product of the other layout, the record found by product id is the
// one streamed, not the package's first.
TEST_F(AppFlowTest, SelectedRecordIsStreamed) {
  PlugUpdater();
  Open();
  session_->App().CarryProduct(0x6007);
  const RecordSpec first{.pid = 0x6006, .version = 150, .length = 1000, .seed = 1};
  const RecordSpec second{.pid = 0x6007, .version = 151, .length = 100, .seed = 9};
  EXPECT_EQ(Update({first, second}), UpdateOutcome::kSucceeded);
  EXPECT_EQ(session_->Personality().Transfer().RecordOffset(), 1028);
  EXPECT_EQ(updater_->CommittedImage(), ImageBytes(second));
  EXPECT_EQ(updater_->FirmwareVersion(), 151u);
}

// --- Endings other than success ---

TEST_F(AppFlowTest, FirmwareTypeDecidesWhetherTheUpdateGoesOn) {
  PlugUpdater();
  Open();
  struct Case {
    std::uint8_t type;
    bool selects;
  };
  for (const Case& c : std::vector<Case>{{2, false}, {0, false}, {200, true}, {1, true}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    updater_->SetFirmwareType(c.type);
    const int asked = observer_.PackagesAsked();
    const std::vector<UpdateObserver::Notice> told = observer_.Notices();
    const int idle = observer_.Idle();
    trace_.Clear();
    const UpdateOutcome outcome = RunUpdate();
    EXPECT_EQ(session_->App().FirmwareType(), c.type);
    std::vector<UpdateObserver::Notice> expected = told;
    if (c.selects) {
      EXPECT_EQ(outcome, UpdateOutcome::kCancelled);
      EXPECT_EQ(observer_.PackagesAsked(), asked + 1);
    } else {
      EXPECT_EQ(outcome, UpdateOutcome::kRefused);
      EXPECT_EQ(observer_.PackagesAsked(), asked) << "the package is not touched";
      expected.push_back(UpdateObserver::Notice::kUseBootMode);
    }
    EXPECT_EQ(observer_.Notices(), expected);
    EXPECT_EQ(trace_.Count(L"Exit Usb_UpdateThread\n"), 1);
    EXPECT_EQ(observer_.Idle(), idle + 1) << "the worker lets go of the controller";
  }
}

TEST_F(AppFlowTest, DeviceReportedFailures) {
  PlugUpdater();
  Open();
  for (std::uint8_t code : {FIRMWARE_ERROR_A, FIRMWARE_ERROR_B}) {
    SCOPED_TRACE(static_cast<int>(code));
    sim::Faults faults;
    faults.error_code = code;
    faults.error_percent = 50;
    updater_->SetFaults(faults);
    const std::size_t asked = observer_.Confirmations().size();
    const std::size_t failures = observer_.Failures().size();
    std::vector<UpdateObserver::Notice> expected = observer_.Notices();
    expected.push_back(UpdateObserver::Notice::kUpdateFailure);
    EXPECT_EQ(Update({RecordSpec{.length = 320}}), UpdateOutcome::kFailed);
    EXPECT_EQ(observer_.Confirmations().size(), asked + 1);
    EXPECT_EQ(observer_.Notices(), expected);
    EXPECT_NE(result_.failure.find(code == FIRMWARE_ERROR_A ? L"0x15" : L"0x18"), std::wstring::npos);
    EXPECT_FALSE(session_->Personality().Transfer().StreamOpen());
    EXPECT_EQ(session_->App().TransferState(), 2) << "the state stays until the next selection";
    EXPECT_EQ(observer_.Succeeded(), 0);
    ASSERT_EQ(observer_.Failures().size(), failures + 1);
    EXPECT_TRUE(observer_.Failures().back()) << "the controller is still there";
    EXPECT_TRUE(updater_->CommittedImage().empty());
  }

  // A late data request in that state finds the package closed: it is
  // passed over, nothing is read and nothing is sent.
  const std::size_t reports = bus_.WireLog().size();
  const std::uint8_t request[] = {GET_FIRMWARE_DATA, 0, 0};
  session_->App().OnFirmwarePacket(request);
  EXPECT_EQ(bus_.WireLog().size(), reports);
  EXPECT_EQ(trace_.Count(L"GET_FIRMWARE_DATA with no transfer under way"), 1);
}

// The updater, falling silent once it has answered `data_messages` data
// messages.
class FallsSilent final : public sim::Device {
 public:
  FallsSilent(std::shared_ptr<sim::AppUpdater> inner, std::uint32_t data_messages)
      : inner_(std::move(inner)), after_(data_messages) {}
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    const bool taken = inner_->OnOutputReport(report, io);
    if (inner_->Counts().set_firmware_data >= after_) inner_->SetFaults(sim::Faults{.silent = true});
    return taken;
  }
  void OnPlugged(sim::DeviceIo& io) override { inner_->OnPlugged(io); }

 private:
  std::shared_ptr<sim::AppUpdater> inner_;
  const std::uint32_t after_;
};

// A device that stops answering mid-transfer ends the update after the
// limit between requests (as patient as the erase: the updater paces its
// requests as it likes), as a failure the user is told about.
TEST_F(AppFlowDialogTest, SilenceDuringTheTransferEndsTheUpdate) {
  auto updater = std::make_shared<sim::AppUpdater>();
  PlugDevice(std::make_shared<FallsSilent>(updater, 1));
  OpenDialog();
  EXPECT_EQ(Update({RecordSpec{.length = 320}}), UpdateOutcome::kFailed);
  const std::vector<sim::MessageBoxRecord> boxes = host_.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, L"Firmware update failure\n");
  const platform::Micros silence = boxes[1].time - boxes[0].time;
  EXPECT_GE(silence, platform::MsToUs(kAppPaceLimitMs));
  EXPECT_LE(silence, platform::MsToUs(kAppPaceLimitMs + 50));
  EXPECT_EQ(trace_.Count(L"no report from the device for 30000 ms, update abandoned\n"), 1);
  const int failed_reads = trace_.Count(L"recv() failed with error code 0x102\n");
  EXPECT_GE(failed_reads, 2990);
  EXPECT_LE(failed_reads, 3001) << "one read per 10 ms";
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled) << "the device is still there";
  EXPECT_EQ(Progress(), (std::vector<int>{0, 20})) << "two chunks went out, then nothing came";
}

// Between the start command and its first data request the updater erases
// its flash, which may take seconds with nothing said: that wait has a
// bound of its own, 30 s, and the trace says which wait runs.
TEST_F(AppFlowDialogTest, SilenceBeforeTheFirstDataRequestIsWaitedOutForTheErase) {
  PlugUpdater();
  OpenDialog();
  host_.SetMessageBoxHook([&](const sim::MessageBoxRecord& box) {
    if (box.buttons == platform::MsgBoxButtons::kOkCancel) updater_->SetFaults(sim::Faults{.silent = true});
  });
  EXPECT_EQ(Update({RecordSpec{.length = 320}}), UpdateOutcome::kFailed);
  const std::vector<sim::MessageBoxRecord> boxes = host_.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, L"Firmware update failure\n");
  const platform::Micros silence = boxes[1].time - boxes[0].time;
  EXPECT_GE(silence, platform::MsToUs(kAppEraseLimitMs));
  EXPECT_LE(silence, platform::MsToUs(kAppEraseLimitMs + 50));
  EXPECT_EQ(trace_.Count(L"waiting for the controller to erase its flash (up to 30000 ms)\n"), 1);
  EXPECT_EQ(trace_.Count(L"no data request within 30000 ms of the start command, update abandoned\n"), 1);
  EXPECT_NE(dlg_->Session().State().LastFailure().find(L"erasing"), std::wstring::npos);
  EXPECT_EQ(updater_->Counts().set_firmware_data, 0u);
}

// An updater busy erasing for 8 s (taking reports, answering nothing)
// before its first data request gets its update; the bar does not move
// during the erase.
TEST_F(AppFlowTest, ALongEraseBeforeTheFirstRequestSucceeds) {
  sim::AppUpdaterConfig config;
  config.erase_ms = 8000;
  PlugUpdater(config);
  Open();
  EXPECT_EQ(Update({RecordSpec{.version = 140, .length = 100}}), UpdateOutcome::kSucceeded)
      << platform::ToUtf8(result_.failure);
  EXPECT_EQ(result_.verify, VerifyResult::kVerified);
  EXPECT_EQ(updater_->CommittedImage(), ImageBytes(RecordSpec{.version = 140, .length = 100}));
  EXPECT_GT(updater_->Counts().taken_while_erasing, 700u) << "resends every 10 ms during the erase";
  EXPECT_EQ(trace_.Count(L"waiting for the controller to erase its flash (up to 30000 ms)\n"), 1);
  EXPECT_EQ(trace_.Count(L"the controller asks for data: erase done\n"), 1);
  EXPECT_EQ(Progress(), (std::vector<int>{64, 96, 100}));
  EXPECT_EQ(observer_.Notices().back(), UpdateObserver::Notice::kUpgraded);
}

// The start command did not reach the device (its write failed), so the
// device answers every resend with its device information again. The
// repeats are ignored and move nothing: once the bound on the erase is
// over the update fails, as with a silent device, instead of going round
// for ever.
TEST_F(AppFlowDialogTest, RepeatedDeviceInformationIsNotProgress) {
  const char* const kDeviceInfo =
      "2C 00 19 28 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "00 00 00 00 00 01 00 00 00";
  std::vector<sim::ScriptedDevice::Row> rows = {
      {sim::Hex(kVersionQuery), {sim::Hex("0B 00 16 07 00 04 04 00 89 00 00 00")}},
      {sim::Hex(kDeviceInfoRequest), {sim::Hex(kDeviceInfo)}},
      {sim::Hex("23 00 16 1F 00 01"), {}, 0, /*refuse=*/true},  // the start command
  };
  // A repeat before the first data request may mean the start command was
  // lost: it goes again, a bounded number of times, and the erase wait
  // still counts from the first.
  for (int i = 0; i < 8; ++i) {
    rows.push_back({sim::Hex("05 00 1D 01 00 00"), {sim::Hex(kDeviceInfo)}});
    rows.push_back({sim::Hex("23 00 16 1F 00 01"), {}, 0, /*refuse=*/true});
  }
  // Far more resends than the bound allows.
  const std::size_t resends = 2 * kAppEraseLimitMs / kReadTimeoutTransferMs;
  for (std::size_t i = 0; i < resends; ++i) rows.push_back({sim::Hex("05 00 1D 01 00 00"), {sim::Hex(kDeviceInfo)}});
  auto device = std::make_shared<sim::ScriptedDevice>(rows);
  PlugDevice(device);
  OpenDialog();

  EXPECT_EQ(Update({RecordSpec{.version = 140, .length = 64}}), UpdateOutcome::kFailed);
  EXPECT_TRUE(device->Mismatches().empty());
  EXPECT_LT(device->RowsDone(), rows.size()) << "the update ended while the device still answered";
  const std::vector<sim::MessageBoxRecord> boxes = host_.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, L"Firmware update failure\n");
  EXPECT_LE(boxes[1].time - boxes[0].time, platform::MsToUs(kAppEraseLimitMs + 20));
  EXPECT_EQ(trace_.Count(L"no data request within 30000 ms of the start command, update abandoned\n"), 1);
}

// Time the user spends in the file dialog and the confirmation is not the
// device's silence: a device that answers late still gets its update.
TEST_F(AppFlowTest, TimeInTheDialogsIsNotSilence) {
  PlugUpdater();
  Open();
  updater_->SetFaults(sim::Faults{.slow_ms = 20});  // every answer misses the 10 ms read once
  const RecordSpec record{.version = 142, .length = 100};
  // The user takes 8 s over each question.
  observer_.QueuePackage(dir_.Write("fw.dat", testing_support::PackageBytes({record})));
  observer_.SetPackageHook([this] { clock_.SleepMs(8000); });
  observer_.SetConfirmationHook([this] { clock_.SleepMs(8000); });
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kSucceeded);
  EXPECT_EQ(updater_->CommittedImage(), ImageBytes(record));
}

// Silent from the start: nothing has asked for data, so nothing is paced,
// and the update ends after the short bound, not the one between requests.
TEST_F(AppFlowDialogTest, SilenceBeforeTheStartEndsTheUpdateAfterTheShortBound) {
  sim::AppUpdaterConfig config;
  config.faults.silent = true;
  PlugUpdater(config);
  OpenDialog();
  const platform::Micros start = clock_.Now();
  EXPECT_EQ(Update({RecordSpec{.length = 320}}), UpdateOutcome::kFailed);
  EXPECT_GE(clock_.Now() - start, platform::MsToUs(kAppSilenceLimitMs));
  EXPECT_LT(clock_.Now() - start, platform::MsToUs(kAppSilenceLimitMs + 1000));
  EXPECT_EQ(trace_.Count(L"no report from the device for 5000 ms, update abandoned\n"), 1);
}

// Unplugged mid-update: the reads fail at once, which must neither spin nor
// hang; the update ends after the silence limit of clock time.
TEST_F(AppFlowDialogTest, UnpluggedMidUpdate) {
  sim::AppUpdaterConfig config;
  config.faults.unplug_after = 6;  // version query, info request, start, three chunks
  PlugUpdater(config);
  OpenDialog();
  const platform::Micros start = clock_.Now();
  EXPECT_EQ(Update({RecordSpec{.length = 320}}), UpdateOutcome::kFailed);
  EXPECT_GE(clock_.Now() - start, platform::MsToUs(kAppSilenceLimitMs));
  const int failed_reads = trace_.Count(L"recv() failed with error code 0xffffffff\n");
  EXPECT_GE(failed_reads, 490);
  EXPECT_LE(failed_reads, 501) << "a failing read counts as a whole read time-out";
  EXPECT_EQ(host_.MessageBoxes().back().text, L"Firmware update failure\n");
  EXPECT_FALSE(host_.Control(platform::kIdUpdateButton).enabled) << "no device, no button";
  EXPECT_EQ(host_.Title(), kTitle);
  EXPECT_FALSE(dlg_->Session().Personality().Transfer().StreamOpen());
}

// The record is read once, before the question, and the package checked
// again once the user has confirmed: a package cut short or removed while
// the question was up is refused before the start command, so the device
// never waits for data that does not come.
TEST_F(AppFlowTest, PackageCutShortWhileConfirmingIsRefusedBeforeAnythingIsSent) {
  PlugUpdater();
  Open();
  const std::wstring path = OfferPackage({RecordSpec{.length = 100}});
  observer_.SetConfirmationHook([&] { std::filesystem::resize_file(path, 28 + 40); });
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kRefused);
  EXPECT_EQ(result_.failure, kPackageChangedAfterConfirmation);
  EXPECT_EQ(updater_->Counts().set_firmware_header, 0u);
  EXPECT_TRUE(DataMessageLengths().empty());
  EXPECT_FALSE(session_->Personality().Transfer().StreamOpen());
}

TEST_F(AppFlowTest, PackageGoneWhileConfirmingIsRefusedBeforeAnythingIsSent) {
  PlugUpdater();
  Open();
  const std::wstring path = OfferPackage({RecordSpec{.length = 100}});
  observer_.SetConfirmationHook([&] { std::filesystem::remove(path); });
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kRefused);
  EXPECT_EQ(result_.failure, kPackageChangedAfterConfirmation);
  EXPECT_EQ(updater_->Counts().set_firmware_header, 0u);
  EXPECT_TRUE(DataMessageLengths().empty());
}

// The first message not taken: the worker ends at once, and the button
// follows the controller's presence, so a user can try again.
TEST_F(AppFlowDialogTest, InformationRequestNotTaken) {
  sim::AppUpdaterConfig config;
  config.faults.refuse_from = 2;  // the probe's query goes through
  PlugUpdater(config);
  OpenDialog();
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kFailed);
  EXPECT_EQ(trace_.Count(L"send() failed with error code "), 1);
  EXPECT_EQ(trace_.Count(L"Exit Usb_UpdateThread"), 0);
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);
  EXPECT_TRUE(host_.MessageBoxes().empty());
}

// --- Requests that come when no update of ours is under way ---

// The device may rely on the closing command, so it gets one; but neither
// the success message nor the label appears, and the update is no success.
TEST_F(AppFlowDialogTest, EndRequestWithoutATransferOfOurs) {
  auto device = std::make_shared<sim::ScriptedDevice>(std::vector<sim::ScriptedDevice::Row>{
      {sim::Hex(kVersionQuery), {sim::Hex("0B 00 16 07 00 04 04 00 89 00 00 00")}},
      // During a later probe: a stale data request first.
      {sim::Hex(kVersionQuery), {sim::Hex(kDataRequest), sim::Hex("0B 00 16 07 00 04 04 00 89 00 00 00")}},
      {sim::Hex(kEndCommand), {}},
      // An update: the device asks for data before any selection.
      {sim::Hex(kDeviceInfoRequest), {sim::Hex(kDataRequest)}},
      {sim::Hex(kEndCommand), {}},
  });
  PlugDevice(device);
  OpenDialog();
  ASSERT_EQ(dlg_->Session().App().TransferState(), 3);

  host_.PostDeviceChange(platform::kDeviceArrival);
  Settle();
  EXPECT_EQ(dlg_->Session().DeviceVersion(), 0x89u);

  EXPECT_EQ(RunUpdate(), UpdateOutcome::kFailed);
  EXPECT_EQ(device->Problems(), "");
  EXPECT_TRUE(host_.MessageBoxes().empty());
  EXPECT_FALSE(host_.Control(platform::kIdSuccessLabel).visible);
  EXPECT_EQ(trace_.Count(L"SET_FIRMWARE_END sent with no transfer of ours under way\n"), 2);
}

// After a successful update, a repeated request for the end is answered
// again, but does not count as a second success.
TEST_F(AppFlowTest, RepeatedEndRequestAfterSuccess) {
  PlugUpdater();
  Open();
  EXPECT_EQ(Update({RecordSpec{.length = 64}}), UpdateOutcome::kSucceeded);
  const std::vector<UpdateObserver::Notice> told = observer_.Notices();
  const std::uint8_t request[] = {GET_FIRMWARE_DATA, 0, 0};
  session_->App().OnFirmwarePacket(request);
  EXPECT_EQ(Sent(kEndCommand), 2);
  EXPECT_EQ(observer_.Notices(), told);
  EXPECT_EQ(observer_.Succeeded(), 1);
  // Looked at between runs, where no result is returned.
  EXPECT_EQ(session_->State().LastOutcome(), UpdateOutcome::kSucceeded) << "outside an update nothing is recorded";
}

}  // namespace
