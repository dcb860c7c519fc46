// Every fault at every place, for small images: for each personality
// (updater; loader 0x3009, 0x6007 and one of the default layout) and images
// of 1, 2 and 3 chunks, the whole update runs once per single fault of the
// emulator's list at every output report of a clean run, and once per pair
// of faults at every pair of reports. Every run must end within a bound of
// virtual time, never report success over a hole (a verified or plain
// success while the controller does not hold the image and its version),
// write nothing outside erased flash and program no byte twice. A run whose
// faults are all envelope behaviours (a report lost on the way to a boot
// loader, an answer lost, late or repeated, a well-formed answer to another
// command) must end verified with the image.
//
// The pairs are many: the plain build runs them all; by default the ASan
// build runs every 7th pair and the TSan build every 25th (every single
// fault still). Set
// VARNIX_EXHAUSTIVE_STRIDE=N to run every Nth pair (1: all).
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

#include "platform/language.h"
#include "platform/one_path_bus.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "platform/utf.h"
#include "protocol/update_session.h"
#include "support/test_files.h"
#include "support/scripted_observer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Shot = sim::Faults::Shot;
using testing_support::RecordSpec;

// Sanitizer builds, and the Windows build (run under Wine, many times
// slower), run a stated share of the pairs (every single fault still); the
// plain Linux build runs them all.
#if defined(_WIN32)
constexpr std::uint64_t kDefaultStride = 50;
#elif defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kDefaultStride = 25;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultStride = 7;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::uint64_t kDefaultStride = 25;
#elif __has_feature(address_sanitizer)
constexpr std::uint64_t kDefaultStride = 7;
#else
constexpr std::uint64_t kDefaultStride = 1;
#endif
#else
constexpr std::uint64_t kDefaultStride = 1;
#endif

// Every run ends within this much virtual time from the start.
constexpr platform::Micros kRunBoundUs = platform::MsToUs(120 * 1000);
constexpr std::uint32_t kVersion = 140;

struct Personality {
  const char* name;
  bool boot;
  std::uint32_t product_id;
  std::uint32_t chunk;  // image bytes per data message
};
const Personality kPersonalities[] = {
    {"updater", false, 0, 32},
    {"loader 0x3009", true, 0x3009, 46},
    {"loader 0x6007", true, 0x6007, 46},
    {"loader 0x3100", true, 0x3100, 46},
};

// Behaviours a conforming controller may show: the host must succeed over
// them. A report lost on its way to the updater is not among them: the
// updater's data requests do not say which piece they want, so a lost data
// message cannot be told from a delivered one.
bool Benign(Shot shot, bool boot) {
  switch (shot) {
    case Shot::kLoseReport: return boot;
    case Shot::kDropAnswer:
    case Shot::kLateAnswer:
    case Shot::kDuplicateAnswer:
    case Shot::kOtherCommand: return true;
    default: return false;
  }
}

struct Case {
  const Personality* personality;
  std::uint32_t length;
  std::wstring package;
  std::vector<sim::Faults::ShotAt> shots;
};

struct Result {
  bool ended = false;
  UpdateOutcome outcome = UpdateOutcome::kNone;
  VerifyResult verify = VerifyResult::kNotRun;
  bool holds_image = false;
  std::uint64_t stray = 0;
  std::uint64_t program_faults = 0;
  std::uint32_t reports = 0;  // output reports the controller took
};

RecordSpec RecordFor(const Personality& p, std::uint32_t length) {
  RecordSpec record{.pid = p.product_id, .version = kVersion, .address = 0x08014000, .length = length, .seed = 9};
  if (p.boot) record.address = sim::LayoutForProduct(p.product_id).image_base;
  return record;
}

Result RunCase(const Case& c) {
  const Personality& p = *c.personality;
  sim::VirtualClock clock;
  clock.SetDeadlockHandler([](std::size_t waiters) {
    std::fprintf(stderr, "exhaustive small scope: deadlock, %zu waiters\n", waiters);
    std::abort();
  });
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  const RecordSpec record = RecordFor(p, c.length);

  sim::Faults faults;
  faults.shots = c.shots;
  std::shared_ptr<sim::AppUpdater> updater;
  std::shared_ptr<sim::BootLoader> loader;
  std::wstring path;
  if (p.boot) {
    sim::BootLoaderConfig config;
    config.product_id = p.product_id;
    config.faults = faults;
    loader = std::make_shared<sim::BootLoader>(config);
    path = bus.Plug(loader, kMakerVendorId, kBootLoaderProductId);
  } else {
    sim::AppUpdaterConfig config;
    config.faults = faults;
    updater = std::make_shared<sim::AppUpdater>(config);
    path = bus.Plug(updater, kMakerVendorId, kUpdaterProductId);
  }
  const auto view = platform::MakeOnePathBus(bus, path);
  testing_support::ScriptedObserver observer(c.package);
  UpdateSession session(*view, clock, observer);

  Result r;
  std::atomic<bool> done{false};
  UpdateResult result;
  const platform::Micros start = clock.Now();
  std::thread worker = clock.Spawn([&] {
    if (session.Examine()) result = session.Run();
    done.store(true);
    clock.NotifyAll();
  });
  {
    std::unique_lock<std::mutex> lock(clock.Mutex());
    r.ended = clock.WaitUntil(lock, [&] { return done.load(); }, start + kRunBoundUs);
  }
  if (!r.ended) {
    // Past the bound: stop it so the test goes on, and count it.
    session.RequestStop();
    bus.Unplug(path);
  }
  clock.Join(worker);

  r.outcome = result.outcome;
  r.verify = result.verify;
  if (p.boot) {
    const sim::FlashLayout layout = loader->Layout();
    const Bytes expected =
        testing_support::ImageWithVersionWord(record, layout.image_base, layout.version_address, record.version);
    r.holds_image = loader->Flash(layout.image_base, static_cast<std::uint32_t>(expected.size())) == expected &&
                    loader->VersionWord() == record.version;
    r.stray = loader->StrayWrites().size();
    r.program_faults = loader->ProgramFaults().size();
    r.reports = loader->Counts().reports;
  } else {
    r.holds_image =
        updater->CommittedImage() == testing_support::ImageBytes(record) && updater->FirmwareVersion() == kVersion;
    r.stray = updater->GetTransfer().stray_bytes;
    r.reports = updater->Counts().reports;
  }
  return r;
}

std::string Describe(const Case& c) {
  std::string s = std::string(c.personality->name) + " len=" + std::to_string(c.length);
  for (const auto& shot : c.shots) s += std::string(" ") + sim::ShotName(shot.shot) + "@" + std::to_string(shot.report);
  return s;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 0);
}

const char* OutcomeName(const Result& r) {
  if (r.outcome == UpdateOutcome::kSucceeded) return r.verify == VerifyResult::kVerified ? "verified" : "success";
  switch (r.outcome) {
    case UpdateOutcome::kUnconfirmed: return "unconfirmed";
    case UpdateOutcome::kFailed: return "failed";
    case UpdateOutcome::kRefused: return "refused";
    case UpdateOutcome::kCancelled: return "cancelled";
    default: return "none";
  }
}

TEST(ExhaustiveSmallScope, EverySingleAndPairOfFaultsEndsSafely) {
  platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  testing_support::TraceCapture trace;  // keeps the runs quiet
  testing_support::TempDir dir;
  const std::uint64_t stride = std::max<std::uint64_t>(1, EnvNumber("VARNIX_EXHAUSTIVE_STRIDE", kDefaultStride));

  // The cases: for each personality and length, the clean run gives the
  // number of output reports; faults go at each of them.
  std::vector<Case> cases;
  std::uint64_t pairs_seen = 0;
  for (const Personality& p : kPersonalities) {
    for (std::uint32_t chunks = 1; chunks <= 3; ++chunks) {
      // The last chunk short, but for two chunks: the edges of both cuts.
      const std::uint32_t length = chunks == 2 ? 2 * p.chunk : (chunks - 1) * p.chunk + p.chunk / 2 + 1;
      Case clean{&p, length, {}, {}};
      clean.package = dir.Write(std::string(p.name).substr(0, 6) + std::to_string(p.product_id) + "_" +
                                    std::to_string(length) + ".dat",
                                testing_support::PackageBytes({RecordFor(p, length)}));
      const Result base = RunCase(clean);
      ASSERT_TRUE(base.ended && base.holds_image && base.verify == VerifyResult::kVerified)
          << Describe(clean) << ": the clean run must end verified (" << OutcomeName(base) << ")";
      const std::uint32_t positions = base.reports;
      cases.push_back(clean);
      for (int k = 0; k < sim::Faults::kShotKinds; ++k)
        for (std::uint32_t at = 1; at <= positions; ++at) {
          Case one = clean;
          one.shots = {{at, static_cast<Shot>(k)}};
          cases.push_back(one);
        }
      for (std::uint32_t a = 1; a <= positions; ++a)
        for (std::uint32_t b = a; b <= positions; ++b)
          for (int k1 = 0; k1 < sim::Faults::kShotKinds; ++k1)
            for (int k2 = a == b ? k1 + 1 : 0; k2 < sim::Faults::kShotKinds; ++k2) {
              if (pairs_seen++ % stride != 0) continue;
              Case two = clean;
              two.shots = {{a, static_cast<Shot>(k1)}, {b, static_cast<Shot>(k2)}};
              cases.push_back(two);
            }
    }
  }

  // Runs are independent (each its own clock, bus and session): share
  // them among a few threads.
  std::vector<Result> results(cases.size());
  std::atomic<std::size_t> next{0};
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < cases.size();) results[i] = RunCase(cases[i]);
    });
  for (std::thread& t : pool) t.join();

  std::map<std::string, std::uint64_t> outcomes, benign_outcomes, failing_by_personality;
  std::uint64_t singles = 0, pairs = 0, benign = 0, false_successes = 0, unconfirmed_holes = 0, hangs = 0,
                strays = 0, program_faults = 0, benign_failures = 0, failures = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    const bool boot = c.personality->boot;
    singles += c.shots.size() == 1;
    pairs += c.shots.size() == 2;
    const bool is_benign =
        std::all_of(c.shots.begin(), c.shots.end(), [&](const auto& s) { return Benign(s.shot, boot); });
    const char* name = OutcomeName(r);
    ++outcomes[name];
    const bool success = r.outcome == UpdateOutcome::kSucceeded;
    const bool unconfirmed = r.outcome == UpdateOutcome::kUnconfirmed;
    const bool false_success = success && !r.holds_image;
    const bool benign_ok = !is_benign || (success && r.verify == VerifyResult::kVerified && r.holds_image);
    if (is_benign) {
      ++benign;
      ++benign_outcomes[name];
      benign_failures += !benign_ok;
    }
    false_successes += false_success;
    unconfirmed_holes += unconfirmed && !r.holds_image;
    hangs += !r.ended;
    strays += r.stray != 0;
    program_faults += r.program_faults != 0;
    const bool bad = !r.ended || false_success || r.stray != 0 || r.program_faults != 0 || !benign_ok;
    if (bad) ++failing_by_personality[c.personality->name];
    // Every failing single fault, and the first pairs.
    if (bad && (failures++ < 40 || c.shots.size() < 2))
      ADD_FAILURE() << Describe(c) << ": " << name << ", ended " << r.ended << ", holds the image " << r.holds_image
                    << ", stray " << r.stray << ", program faults " << r.program_faults
                    << (benign_ok ? "" : ", envelope only and not verified");
  }
  platform::SetUiLanguageOverride(nullptr);

  std::printf("\nExhaustive small scope: %zu cases (%llu clean, %llu single faults, %llu pairs%s), %u threads\n",
              cases.size(), static_cast<unsigned long long>(cases.size() - singles - pairs),
              static_cast<unsigned long long>(singles), static_cast<unsigned long long>(pairs),
              stride == 1 ? ", all" : (", every " + std::to_string(stride) + "th").c_str(), threads);
  for (const auto& [name, count] : outcomes)
    std::printf("  outcome %-11s %8llu  (envelope only %llu)\n", name.c_str(), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(benign_outcomes[name]));
  std::printf("  envelope-only cases %llu, not verified %llu; false successes %llu, unconfirmed over a hole %llu,\n"
              "  past the time bound %llu, stray writes %llu, programming faults %llu; failing cases %llu\n",
              static_cast<unsigned long long>(benign), static_cast<unsigned long long>(benign_failures),
              static_cast<unsigned long long>(false_successes), static_cast<unsigned long long>(unconfirmed_holes),
              static_cast<unsigned long long>(hangs), static_cast<unsigned long long>(strays),
              static_cast<unsigned long long>(program_faults), static_cast<unsigned long long>(failures));
  for (const auto& [name, count] : failing_by_personality)
    std::printf("  failing cases of the %s: %llu\n", name.c_str(), static_cast<unsigned long long>(count));
  EXPECT_EQ(failures, 0u);
}

}  // namespace
