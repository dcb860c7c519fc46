// The plain host is the floor, in application mode. Generated updaters,
// every free choice drawn per answer from what the protocol leaves to the
// updater (DESIGN.md, "The controller's envelope"): the bytes the host does
// not read, the firmware type 1 or 200, the version shown at the probe,
// answer timing, the pacing of the data requests and the erase before the
// first, what a resend request gets, messages the host ignores, and
// everything after SET_FIRMWARE_END, which the plain sequence never asks
// about; and in some runs a fault of the existing schedules on top. Each
// updater is flashed twice, on fresh copies: once by the reference host
// (tests/support/reference_app_host.h, the described flow and nothing more)
// and once by the product.
//
// Whenever the reference host ends with its success and the updater holds
// the image (and runs its version), the product must end verified or
// sent-but-not-confirmed, the updater holding the same image, having taken
// no start command once it had image bytes (nothing of the image sent
// again) and no byte beyond it, within kRunBoundMs of virtual time. Whenever the product says
// verified, the updater holds the image. A run where the product does worse
// than the reference host fails the test with its seed.
//
//   VARNIX_DIFF_RUNS=100000 VARNIX_DIFF_SEED=1 varnix_tests --gtest_filter='DifferentialApp.Never*'
//   VARNIX_DIFF_RUNS=1 VARNIX_DIFF_SEED=<seed> VARNIX_DIFF_TRACE=1 ...   (one run, the product's trace)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emulator/app_updater.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "platform/language.h"
#include "protocol/update_session.h"
#include "support/reference_app_host.h"
#include "support/differential_runs.h"
#include "support/scripted_observer.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::RecordSpec;

constexpr std::uint64_t kDefaultRuns = 400;
constexpr std::uint64_t kDefaultSeed = 24100000;
// Every product run ends within this much virtual time: the probe (at most
// 60 reads of 200 ms), the erase (up to 25 s, bound 30 s), each data request
// within its 5 s bound, and the 10 s check after the end.
constexpr std::uint32_t kRunBoundMs = 300 * 1000;
constexpr std::uint32_t kVersion = 140;  // 1.40; the updater runs 1.37

struct Controller {
  std::uint64_t seed = 0;
  std::uint32_t length = 0;
  sim::AppUpdaterConfig config;
  bool fault = false;  // a fault of the existing schedules on top

  std::string Describe() const {
    const sim::Envelope& e = config.envelope;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "len=%u draws=%u erase_ms=%u pace=%u jitter=%u resend=%d ignored=%u fw_mixed=%d loose=%d "
                  "loose_mixed=%d probe_version_any=%d after_end_any=%d old_version=%u%s end_restart=%u lose=%u",
                  length, e.draw_seed, e.erase_ms, e.pace_ms, e.jitter_ms, static_cast<int>(e.resend_answer),
                  e.ignored_percent, e.mixed_firmware_type ? 1 : 0, e.loose_fields ? 1 : 0, e.loose_mixed ? 1 : 0,
                  e.any_probe_version ? 1 : 0, e.any_after_end ? 1 : 0, e.old_version_ms,
                  e.old_version_until_replug ? " (until replug)" : "", e.restart_after_end_ms, e.lose_report_every);
    std::string s = buf;
    const sim::Faults& f = config.faults;
    if (f.drop_every) s += " drop=" + std::to_string(f.drop_every);
    if (f.late_every) s += " late=" + std::to_string(f.late_every) + "@" + std::to_string(f.late_ms);
    if (f.duplicate_every) s += " duplicate=" + std::to_string(f.duplicate_every);
    if (f.other_command_every) s += " other=" + std::to_string(f.other_command_every);
    if (f.error_code) s += " error=" + std::to_string(f.error_code) + "@" + std::to_string(f.error_percent);
    if (f.chatty_ms) s += " chatty=" + std::to_string(f.chatty_ms);
    return s;
  }
};

Controller Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&rng](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  auto chance = [&](std::uint32_t percent) { return pick(1, 100) <= percent; };
  Controller c;
  c.seed = seed;
  // Lengths around whole chunks of 32 bytes are drawn more often.
  const std::uint32_t edges[] = {1, 2, 31, 32, 33, 63, 64, 65, 96, 97};
  c.length = chance(30) ? edges[pick(0, 9)] : pick(1, 400);
  sim::Envelope& e = c.config.envelope;
  e.draw_seed = static_cast<std::uint32_t>(seed * 2654435761u);
  // The erase before the first data request, and the pacing of the others
  // (mostly short: every millisecond is ten resend requests).
  if (chance(30)) e.erase_ms = chance(80) ? pick(1, 3000) : pick(3000, 25000);
  if (chance(35)) e.pace_ms = chance(85) ? pick(1, 200) : pick(200, 4000);
  // Answer timing within the waits.
  if (chance(40)) e.jitter_ms = pick(1, 150);
  // What a resend request gets.
  e.resend_answer = static_cast<sim::Envelope::ResendAnswer>(pick(0, 2));
  // Messages the host ignores, now and then before an answer.
  if (chance(30)) e.ignored_percent = pick(1, 30);
  // Fields the host does not read, fixed or drawn per answer.
  if (chance(20)) e.loose_fields = true;
  if (chance(40)) e.loose_mixed = true;
  // Firmware type 1 or 200; the version shown at the probe; what comes
  // after the end.
  e.mixed_firmware_type = chance(50);
  e.any_probe_version = chance(30);
  e.any_after_end = chance(40);
  if (chance(20)) e.old_version_ms = pick(1, 3000);
  if (chance(5)) e.old_version_until_replug = true;
  if (chance(10)) e.restart_after_end_ms = pick(1, 3000);
  // Reports lost on the way (a fault for the updater: a data request does
  // not say which piece it wants, so a data message lost cannot be told
  // from one delivered; where the plain host's traffic happens to miss the
  // loss, the product must still never fail nor claim a success).
  if (chance(5)) e.lose_report_every = pick(2, 12);
  // A fault of the existing schedules: where the reference host still
  // ends well, the product must too.
  if (chance(25)) {
    c.fault = true;
    sim::Faults& f = c.config.faults;
    switch (pick(0, 5)) {
      case 0: f.drop_every = pick(3, 12); break;
      case 1:
        f.late_every = pick(2, 12);
        f.late_ms = pick(11, 900);
        break;
      case 2: f.duplicate_every = pick(1, 6); break;
      case 3: f.other_command_every = pick(2, 8); break;
      case 4:
        f.error_code = chance(50) ? 0x15 : 0x18;
        f.error_percent = pick(0, 99);
        break;
      default: f.chatty_ms = pick(20, 200); break;
    }
  }
  return c;
}

RecordSpec RecordOf(const Controller& c) {
  RecordSpec record{.pid = 0, .version = kVersion, .address = 0x08014000, .length = c.length,
                    .seed = static_cast<std::uint8_t>(c.seed)};
  std::mt19937_64 rng(c.seed ^ 0x5DEECE66Dull);
  record.image.resize(c.length);
  for (auto& b : record.image) b = static_cast<std::uint8_t>(rng());
  return record;
}

bool Holds(const sim::AppUpdater& updater, const RecordSpec& record) {
  return updater.CommittedImage() == testing_support::ImageBytes(record) && updater.FirmwareVersion() == kVersion;
}

struct Side {
  bool ended = true;
  bool success = false;
  UpdateOutcome outcome = UpdateOutcome::kNone;
  VerifyResult verify = VerifyResult::kNotRun;
  bool holds = false;
  std::uint32_t headers = 0;  // start commands the updater took
  std::uint32_t headers_after_data = 0;  // ... once it had taken image bytes
  std::uint32_t commits = 0;
  std::uint64_t strays = 0;   // data bytes beyond the image
  platform::Micros took = 0;
  std::string failure;
  std::wstring trace;
};

void Measure(const sim::AppUpdater& updater, const RecordSpec& record, Side* s) {
  s->holds = Holds(updater, record);
  const sim::AppMessageCounts counts = updater.Counts();
  s->headers = counts.set_firmware_header;
  s->headers_after_data = counts.header_after_data;
  s->commits = counts.commits;
  s->strays = updater.GetTransfer().stray_bytes;
}

Side RunReference(const Controller& c) {
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  auto updater = std::make_shared<sim::AppUpdater>(c.config);
  const RecordSpec record = RecordOf(c);
  const std::wstring path = bus.Plug(updater, kMakerVendorId, kUpdaterProductId);
  testing_support::ReferenceAppHost host(bus, clock, path);
  const platform::Micros start = clock.Now();
  const testing_support::ReferenceAppRun run = host.Run(testing_support::PackageBytes({record}));
  Side s;
  s.took = clock.Now() - start;
  s.success = run.success;
  s.failure = run.failure;
  Measure(*updater, record, &s);
  return s;
}

Side RunProduct(const Controller& c, const testing_support::TempDir& dir, bool keep_trace) {
  sim::VirtualClock clock;
  const std::uint64_t seed = c.seed;
  clock.SetDeadlockHandler([seed](std::size_t waiters) {
    std::fprintf(stderr, "differential seed %llu: deadlock, %zu waiters\n", static_cast<unsigned long long>(seed),
                 waiters);
    std::abort();
  });
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  testing_support::ScriptedObserver observer;
  testing_support::TraceCapture trace;
  auto updater = std::make_shared<sim::AppUpdater>(c.config);
  const RecordSpec record = RecordOf(c);
  bus.Plug(updater, kMakerVendorId, kUpdaterProductId);
  observer.QueuePackage(dir.Write("a" + std::to_string(c.seed) + ".dat", testing_support::PackageBytes({record})));
  UpdateSession session(bus, clock, observer);
  const platform::Micros start = clock.Now();
  session.ResetAndExamine(nullptr, nullptr);
  const UpdateResult result = session.Run();
  Side s;
  s.took = clock.Now() - start;
  s.ended = !session.UpdateRunning();
  s.outcome = result.outcome;
  s.verify = result.verify;
  s.success = result.outcome == UpdateOutcome::kSucceeded;
  for (const wchar_t ch : result.failure) s.failure += ch < 128 ? static_cast<char>(ch) : '?';
  Measure(*updater, record, &s);
  if (keep_trace) {
    s.trace = trace.Text() + testing_support::WireLogText(bus);
  }
  return s;
}

const char* ProductName(const Side& p) { return testing_support::OutcomeName(p.outcome, p.verify); }

using testing_support::EnvNumber;

void RunControllers(std::uint64_t first, std::uint64_t runs, const std::vector<std::uint64_t>& listed = {}) {
  platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  testing_support::TempDir dir;
  if (!listed.empty()) runs = listed.size();
  const bool verbose = std::getenv("VARNIX_DIFF_VERBOSE") != nullptr;
  const bool keep_trace = std::getenv("VARNIX_DIFF_TRACE") != nullptr;
  std::map<std::string, std::uint64_t> table;  // "reference -> product"
  std::uint64_t worse = 0, false_successes = 0, floor_runs = 0, fault_runs = 0;
  platform::Micros longest = 0;
  for (std::uint64_t i = 0; i < runs; ++i) {
    const Controller c = Draw(listed.empty() ? first + i : listed[i]);
    const Side ref = RunReference(c);
    const Side prod = RunProduct(c, dir, keep_trace);
    const bool floor = ref.success && ref.holds && ref.strays == 0;
    const char* ref_name = floor ? "success" : ref.success ? "success, image wrong" : "failed";
    ++table[std::string(ref_name) + " -> " + ProductName(prod)];
    floor_runs += floor;
    fault_runs += c.fault;
    longest = std::max(longest, prod.took);
    const bool false_success = prod.success && !prod.holds;
    const bool ok_end = prod.ended && (prod.outcome == UpdateOutcome::kSucceeded ||
                                       prod.outcome == UpdateOutcome::kUnconfirmed);
    // The image sent again: a start command once image bytes were taken
    // (the updater starts its transfer over), or bytes beyond the image.
    const bool again = prod.headers_after_data != 0 || prod.strays != 0;
    const bool lossy = c.config.envelope.lose_report_every != 0;
    const bool is_worse =
        floor && (!ok_end || (!prod.holds && !lossy) || again || prod.took > platform::MsToUs(kRunBoundMs));
    worse += is_worse;
    false_successes += false_success;
    const bool bad = is_worse || false_success;
    if (verbose || bad)
      std::printf("  seed %llu: reference %s%s%s, product %s%s%s (%.1f s, holds %d, headers %u)  %s%s%s\n",
                  static_cast<unsigned long long>(c.seed), ref_name, ref.failure.empty() ? "" : ": ",
                  ref.failure.c_str(), ProductName(prod), prod.failure.empty() ? "" : ": ", prod.failure.c_str(),
                  prod.took / 1e6, prod.holds ? 1 : 0, prod.headers, c.Describe().c_str(), c.fault ? " [fault]" : "",
                  bad ? "  <-- WORSE" : "");
    if (!prod.trace.empty()) std::printf("%ls\n", prod.trace.c_str());
    if (bad)
      ADD_FAILURE() << "seed " << c.seed << " (" << c.Describe() << "): reference " << ref_name << ", product "
                    << ProductName(prod) << " (" << prod.failure << "), holds " << prod.holds << ", start commands "
                    << prod.headers << ", bytes beyond the image " << prod.strays << ", took "
                    << prod.took / 1000 << " ms" << (false_success ? ", a false success" : "")
                    << "; replay: VARNIX_DIFF_RUNS=1 VARNIX_DIFF_SEED=" << c.seed;
  }
  platform::SetUiLanguageOverride(nullptr);
  if (listed.empty())
    std::printf("\nDifferential, application mode (plain host vs product): %llu updaters, seeds %llu to %llu\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + runs - 1));
  else
    std::printf("\nDifferential, application mode (plain host vs product): %llu listed seeds\n",
                static_cast<unsigned long long>(runs));
  for (const auto& [name, count] : table)
    std::printf("  %-40s %10llu\n", name.c_str(), static_cast<unsigned long long>(count));
  std::printf("  reference host's successes holding the image (the floor) %llu, runs with a fault on top %llu\n"
              "  product worse than the reference host %llu, false successes %llu;\n"
              "  longest product run %.1f s of virtual time (bound %u s)\n",
              static_cast<unsigned long long>(floor_runs), static_cast<unsigned long long>(fault_runs),
              static_cast<unsigned long long>(worse), static_cast<unsigned long long>(false_successes),
              longest / 1e6, kRunBoundMs / 1000);
  EXPECT_EQ(worse, 0u);
  EXPECT_EQ(false_successes, 0u);
}

TEST(DifferentialApp, NeverWorseThanThePlainHost) {
  RunControllers(EnvNumber("VARNIX_DIFF_SEED", kDefaultSeed), EnvNumber("VARNIX_DIFF_RUNS", kDefaultRuns));
}

// Updaters the long runs found the product worse on, kept once mended.
TEST(DifferentialApp, KeptSeeds) {
  RunControllers(0, 0,
                 {
                     // A version request after the end answered with a failure
                     // sub-code, on an updater holding the image: failed, where
                     // the plain host (which asks nothing then) succeeded.
                     24100243, 24100249, 24100258,
                     // The start command lost on the way: the updater answers
                     // each resend with DEVICE_INFO, which the product ignored
                     // as a repeat until the erase bound ran out; the plain host
                     // sends its start command again for each.
                     24101793, 24104566, 24106524, 24116566,
                     // DEVICE_INFO sent twice: a second start command before any
                     // data, harmless (nothing of the image goes twice).
                     24113654,
                     // A paced updater that dropped what came while it wrote,
                     // though a request of its own still on the way (late) had
                     // asked for it: a chunk lost that the plain host, restarting
                     // on a late DEVICE_INFO, happened to send again. The
                     // emulated updater keeps what comes while it paces.
                     50201247,
                 });
}

}  // namespace
