// The plain host is the floor. Generated boot loaders, every free choice
// drawn per answer from what the protocol leaves to the loader (DESIGN.md,
// "The controller's envelope"): the answer bytes the host does not examine,
// the form of a refusal, what reads the host never makes in the plain
// sequence are answered with, answer timing within the waits, erase time,
// the closing command, commands lost on the way; and in some runs a fault of
// the existing schedules on top. Each controller is flashed twice, on fresh
// copies: once by the reference host (tests/support/reference_boot_host.h,
// the described sequence and nothing more) and once by the product.
//
// Whenever the reference host ends with its success, the image and the
// version word in flash and no image byte programmed twice, the product must
// end verified or sent-but-not-confirmed, with the same flash, no byte
// programmed twice and no stray write, within kRunBoundMs of virtual time.
// Whenever the product says verified, the flash holds the image. A run where
// the product does worse than the reference host fails the test with its
// seed.
//
//   VARNIX_DIFF_RUNS=100000 VARNIX_DIFF_SEED=1 varnix_tests --gtest_filter='Differential*'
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

#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "platform/language.h"
#include "protocol/update_session.h"
#include "support/reference_boot_host.h"
#include "support/differential_runs.h"
#include "support/scripted_observer.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::RecordSpec;

constexpr std::uint64_t kDefaultRuns = 120;
constexpr std::uint64_t kDefaultSeed = 24000000;
// Every product run ends within this much virtual time: two polled erases,
// and for each chunk without an answer its late-answer wait, read-back
// rounds and at most five sends.
constexpr std::uint32_t kRunBoundMs = 300 * 1000;
constexpr std::uint32_t kVersion = 0x0002008C;  // 1.40 beta 2

struct Controller {
  std::uint64_t seed = 0;
  std::uint32_t pid = 0;
  std::uint32_t length = 0;
  sim::Envelope envelope;
  sim::Faults faults;
  std::uint32_t erase_ms = 0;
  std::uint32_t lose_image_write = 0;
  bool fault = false;  // a fault of the existing schedules on top

  std::string Describe() const {
    char buf[512];
    const sim::Envelope& e = envelope;
    std::snprintf(buf, sizeof buf,
                  "pid=0x%x len=%u header=%d refusal=%d refuse_reads=%d guarded=%d jitter=%u erase_ms=%u lose=%u "
                  "lose_write=%u finish_silent=%d finish_restart=%u",
                  pid, length, static_cast<int>(e.header_fill), static_cast<int>(e.refusal_form),
                  static_cast<int>(e.refuse_reads), static_cast<int>(e.guarded_reads), e.jitter_ms, erase_ms,
                  e.lose_report_every, lose_image_write, e.finish_unanswered ? 1 : 0, e.finish_restart_ms);
    std::string s = buf;
    if (faults.drop_every) s += " drop=" + std::to_string(faults.drop_every);
    if (faults.late_every) s += " late=" + std::to_string(faults.late_every) + "@" + std::to_string(faults.late_ms);
    if (faults.duplicate_every) s += " duplicate=" + std::to_string(faults.duplicate_every);
    if (faults.other_command_every) s += " other=" + std::to_string(faults.other_command_every);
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
  const std::uint32_t pids[] = {0x3009, 0x3100, 0x6007, 0x3010};
  c.pid = pids[pick(0, 3)];
  const std::uint32_t edges[] = {1, 45, 46, 47, 52, 53, 55, 56, 92, 93};
  c.length = chance(25) ? edges[pick(0, 9)] : pick(1, 600);
  sim::Envelope& e = c.envelope;
  e.draw_seed = static_cast<std::uint32_t>(seed * 2654435761u);
  // Answer bytes 6 to 17: not examined (fixed, or drawn per answer).
  e.header_fill = static_cast<sim::Envelope::HeaderFill>(pick(0, 4));
  // A refusal: any wrong-header form, or none at all.
  e.refusal_form = static_cast<sim::Envelope::RefusalForm>(pick(0, 4));
  // Reads the plain sequence never makes (the image; all but the probe's
  // version word) answered any way; sometimes the version word too.
  if (chance(60)) {
    e.refuse_reads = chance(70) ? sim::Envelope::RefuseReads::kOutsideVersionWord : sim::Envelope::RefuseReads::kAll;
    e.guarded_reads = static_cast<sim::Envelope::GuardedReads>(pick(0, 4));
  }
  // Answer timing within every wait (a write's 20 reads of 10 ms).
  if (chance(50)) e.jitter_ms = pick(1, 150);
  // Erase time within the erase's own wait.
  const bool alt = c.pid == 0x6007 || c.pid == 0x3010;
  c.erase_ms = alt ? pick(1, 8000) : pick(1, 800);
  // Commands lost on the way, now and then.
  if (chance(30)) e.lose_report_every = pick(3, 12);
  if (chance(20)) c.lose_image_write = pick(1, 6);
  // The closing command: its answer is not examined.
  if (chance(20)) e.finish_unanswered = true;
  if (chance(20)) e.finish_restart_ms = pick(1, 1500);
  // A fault of the existing schedules: where the reference host still
  // ends well, the product must too.
  if (chance(25)) {
    c.fault = true;
    switch (pick(0, 3)) {
      case 0: c.faults.drop_every = pick(4, 12); break;
      case 1:
        c.faults.late_every = pick(2, 12);
        c.faults.late_ms = pick(11, 900);
        break;
      case 2: c.faults.duplicate_every = pick(1, 6); break;
      default: c.faults.other_command_every = pick(2, 8); break;
    }
  }
  return c;
}

sim::BootLoaderConfig ConfigOf(const Controller& c) {
  sim::BootLoaderConfig config;
  config.product_id = c.pid;
  config.version_word = 137;
  config.erase_ms = c.erase_ms;
  config.envelope = c.envelope;
  config.faults = c.faults;
  config.lose_image_write = c.lose_image_write;
  return config;
}

// A random image that carries its own version word where the layout keeps
// the word inside the image area (as firmware images do): the plain
// sequence writes those bytes with the image and again as the word.
RecordSpec RecordOf(const Controller& c, const sim::FlashLayout& layout) {
  std::mt19937_64 rng(c.seed ^ 0x5DEECE66Dull);
  RecordSpec record{.pid = c.pid, .version = kVersion, .address = layout.image_base, .length = c.length};
  record.image.resize(c.length);
  for (auto& b : record.image) b = static_cast<std::uint8_t>(rng());
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint64_t at = std::uint64_t{layout.version_address} + k;
    if (at >= layout.image_base && at < std::uint64_t{layout.image_base} + c.length)
      record.image[at - layout.image_base] = static_cast<std::uint8_t>(kVersion >> (8 * k));
  }
  return record;
}

bool Holds(const sim::BootLoader& loader, const RecordSpec& record) {
  const sim::FlashLayout layout = loader.Layout();
  const Bytes expected =
      testing_support::ImageWithVersionWord(record, layout.image_base, layout.version_address, record.version);
  return loader.Flash(layout.image_base, static_cast<std::uint32_t>(expected.size())) == expected &&
         loader.VersionWord() == record.version;
}

// Programming faults outside the version word's own write: the plain
// sequence programs the word's bytes with the image and again as the word.
std::size_t ImageProgramFaults(const sim::BootLoader& loader) {
  const std::uint32_t word = loader.Layout().version_address;
  std::size_t n = 0;
  for (const sim::ProgramFault& f : loader.ProgramFaults())
    n += !(f.address == word && f.count == 4);
  return n;
}

struct Side {
  bool ended = true;
  bool success = false;
  UpdateOutcome outcome = UpdateOutcome::kNone;
  VerifyResult verify = VerifyResult::kNotRun;
  bool holds = false;
  std::size_t program_faults = 0;
  std::size_t strays = 0;
  platform::Micros took = 0;
  std::wstring trace;
};

Side RunReference(const Controller& c) {
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  auto loader = std::make_shared<sim::BootLoader>(ConfigOf(c));
  const RecordSpec record = RecordOf(c, loader->Layout());
  const std::wstring path = bus.Plug(loader, kMakerVendorId, kBootLoaderProductId);
  testing_support::ReferenceBootHost host(bus, clock, path);
  const platform::Micros start = clock.Now();
  const testing_support::ReferenceBootRun run = host.Run(testing_support::PackageBytes({record}));
  Side s;
  s.took = clock.Now() - start;
  s.success = run.success;
  s.holds = Holds(*loader, record);
  s.program_faults = ImageProgramFaults(*loader);
  s.strays = loader->StrayWrites().size();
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
  auto loader = std::make_shared<sim::BootLoader>(ConfigOf(c));
  const RecordSpec record = RecordOf(c, loader->Layout());
  bus.Plug(loader, kMakerVendorId, kBootLoaderProductId);
  // One file, written afresh for each controller: a long run leaves no
  // directory of a million packages to delete.
  observer.QueuePackage(dir.Write("controller.dat", testing_support::PackageBytes({record})));
  UpdateSession session(bus, clock, observer);
  session.ResetAndExamine(nullptr, nullptr);
  const platform::Micros start = clock.Now();
  const UpdateResult result = session.Run();
  Side s;
  s.took = clock.Now() - start;
  s.ended = !session.UpdateRunning();
  s.outcome = result.outcome;
  s.verify = result.verify;
  s.success = result.outcome == UpdateOutcome::kSucceeded;
  s.holds = Holds(*loader, record);
  s.program_faults = loader->ProgramFaults().size();
  s.strays = loader->StrayWrites().size();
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
  std::uint64_t worse = 0, false_successes = 0, floor_runs = 0, fault_runs = 0, product_program_faults = 0,
                twice_under_fault = 0;
  platform::Micros longest = 0;
  for (std::uint64_t i = 0; i < runs; ++i) {
    const Controller c = Draw(listed.empty() ? first + i : listed[i]);
    const Side ref = RunReference(c);
    const Side prod = RunProduct(c, dir, keep_trace);
    const bool floor = ref.success && ref.holds && ref.program_faults == 0 && ref.strays == 0;
    const char* ref_name = floor ? "success" : ref.success ? "success, flash wrong" : "failed";
    ++table[std::string(ref_name) + " -> " + ProductName(prod)];
    floor_runs += floor;
    fault_runs += c.fault;
    longest = std::max(longest, prod.took);
    product_program_faults += prod.program_faults != 0;
    const bool false_success = prod.success && !prod.holds;
    const bool ok_end = prod.ended && (prod.outcome == UpdateOutcome::kSucceeded ||
                                       prod.outcome == UpdateOutcome::kUnconfirmed);
    // With a fault on top (answers lost, late, repeated or naming another
    // command), a lost answer on a loader whose reads show nothing leaves
    // either host sending a chunk again over itself, whichever the fault
    // happens to hit: counted, not judged. Without one, never.
    const bool twice = prod.program_faults != 0;
    twice_under_fault += twice && c.fault;
    const bool is_worse = floor && (!ok_end || !prod.holds || (twice && !c.fault) || prod.strays != 0 ||
                                    prod.took > platform::MsToUs(kRunBoundMs));
    worse += is_worse;
    false_successes += false_success;
    const bool bad = is_worse || false_success;
    if (verbose || bad)
      std::printf("  seed %llu: reference %s, product %s (%.1f s, holds %d, programmed twice %zu)  %s%s%s\n",
                  static_cast<unsigned long long>(c.seed), ref_name, ProductName(prod), prod.took / 1e6,
                  prod.holds ? 1 : 0, prod.program_faults, c.Describe().c_str(), c.fault ? " [fault]" : "",
                  bad ? "  <-- WORSE" : "");
    if (!prod.trace.empty()) std::printf("%ls\n", prod.trace.c_str());
    if (bad)
      ADD_FAILURE() << "seed " << c.seed << " (" << c.Describe() << "): reference " << ref_name << ", product "
                    << ProductName(prod) << ", holds " << prod.holds << ", programmed twice " << prod.program_faults
                    << ", stray writes " << prod.strays << ", took " << prod.took / 1000 << " ms"
                    << (false_success ? ", a false success" : "")
                    << "; replay: VARNIX_DIFF_RUNS=1 VARNIX_DIFF_SEED=" << c.seed;
  }
  platform::SetUiLanguageOverride(nullptr);
  if (listed.empty())
    std::printf("\nDifferential (plain host vs product): %llu controllers, seeds %llu to %llu\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + runs - 1));
  else
    std::printf("\nDifferential (plain host vs product): %llu listed seeds\n", static_cast<unsigned long long>(runs));
  for (const auto& [name, count] : table)
    std::printf("  %-40s %10llu\n", name.c_str(), static_cast<unsigned long long>(count));
  std::printf("  reference host's successes holding the image (the floor) %llu, runs with a fault on top %llu\n"
              "  product worse than the reference host %llu, false successes %llu,\n"
              "  product runs with a byte programmed twice %llu (of which with a fault on top %llu);\n"
              "  longest product run %.1f s of virtual time (bound %u s)\n",
              static_cast<unsigned long long>(floor_runs), static_cast<unsigned long long>(fault_runs),
              static_cast<unsigned long long>(worse), static_cast<unsigned long long>(false_successes),
              static_cast<unsigned long long>(product_program_faults),
              static_cast<unsigned long long>(twice_under_fault), longest / 1e6, kRunBoundMs / 1000);
  EXPECT_EQ(worse, 0u);
  EXPECT_EQ(false_successes, 0u);
}

TEST(DifferentialBoot, NeverWorseThanThePlainHost) {
  RunControllers(EnvNumber("VARNIX_DIFF_SEED", kDefaultSeed), EnvNumber("VARNIX_DIFF_RUNS", kDefaultRuns));
}

// Controllers the long runs found the product worse on, kept once mended.
TEST(DifferentialBoot, KeptSeeds) {
  RunControllers(0, 0,
                 {
                     100397259,  // filler read-back of a chunk whose write was answered with its own address
                     100373102,  // reads refused in the form of another command's answer, come late into writes
                     // A link that loses every so many reports, hitting each send
                     // between the read-backs: of an image chunk, then of the version word.
                     100025779, 100029130, 100035748, 100012646, 100031356,
                     // A read of ours sent again, its answer late into a write's wait,
                     // taken for an answer out of turn: acknowledged chunks that reads
                     // drawn per answer showed erased were written again at the end.
                     100482752, 100670559,
                 });
}

// The two loaders measured from outside, each as a table of forms: one
// refusing image reads in every wrong-header form with one image write
// lost, one answering guarded reads with filler. The plain host flashes
// each; the product ends verified or unconfirmed, holding the image, having
// programmed nothing twice.
TEST(DifferentialBoot, MeasuredLoadersAreFlashed) {
  platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    sim::Envelope::RefusalForm refusal;
    sim::Envelope::GuardedReads guarded;
    std::uint32_t lose_image_write;
  };
  using R = sim::Envelope::RefusalForm;
  using G = sim::Envelope::GuardedReads;
  const Case cases[] = {
      {"refused with cmd_params 0xFF, a write lost", R::kParamsFF, G::kRefuse, 3},
      {"refused with cmd 1 and the command's code, a write lost", R::kCmdOne, G::kRefuse, 3},
      {"refused naming another command, a write lost", R::kOtherCode, G::kRefuse, 3},
      {"refused with cmd 1 and cmd_params 0xFF, a write lost", R::kBoth, G::kRefuse, 3},
      {"refused by silence, a write lost", R::kSilent, G::kRefuse, 3},
      {"refused in a form drawn per answer, a write lost", R::kMixed, G::kRefuse, 3},
      {"filler 0x00", R::kParamsFF, G::kZeros, 0},
      {"filler 0xFF", R::kParamsFF, G::kOnes, 0},
      {"filler 0x00, a write lost", R::kParamsFF, G::kZeros, 3},
      {"filler 0xFF, a write lost", R::kParamsFF, G::kOnes, 3},
      {"noise, a write lost", R::kParamsFF, G::kNoise, 3},
      {"anything, drawn per answer, a write lost", R::kMixed, G::kMixed, 3},
  };
  for (const std::uint32_t pid : {0x3009u, 0x3100u, 0x6007u}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << k.name << ", pid 0x" << std::hex << pid);
      Controller c;
      c.seed = pid;
      c.pid = pid;
      c.length = 300;
      c.erase_ms = pid == 0x6007 ? 1200 : 100;
      c.envelope.refuse_reads = sim::Envelope::RefuseReads::kOutsideVersionWord;
      c.envelope.refusal_form = k.refusal;
      c.envelope.guarded_reads = k.guarded;
      c.envelope.draw_seed = 7;
      c.lose_image_write = k.lose_image_write;
      const Side ref = RunReference(c);
      ASSERT_TRUE(ref.success && ref.holds) << "the plain host flashes it";
      const Side prod = RunProduct(c, dir, false);
      EXPECT_TRUE(prod.outcome == UpdateOutcome::kSucceeded || prod.outcome == UpdateOutcome::kUnconfirmed)
          << ProductName(prod);
      if (k.guarded != G::kMixed) {
        EXPECT_NE(prod.verify, VerifyResult::kVerified) << "its reads cannot confirm it";
      }
      EXPECT_TRUE(prod.holds);
      EXPECT_EQ(prod.program_faults, 0u) << "a byte programmed twice";
      EXPECT_LE(prod.took, platform::MsToUs(60 * 1000));
    }
  }
  platform::SetUiLanguageOverride(nullptr);
}

}  // namespace
