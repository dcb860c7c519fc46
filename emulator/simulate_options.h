// The text that names an emulated controller (the terminal program's
// --simulate DEVICE), and the factory that builds it.
//
//   DEVICE := KIND [ ':' ITEM { ',' ITEM } ]
//   KIND   := 'app' | 'boot'
//   ITEM   := KEY [ '=' VALUE ]
//
// app keys:  version=1.37|1.40b2|1.40beta2|none|0xWORD  fw=N (firmware type)
//            hw=N (hardware type)  boot=N (boot loader version)
//            vid=0xNNNN (default: the maker's vendor id)
//            erase_ms=N (busy erasing after the header, before the first
//            data request)  old_version=MS|replug (the old version reported
//            after the end, for MS or until re-plugged)  end_restart=MS (off
//            the bus after the end, back MS later)  loose (bytes the host
//            does not read carry noise; loose=mixed: per answer, wider)  fw=mixed (1 or
//            200 per DEVICE_INFO)  pace=MS (busy up to MS before each data
//            request)  resend=repeat|ignore|mixed (what a resend request
//            gets)  ignored=PERCENT (answers preceded by a message the host
//            ignores)  probe_version=any (any word at the probe)
//            after_end=any (a version request after the end answered any
//            way)  jitter=MS  draws=N (seed of the per-answer draws)
// boot keys: pid=0xNNNN (default 0x3009)  version=...  erase_ms=N
//            flash_size=N (bytes; default by product)
//            header=echo|zero|next|noise (answer bytes 6 to 17)
//            finish_restart=MS (off the bus after the closing command, back
//            MS later)  finish_silent (the closing command is not answered)
// faults, both kinds: silent  slow=MS  foreign[=N]  wrong_header[=N]
//            error=0x15@PERCENT|0x18@PERCENT  refuse=N  unplug=N  drop=N
//            late=N[@MS]  duplicate[=N]  other_command[=N]  chatty=MS
//            restart=N[@MS] (after N output reports the controller drops off
//            and comes back MS later, 300 by default)
//            lose=N (every Nth output report is lost on the way)
//            composite (a gamepad interface, 8-byte input reports and no
//            output report, beside the controller's own on one USB device)
// boot only: refuse_reads[=image|outside_version|all] (reads refused: of
//            the image area, of all but the version word, or all)
//            swap=N@0xPID[@MS] (after N output reports a boot loader of
//            product PID takes its place, MS later)
// Numbers are decimal or 0x-hexadecimal. "none" is the word 0xFFFFFFFF:
// a device without valid firmware.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"

namespace sim {

class EmulatedBus;

struct SimulateOptions {
  enum class Kind { kApp, kBoot };
  Kind kind = Kind::kApp;
  AppUpdaterConfig app;    // used when kind is kApp (faults included)
  BootLoaderConfig boot;   // used when kind is kBoot (faults included)
  std::optional<std::uint16_t> vendor_id;  // app only
  // After this many output reports the controller restarts (0: never),
  // coming back restart_ms later: itself, or a boot loader of swap_pid.
  std::uint32_t restart_after = 0;
  std::uint32_t restart_ms = 300;
  std::optional<std::uint32_t> swap_pid;
  // A composite USB device: a gamepad interface beside the channel.
  bool composite = false;
};

// False, with a message naming the bad key or value, when `text` is not a
// valid desc; `out` is then left as it was.
bool ParseSimulateOptions(const std::string& text, SimulateOptions* out, std::string* error);

// A version as users write it ("1.37", "1.40b2", "1.40beta2", "1.40 beta2")
// to a version word: low 16 bits the version x 100, high 16 bits the beta.
bool ParseVersionText(const std::string& text, std::uint32_t* word);

// Forwards to `inner`; after `after_reports` output reports it restarts
// (see DeviceIo::RequestRestart), once.
class RestartingDevice final : public Device {
 public:
  RestartingDevice(std::shared_ptr<Device> inner, std::uint32_t after_reports, platform::Micros after,
                   std::shared_ptr<Device> replacement = nullptr)
      : inner_(std::move(inner)), after_reports_(after_reports), after_(after), replacement_(std::move(replacement)) {}
  bool OnOutputReport(const Report& report, DeviceIo& io) override;
  void OnPlugged(DeviceIo& io) override { inner_->OnPlugged(io); }

 private:
  std::shared_ptr<Device> inner_;
  const std::uint32_t after_reports_;
  const platform::Micros after_;
  std::shared_ptr<Device> replacement_;
  std::uint32_t reports_ = 0;  // models are called under the clock's lock
};

struct SimulatedDevice {
  // What to plug: the model, or a RestartingDevice around it.
  std::shared_ptr<Device> device;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // The same object as `device`, typed; one of the two is set.
  std::shared_ptr<AppUpdater> app;
  std::shared_ptr<BootLoader> boot;
  std::shared_ptr<BootLoader> newcomer;  // the boot loader that takes its place (swap)
  bool composite = false;                // plugged beside a gamepad interface
};

// Builds the controller a desc names, with the USB ids it shows on the bus.
SimulatedDevice MakeSimulatedDevice(const SimulateOptions& desc, std::uint16_t maker_vendor_id);

// Plugs the controller onto the bus and returns its channel's path. A
// composite one is a USB device of two interfaces with the same ids, port
// and serial: first a gamepad interface (interface 0: 8-byte input
// reports, no output report, never answering), then the channel
// (interface 1); `ordinal` tells the run's composite devices apart.
std::wstring PlugSimulatedDevice(EmulatedBus& bus, const SimulatedDevice& made, unsigned ordinal);

}  // namespace sim
