// One whole firmware update through the program's own path: the update
// dialog on the scripted dialog host, its worker, CHid over the emulated
// bus, and an emulated controller (optionally behind the USB frame model).
// Trace goes nowhere (the null sink), as in a release build without a
// debugger attached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "usb_frame_model.h"

namespace bench {

struct FlashTarget {
  const char* name;
  bool boot;           // the boot loader; else the application-mode updater
  std::uint32_t pid;   // boot loader's product id (the record's pid)
};

// The controllers the benchmarks flash.
extern const FlashTarget kAppUpdater;
extern const FlashTarget kBoot3009;
extern const FlashTarget kBootAlt6007;  // other memory layout, CRC on writes

struct FlashMeasure {
  bool ok = false;
  std::string error;
  // From the click to the end of the worker.
  double wall_seconds = 0;
  // CPU time of the whole process (every thread) in that span: the host's
  // work without the waits for a core that other programs cause.
  double cpu_seconds = 0;
  platform::Micros clock_us = 0;  // the same span on the rig's clock
  // Reports that crossed the wire in that span.
  std::uint64_t out_reports = 0;
  std::uint64_t in_reports = 0;
  // Image data messages (app: SET_FIRMWARE_DATA with data; boot: command 3),
  // their bytes, and the clock times of the first and the last one.
  std::uint64_t data_chunks = 0;
  std::uint64_t data_bytes = 0;
  platform::Micros first_data_out = 0;
  platform::Micros last_data_out = 0;
  // For each data message after the first, on the rig's clock: how long
  // after the read that took the previous answer it was written (the host's
  // own work), and how long after its frame boundary that read woke (the
  // wait for a core). Only meaningful under the frame model.
  std::vector<platform::Micros> turnaround_us;
  std::vector<platform::Micros> wake_delay_us;
  // Data cycles that took more than two frames.
  std::uint64_t slow_cycles = 0;
  UsbFrameModel::Stats frames;
};

// A package of one record for `target` whose image is `image_bytes` long.
struct BenchPackage {
  std::wstring path;
  std::vector<std::uint8_t> image;
  std::uint32_t version = 0;
  std::uint32_t address = 0;
};
BenchPackage MakeBenchPackage(const FlashTarget& target, std::uint32_t image_bytes, const std::string& dir);

enum class ClockKind {
  kVirtual,  // sleeps and time-outs cost nothing: wall time is host work
  kReal,
};

// Builds a fresh clock, dialog, bus and controller, runs the connect-time
// probe, then one update of `package` (confirmed, success box closed at
// once), checks what the controller ended up holding, and tears it all down.
FlashMeasure FlashOnce(ClockKind clock_kind, const FlashTarget& target, const BenchPackage& package,
                       bool frame_timed);

// Several controllers flashed at once on the real clock, each behind its own
// USB frame model, each by its own UpdateSession on its own thread (as
// `flash --all` does). For each: whether it ended holding its image, and
// the share of the frame limit its data phase reached.
struct ManyMeasure {
  std::string name;
  bool ok = false;
  std::string error;
  double pct_of_limit = 0;
  std::uint64_t data_chunks = 0;
  // Data cycles that took more than two frames (each costs the limit a frame).
  std::uint64_t slow_cycles = 0;
};
std::vector<ManyMeasure> FlashManyFramed(const std::vector<const FlashTarget*>& targets,
                                         const std::vector<BenchPackage>& packages);

}  // namespace bench
