// Random schedules: whole updates through the dialog on the strict emulated
// controller, drawn from a seed. A schedule mixes what a conforming
// controller may do (the envelope: answer timing, lost reports, fields the
// host does not examine, refused reads, slow erases, a late version after the
// end, ...) with, in most runs, faults. Every run must end in bounded virtual
// time, claim success only when the device holds the image and its version
// word, write nothing outside erased flash, program no byte twice, and leave
// controls a user can act on. A deadlock aborts the run through the virtual
// clock.
//
// A benign schedule (envelope only, no fault) must end verified, holding the
// image; where the envelope leaves the host no way to check (reads refused,
// or the old version reported until the controller is re-plugged, or it
// restarts after the end) "sent but not confirmed" is allowed too, still
// holding the image. A run that ends unconfirmed over a hole is counted
// apart from false successes (verified or plain success over a hole), which
// fail the test.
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
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "support/scripted_dialog_host.h"
#include "emulator/virtual_clock.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::RecordSpec;

constexpr std::uint32_t kDefaultRuns = 240;
constexpr std::uint64_t kDefaultSeed = 20261216;
// Every run ends within this much virtual time from the click. A faulty
// loader may cost two polled erases of three commands (11.2 s each) and,
// for each unanswered write of up to 5 per chunk, a second for its answer
// and its read-back.
constexpr std::uint32_t kRunBoundMs = 300 * 1000;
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
  sim::Envelope envelope;
  std::uint32_t restart_after = 0;  // output reports, then off the bus and back 300 ms later
  bool swap = false;                // another product plugged in during the file dialog
  bool benign = false;              // envelope only: must end verified (or unconfirmed, below)
  bool confirmable = true;          // the controller lets the host confirm the result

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
    const sim::Envelope& e = envelope;
    add("lose", e.lose_report_every);
    add("header", static_cast<std::uint32_t>(e.header_fill));
    add("refuse_reads_mode", static_cast<std::uint32_t>(e.refuse_reads));
    add("finish_restart", e.finish_restart_ms);
    add("finish_silent", e.finish_unanswered ? 1 : 0);
    add("erase_ms", e.erase_ms);
    add("old_version_ms", e.old_version_ms);
    add("old_version_until_replug", e.old_version_until_replug ? 1 : 0);
    add("end_restart", e.restart_after_end_ms);
    add("loose", e.loose_fields ? 1 : 0);
    if (benign) s += confirmable ? " [benign]" : " [benign, unconfirmable]";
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
  sim::Envelope& e = s.envelope;
  const bool boot = s.mode != Mode::kApp;
  s.benign = chance(35);

  // The envelope: what a conforming controller may do.
  if (chance(20)) f.slow_ms = pick(1, 150);
  if (chance(30)) {
    f.late_every = pick(2, 12);
    f.late_ms = chance(50) ? pick(11, 60) : pick(200, 400);
  }
  if (chance(25)) f.duplicate_every = pick(1, 6);
  if (chance(20)) f.other_command_every = pick(2, 8);
  // Lost reports, one direction at a time, not so dense that a retry budget
  // of the protocol runs out.
  if (chance(25)) {
    if (boot && chance(50)) e.lose_report_every = pick(3, 12);
    else f.drop_every = pick(3, 12);
  }
  if (boot) {
    if (chance(40)) e.header_fill = static_cast<sim::Envelope::HeaderFill>(pick(0, 3));
    if (chance(15)) {
      const std::uint32_t which = pick(0, 2);
      if (which == 0) f.refuse_image_reads = true;
      else if (which == 1) e.refuse_reads = sim::Envelope::RefuseReads::kOutsideVersionWord;
      else e.refuse_reads = sim::Envelope::RefuseReads::kAll;
      s.confirmable = false;
    }
    if (chance(15)) e.finish_restart_ms = pick(1, 1500);
    if (chance(10)) e.finish_unanswered = true;
  } else {
    if (chance(30)) e.erase_ms = chance(50) ? pick(1, 6000) : pick(6000, 25000);
    if (chance(20)) e.old_version_ms = pick(1, 3000);
    if (chance(8)) {
      e.old_version_until_replug = true;
      s.confirmable = false;
    }
    if (chance(10)) {
      e.restart_after_end_ms = pick(1, 3000);
      s.confirmable = false;
    }
    if (chance(30)) e.loose_fields = true;
  }
  if (s.benign) {
    // Where reads are refused, an answer lost, replaced by another one or
    // later than the wait leaves the host unable to tell whether the chunk
    // was programmed: sending it again may program it twice. That is not a
    // benign schedule.
    if (!s.confirmable && boot) {
      f.drop_every = 0;
      f.other_command_every = 0;
      if (f.late_ms > 150) f.late_ms = pick(11, 150);
    }
    return s;
  }

  // Faults, and timing beyond what the protocol waits for.
  if (chance(10)) f.slow_ms = pick(190, 220);
  if (chance(15)) f.foreign_every = pick(2, 6);
  if (chance(15)) f.wrong_header_every = pick(2, 6);
  if (chance(15)) f.drop_every = pick(2, 9);
  // Unasked reports: the boot erase reads once per attempt, and in
  // application mode they keep the resend request from going out.
  if (chance(15)) f.chatty_ms = pick(2, 30);
  if (!boot && chance(15)) e.lose_report_every = pick(2, 12);  // data lost on the way cannot be told
  if (chance(15)) {
    f.error_code = chance(50) ? FIRMWARE_ERROR_A : FIRMWARE_ERROR_B;
    f.error_percent = pick(0, 99);
  }
  if (chance(8)) f.unplug_after = pick(1, 40);
  if (chance(10)) s.restart_after = pick(1, 40);
  if (boot && chance(8)) s.swap = true;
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
  VerifyResult verify = VerifyResult::kNotRun;
  bool success_claimed = false;  // verified or plain success, or the success box
  bool unconfirmed = false;      // sent but not confirmed
  bool holds_image = false;
  std::uint32_t stray_writes = 0;
  std::uint32_t program_faults = 0;
  bool controls_ok = false;
  bool sent_blind = false;  // a chunk without an answer went again unseen on the flash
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
    config.envelope = s.envelope;
    app = std::make_shared<sim::AppUpdater>(config);
    model = app;
  } else {
    sim::BootLoaderConfig config;
    config.product_id = ProductOf(s.mode);
    config.faults = s.faults;
    config.envelope = s.envelope;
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
  UpdateResult ended_result;  // set before `ended`
  auto dlg = std::make_unique<CUpdateDlg>(platform::Services{&bus, &host, &clock});
  dlg->m_onUpdateEnded = [&](const UpdateResult& result) {
    ended_result = result;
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
  // A controller that restarts after the end is back before the controls
  // are judged.
  const std::uint32_t back_ms = std::max(s.envelope.finish_restart_ms, s.envelope.restart_after_end_ms);
  if (back_ms != 0) {
    std::unique_lock<std::mutex> lock(clock.Mutex());
    clock.WaitUntil(lock, [] { return false; }, clock.Now() + platform::MsToUs(back_ms + 100));
  }
  settle();

  // An update that did not end is looked at as it stands.
  const UpdateResult result = ended.load() ? ended_result : dlg->Session().Result();
  r.outcome = result.outcome;
  r.verify = result.verify;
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
  r.unconfirmed = r.outcome == UpdateOutcome::kUnconfirmed;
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
  r.sent_blind = trace.Text().find(L", sending it again") != std::wstring::npos;
  host.PostCommand(platform::kIdCancel);
  clock.Join(ui);
  host.WaitFor([&](const sim::Screen&) { return !dlg->Session().UpdateRunning(); }, kRunBoundMs);
  if (dlg->m_hUpdateThread.joinable()) clock.Join(dlg->m_hUpdateThread);
  dlg.reset();
  return r;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 0);
}

// Runs `runs` schedules from seed `first`, or the listed seeds when given;
// every run is judged and the tally printed.
void RunSchedules(std::uint64_t first, std::uint64_t runs, const std::vector<std::uint64_t>& listed = {}) {
  platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  testing_support::TempDir dir;
  if (!listed.empty()) runs = listed.size();
  const bool verbose = std::getenv("VARNIX_RANDOM_VERBOSE") != nullptr;

  std::uint64_t hangs = 0, false_successes = 0, unconfirmed_holes = 0, strays = 0, program_faults = 0, stuck = 0,
                benign_runs = 0, benign_failures = 0, resent_over_themselves = 0, failures = 0;
  std::map<std::string, std::uint64_t> outcomes, benign_outcomes;
  platform::Micros longest = 0;
  for (std::uint64_t i = 0; i < runs; ++i) {
    const Schedule s = Draw(listed.empty() ? first + i : listed[i]);
    const RunResult r = RunOne(s, dir);
    const char* name = r.outcome == UpdateOutcome::kSucceeded
                           ? (r.verify == VerifyResult::kVerified ? "verified" : "success")
                       : r.outcome == UpdateOutcome::kUnconfirmed ? "unconfirmed"
                       : r.outcome == UpdateOutcome::kFailed      ? "failed"
                       : r.outcome == UpdateOutcome::kRefused     ? "refused"
                       : r.outcome == UpdateOutcome::kCancelled   ? "cancelled"
                                                                  : "none";
    ++outcomes[name];
    longest = std::max(longest, r.took);
    const bool false_success = r.success_claimed && !r.holds_image;
    const bool unconfirmed_hole = r.unconfirmed && !r.holds_image;
    // Envelope only: verified with the image, or unconfirmed with the image
    // where the controller gives no way to confirm.
    const bool benign_ok =
        !s.benign || (r.holds_image && ((r.outcome == UpdateOutcome::kSucceeded && r.verify == VerifyResult::kVerified) ||
                                        (!s.confirmable && r.unconfirmed)));
    // Where the loader lets nothing be read back, a chunk whose answer was
    // lost goes again, its own bytes over themselves: allowed there, as
    // long as nothing claims the flash was read back.
    const bool reads_refused = s.faults.refuse_image_reads || s.envelope.refuse_reads != sim::Envelope::RefuseReads::kNone;
    // A faulty loader whose answers to the read-back are lost, late or
    // replaced shows a chunk no better: the chunk goes again as the plain
    // sequence sends it, and only a read-back that matches says verified.
    const bool resent_unreadable = r.program_faults != 0 && (reads_refused || (!s.benign && r.sent_blind));
    const bool bad = !r.ended || false_success || r.stray_writes != 0 ||
                     (r.program_faults != 0 && !resent_unreadable) ||
                     (resent_unreadable && reads_refused && r.verify == VerifyResult::kVerified) || !r.controls_ok ||
                     !benign_ok;
    hangs += !r.ended;
    false_successes += false_success;
    unconfirmed_holes += unconfirmed_hole;
    strays += r.stray_writes != 0;
    program_faults += r.program_faults != 0 && !resent_unreadable;
    resent_over_themselves += resent_unreadable;
    stuck += !r.controls_ok;
    if (s.benign) {
      ++benign_runs;
      ++benign_outcomes[name];
      benign_failures += !benign_ok;
    }
    if (verbose || bad)
      std::printf("  seed %llu: %-11s %6.1f s  %s%s\n", static_cast<unsigned long long>(s.seed), name, r.took / 1e6,
                  s.Describe().c_str(), bad ? "  <-- FAILED" : "");
    if (!r.trace.empty()) std::printf("%ls\n", r.trace.c_str());
    if (bad) {
      ++failures;
      ADD_FAILURE() << "seed " << s.seed << " (" << s.Describe() << "): ended " << r.ended << ", outcome " << name
                    << ", success claimed " << r.success_claimed << ", device holds the image " << r.holds_image
                    << ", stray writes " << r.stray_writes << ", program faults " << r.program_faults
                    << ", controls ok " << r.controls_ok << (benign_ok ? "" : ", a benign schedule did not end as it must")
                    << "; replay: VARNIX_RANDOM_RUNS=1 VARNIX_RANDOM_SEED=" << s.seed;
    }
  }
  platform::SetUiLanguageOverride(nullptr);
  if (listed.empty())
    std::printf("\nRandom schedules: %llu runs, seeds %llu to %llu\n", static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + runs - 1));
  else
    std::printf("\nRandom schedules: %llu listed seeds\n", static_cast<unsigned long long>(runs));
  for (const auto& [name, count] : outcomes)
    std::printf("  outcome %-11s %8llu  (benign %llu)\n", name.c_str(), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(benign_outcomes[name]));
  std::printf("  benign schedules %llu, of which not ended as they must %llu\n"
              "  false successes %llu, unconfirmed over a hole %llu, stray writes %llu, programming faults %llu\n"
              "  (and %llu runs with unreadable chunks sent again over themselves, allowed),\n"
              "  hangs %llu, controls left unusable %llu, deadlocks 0 (one aborts the run);\n"
              "  longest run %.1f s of virtual time (bound %u s)\n",
              static_cast<unsigned long long>(benign_runs), static_cast<unsigned long long>(benign_failures),
              static_cast<unsigned long long>(false_successes), static_cast<unsigned long long>(unconfirmed_holes),
              static_cast<unsigned long long>(strays), static_cast<unsigned long long>(program_faults),
              static_cast<unsigned long long>(resent_over_themselves), static_cast<unsigned long long>(hangs), static_cast<unsigned long long>(stuck), longest / 1e6,
              kRunBoundMs / 1000);
  EXPECT_EQ(failures, 0u);
}

TEST(RandomSchedules, EveryRunEndsSafely) {
  RunSchedules(EnvNumber("VARNIX_RANDOM_SEED", kDefaultSeed), EnvNumber("VARNIX_RANDOM_RUNS", kDefaultRuns));
}

// Schedules that long searches once found failing, kept as they are cheap.
TEST(RandomSchedules, OnceFailingSeedsEndSafely) {
  RunSchedules(0, 0,
               {// A loader refusing reads on a link losing every 3rd or 5th report:
                // the reads after each lost write kept every send of a chunk the
                // loss period apart, and each was lost.
                200000158, 200001047, 200001156, 200002065, 200002242, 300221578, 300225674, 300227080,
                // Every answer later than the wait, some later still: a read sent
                // before a chunk's write answered after it, showing the chunk
                // erased, and the chunk was programmed twice.
                300126254, 300553257, 300926776,
                // Answers lost, late and repeated around the default layout's
                // erase: its last command's answer came after the last read.
                300117235, 300126127, 300139753,
                // The alternative layout's version word on a link losing every
                // 3rd report: erase, write and read-back were three reports.
                300272693, 300204888,
                // A late read answer of another chunk, on a loader without the
                // echo, taken at the verify; an answer naming the write, sent
                // for a read, taken as a lost write's.
                300019611, 300316939,
                // Repeated answers and answers to earlier commands filled the
                // five reads a query had.
                300082130, 300774863, 300955106, 300986948,
                // A loader answering with the address after the data: an answer
                // repeated late confirmed the next chunk, which was lost.
                300564237,
                // A loader without any address in its answers: another write's
                // answer, repeated, taken for a lost chunk's; the verify found
                // the chunk erased.
                300912393});
}

}  // namespace
