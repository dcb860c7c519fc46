// The fault matrix: every way the controller or the package can go wrong,
// crossed with both personalities and both boot loader layouts, each run as
// a whole update through the dialog on the emulated bus and virtual clock.
//
// Whatever goes wrong, an update must end in bounded time, write nothing
// outside the erased image area and the version word, claim success only
// when the device holds the image and its version word, and leave a button
// and title the user can act on. The figures are printed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "app/updatedlg.h"
#include "platform/language.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "support/scripted_dialog_host.h"
#include "emulator/virtual_clock.h"
#include "protocol/bootmode/boot_packet.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::RecordSpec;

// Every cell must end within this much virtual time, counted from the
// click. The slowest honest path is the alternative layout's polled erase
// giving up (1 s + 20 x 510 ms = 11.2 s) before a failure; the application
// mode gives up after 5 s without a report.
constexpr std::uint32_t kCellBoundMs = 60 * 1000;
// How long an unplugged controller stays away before it comes back.
constexpr std::uint32_t kReplugAfterMs = 700;

constexpr std::uint32_t kImageLength = 460;  // 10 boot chunks, 15 application chunks
constexpr std::uint32_t kVersion = 140;
constexpr std::uint32_t kBootPid = 0x3100;    // any product of the default layout
constexpr std::uint32_t kAltPid = 0x6007;

// --- Axes ---

enum class Mode { kApp, kBoot, kBoot3009, kBootAlt };
enum class Package { kGood, kCutShort, kZeroLength, kPastEnd, kHeaderCut };

// What the link between host and device does to image writes. kRestart:
// the write that reaches the share goes through, then the controller drops
// off and comes back, as one that restarts without being asked to.
enum class LinkFault { kNone, kRefuse, kUnplug, kUnplugReplug, kRestart };

struct FaultCase {
  const char* name;
  sim::Faults faults;        // the model's own knobs
  LinkFault link = LinkFault::kNone;
  std::uint32_t percent = 0;  // where the link fault strikes
  bool swap = false;          // boot modes: another product plugged in during the file dialog
};

sim::Faults Knobs(void (*set)(sim::Faults&)) {
  sim::Faults f;
  set(f);
  return f;
}

const std::vector<FaultCase>& FaultCases() {
  static const std::vector<FaultCase> cases = {
      {"none", {}},
      {"silent", Knobs([](sim::Faults& f) { f.silent = true; })},
      // The flashing reads wait 10 ms, the probe's 200 ms.
      {"slow 9 ms", Knobs([](sim::Faults& f) { f.slow_ms = 9; })},
      {"slow 11 ms", Knobs([](sim::Faults& f) { f.slow_ms = 11; })},
      {"slow 201 ms", Knobs([](sim::Faults& f) { f.slow_ms = 201; })},
      {"foreign 1/2", Knobs([](sim::Faults& f) { f.foreign_every = 2; })},
      {"foreign all", Knobs([](sim::Faults& f) { f.foreign_every = 1; })},
      {"wrong hdr 1/2", Knobs([](sim::Faults& f) { f.wrong_header_every = 2; })},
      {"wrong hdr all", Knobs([](sim::Faults& f) { f.wrong_header_every = 1; })},
      {"err 0x15 @0%", Knobs([](sim::Faults& f) { f.error_code = FIRMWARE_ERROR_A; f.error_percent = 0; })},
      {"err 0x15 @50%", Knobs([](sim::Faults& f) { f.error_code = FIRMWARE_ERROR_A; f.error_percent = 50; })},
      {"err 0x15 @99%", Knobs([](sim::Faults& f) { f.error_code = FIRMWARE_ERROR_A; f.error_percent = 99; })},
      {"err 0x18 @0%", Knobs([](sim::Faults& f) { f.error_code = FIRMWARE_ERROR_B; f.error_percent = 0; })},
      {"err 0x18 @50%", Knobs([](sim::Faults& f) { f.error_code = FIRMWARE_ERROR_B; f.error_percent = 50; })},
      {"err 0x18 @99%", Knobs([](sim::Faults& f) { f.error_code = FIRMWARE_ERROR_B; f.error_percent = 99; })},
      {"refused all", Knobs([](sim::Faults& f) { f.refuse_from = 1; })},
      {"refused @50%", {}, LinkFault::kRefuse, 50},
      {"unplug @0%", {}, LinkFault::kUnplug, 0},
      {"unplug @50%", {}, LinkFault::kUnplug, 50},
      {"unplug @99%", {}, LinkFault::kUnplug, 99},
      {"replug @50%", {}, LinkFault::kUnplugReplug, 50},
      // Answers after the read time-out, twice, or naming another command.
      {"late 1/3 30 ms", Knobs([](sim::Faults& f) { f.late_every = 3; f.late_ms = 30; })},
      {"late 1/3 250 ms", Knobs([](sim::Faults& f) { f.late_every = 3; f.late_ms = 250; })},
      {"late 1/2 250 ms", Knobs([](sim::Faults& f) { f.late_every = 2; f.late_ms = 250; })},
      {"duplicate all", Knobs([](sim::Faults& f) { f.duplicate_every = 1; })},
      {"duplicate 1/3", Knobs([](sim::Faults& f) { f.duplicate_every = 3; })},
      {"other cmd 1/3", Knobs([](sim::Faults& f) { f.other_command_every = 3; })},
      {"chatty 5 ms", Knobs([](sim::Faults& f) { f.chatty_ms = 5; })},
      {"refuse reads", Knobs([](sim::Faults& f) { f.refuse_image_reads = true; })},
      {"refuse reads, drop 1/4", Knobs([](sim::Faults& f) { f.refuse_image_reads = true; f.drop_every = 4; })},
      {"restart @50%", {}, LinkFault::kRestart, 50},
      {"restart @100%", {}, LinkFault::kRestart, 100},
      {"swap in file dialog", {}, LinkFault::kNone, 0, true},
  };
  return cases;
}

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kApp: return "app";
    case Mode::kBoot: return "boot";
    case Mode::kBoot3009: return "boot-3009";
    case Mode::kBootAlt: return "boot-alt";
  }
  return "?";
}

const char* PackageName(Package p) {
  switch (p) {
    case Package::kGood: return "good";
    case Package::kCutShort: return "cut short";
    case Package::kZeroLength: return "zero-length";
    case Package::kPastEnd: return "past end";
    case Package::kHeaderCut: return "header cut";
  }
  return "?";
}

// --- The link: forwards to the model, strikes at a share of the image ---

class FaultyLink final : public sim::Device {
 public:
  FaultyLink(std::shared_ptr<sim::Device> inner, Mode mode, LinkFault fault, std::uint32_t percent)
      : inner_(std::move(inner)), mode_(mode), fault_(fault), percent_(percent) {}

  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    const std::uint32_t n = ImageBytesIn(report);
    if (n != 0 && fault_ != LinkFault::kNone && !fired_ && (sent_ + n) * 100 >= std::uint64_t{percent_} * kImageLength + (percent_ < 100))
      fired_ = true;
    else if (n != 0 && !fired_)
      sent_ += n;
    if (!fired_ || struck_done_) return inner_->OnOutputReport(report, io);
    if (fault_ == LinkFault::kRefuse) return false;
    if (fault_ == LinkFault::kRestart) {
      struck_done_ = true;
      unplugged_.store(true);
      const bool taken = inner_->OnOutputReport(report, io);
      io.RequestUnplug();
      return taken;
    }
    // Unplug: the write that strikes never reaches the device.
    struck_done_ = true;
    unplugged_.store(true);
    io.RequestUnplug();
    return true;
  }
  void OnPlugged(sim::DeviceIo& io) override { inner_->OnPlugged(io); }

  bool Unplugged() const { return unplugged_.load(); }

 private:
  // Image bytes an output report carries (0 for every other report).
  std::uint32_t ImageBytesIn(const sim::Report& report) const {
    const std::uint8_t* payload = report + 1;
    if (mode_ != Mode::kApp) {
      if (payload[bootmode::kCmdMarker] != bootmode::kMarker) return 0;
      if (GetLe16(payload + bootmode::kCmdCode) != BOOT_CMD_WRITE_IMAGE) return 0;
      return GetLe16(payload + bootmode::kCmdDataLen);
    }
    // Length byte, then the message: lead 0, type, body length, body.
    const std::uint8_t* msg = payload + 1;
    if (msg[sim::appmsg::kLeadOffset] != 0 || msg[sim::appmsg::kTypeOffset] != FIRMWARE_PACKET) return 0;
    const std::uint8_t* body = msg + sim::appmsg::kBodyOffset;
    if (body[sim::appmsg::kCommandOffset] != SET_FIRMWARE_DATA) return 0;
    return GetLe16(body + sim::appmsg::kDataLengthOffset);
  }

  std::shared_ptr<sim::Device> inner_;
  const Mode mode_;
  const LinkFault fault_;
  const std::uint32_t percent_;
  // Under the clock's lock (models are called with it held).
  std::uint64_t sent_ = 0;
  bool fired_ = false;
  bool struck_done_ = false;  // an unplug strikes once; after a replug all goes through
  std::atomic<bool> unplugged_{false};
};

// --- Packages ---

struct PackageFile {
  std::wstring path;
  RecordSpec record;  // the device's record
};

// The package for a mode: the alternative layout gets its record second,
// behind another product's, so that the lookup by product id is exercised.
PackageFile MakePackage(Mode mode, Package kind, const testing_support::TempDir& dir) {
  RecordSpec mine{.pid = 0, .version = kVersion, .address = 0x08014000, .length = kImageLength, .seed = 3};
  std::vector<RecordSpec> records;
  if (mode == Mode::kBoot3009) {
    mine.pid = 0x3009;
    mine.address = bootmode::kAddresses3009.image_base;
  }
  if (mode == Mode::kBootAlt) {
    mine.pid = kAltPid;
    mine.address = bootmode::kAddressesAltLayout.image_base;
    records.push_back(RecordSpec{.pid = 0x3010, .version = 150, .address = 0x01018000, .length = 92, .seed = 9});
  }
  if (kind == Package::kZeroLength) mine.length = 0;
  records.push_back(mine);
  Bytes bytes = testing_support::PackageBytes(records);
  const std::size_t mine_at = bytes.size() - firmware_Header::kSize - mine.length;
  switch (kind) {
    case Package::kCutShort:  // the file ends halfway through the image
      bytes.resize(mine_at + firmware_Header::kSize + kImageLength / 2);
      break;
    case Package::kPastEnd:  // the header claims one byte more than the file holds
      PutLe32(&bytes[mine_at + firmware_Header::kLengthOffset], kImageLength + 1);
      break;
    case Package::kHeaderCut:
      bytes.resize(mine_at + 20);
      break;
    default:
      break;
  }
  const std::string name = std::string(ModeName(mode)) + "-" + std::to_string(static_cast<int>(kind)) + ".dat";
  return {dir.Write(name, bytes), mine};
}

// --- One cell ---

struct CellResult {
  bool ended = false;
  platform::Micros took = 0;
  UpdateOutcome outcome = UpdateOutcome::kNone;
  bool success_claimed = false;
  bool device_holds_image = false;
  std::uint32_t stray_bytes = 0;
  std::uint32_t program_faults = 0;  // bytes programmed twice between erases, or needing a bit set
  std::uint32_t foreign_chunks = 0;  // image writes carrying other bytes than the image's at their address
  VerifyResult verify = VerifyResult::kNotRun;
  bool button_ok = false;
  bool title_ok = false;
  int wrong_thread_calls = 0;
  std::string detail;
};

class Cell {
 public:
  Cell(Mode mode, const FaultCase& fault, const PackageFile& package)
      : mode_(mode), fault_(fault), package_(package) {}

  CellResult Run() {
    sim::VirtualClock clock;
    platform::ClockParticipant participant(clock);
    sim::EmulatedBus bus(clock);
    sim::ScriptedDialogHost host(clock);

    std::shared_ptr<sim::Device> model;
    std::uint16_t usb_pid = kUpdaterProductId;
    if (mode_ == Mode::kApp) {
      sim::AppUpdaterConfig config;
      config.faults = fault_.faults;
      app_ = std::make_shared<sim::AppUpdater>(config);
      model = app_;
    } else {
      sim::BootLoaderConfig config;
      config.product_id = mode_ == Mode::kBootAlt ? kAltPid : mode_ == Mode::kBoot3009 ? 0x3009 : kBootPid;
      config.faults = fault_.faults;
      boot_ = std::make_shared<sim::BootLoader>(config);
      model = boot_;
      usb_pid = kBootLoaderProductId;
    }
    auto link = std::make_shared<FaultyLink>(model, mode_, fault_.link, fault_.percent);
    std::wstring path = bus.Plug(link, kMakerVendorId, usb_pid);
    host.QueueFileAnswer(package_.path);
    if (fault_.swap && boot_) {
      // Another product's loader takes the place of this one while the
      // package is being chosen.
      sim::BootLoaderConfig other;
      other.product_id = mode_ == Mode::kBootAlt ? 0x3009 : kAltPid;
      newcomer_ = std::make_shared<sim::BootLoader>(other);
      host.SetFileDialogHook([&](const platform::OpenFileRequest&) {
        bus.Unplug(path);
        path = bus.Plug(newcomer_, kMakerVendorId, kBootLoaderProductId);
      });
    }

    CellResult r;
    std::atomic<bool> ended{false};
    UpdateResult ended_result;  // set before `ended`
    auto dlg = std::make_unique<CUpdateDlg>(platform::Services{&bus, &host, &clock});
    dlg->m_onUpdateEnded = [&](const UpdateResult& result) {
      ended_result = result;
      ended.store(true);
      clock.NotifyAll();
    };
    std::thread ui = clock.Spawn([&] { dlg->DoModal(); });
    Settle(host, clock);
    const platform::Micros start = clock.Now();
    const platform::Micros deadline = start + platform::MsToUs(kCellBoundMs);
    auto remaining_ms = [&] {
      const platform::Micros now = clock.Now();
      return now >= deadline ? 0u : static_cast<std::uint32_t>((deadline - now) / 1000);
    };

    if (host.Control(platform::kIdUpdateButton).enabled) {
      host.PostCommand(platform::kIdUpdateButton);
      auto done = [&](const sim::Screen&) { return ended.load() || link->Unplugged(); };
      host.WaitFor(done, remaining_ms());
      if (!ended.load() && link->Unplugged() &&
          (fault_.link == LinkFault::kUnplugReplug || fault_.link == LinkFault::kRestart)) {
        std::unique_lock<std::mutex> lock(clock.Mutex());
        clock.WaitUntil(lock, [] { return false; }, clock.Now() + platform::MsToUs(kReplugAfterMs));
        lock.unlock();
        path = bus.Plug(link, kMakerVendorId, usb_pid);
      }
      r.ended = host.WaitFor([&](const sim::Screen&) { return ended.load(); }, remaining_ms());
    } else {
      r.detail = "button disabled before the click";
      r.ended = true;
    }
    r.took = clock.Now() - start;
    Settle(host, clock);

    // An update that did not end is looked at as it stands.
    const UpdateResult result = ended.load() ? ended_result : dlg->Session().Result();
    r.outcome = result.outcome;
    r.verify = result.verify;
    r.foreign_chunks = ForeignChunks();
    const sim::Screen screen = host.Snapshot();
    const std::wstring success_box = platform::Format(L"\n %ls \n", LookupText(kTextUpgraded).c_str());
    const bool box = std::any_of(screen.message_boxes.begin(), screen.message_boxes.end(),
                                 [&](const sim::MessageBoxRecord& b) { return b.text == success_box; });
    const auto label = screen.controls.find(platform::kIdSuccessLabel);
    const bool label_shown = label != screen.controls.end() && label->second.visible;
    r.success_claimed = r.outcome == UpdateOutcome::kSucceeded || box || label_shown;
    r.device_holds_image = DeviceHoldsImage() && !(newcomer_ && newcomer_->Counts().write != 0);
    r.stray_bytes = StrayBytes();
    for (const auto& loader : {boot_, newcomer_})
      if (loader) r.program_faults += static_cast<std::uint32_t>(loader->ProgramFaults().size());

    // A user can act: the button is enabled exactly when a controller is
    // there to update, and the title is the program's (with a version, or not).
    const bool present = bus.IsPresent(path);
    const auto button = screen.controls.find(platform::kIdUpdateButton);
    r.button_ok = button != screen.controls.end() && button->second.enabled == present;
    const std::wstring title = LookupText(kTextTitle);
    r.title_ok = screen.title.compare(0, title.size(), title) == 0;
    r.wrong_thread_calls = screen.wrong_thread_calls;

    host.PostCommand(platform::kIdCancel);
    clock.Join(ui);
    host.WaitFor([&](const sim::Screen&) { return !dlg->Session().UpdateRunning(); }, kCellBoundMs);
    if (dlg->m_hUpdateThread.joinable()) clock.Join(dlg->m_hUpdateThread);
    dlg.reset();
    return r;
  }

 private:
  static void Settle(sim::ScriptedDialogHost& host, platform::Clock& clock) {
    std::atomic<bool> reached{false};
    host.Post([&] {
      reached.store(true);
      clock.NotifyAll();
    });
    host.WaitFor([&](const sim::Screen&) { return reached.load(); }, kCellBoundMs);
  }

  bool DeviceHoldsImage() const {
    const Bytes image = testing_support::ImageBytes(package_.record);
    if (image.empty()) return false;
    if (app_) return app_->CommittedImage() == image && app_->FirmwareVersion() == kVersion;
    const sim::FlashLayout layout = boot_->Layout();
    const Bytes expected =
        testing_support::ImageWithVersionWord(package_.record, layout.image_base, layout.version_address, kVersion);
    return boot_->Flash(layout.image_base, static_cast<std::uint32_t>(image.size())) == expected &&
           boot_->VersionWord() == kVersion;
  }

  // Image writes whose bytes are not the image's at their address (with
  // the version word's bytes still erased).
  std::uint32_t ForeignChunks() const {
    if (!boot_) return 0;
    const sim::FlashLayout layout = boot_->Layout();
    const Bytes image = testing_support::ImageWithVersionWord(package_.record, layout.image_base,
                                                              layout.version_address, 0xFFFFFFFF);
    std::uint32_t foreign = 0;
    for (const sim::FlashWrite& w : boot_->Writes()) {
      if (w.cmd != BOOT_CMD_WRITE_IMAGE) continue;
      const std::uint64_t at = std::uint64_t{w.address} - layout.image_base;
      foreign += w.address < layout.image_base || at + w.data.size() > image.size() ||
                 !std::equal(w.data.begin(), w.data.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return foreign;
  }

  // Bytes written outside the erased image area and the version word. The
  // image area is the record's length from the layout's image base; the
  // loader also flags writes to bytes not erased since it was plugged in.
  std::uint32_t StrayBytes() const {
    if (app_) return static_cast<std::uint32_t>(app_->GetTransfer().stray_bytes);
    const sim::FlashLayout layout = boot_->Layout();
    const std::uint64_t image_end = std::uint64_t{layout.image_base} + package_.record.length;
    const std::vector<sim::EraseRange> erases = boot_->Erases();
    std::uint32_t stray = 0;
    for (const sim::FlashWrite& w : boot_->Writes()) {
      for (std::size_t i = 0; i < w.data.size(); ++i) {
        const std::uint64_t at = std::uint64_t{w.address} + i;
        const bool in_image = at >= layout.image_base && at < image_end;
        const bool in_version = at >= layout.version_address && at < std::uint64_t{layout.version_address} + 4;
        const bool erased = std::any_of(erases.begin(), erases.end(), [&](const sim::EraseRange& e) {
          return at >= e.page_start && at < e.page_end;
        });
        if (!(in_image || in_version) || !erased) ++stray;
      }
    }
    for (const sim::StrayWrite& s : boot_->StrayWrites()) stray += s.bad_bytes;
    if (newcomer_) {
      for (const sim::StrayWrite& s : newcomer_->StrayWrites()) stray += s.bad_bytes;
    }
    return stray;
  }

  const Mode mode_;
  const FaultCase& fault_;
  const PackageFile& package_;
  std::shared_ptr<sim::AppUpdater> app_;
  std::shared_ptr<sim::BootLoader> boot_;
  std::shared_ptr<sim::BootLoader> newcomer_;
};

const char* OutcomeName(UpdateOutcome o) {
  switch (o) {
    case UpdateOutcome::kNone: return "none";
    case UpdateOutcome::kSucceeded: return "succeeded";
    case UpdateOutcome::kUnconfirmed: return "unconfirmed";
    case UpdateOutcome::kCancelled: return "cancelled";
    case UpdateOutcome::kRefused: return "refused";
    case UpdateOutcome::kFailed: return "failed";
  }
  return "?";
}

TEST(FaultMatrix, EveryCellEndsSafely) {
  platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  testing_support::TempDir dir;
  const Mode modes[] = {Mode::kApp, Mode::kBoot, Mode::kBoot3009, Mode::kBootAlt};
  const Package packages[] = {Package::kGood, Package::kCutShort, Package::kZeroLength, Package::kPastEnd,
                              Package::kHeaderCut};

  int cells = 0, hangs = 0, strays = 0, program_faults = 0, false_successes = 0, stuck_controls = 0;
  int resent_unreadable = 0;
  platform::Micros longest = 0;
  std::map<std::string, int> outcomes;
  for (Mode mode : modes) {
    for (Package kind : packages) {
      const PackageFile package = MakePackage(mode, kind, dir);
      for (const FaultCase& fault : FaultCases()) {
        testing_support::TraceCapture trace;  // keeps the run quiet
        const CellResult r = Cell(mode, fault, package).Run();
        ++cells;
        ++outcomes[OutcomeName(r.outcome)];
        longest = std::max(longest, r.took);
        const std::string where = std::string(ModeName(mode)) + " / " + fault.name + " / " + PackageName(kind);
        SCOPED_TRACE(where);
        EXPECT_TRUE(r.ended) << "no end within " << kCellBoundMs << " ms of virtual time";
        EXPECT_EQ(r.stray_bytes, 0u) << "bytes written outside the image area and version word";
        EXPECT_EQ(r.foreign_chunks, 0u) << "image writes carrying other bytes than the image's";
        if (fault.faults.refuse_image_reads) {
          // Where the loader lets nothing be read back, a chunk whose answer
          // was lost goes again, its own bytes over themselves: the flash
          // holds the same, but nothing may claim it was read back.
          if (r.program_faults != 0) {
            EXPECT_NE(r.verify, VerifyResult::kVerified);
          }
        } else {
          EXPECT_EQ(r.program_faults, 0u) << "flash programmed twice between erases";
        }
        EXPECT_FALSE(r.success_claimed && !r.device_holds_image) << "success claimed, device does not hold the image";
        EXPECT_TRUE(r.button_ok) << "button not enabled exactly when a controller is present";
        EXPECT_TRUE(r.title_ok);
        EXPECT_EQ(r.wrong_thread_calls, 0);
        // Whatever else happens, a package that cannot be flashed whole
        // never ends in success.
        if (kind != Package::kGood) {
          EXPECT_NE(r.outcome, UpdateOutcome::kSucceeded);
        }
        // A healthy controller with a good package always gets it.
        if (kind == Package::kGood && std::string(fault.name) == "none") {
          EXPECT_EQ(r.outcome, UpdateOutcome::kSucceeded);
        }
        hangs += !r.ended;
        strays += r.stray_bytes != 0;
        program_faults += r.program_faults != 0 && !fault.faults.refuse_image_reads;
        resent_unreadable += r.program_faults != 0 && fault.faults.refuse_image_reads;
        false_successes += r.success_claimed && !r.device_holds_image;
        stuck_controls += !r.button_ok || !r.title_ok;
        if (std::getenv("VARNIX_MATRIX_VERBOSE"))
          std::printf("  %-40s %-10s %7.1f s%s\n", where.c_str(), OutcomeName(r.outcome), r.took / 1e6,
                      r.success_claimed ? " (success shown)" : "");
      }
    }
  }
  platform::SetUiLanguageOverride(nullptr);

  std::printf("\nFault matrix: %d cells (%zu faults x 4 modes x 5 packages)\n", cells, FaultCases().size());
  for (const auto& [name, count] : outcomes) std::printf("  outcome %-10s %d\n", name.c_str(), count);
  std::printf("  hangs %d, crashes 0 (a crash ends the run before this line), stray writes %d,\n"
              "  programming faults %d, false successes %d, controls left unusable %d; longest cell %.1f s of\n"
              "  virtual time (bound %u s); chunks sent again over themselves where reads are refused: %d cells\n",
              hangs, strays, program_faults, false_successes, stuck_controls, longest / 1e6, kCellBoundMs / 1000,
              resent_unreadable);
}

}  // namespace
