// How fast the program drives a controller.
//
// host_cost/*: a whole update on the emulated controller answering at once,
// on the virtual clock. Sleeps and time-outs cost nothing there, so the
// wall time is the host's own work: dialog, protocol, report channel and the
// emulated bus. Reported per report round trip (one output report and the
// read that takes its answer). Target: at most 2 us.
//
// usb_frames/*: the same update on the real clock with the controller behind
// a USB full-speed frame model (one report per 1 ms frame each way). One
// chunk then needs two frames at best (32 image bytes per 2 ms in
// application mode, 46 in boot mode); reported is the share of that limit
// the data phase reaches. Target: at least 97 %.
//
// package_lookup: the lookup of the last record's product id in a package of
// --lookup_records=N records (default 100000) of 4 KiB images each, as the
// selection does it, on a package written in 1 MiB pieces as a copy or a
// download writes it (package_lookup) and on one written record by record
// (package_lookup/written_per_record, the slow case for the page cache).
// Reported: wall and CPU time per lookup and the growth of the process's
// peak resident memory during it. Targets: under 50 ms and 10 MB.
//
// usb_frames_8, usb_frames_32: eight and thirty-two controllers at once,
// each behind its own frame model, each updated by its own session on its
// own thread. Target: each at least 99 % of the frame limit.
//
// Extra flags, before Google Benchmark's own: --image_kib=N (default 256),
// --lookup_records=N.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <time.h>

#include "firmware/package.h"
#include "flash_rig.h"
#include "platform/utf.h"
#include "support/test_files.h"

namespace {

using bench::BenchPackage;
using bench::FlashMeasure;
using bench::FlashTarget;

std::uint32_t g_image_bytes = 256 * 1024;
// A run that did not flash the controller fails the program, not only its line.
bool g_failed = false;
testing_support::TempDir* g_dir = nullptr;

// Two frames per chunk: the request goes down in one, the answer up in the next.
constexpr double kFramesPerChunk = 2;
constexpr double kFrameSeconds = 0.001;

std::uint32_t ChunkBytes(const FlashTarget& t) { return t.boot ? 46 : 32; }

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Figures for the closing summary, by target name.
struct Summary {
  double us_per_round_trip = -1;
  double best_us_per_round_trip = -1;
  double cpu_us_per_round_trip = -1;
  double pct_of_limit = -1;
};
std::map<std::string, Summary> g_summary;
constexpr double kRoundTripTargetUs = 2;
constexpr double kLimitTargetPct = 97;

// The value below which a share `q` of the samples lies.
double Quantile(std::vector<platform::Micros> v, double q) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

void HostCost(benchmark::State& state, const FlashTarget* target) {
  const BenchPackage package = bench::MakeBenchPackage(*target, g_image_bytes, g_dir->path().string());
  double wall = 0;
  double cpu = 0;
  double best = 0;  // the least disturbed run, us per round trip
  std::uint64_t round_trips = 0;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    const FlashMeasure m = bench::FlashOnce(bench::ClockKind::kVirtual, *target, package, /*frame_timed=*/false);
    if (!m.ok) {
      g_failed = true;
      state.SkipWithError(m.error.c_str());
      break;
    }
    state.SetIterationTime(m.wall_seconds);
    wall += m.wall_seconds;
    cpu += m.cpu_seconds;
    const double us = m.wall_seconds * 1e6 / static_cast<double>(m.out_reports);
    if (runs == 0 || us < best) best = us;
    round_trips += m.out_reports;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["round_trips"] = static_cast<double>(round_trips / runs);
  state.counters["us_per_round_trip"] = wall * 1e6 / static_cast<double>(round_trips);
  state.counters["best_us_per_round_trip"] = best;
  Summary& sum = g_summary[target->name];
  sum.us_per_round_trip = wall * 1e6 / static_cast<double>(round_trips);
  sum.best_us_per_round_trip = best;
  sum.cpu_us_per_round_trip = cpu * 1e6 / static_cast<double>(round_trips);
  state.counters["cpu_us_per_round_trip"] = cpu * 1e6 / static_cast<double>(round_trips);
  state.counters["image_KiB"] = g_image_bytes / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(runs) * g_image_bytes);
}

void UsbFrames(benchmark::State& state, const FlashTarget* target) {
  const BenchPackage package = bench::MakeBenchPackage(*target, g_image_bytes, g_dir->path().string());
  double span = 0;
  std::uint64_t cycles = 0;
  std::uint64_t cycle_bytes = 0;
  std::uint64_t deferred = 0;
  std::uint64_t slow_cycles = 0;
  std::vector<platform::Micros> turnaround;
  std::vector<platform::Micros> wake_delay;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    const FlashMeasure m = bench::FlashOnce(bench::ClockKind::kReal, *target, package, /*frame_timed=*/true);
    if (!m.ok) {
      g_failed = true;
      state.SkipWithError(m.error.c_str());
      break;
    }
    if (m.data_chunks < 2) {
      g_failed = true;
      state.SkipWithError("the image needs at least two chunks");
      break;
    }
    state.SetIterationTime(m.wall_seconds);
    // From the first data message to the last: every chunk but the last
    // completed a whole cycle (request down, answer up) in that span.
    span += static_cast<double>(m.last_data_out - m.first_data_out) * 1e-6;
    cycles += m.data_chunks - 1;
    cycle_bytes += (m.data_chunks - 1) * ChunkBytes(*target);
    deferred += m.frames.out_frames_deferred;
    slow_cycles += m.slow_cycles;
    turnaround.insert(turnaround.end(), m.turnaround_us.begin(), m.turnaround_us.end());
    wake_delay.insert(wake_delay.end(), m.wake_delay_us.begin(), m.wake_delay_us.end());
    ++runs;
  }
  if (runs == 0 || span <= 0) return;
  const double limit = ChunkBytes(*target) / (kFramesPerChunk * kFrameSeconds);
  const double achieved = static_cast<double>(cycle_bytes) / span;
  state.counters["image_KiB"] = g_image_bytes / 1024.0;
  state.counters["data_B_per_s"] = achieved;
  state.counters["limit_B_per_s"] = limit;
  state.counters["pct_of_limit"] = 100.0 * achieved / limit;
  g_summary[target->name].pct_of_limit = 100.0 * achieved / limit;
  state.counters["ms_per_chunk"] = span * 1e3 / static_cast<double>(cycles);
  state.counters["out_frames_deferred"] = static_cast<double>(deferred);
  state.counters["slow_cycles"] = static_cast<double>(slow_cycles);
  // Why a cycle runs late: the host's own work between taking an answer and
  // writing the next chunk, or the wait for a core after the answer came.
  state.counters["host_work_us_p50"] = Quantile(turnaround, 0.5);
  state.counters["host_work_us_max"] = Quantile(turnaround, 1.0);
  state.counters["wake_delay_us_p50"] = Quantile(wake_delay, 0.5);
  state.counters["wake_delay_us_p99"] = Quantile(wake_delay, 0.99);
}

std::uint32_t g_lookup_records = 100000;
constexpr std::uint32_t kLookupImageBytes = 4096;
constexpr double kLookupTargetMs = 50;
constexpr double kLookupTargetMiB = 10;
struct LookupFigures {
  double ms = -1;      // wall time per lookup
  double cpu_ms = -1;  // the process's CPU time per lookup
  double mib = -1;     // peak resident memory growth
};
LookupFigures g_lookup;             // the package written in large pieces
LookupFigures g_lookup_per_record;  // written one record at a time

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

// How the lookup's package reaches the page cache matters more than the
// lookup: each cached block ("folio") that a mapping touches costs the
// kernel the same, and a file is cached in blocks of about the size it was
// written in. A package copied or downloaded is written in large pieces;
// one written record by record (4 KiB images) gets one block per page.
constexpr std::size_t kCopyWriteBytes = 1 << 20;

void PackageLookup(benchmark::State& state, bool written_per_record) {
  // Records of product 1, 2, ... N.
  const std::string path = g_dir->path().string() + "/lookup.dat";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> record(firmware_Header::kSize + kLookupImageBytes, 0x5A);
    std::vector<std::uint8_t> pending;
    auto flush = [&] {
      out.write(reinterpret_cast<const char*>(pending.data()), static_cast<std::streamsize>(pending.size()));
      pending.clear();
    };
    for (std::uint32_t i = 1; i <= g_lookup_records; ++i) {
      firmware_Header h;
      h.version = 140;
      h.address = 0x08003400;
      h.length = kLookupImageBytes;
      h.pid = i;
      h.Serialize(record.data());
      pending.insert(pending.end(), record.begin(), record.end());
      if (written_per_record || pending.size() >= kCopyWriteBytes) flush();
    }
    flush();
    out.close();
    if (!out) {
      g_failed = true;
      state.SkipWithError("cannot write the package");
      return;
    }
  }
  const std::wstring wpath = platform::FromUtf8(path);
  const std::int64_t expected =
      static_cast<std::int64_t>(g_lookup_records - 1) * (firmware_Header::kSize + kLookupImageBytes);
  double total = 0;
  double cpu = 0;
  double worst_mib = 0;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    const bool peak_known = ResetPeakRss();
    const long rss_before = StatusKib("VmRSS");
    const double cpu_start = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t found = Get_OffsetForUpdatefile(wpath, g_lookup_records);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessCpuSeconds() - cpu_start;
    const long peak = StatusKib("VmHWM");
    if (found != expected) {
      g_failed = true;
      state.SkipWithError("the lookup did not find the last record");
      break;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    if (peak_known && peak >= 0 && rss_before >= 0)
      worst_mib = std::max(worst_mib, static_cast<double>(peak - rss_before) / 1024.0);
    ++runs;
  }
  std::remove(path.c_str());
  if (runs == 0) return;
  LookupFigures& figures = written_per_record ? g_lookup_per_record : g_lookup;
  figures.ms = total * 1e3 / static_cast<double>(runs);
  figures.cpu_ms = cpu * 1e3 / static_cast<double>(runs);
  figures.mib = worst_mib;
  state.counters["records"] = g_lookup_records;
  state.counters["package_MiB"] =
      static_cast<double>(g_lookup_records) * (firmware_Header::kSize + kLookupImageBytes) / (1024.0 * 1024.0);
  state.counters["ms_per_lookup"] = figures.ms;
  state.counters["cpu_ms_per_lookup"] = figures.cpu_ms;
  state.counters["peak_rss_growth_MiB"] = worst_mib;
}

// Controllers at once, each behind its own frame model: of every eight,
// three application-mode updaters and five boot loaders of both layouts.
struct ManyFigures {
  double min_pct = -1;
  std::uint64_t most_slow = 0;
};
std::map<std::size_t, ManyFigures> g_many;
void UsbFramesMany(benchmark::State& state, std::size_t count) {
  const std::vector<const FlashTarget*> eight = {&bench::kAppUpdater, &bench::kAppUpdater, &bench::kAppUpdater,
                                                 &bench::kBoot3009,   &bench::kBoot3009,   &bench::kBoot3009,
                                                 &bench::kBootAlt6007, &bench::kBootAlt6007};
  std::vector<const FlashTarget*> targets;
  for (std::size_t i = 0; i < count; ++i) targets.push_back(eight[i % eight.size()]);
  std::vector<bench::BenchPackage> packages;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string dir = g_dir->path().string() + "/many" + std::to_string(count) + "_" + std::to_string(i);
    std::filesystem::create_directories(dir);
    packages.push_back(bench::MakeBenchPackage(*targets[i], g_image_bytes, dir));
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<bench::ManyMeasure> all = bench::FlashManyFramed(targets, packages);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    double lowest = 1e9;
    std::uint64_t slow = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!all[i].ok) {
        g_failed = true;
        state.SkipWithError((all[i].name + ": " + all[i].error).c_str());
        return;
      }
      lowest = std::min(lowest, all[i].pct_of_limit);
      slow = std::max(slow, all[i].slow_cycles);
      state.counters["pct_" + std::to_string(i) + "_" + all[i].name] = all[i].pct_of_limit;
    }
    state.counters["lowest_pct_of_limit"] = lowest;
    state.counters["most_slow_cycles"] = static_cast<double>(slow);
    g_many[count] = {lowest, slow};
  }
}

void Register() {
  for (const std::size_t count : {std::size_t{8}, std::size_t{32}})
    benchmark::RegisterBenchmark(("usb_frames_" + std::to_string(count)).c_str(), UsbFramesMany, count)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("package_lookup", PackageLookup, false)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("package_lookup/written_per_record", PackageLookup, true)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (const FlashTarget* t : {&bench::kAppUpdater, &bench::kBoot3009, &bench::kBootAlt6007}) {
    benchmark::RegisterBenchmark((std::string("host_cost/") + t->name).c_str(), HostCost, t)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // A 256 KiB run takes 11 to 16 s of real time: once is enough.
    benchmark::RegisterBenchmark((std::string("usb_frames/") + t->name).c_str(), UsbFrames, t)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

void PrintSummary() {
  const auto print_lookup = [](const char* how, const LookupFigures& f) {
    if (f.ms < 0) return;
    std::printf("package lookup (%u records, %s): %.2f ms (process CPU %.2f ms), target < %.0f ms: %s; "
                "peak memory growth %.2f MiB, target < %.0f MiB: %s\n",
                g_lookup_records, how, f.ms, f.cpu_ms, kLookupTargetMs, f.ms < kLookupTargetMs ? "met" : "MISSED",
                f.mib, kLookupTargetMiB, f.mib < kLookupTargetMiB ? "met" : "MISSED");
  };
  std::printf("\n");
  print_lookup("written in 1 MiB pieces", g_lookup);
  print_lookup("written record by record", g_lookup_per_record);
  for (const auto& [count, many] : g_many)
    std::printf("%zu controllers at once: the slowest reached %.2f %% of the USB frame limit, target >= 99 %%: %s "
                "(at most %llu cycles of one controller lost a frame)\n",
                count, many.min_pct, many.min_pct >= 99 ? "met" : "MISSED",
                static_cast<unsigned long long>(many.most_slow));
  if (g_summary.empty()) return;
  std::printf("\nsummary (%u KiB image):\n", g_image_bytes / 1024);
  for (const auto& [name, sum] : g_summary) {
    if (sum.us_per_round_trip >= 0)
      std::printf("  %-14s host time per round trip %6.2f us (best run %.2f us, process CPU %.2f us), "
                  "target <= %.0f us: %s\n",
                  name.c_str(), sum.us_per_round_trip, sum.best_us_per_round_trip, sum.cpu_us_per_round_trip,
                  kRoundTripTargetUs, sum.us_per_round_trip <= kRoundTripTargetUs ? "met" : "MISSED");
    if (sum.pct_of_limit >= 0)
      std::printf("  %-14s USB frame limit reached %6.2f %%, target >= %.0f %%: %s\n", name.c_str(),
                  sum.pct_of_limit, kLimitTargetPct, sum.pct_of_limit >= kLimitTargetPct ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Take our own flag out before Google Benchmark sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* flag = "--image_kib=";
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
      const long kib = std::strtol(argv[i] + std::strlen(flag), nullptr, 10);
      if (kib <= 0 || kib > 1024) {
        std::fprintf(stderr, "--image_kib: 1 to 1024\n");
        return 2;
      }
      g_image_bytes = static_cast<std::uint32_t>(kib) * 1024;
      continue;
    }
    const char* records = "--lookup_records=";
    if (std::strncmp(argv[i], records, std::strlen(records)) == 0) {
      const long n = std::strtol(argv[i] + std::strlen(records), nullptr, 10);
      if (n <= 0 || n > 1000000) {
        std::fprintf(stderr, "--lookup_records: 1 to 1000000\n");
        return 2;
      }
      g_lookup_records = static_cast<std::uint32_t>(n);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  testing_support::TempDir dir;
  g_dir = &dir;
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return g_failed ? 1 : 0;
}
