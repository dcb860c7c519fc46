// Firmware selection against the emulated application-mode updater: the
// minimum versions, the record lookup and the refusals, and what a
// confirmed selection leaves behind, through an update session; the file
// dialog's request and the confirmation texts through the update button.
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/app_session_fixture.h"
#include "support/appmode_fixture.h"

namespace {

using testing_support::AppModeFixture;
using testing_support::AppSessionFixture;
using testing_support::RecordSpec;

// What the dialog asks and shows.
class SelectFirmwareDialogTest : public AppModeFixture {
 protected:
  void SetUpDevice() {
    PlugUpdater();
    OpenDialog();
  }
  // The emulated device keeps this count and the tests never reset it, so in a loop 0 also rules
  // out a start command from any earlier case.
  std::uint32_t HeadersSent() { return updater_->Counts().set_firmware_header; }
};

class SelectFirmwareTest : public AppSessionFixture {
 protected:
  // An updater whose boot loader has no minimum-version rule, unless the
  // case sets one.
  void SetUpDevice(std::uint16_t boot_version = 0x104, std::uint8_t hw_type = 1, std::uint32_t version = 137) {
    sim::AppUpdaterConfig config;
    config.boot_version = boot_version;
    config.hardware_type = hw_type;
    config.firmware_version = version;
    PlugUpdater(config);
    Open();
  }

  std::uint32_t HeadersSent() { return updater_->Counts().set_firmware_header; }
};

TEST_F(SelectFirmwareDialogTest, FileDialogAsksForPackagesFromTheCurrentDirectory) {
  SetUpDevice();
  host_.QueueFileAnswer(std::nullopt);
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kCancelled);
  const sim::Screen screen = host_.Snapshot();
  ASSERT_EQ(screen.file_requests.size(), 1u);
  const platform::OpenFileRequest& r = screen.file_requests[0];
  EXPECT_EQ(r.filter_name, L"File type(*.dat)");
  EXPECT_EQ(r.filter_pattern, L"*.dat");
  EXPECT_EQ(r.default_ext, L"*.*");
  EXPECT_EQ(r.flags, 6u);
  EXPECT_EQ(std::filesystem::path(r.initial_dir), std::filesystem::current_path());
  // A closed file dialog ends the update without another word.
  EXPECT_TRUE(screen.message_boxes.empty());
  EXPECT_EQ(HeadersSent(), 0u);
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);
}

struct ConfirmationCase {
  const char* name;
  std::uint32_t device;
  std::uint32_t package;
  std::wstring text;
};

TEST_F(SelectFirmwareDialogTest, ConfirmationNamesBothVersions) {
  SetUpDevice();
  const std::vector<ConfirmationCase> cases = {
      {"both releases", 137, 140, L"New firmware 1.40 and current is 1.37\n"},
      {"package beta", 137, 0x0002008C, L"New firmware 1.40 beta2 and current is 1.37\n"},
      {"device beta", 0x00010089, 140, L"New firmware 1.40 and current is 1.37 beta1\n"},
      {"both betas", 0x00010089, 0x0003008C, L"New firmware 1.40 beta3 and current is 1.37 beta1\n"},
      {"device version unknown", VERSION_UNKNOWN, 140, L"New firmware 1.40 and current is 231.30 beta23130\n"},
      {"three-digit version", 1000, 502, L"New firmware 5.02 and current is 10.00\n"},
  };
  for (const ConfirmationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One dialog serves all the cases and its record of boxes grows, so each case checks for
    // exactly one more than before.
    const std::size_t boxes = host_.MessageBoxes().size();
    // The device version is put straight into the session's state, which lets one plugged device
    // stand for every version in the table.
    dlg_->Session().State().SetDeviceVersion(c.device);
    OfferPackage({RecordSpec{.version = c.package, .length = 64}});
    host_.QueueMessageBoxAnswer(platform::MsgBoxResult::kCancel);
    trace_.Clear();
    EXPECT_EQ(RunUpdate(), UpdateOutcome::kCancelled);
    const std::vector<sim::MessageBoxRecord> shown = host_.MessageBoxes();
    ASSERT_EQ(shown.size(), boxes + 1);
    EXPECT_EQ(shown.back().text, c.text);
    EXPECT_EQ(shown.back().caption, L"Varnix Update v2.30");
    EXPECT_EQ(shown.back().buttons, platform::MsgBoxButtons::kOkCancel);
    EXPECT_EQ(trace_.Count(L"MessageBox == IDCANCEL\n"), 1);
    EXPECT_EQ(HeadersSent(), 0u) << "nothing is started without the user's consent";
  }
}

struct MinimumCase {
  const char* name;
  std::uint16_t boot_version;
  std::uint8_t hw_type;
  std::uint32_t package;
  bool asks;  // reaches the confirmation; else refused without a word
};

TEST_F(SelectFirmwareTest, MinimumVersionsForBootLoader105) {
  SetUpDevice();
  // Among the boot loaders tried, only 0x105 has minimums: 1.37 for hardware 0 and 1, and 5.02 for
  // hardware 2. A beta of the minimum itself counts as below it, so 0x00010089 (137, beta 1) is
  // refused, while 0x0001008A (138, beta 1) is past it and is asked about. Comparing whole words
  // would get the first wrong, since 0x00010089 is larger than 137.
  const std::vector<MinimumCase> cases = {
      {"hw 1, 1.36", 0x105, 1, 136, false},
      {"hw 1, 1.37 beta1", 0x105, 1, 0x00010089, false},
      {"hw 1, 1.37", 0x105, 1, 137, true},
      {"hw 1, 1.38 beta1", 0x105, 1, 0x0001008A, true},
      {"hw 0, 1.36", 0x105, 0, 136, false},
      {"hw 0, 1.37", 0x105, 0, 137, true},
      {"hw 2, 5.01", 0x105, 2, 501, false},
      {"hw 2, 5.02 beta1", 0x105, 2, 0x000101F6, false},
      {"hw 2, 5.02", 0x105, 2, 502, true},
      {"hw 2, 1.40 (below 5.02)", 0x105, 2, 140, false},
      {"hw 3 has no rule", 0x105, 3, 100, true},
      {"boot loader 0x104 has no rule", 0x104, 1, 100, true},
      {"boot loader 0x205 has no rule", 0x205, 2, 100, true},
  };
  for (const MinimumCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is changed under a session that is already open; the two Info() checks below show
    // that each run reads the device information afresh.
    updater_->SetBootVersion(c.boot_version);
    updater_->SetHardwareType(c.hw_type);
    const std::size_t asked = observer_.Confirmations().size();
    const std::size_t told = observer_.Notices().size();
    OfferPackage({RecordSpec{.version = c.package, .length = 64}});
    // Every queued answer is a no, so one left unused by a refused case cannot change a later one,
    // and a case that does ask ends as cancelled without a transfer.
    observer_.QueueConfirmation(false);
    trace_.Clear();
    const UpdateOutcome outcome = RunUpdate();
    EXPECT_EQ(session_->App().Info().boot_version, c.boot_version);
    EXPECT_EQ(session_->App().Info().hw_type, c.hw_type);
    EXPECT_EQ(observer_.Notices().size(), told);
    if (c.asks) {
      EXPECT_EQ(outcome, UpdateOutcome::kCancelled);
      EXPECT_EQ(observer_.Confirmations().size(), asked + 1);
    } else {
      EXPECT_EQ(outcome, UpdateOutcome::kRefused);
      EXPECT_EQ(observer_.Confirmations().size(), asked) << "a refused version asks and tells nothing";
      EXPECT_EQ(trace_.Count(L"MessageBox"), 0);
      // kRefused alone could come from a bad package too; the text ties it to the version rule.
      EXPECT_NE(result_.failure.find(L"below the minimum"), std::wstring::npos) << "the refusal says why";
    }
    EXPECT_EQ(HeadersSent(), 0u);
  }
}

// The test queues no answer and the update still goes through, so consent is the default here. The
// package, 1.40 beta 2, clears the 1.37 minimum that boot loader 0x105 sets for hardware 1.
TEST_F(SelectFirmwareTest, ConfirmedSelectionStartsTheTransfer) {
  SetUpDevice(0x105, 1, 137);
  OfferPackage({RecordSpec{.version = 0x0002008C, .address = 0x08014000, .length = 64}});
  // Without the read-back, which reopens the controller, the transfer's
  // time-out is the last one set.
  request_.policy.verify_after_write = false;
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kSucceeded);
  // The word is traced in decimal: 2 * 65536 + 140 = 131212.
  EXPECT_EQ(trace_.Count(L"desVersion is 131212\n"), 1);
  EXPECT_EQ(session_->Personality().Transfer().Version(), 0x0002008Cu) << "the whole word, beta included, once confirmed";
  EXPECT_EQ(result_.package_version, 0x0002008Cu);
  EXPECT_EQ(session_->Personality().Transfer().FlashAddress(), 0x08014000u);
  EXPECT_EQ(session_->Personality().Transfer().ImageLength(), 64u);
  EXPECT_EQ(result_.image_length, 64u);
  EXPECT_EQ(session_->Personality().Transfer().RecordOffset(), 0);
  EXPECT_EQ(session_->App().ReadTimeout(), 10u) << "the transfer reads with the short time-out";
  EXPECT_EQ(updater_->FirmwareVersion(), 0x0002008Cu) << "the start command carried the whole word";
}

// For a product with the other memory layout, the package's record is found
// by product id; without one the selection ends quietly.
TEST_F(SelectFirmwareTest, AltLayoutProductWithoutItsRecordIsRefusedQuietly) {
  SetUpDevice();
  // The product id is given to the session here, not to the emulated device. 0x3011 in the package
  // is one off the 0x3010 looked for, so only an exact match will do, and the lookup walks both
  // headers before it gives up.
  session_->App().CarryProduct(0x3010);
  OfferPackage({RecordSpec{.pid = 0x6006, .length = 64}, RecordSpec{.pid = 0x3011, .length = 16}});
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kRefused);
  EXPECT_TRUE(observer_.Confirmations().empty());
  EXPECT_TRUE(observer_.Notices().empty());
  EXPECT_EQ(trace_.Count(L"firmware_Header.pid"), 2) << "every header was looked at";
  EXPECT_EQ(HeadersSent(), 0u);
}

// A device outside that set takes the first record, whatever its product id.
TEST_F(SelectFirmwareTest, OtherProductsTakeTheFirstRecord) {
  SetUpDevice();
  // The records have different lengths, so the 40 committed bytes can only be the first one's
  // image.
  OfferPackage({RecordSpec{.pid = 0x6006, .version = 141, .length = 40}, RecordSpec{.pid = 0x5750, .length = 16}});
  EXPECT_EQ(RunUpdate(), UpdateOutcome::kSucceeded);
  EXPECT_EQ(trace_.Count(L"Get_OffsetForUpdatefile"), 0) << "no lookup";
  EXPECT_EQ(updater_->FirmwareVersion(), 141u);
  EXPECT_EQ(updater_->CommittedImage().size(), 40u);
}

struct BadPackageCase {
  const char* name;
  std::vector<std::uint8_t> bytes;  // empty: the file does not exist
  bool told;                        // "not recognised" is told (text 17 in the dialog)
};

// Starts from a well-formed package with a zero-length image, then writes the length field by hand
// and appends image_bytes of filler. The two numbers can therefore disagree: HeaderOnly(200, 100)
// claims 200 bytes and carries 100.
std::vector<std::uint8_t> HeaderOnly(std::uint32_t length, std::size_t image_bytes) {
  std::vector<std::uint8_t> bytes = testing_support::PackageBytes({RecordSpec{.length = 0}});
  PutLe32(bytes.data() + firmware_Header::kLengthOffset, length);
  bytes.resize(bytes.size() + image_bytes, 0x5A);
  return bytes;
}

// Packages that cannot be flashed are refused before anything is sent.
TEST_F(SelectFirmwareTest, BrokenPackagesAreRefusedBeforeAnythingIsSent) {
  SetUpDevice();
  // The first two have no complete header to judge and are refused without a notice; the other
  // three have one whose length is wrong. 0xFFFFFFFF is the overflow case: added to a 32-bit
  // offset it gives the offset minus one, which an end-of-file check done in 32 bits would let
  // through.
  const std::vector<BadPackageCase> cases = {
      {"no such file", {}, false},
      {"header cut short", std::vector<std::uint8_t>(27, 0x01), false},
      {"empty image", HeaderOnly(0, 0), true},
      {"image runs past the end", HeaderOnly(200, 100), true},
      {"huge length", HeaderOnly(0xFFFFFFFF, 32), true},
  };
  for (const BadPackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Notices pile up over the loop, so the list is compared whole with its earlier state plus the
    // one expected entry.
    const std::vector<UpdateObserver::Notice> before = observer_.Notices();
    const int idle = observer_.Idle();
    if (c.bytes.empty())
      observer_.QueuePackage((dir_.path() / "missing.dat").wstring());
    else
      observer_.QueuePackage(dir_.Write("bad.dat", c.bytes));
    trace_.Clear();
    EXPECT_EQ(RunUpdate(), UpdateOutcome::kRefused);
    EXPECT_TRUE(observer_.Confirmations().empty()) << "no confirmation is asked for a broken record";
    std::vector<UpdateObserver::Notice> expected = before;
    if (c.told) {
      expected.push_back(UpdateObserver::Notice::kNotRecognized);
      EXPECT_EQ(trace_.Count(L"record at offset 0"), 1) << "the trace says what is wrong";
      EXPECT_FALSE(result_.failure.empty());
    }
    EXPECT_EQ(observer_.Notices(), expected);
    EXPECT_EQ(HeadersSent(), 0u);
    EXPECT_EQ(updater_->Counts().set_firmware_data, 0u);
    EXPECT_EQ(observer_.Idle(), idle + 1) << "the worker lets go of the controller";
  }

  // Only a regular file is a package: a directory is refused, and a FIFO
  // is refused without waiting for a writer that never comes.
  std::vector<std::filesystem::path> not_files = {dir_.path() / "a-directory"};
  std::filesystem::create_directory(not_files.back());
#ifndef _WIN32
  // Opening a FIFO for reading normally blocks until something opens it for writing, so a
  // selection that opened the path plainly would hang here. Windows has no mkfifo and tests the
  // directory only.
  not_files.push_back(dir_.path() / "a-fifo.dat");
  ASSERT_EQ(mkfifo(not_files.back().c_str(), 0600), 0);
#endif
  for (const std::filesystem::path& path : not_files) {
    SCOPED_TRACE(path.string());
    observer_.QueuePackage(path.wstring());
    EXPECT_EQ(RunUpdate(), UpdateOutcome::kRefused);
    EXPECT_EQ(result_.failure, L"the package file cannot be opened");
    EXPECT_EQ(HeadersSent(), 0u);
  }
}

}  // namespace
