// The devices one run of varnix-update talks to: the system's HID bus, or
// emulated controllers on the emulated bus (--simulate), optionally recorded.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/awake.h"
#include "platform/clock.h"
#include "platform/hid_bus.h"

namespace sim {
class Device;
class EmulatedBus;
class ReplayDevice;
}  // namespace sim
namespace platform {
class RecordingBus;
}

namespace cli {

struct Backend {
  Backend();
  ~Backend();
  platform::HidBus* bus = nullptr;
  platform::Clock* clock = nullptr;

  std::unique_ptr<platform::Clock> own_clock;
  // Keeps the main thread (which examines and waits) attached to a virtual clock.
  std::unique_ptr<platform::ClockParticipant> participant;
  std::unique_ptr<platform::HidBus> system_bus;
  std::unique_ptr<sim::EmulatedBus> sim_bus;
  std::vector<std::shared_ptr<sim::Device>> devices;
  std::unique_ptr<platform::RecordingBus> recorder;
  // --simulate replay:FILE: each recorded interface's replaying controller.
  struct Replay {
    std::string file;
    std::string program;  // the program that recorded it
    int interface = 0;
    std::shared_ptr<sim::ReplayDevice> device;
  };
  std::vector<Replay> replays;
  // Keeps the computer awake while a controller is written; null on the
  // virtual clock, whose flashes take no time.
  std::unique_ptr<platform::Awake> awake;
};

// Chooses the backend from the options; false with a message on error.
// `record`, when not null, is the opened --record file, which the backend takes.
bool MakeBackend(const Options& options, std::FILE* record, Backend* out, std::string* error);

// No command: waits for a controller, then says which one arrived and its
// version. Ctrl-C ends it (the exit code then comes from *stopped_by).
int RunWaitMode(const Options& options, Backend& backend, std::FILE* out);

// A bus that shows only the interface at `path` of another bus (--device).
std::unique_ptr<platform::HidBus> MakeOnePathBus(platform::HidBus& inner, const std::wstring& path);

}  // namespace cli
