// Random fault schedules: whole updates through the dialog on the strict
// emulated controller, each with a random mix of the controller's faults,
// drawn from a seed. Every run must end in bounded virtual time, claim
// success only when the device holds the image and its version word, write
// nothing outside erased flash, program no byte twice, and leave controls a
// user can act on. A deadlock aborts the run through the virtual clock.
//
// The budget is small by default; for a longer search:
//   VARNIX_RANDOM_RUNS=20000 VARNIX_RANDOM_SEED=1 varnix_tests --gtest_filter='RandomSchedules*'
// A failing run prints its seed; VARNIX_RANDOM_RUNS=1 VARNIX_RANDOM_SEED=<seed>
// replays it alone (VARNIX_RANDOM_VERBOSE=1 prints every run's schedule,
// VARNIX_RANDOM_TRACE=1 its trace).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "app/updatedlg.h"
#include "platform/language.h"
#include "platform/sim/app_updater.h"
#include "platform/sim/boot_loader.h"
#include "platform/sim/emulated_bus.h"
#include "platform/sim/scripted_dialog_host.h"
#include "platform/sim/virtual_clock.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::RecordSpec;

constexpr std::uint32_t kDefaultRuns = 240;
constexpr std::uint64_t kDefaultSeed = 20261216;
// Every run ends within this much virtual time from the click.
constexpr std::uint32_t kRunBoundMs = 120 * 1000;
constexpr std::uint32_t kVersion = 140;

enum class Mode { kApp, kBoot3009, kBootDefault, kBootAlt };
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kApp: return "app";
    case Mode::kBoot3009: return "boot-3009";
    case Mode::kBootDefault: return "boot-3100";
    case Mode::kBootAlt: return "boot-6007";
  }
  return "?";
}
std::uint32_t ProductOf(Mode m) {
  switch (m) {
    case Mode::kBoot3009: return 0x3009;
    case Mode::kBootDefault: return 0x3100;
    case Mode::kBootAlt: return 0x6007;
    default: return 0;
  }
}

// One drawn schedule.
struct Schedule {
  std::uint64_t seed = 0;
  Mode mode = Mode::kApp;
  std::uint32_t length = 0;
  sim::Faults faults;
  std::uint32_t restart_after = 0;  // output reports, then off the bus and back 300 ms later
  bool swap = false;                // another product plugged in during the file dialog

  std::string Describe() const {
    std::string s = std::string(ModeName(mode)) + " len=" + std::to_string(length);
    auto add = [&s](const char* name, std::uint32_t v) {
      if (v != 0) s += std::string(" ") + name + "=" + std::to_string(v);
    };
    add("slow", faults.slow_ms);
    add("late", faults.late_every);
    if (faults.late_every) add("late_ms", faults.late_ms);
    add("dup", faults.duplicate_every);
    add("other", faults.other_command_every);
    add("foreign", faults.foreign_every);
    add("wrong_header", faults.wrong_header_every);
    add("drop", faults.drop_every);
    add("chatty", faults.chatty_ms);
    add("refuse_reads", faults.refuse_image_reads ? 1 : 0);
    if (faults.error_code) s += " error=" + std::to_string(faults.error_code) + "@" + std::to_string(faults.error_percent);
    add("unplug", faults.unplug_after);
    add("restart", restart_after);
    add("swap", swap ? 1 : 0);
    return s;
  }
};

Schedule Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&rng](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  auto chance = [&](std::uint32_t percent) { return pick(1, 100) <= percent; };
  Schedule s;
  s.seed = seed;
  s.mode = static_cast<Mode>(pick(0, 3));
  // Lengths around the version word (52 bytes into the image) and whole
  // chunks are drawn more often.
  const std::uint32_t edges[] = {1, 46, 47, 52, 53, 54, 55, 56, 92, 93};
  s.length = chance(30) ? edges[pick(0, 9)] : pick(1, 700);
  sim::Faults& f = s.faults;
  if (chance(20)) f.slow_ms = chance(50) ? pick(1, 15) : pick(190, 220);
  if (chance(30)) {
    f.late_every = pick(2, 12);
    f.late_ms = chance(50) ? pick(11, 60) : pick(200, 400);
  }
  if (chance(25)) f.duplicate_every = pick(1, 6);
  if (chance(20)) f.other_command_every = pick(2, 8);
  if (chance(15)) f.foreign_every = pick(2, 6);
  if (chance(15)) f.wrong_header_every = pick(2, 6);
  if (chance(20)) f.drop_every = pick(2, 9);
  if (chance(15)) f.chatty_ms = pick(2, 30);
  if (chance(15)) f.refuse_image_reads = true;
  if (chance(15)) {
    f.error_code = chance(50) ? FIRMWARE_ERROR_A : FIRMWARE_ERROR_B;
    f.error_percent = pick(0, 99);
  }
  if (chance(8)) f.unplug_after = pick(1, 40);
  if (chance(10)) s.restart_after = pick(1, 40);
  if (s.mode != Mode::kApp && chance(8)) s.swap = true;
  return s;
}

// Forwards to the model; after `restart_after` reports the controller drops
// off the bus, as one that restarts without being asked to.
class RestartingLink final : public sim::Device {
 public:
  RestartingLink(std::shared_ptr<sim::Device> inner, std::uint32_t restart_after)
      : inner_(std::move(inner)), restart_after_(restart_after) {}
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    const bool taken = inner_->OnOutputReport(report, io);
    if (restart_after_ != 0 && ++reports_ == restart_after_) {
      restarted_.store(true);
      io.RequestUnplug();
    }
    return taken;
  }
  void OnPlugged(sim::DeviceIo& io) override { inner_->OnPlugged(io); }
  bool Restarted() const { return restarted_.load(); }

 private:
  std::shared_ptr<sim::Device> inner_;
  const std::uint32_t restart_after_;
  std::uint32_t reports_ = 0;  // under the clock's lock
  std::atomic<bool> restarted_{false};
};

struct RunResult {
  bool ended = false;
  platform::Micros took = 0;
  UpdateOutcome outcome = UpdateOutcome::kNone;
  bool success_claimed = false;
  bool holds_image = false;
  std::uint32_t stray_writes = 0;
  std::uint32_t program_faults = 0;
  bool verified = false;  // the read-back matched
  bool controls_ok = false;
  std::string detail;
  std::wstring trace;
};

bool BootHoldsImage(const sim::BootLoader& loader, const RecordSpec& record) {
  const sim::FlashLayout layout = loader.Layout();
  const Bytes expected =
      testing_support::ImageWithVersionWord(record, layout.image_base, layout.version_address, record.version);
  if (expected.empty()) return false;
  return loader.Flash(layout.image_base, static_cast<std::uint32_t>(expected.size())) == expected &&
         loader.VersionWord() == record.version;
}

RunResult RunOne(const Schedule& s, const testing_support::TempDir& dir) {
  sim::VirtualClock clock;
  const std::uint64_t seed = s.seed;
  clock.SetDeadlockHandler([seed](std::size_t waiters) {
    std::fprintf(stderr, "random schedule seed %llu: deadlock, %zu waiters\n",
                 static_cast<unsigned long long>(seed), waiters);
    std::abort();
  });
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  sim::ScriptedDialogHost host(clock);
  testing_support::TraceCapture trace;  // keeps the run quiet

  RecordSpec record{.pid = ProductOf(s.mode), .version = kVersion, .address = 0x08014000, .length = s.length,
                    .seed = static_cast<std::uint8_t>(seed)};
  std::shared_ptr<sim::AppUpdater> app;
  std::shared_ptr<sim::BootLoader> boot;
  std::shared_ptr<sim::BootLoader> newcomer;
  std::shared_ptr<sim::Device> model;
  std::uint16_t usb_pid = kUpdaterProductId;
  if (s.mode == Mode::kApp) {
    sim::AppUpdaterConfig config;
    config.faults = s.faults;
    app = std::make_shared<sim::AppUpdater>(config);
    model = app;
  } else {
    sim::BootLoaderConfig config;
    config.product_id = ProductOf(s.mode);
    config.faults = s.faults;
    boot = std::make_shared<sim::BootLoader>(config);
    record.address = boot->Layout().image_base;
    model = boot;
    usb_pid = kBootLoaderProductId;
  }
  const std::wstring package = dir.Write("s" + std::to_string(seed) + ".dat", testing_support::PackageBytes({record}));
  auto link = std::make_shared<RestartingLink>(model, s.restart_after);
  std::wstring path = bus.Plug(link, kMakerVendorId, usb_pid);
  host.QueueFileAnswer(package);
  if (s.swap) {
    sim::BootLoaderConfig config;
    config.product_id = s.mode == Mode::kBootAlt ? 0x3009 : 0x6007;
    newcomer = std::make_shared<sim::BootLoader>(config);
    host.SetFileDialogHook([&](const platform::OpenFileRequest&) {
      bus.Unplug(path);
      path = bus.Plug(newcomer, kMakerVendorId, kBootLoaderProductId);
    });
  }

  RunResult r;
  std::atomic<bool> ended{false};
  auto dlg = std::make_unique<CUpdateDlg>(platform::Services{&bus, &host, &clock});
  dlg->m_onUpdateEnded = [&](UpdateOutcome) {
    ended.store(true);
    clock.NotifyAll();
  };
  std::thread ui = clock.Spawn([&] { dlg->DoModal(); });
  auto settle = [&] {
    std::atomic<bool> reached{false};
    host.Post([&] {
      reached.store(true);
      clock.NotifyAll();
    });
    host.WaitFor([&](const sim::Screen&) { return reached.load(); }, kRunBoundMs);
  };
  settle();
  const platform::Micros start = clock.Now();
  const platform::Micros deadline = start + platform::MsToUs(kRunBoundMs);
  auto remaining_ms = [&] {
    const platform::Micros now = clock.Now();
    return now >= deadline ? 0u : static_cast<std::uint32_t>((deadline - now) / 1000);
  };
  if (host.Control(platform::kIdUpdateButton).enabled) {
    host.PostCommand(platform::kIdUpdateButton);
    if (s.restart_after != 0) {
      host.WaitFor([&](const sim::Screen&) { return ended.load() || link->Restarted(); }, remaining_ms());
      if (link->Restarted() && !bus.IsPresent(path)) {
        std::unique_lock<std::mutex> lock(clock.Mutex());
        clock.WaitUntil(lock, [] { return false; }, clock.Now() + platform::MsToUs(300));
        lock.unlock();
        path = bus.Plug(link, kMakerVendorId, usb_pid);
      }
    }
    r.ended = host.WaitFor([&](const sim::Screen&) { return ended.load(); }, remaining_ms());
  } else {
    r.ended = true;
    r.detail = "button disabled before the click";
  }
  r.took = clock.Now() - start;
  settle();

  r.outcome = dlg->LastOutcome();
  r.verified = dlg->LastVerify() == VerifyResult::kVerified;
  const sim::Screen screen = host.Snapshot();
  // A success is claimed by the outcome, a success box or the label with a
  // success text; "sent, not confirmed" is no claim.
  bool box = false;
  bool label_claims = false;
  const auto label = screen.controls.find(platform::kIdSuccessLabel);
  for (const int text : {kTextUpgraded, kTextUpdated}) {
    const std::wstring success_box = platform::Format(L"\n %ls \n", LookupText(text).c_str());
    box = box || std::any_of(screen.message_boxes.begin(), screen.message_boxes.end(),
                             [&](const sim::MessageBoxRecord& b) { return b.text == success_box; });
    label_claims = label_claims || (label != screen.controls.end() && label->second.visible &&
                                    label->second.text == LookupText(text));
  }
  r.success_claimed = r.outcome == UpdateOutcome::kSucceeded || box || label_claims;
  if (app) {
    r.holds_image = app->CommittedImage() == testing_support::ImageBytes(record) && app->FirmwareVersion() == kVersion;
    r.stray_writes = static_cast<std::uint32_t>(app->GetTransfer().stray_bytes);
  } else {
    r.holds_image = BootHoldsImage(*boot, record) && !(newcomer && newcomer->Counts().write != 0);
    for (const auto& loader : {boot, newcomer}) {
      if (!loader) continue;
      r.stray_writes += static_cast<std::uint32_t>(loader->StrayWrites().size());
      r.program_faults += static_cast<std::uint32_t>(loader->ProgramFaults().size());
    }
  }
  const bool present = bus.IsPresent(path);
  const auto button = screen.controls.find(platform::kIdUpdateButton);
  const std::wstring title = LookupText(kTextTitle);
  r.controls_ok = button != screen.controls.end() && button->second.enabled == present &&
                  screen.title.compare(0, title.size(), title) == 0 && screen.wrong_thread_calls == 0;

  if (std::getenv("VARNIX_RANDOM_TRACE")) r.trace = trace.Text();
  host.PostCommand(platform::kIdCancel);
  clock.Join(ui);
  host.WaitFor([&](const sim::Screen&) { return !dlg->UpdateRunning(); }, kRunBoundMs);
  if (dlg->m_hUpdateThread.joinable()) clock.Join(dlg->m_hUpdateThread);
  dlg.reset();
  return r;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 0);
}

TEST(RandomSchedules, EveryRunEndsSafely) {
  platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  testing_support::TempDir dir;
  const std::uint64_t first = EnvNumber("VARNIX_RANDOM_SEED", kDefaultSeed);
  const std::uint64_t runs = EnvNumber("VARNIX_RANDOM_RUNS", kDefaultRuns);
  const bool verbose = std::getenv("VARNIX_RANDOM_VERBOSE") != nullptr;

  std::uint64_t hangs = 0, false_successes = 0, holes = 0, strays = 0, program_faults = 0, stuck = 0, failures = 0;
  std::uint64_t resent = 0;  // chunks sent again over themselves where reads are refused
  std::map<std::string, int> outcomes;
  platform::Micros longest = 0;
  for (std::uint64_t i = 0; i < runs; ++i) {
    const Schedule s = Draw(first + i);
    const RunResult r = RunOne(s, dir);
    const char* name = r.outcome == UpdateOutcome::kSucceeded     ? "succeeded"
                       : r.outcome == UpdateOutcome::kUnconfirmed ? "unconfirmed"
                       : r.outcome == UpdateOutcome::kFailed      ? "failed"
                       : r.outcome == UpdateOutcome::kRefused ? "refused"
                       : r.outcome == UpdateOutcome::kCancelled ? "cancelled"
                                                                : "none";
    ++outcomes[name];
    longest = std::max(longest, r.took);
    const bool false_success = r.success_claimed && !r.holds_image;
    // Where the loader lets nothing be read back, a chunk whose answer was
    // lost goes again, its own bytes over themselves: allowed there, as
    // long as nothing claims the flash was read back.
    const bool resent_unreadable = r.program_faults != 0 && s.faults.refuse_image_reads;
    const bool bad = !r.ended || false_success || r.stray_writes != 0 ||
                     (r.program_faults != 0 && !resent_unreadable) || (resent_unreadable && r.verified) ||
                     !r.controls_ok;
    hangs += !r.ended;
    false_successes += false_success;
    holes += false_success;
    strays += r.stray_writes != 0;
    program_faults += r.program_faults != 0 && !resent_unreadable;
    resent += resent_unreadable;
    stuck += !r.controls_ok;
    if (verbose || bad)
      std::printf("  seed %llu: %-9s %6.1f s  %s%s\n", static_cast<unsigned long long>(s.seed), name, r.took / 1e6,
                  s.Describe().c_str(), bad ? "  <-- FAILED" : "");
    if (!r.trace.empty()) std::printf("%ls\n", r.trace.c_str());
    if (bad) {
      ++failures;
      ADD_FAILURE() << "seed " << s.seed << " (" << s.Describe() << "): ended " << r.ended << ", success claimed "
                    << r.success_claimed << ", device holds the image " << r.holds_image << ", stray writes "
                    << r.stray_writes << ", program faults " << r.program_faults << ", controls ok " << r.controls_ok
                    << "; replay: VARNIX_RANDOM_RUNS=1 VARNIX_RANDOM_SEED=" << s.seed;
    }
  }
  platform::SetUiLanguageOverride(nullptr);
  std::printf("\nRandom schedules: %llu runs, seeds %llu to %llu\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + runs - 1));
  for (const auto& [name, count] : outcomes) std::printf("  outcome %-10s %d\n", name.c_str(), count);
  std::printf("  false successes %llu, holes %llu, stray writes %llu, programming faults %llu, hangs %llu,\n"
              "  controls left unusable %llu, deadlocks 0 (one aborts the run); longest run %.1f s of virtual time"
              " (bound %u s)\n",
              static_cast<unsigned long long>(false_successes), static_cast<unsigned long long>(holes),
              static_cast<unsigned long long>(strays), static_cast<unsigned long long>(program_faults),
              static_cast<unsigned long long>(hangs), static_cast<unsigned long long>(stuck), longest / 1e6,
              kRunBoundMs / 1000);
  std::printf("  runs where a chunk went again over itself on a loader refusing reads (none verified): %llu\n",
              static_cast<unsigned long long>(resent));
  EXPECT_EQ(failures, 0u);
}

}  // namespace
