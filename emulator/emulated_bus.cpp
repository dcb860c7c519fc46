#include "emulator/emulated_bus.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>
#include <utility>

namespace sim {

namespace {

using platform::Micros;
using platform::OpenMode;

constexpr std::size_t kModes = 3;

std::size_t ModeIndex(OpenMode mode) { return static_cast<std::size_t>(mode); }

struct PendingInput {
  Micros at;  // when the host may read it
  ReportBytes bytes;
};

struct Interface;

// What a device model reaches of its interface; used under the clock's lock.
class InterfaceIo final : public DeviceIo {
 public:
  InterfaceIo(Interface& owner, platform::Clock& clock) : owner_(owner), clock_(clock) {}
  Micros Now() override { return clock_.Now(); }
  void QueueInput(const Report& report, Micros delay) override;
  void RequestUnplug() override;
  void RequestRestart(Micros after, std::shared_ptr<Device> replacement) override;

 private:
  Interface& owner_;
  platform::Clock& clock_;
};

struct Interface {
  Interface(platform::Clock& clock, std::wstring p, std::uint16_t v, std::uint16_t d, std::shared_ptr<Device> dev)
      : path(std::make_shared<const std::wstring>(std::move(p))), vid(v), pid(d), device(std::move(dev)),
        io(*this, clock) {}
  std::shared_ptr<const std::wstring> path;
  std::uint16_t vid;
  std::uint16_t pid;
  std::shared_ptr<Device> device;
  InterfaceIo io;
  // As plugged: the path empty when the bus made it up, then `number` is
  // the number in it (held until the interface is gone and closed).
  PlugOptions plugged;
  unsigned number = 0;
  platform::HidInterfaceDetails details;
  bool present = true;
  // Write handles open on this interface: the first one holds it, as the
  // system backends do, and another write open is refused as busy.
  int writers = 0;
  bool unplug_requested = false;
  // Set with unplug_requested when the device comes back after a while.
  struct Restart {
    Micros after = 0;
    std::shared_ptr<Device> device;
  };
  std::optional<Restart> restart;
  // Sorted by `at`; equal times keep their queueing order.
  std::deque<PendingInput> input;
  // Bumped on every queueing, so a waiting read re-computes its wake time.
  std::uint64_t input_version = 0;
  // On a real clock, reads of this interface wait here (see Read).
  std::condition_variable readable;

  // After a change to `input` or `present`: wakes the readers, and whoever
  // else waits through the clock.
  void NotifyReaders(platform::Clock& clock) {
    readable.notify_all();
    clock.NotifyAll();
  }
};

void InterfaceIo::QueueInput(const Report& report, Micros delay) {
  if (!owner_.present) return;
  PendingInput p;
  p.at = clock_.Now() + delay;
  std::memcpy(p.bytes.data(), report, platform::kReportSize);
  auto pos = std::upper_bound(owner_.input.begin(), owner_.input.end(), p.at,
                              [](Micros at, const PendingInput& q) { return at < q.at; });
  owner_.input.insert(pos, p);
  ++owner_.input_version;
  owner_.NotifyReaders(clock_);
}

void InterfaceIo::RequestUnplug() { owner_.unplug_requested = true; }

void InterfaceIo::RequestRestart(Micros after, std::shared_ptr<Device> replacement) {
  owner_.unplug_requested = true;
  owner_.restart = Interface::Restart{after, replacement ? std::move(replacement) : owner_.device};
}

struct Knobs {
  bool open_fails[kModes] = {false, false, false};
  bool attributes_fail = false;
  bool held_elsewhere = false;
};

struct Stats {
  int opens[kModes] = {0, 0, 0};
  int live[kModes] = {0, 0, 0};
};

struct LoggedReport {
  platform::WireDirection direction;
  Micros time;
  std::shared_ptr<const std::wstring> path;
  ReportBytes bytes;
};

}  // namespace

struct EmulatedBus::Core {
  explicit Core(platform::Clock& c) : clock(c) {}

  platform::Clock& clock;

  // Guarded by the clock's lock.
  std::vector<std::shared_ptr<Interface>> interfaces;  // enumeration order
  std::map<std::wstring, Knobs> knobs;
  std::map<std::wstring, Stats> stats;
  std::vector<LoggedReport> wire;
  // Numbers of made-up paths that are taken: by a present interface and by
  // each open handle of one, as the kernel holds a hidraw minor.
  std::map<unsigned, int> numbers_held;
  unsigned next_port = 1;
  // Controllers held by a program (HoldController), by port and serial.
  std::set<std::pair<std::wstring, std::wstring>> held;
  bool refuse_notifications = false;
  bool node_change_events = false;
  // After a restart, the interfaces of one USB device come back in
  // interface order this far apart, as a system binds them one by one.
  Micros interface_gap = platform::MsToUs(20);
  // Threads that bring a restarted device back; closing ends their wait.
  bool closing = false;
  std::vector<std::thread> restarters;

  platform::WireLogFile file;

  // Targets are posted to outside the clock's lock; this mutex is taken
  // before the clock's, never after.
  std::mutex targets_mutex;
  std::vector<platform::NotifyTarget*> targets;

  void Log(platform::WireDirection direction, const Interface& in, const ReportBytes& bytes) {
    const Micros now = clock.Now();
    wire.push_back(LoggedReport{direction, now, in.path, bytes});
    file.Append(direction, now, bytes.data(), bytes.size());
  }

  void HoldNumber(unsigned n) {
    if (n != 0) ++numbers_held[n];
  }
  void ReleaseNumber(unsigned n) {
    if (n == 0) return;
    auto it = numbers_held.find(n);
    if (it != numbers_held.end() && --it->second <= 0) numbers_held.erase(it);
  }
  unsigned LowestFreeNumber() const {
    unsigned n = 1;
    while (numbers_held.count(n)) ++n;
    return n;
  }

  // The interfaces of the USB device `in` belongs to (the present ones of
  // its known port and serial, itself included), in interface order.
  std::vector<std::shared_ptr<Interface>> UsbDeviceOf(const std::shared_ptr<Interface>& in) const {
    std::vector<std::shared_ptr<Interface>> members{in};
    if (!in->details.port.empty())
      for (const auto& other : interfaces)
        if (other != in && other->present && other->details.port == in->details.port &&
            other->details.serial == in->details.serial)
          members.push_back(other);
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      return a->details.interface_number < b->details.interface_number;
    });
    return members;
  }

  // Takes the interface off the bus; returns the events to post.
  std::vector<std::uint32_t> RemoveLocked(const std::shared_ptr<Interface>& listed) {
    // A copy: `listed` may be the list's own element, which the erase moves.
    const std::shared_ptr<Interface> in = listed;
    if (in->present) ReleaseNumber(in->number);
    in->present = false;
    in->input.clear();
    in->NotifyReaders(clock);
    interfaces.erase(std::remove(interfaces.begin(), interfaces.end(), in), interfaces.end());
    std::vector<std::uint32_t> events{platform::kDeviceRemoveComplete};
    if (node_change_events) events.push_back(platform::kDevNodesChanged);
    return events;
  }

  void Post(const std::vector<std::uint32_t>& events) {
    if (events.empty()) return;
    std::lock_guard<std::mutex> lock(targets_mutex);
    for (platform::NotifyTarget* target : targets)
      for (std::uint32_t event : events) target->PostDeviceChange(event);
  }
};

namespace {

// Plugs `device` onto the bus of `core` (see EmulatedBus::Plug).
std::wstring PlugInto(const std::shared_ptr<EmulatedBus::Core>& core, std::shared_ptr<Device> device,
                      std::uint16_t vid, std::uint16_t pid, PlugOptions options) {
  std::vector<std::uint32_t> events;
  std::wstring path = options.path;
  {
    std::lock_guard<std::mutex> lock(core->clock.Mutex());
    unsigned number = 0;
    if (path.empty()) {
      // Named as the system's own nodes are, so that an emulated run reads
      // like a real one on the same system.
      number = core->LowestFreeNumber();
      wchar_t made[64];
#ifdef _WIN32
      std::swprintf(made, sizeof made / sizeof made[0], L"\\\\?\\hid#vid_%04x&pid_%04x#sim%u", vid, pid, number);
#else
      (void)vid, (void)pid;
      std::swprintf(made, sizeof made / sizeof made[0], L"/dev/sim/hidraw%u", number);
#endif
      path = made;
      if (options.port.empty()) {
        wchar_t port[32];
        std::swprintf(port, sizeof port / sizeof port[0], L"sim-usb-%u", core->next_port++);
        options.port = port;
      }
    }
    for (const auto& in : core->interfaces)
      if (*in->path == path) return {};
    auto in = std::make_shared<Interface>(core->clock, path, vid, pid, std::move(device));
    in->plugged = options;
    in->number = number;
    core->HoldNumber(number);
    in->details.port = options.port;
    in->details.serial = options.serial;
    in->details.interface_number = options.interface_number;
    in->details.input_report_bytes = options.input_report_bytes;
    in->details.output_report_bytes = options.output_report_bytes;
    core->interfaces.push_back(in);
    if (in->device) in->device->OnPlugged(in->io);
    events.push_back(platform::kDeviceArrival);
    if (core->node_change_events) events.push_back(platform::kDevNodesChanged);
    // A model may refuse to stay (a device that drops off at once).
    if (in->unplug_requested) {
      const auto removed = core->RemoveLocked(in);
      events.insert(events.end(), removed.begin(), removed.end());
    }
    core->clock.NotifyAll();
  }
  core->Post(events);
  return path;
}

// One interface of a restarted USB device, as it comes back.
struct Comeback {
  std::shared_ptr<Device> device;
  std::uint16_t vid;
  std::uint16_t pid;
  PlugOptions plugged;
};

// Brings a restarted USB device back on its port once its time has come,
// on a thread of the clock's (so a virtual clock moves on to that time):
// its interfaces in order, each `gap` after the one before, on their
// given paths or on paths made up then, as the kernel would number them.
void StartRestart(const std::shared_ptr<EmulatedBus::Core>& core, Micros after, std::vector<Comeback> back) {
  platform::Clock& clock = core->clock;
  const Micros at = clock.Now() + after;
  std::thread thread = clock.Spawn([core, back = std::move(back), at] {
    Micros when = at;
    for (const Comeback& one : back) {
      {
        std::unique_lock<std::mutex> lock(core->clock.Mutex());
        core->clock.WaitUntil(lock, [&] { return core->closing; }, when);
        if (core->closing) return;
        when = core->clock.Now() + core->interface_gap;
      }
      PlugInto(core, one.device, one.vid, one.pid, one.plugged);
    }
  });
  std::lock_guard<std::mutex> lock(clock.Mutex());
  core->restarters.push_back(std::move(thread));
}

class EmulatedHandle final : public platform::HidHandle {
 public:
  EmulatedHandle(std::shared_ptr<EmulatedBus::Core> core, std::shared_ptr<Interface> in, OpenMode mode)
      : core_(std::move(core)), in_(std::move(in)), mode_(mode),
        real_time_(dynamic_cast<platform::RealClock*>(&core_->clock) != nullptr) {}

  ~EmulatedHandle() override {
    std::lock_guard<std::mutex> lock(core_->clock.Mutex());
    --core_->stats[*in_->path].live[ModeIndex(mode_)];
    if (mode_ == OpenMode::kWrite) --in_->writers;
    core_->ReleaseNumber(in_->number);
  }

  bool Gone() const override {
    std::lock_guard<std::mutex> lock(core_->clock.Mutex());
    return !in_->present;
  }

  bool GetAttributes(platform::HidAttributes* out) override {
    std::lock_guard<std::mutex> lock(core_->clock.Mutex());
    if (!in_->present || core_->knobs[*in_->path].attributes_fail) return false;
    out->vendor_id = in_->vid;
    out->product_id = in_->pid;
    return true;
  }

  bool Write(const std::uint8_t (&report)[platform::kReportSize]) override {
    std::vector<std::uint32_t> events;
    std::optional<Micros> restart_after;
    std::vector<Comeback> back;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(core_->clock.Mutex());
      if (mode_ == OpenMode::kRead || !in_->present) return false;
      ReportBytes bytes;
      std::memcpy(bytes.data(), report, bytes.size());
      // A foreign device takes every report and never answers.
      taken = in_->device ? in_->device->OnOutputReport(report, in_->io) : true;
      if (taken) core_->Log(platform::WireDirection::kOut, *in_, bytes);
      if (in_->unplug_requested) {
        // A device leaves the bus whole: every interface of its USB device
        // goes, and after a restart every one comes back.
        std::optional<Interface::Restart> restart = std::move(in_->restart);
        in_->restart.reset();
        for (const std::shared_ptr<Interface>& member : core_->UsbDeviceOf(in_)) {
          if (restart)
            back.push_back(Comeback{member == in_ ? restart->device : member->device, member->vid, member->pid,
                                    member->plugged});
          const auto removed = core_->RemoveLocked(member);
          events.insert(events.end(), removed.begin(), removed.end());
        }
        if (restart) restart_after = restart->after;
      }
      core_->clock.NotifyAll();
    }
    core_->Post(events);
    if (restart_after) StartRestart(core_, *restart_after, std::move(back));
    return taken;
  }

  std::uint32_t Read(std::uint8_t (&report)[platform::kReportSize], std::uint32_t timeout_ms) override {
    platform::Clock& clock = core_->clock;
    std::unique_lock<std::mutex> lock(clock.Mutex());
    if (mode_ == OpenMode::kWrite) return platform::kReadFailed;
    Interface& in = *in_;
    const Micros deadline = clock.Now() + platform::MsToUs(timeout_ms);
    for (;;) {
      if (!in.present) return platform::kReadFailed;
      const Micros now = clock.Now();
      if (!in.input.empty() && in.input.front().at <= now) {
        const ReportBytes bytes = in.input.front().bytes;
        in.input.pop_front();
        std::memcpy(report, bytes.data(), bytes.size());
        core_->Log(platform::WireDirection::kIn, in, bytes);
        return platform::kReadOk;
      }
      if (now >= deadline) return platform::kReadTimeout;
      // Wake at the next delivery if it comes before the time-out. The
      // delivery time is the deadline, not part of the condition, so that
      // reports due at one instant are taken in the clock's fixed order.
      Micros wake = deadline;
      if (!in.input.empty()) wake = std::min(wake, in.input.front().at);
      if (real_time_) {
        // Only this interface's changes can end this wait, so on a real
        // clock it sleeps on the interface's own variable: a report for one
        // controller wakes that controller's reader, not every thread
        // waiting through the clock (with several controllers at once,
        // those wake-ups cost frames). Woken early or late, the loop looks
        // again.
        in.readable.wait_for(lock, std::chrono::microseconds(wake - now));
        continue;
      }
      // A virtual clock must see every wait to know when time may move.
      const std::uint64_t seen = in.input_version;
      clock.WaitUntil(lock, [&] { return !in.present || in.input_version != seen; }, wake);
    }
  }

 private:
  std::shared_ptr<EmulatedBus::Core> core_;
  std::shared_ptr<Interface> in_;
  const OpenMode mode_;
  const bool real_time_;
};

// A program's hold on a controller, by where it is plugged: a restart onto
// another path keeps it.
class Hold final : public platform::ControllerHold {
 public:
  Hold(std::shared_ptr<EmulatedBus::Core> core, std::pair<std::wstring, std::wstring> key)
      : core_(std::move(core)), key_(std::move(key)) {}
  ~Hold() override {
    std::lock_guard<std::mutex> lock(core_->clock.Mutex());
    core_->held.erase(key_);
  }

 private:
  std::shared_ptr<EmulatedBus::Core> core_;
  const std::pair<std::wstring, std::wstring> key_;
};

class Registration final : public platform::NotificationRegistration {
 public:
  Registration(std::shared_ptr<EmulatedBus::Core> core, platform::NotifyTarget* target)
      : core_(std::move(core)), target_(target) {
    std::lock_guard<std::mutex> lock(core_->targets_mutex);
    core_->targets.push_back(target_);
  }
  ~Registration() override {
    std::lock_guard<std::mutex> lock(core_->targets_mutex);
    auto& t = core_->targets;
    auto it = std::find(t.begin(), t.end(), target_);
    if (it != t.end()) t.erase(it);
  }

 private:
  std::shared_ptr<EmulatedBus::Core> core_;
  platform::NotifyTarget* target_;
};

}  // namespace

EmulatedBus::EmulatedBus(platform::Clock& clock) : core_(std::make_shared<Core>(clock)) {}

EmulatedBus::~EmulatedBus() {
  std::vector<std::thread> restarters;
  {
    std::lock_guard<std::mutex> lock(core_->clock.Mutex());
    core_->closing = true;
    restarters.swap(core_->restarters);
    core_->clock.NotifyAll();
  }
  for (std::thread& t : restarters) core_->clock.Join(t);
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  for (auto& in : core_->interfaces) {
    in->present = false;
    in->input.clear();
    in->readable.notify_all();
  }
  core_->interfaces.clear();
  core_->clock.NotifyAll();
}

std::wstring EmulatedBus::Plug(std::shared_ptr<Device> device, std::uint16_t vid, std::uint16_t pid,
                               std::wstring path) {
  PlugOptions options;
  options.path = std::move(path);
  return PlugInto(core_, std::move(device), vid, pid, std::move(options));
}

std::wstring EmulatedBus::Plug(std::shared_ptr<Device> device, std::uint16_t vid, std::uint16_t pid,
                               const PlugOptions& options) {
  return PlugInto(core_, std::move(device), vid, pid, options);
}

std::unique_ptr<platform::ControllerHold> EmulatedBus::HoldController(const std::wstring& path,
                                                                     platform::OpenStatus* status) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  if (status) *status = platform::OpenStatus::kFailed;
  for (const auto& in : core_->interfaces) {
    if (*in->path != path) continue;
    // A controller of unknown port is held by its write handle alone.
    if (in->details.port.empty()) {
      if (status) *status = platform::OpenStatus::kOpened;
      return std::make_unique<platform::ControllerHold>();
    }
    std::pair<std::wstring, std::wstring> key{in->details.port, in->details.serial};
    if (!core_->held.insert(key).second) {
      if (status) *status = platform::OpenStatus::kBusy;
      return nullptr;
    }
    if (status) *status = platform::OpenStatus::kOpened;
    return std::make_unique<Hold>(core_, std::move(key));
  }
  return nullptr;
}

bool EmulatedBus::Describe(const std::wstring& path, platform::HidInterfaceDetails* out) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  for (const auto& in : core_->interfaces) {
    if (*in->path != path) continue;
    *out = in->details;
    return true;
  }
  return false;
}

bool EmulatedBus::Unplug(const std::wstring& path) {
  std::vector<std::uint32_t> events;
  {
    std::lock_guard<std::mutex> lock(core_->clock.Mutex());
    for (const auto& in : core_->interfaces) {
      if (*in->path == path) {
        events = core_->RemoveLocked(in);
        break;
      }
    }
  }
  core_->Post(events);
  return !events.empty();
}

bool EmulatedBus::IsPresent(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  for (const auto& in : core_->interfaces)
    if (*in->path == path) return true;
  return false;
}

void EmulatedBus::SetOpenFailure(const std::wstring& path, std::optional<OpenMode> mode, bool fail) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  Knobs& k = core_->knobs[path];
  for (std::size_t m = 0; m < kModes; ++m)
    if (!mode || ModeIndex(*mode) == m) k.open_fails[m] = fail;
}

void EmulatedBus::SetHeldElsewhere(const std::wstring& path, bool held) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  core_->knobs[path].held_elsewhere = held;
}

void EmulatedBus::SetAttributesFailure(const std::wstring& path, bool fail) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  core_->knobs[path].attributes_fail = fail;
}

void EmulatedBus::SetRefuseNotifications(bool refuse) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  core_->refuse_notifications = refuse;
}

void EmulatedBus::SetInterfaceGapMs(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  core_->interface_gap = platform::MsToUs(ms);
}

void EmulatedBus::SetNodeChangeEvents(bool enabled) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  core_->node_change_events = enabled;
}

int EmulatedBus::OpenCount(const std::wstring& path, OpenMode mode) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  auto it = core_->stats.find(path);
  return it == core_->stats.end() ? 0 : it->second.opens[ModeIndex(mode)];
}

int EmulatedBus::OpenHandles(const std::wstring& path, OpenMode mode) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  auto it = core_->stats.find(path);
  return it == core_->stats.end() ? 0 : it->second.live[ModeIndex(mode)];
}

std::vector<WireRecord> EmulatedBus::WireLog() {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  std::vector<WireRecord> out;
  out.reserve(core_->wire.size());
  for (const LoggedReport& r : core_->wire) out.push_back(WireRecord{r.direction, r.time, *r.path, r.bytes});
  return out;
}

void EmulatedBus::ClearWireLog() {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  core_->wire.clear();
}

void EmulatedBus::ReserveWireLog(std::size_t records) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  core_->wire.reserve(core_->wire.size() + records);
}

bool EmulatedBus::SetWireLogFile(const std::string& path) { return core_->file.Open(path); }

void EmulatedBus::EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) {
  // Visit a snapshot without the lock: the visitor opens interfaces.
  std::vector<std::wstring> paths;
  {
    std::lock_guard<std::mutex> lock(core_->clock.Mutex());
    for (const auto& in : core_->interfaces) paths.push_back(*in->path);
  }
  for (const std::wstring& path : paths)
    if (!visit(path)) break;
}

std::unique_ptr<platform::HidHandle> EmulatedBus::Open(const std::wstring& path, OpenMode mode) {
  return TryOpen(path, mode, nullptr);
}

std::unique_ptr<platform::HidHandle> EmulatedBus::TryOpen(const std::wstring& path, OpenMode mode,
                                                          platform::OpenStatus* status) {
  std::lock_guard<std::mutex> lock(core_->clock.Mutex());
  if (status) *status = platform::OpenStatus::kFailed;
  for (const auto& in : core_->interfaces) {
    if (*in->path != path) continue;
    const Knobs& knobs = core_->knobs[path];
    if (knobs.open_fails[ModeIndex(mode)]) return nullptr;
    if (mode == OpenMode::kWrite && (knobs.held_elsewhere || in->writers > 0)) {
      if (status) *status = platform::OpenStatus::kBusy;
      return nullptr;
    }
    Stats& s = core_->stats[path];
    ++s.opens[ModeIndex(mode)];
    ++s.live[ModeIndex(mode)];
    if (mode == OpenMode::kWrite) ++in->writers;
    core_->HoldNumber(in->number);
    if (status) *status = platform::OpenStatus::kOpened;
    return std::make_unique<EmulatedHandle>(core_, in, mode);
  }
  return nullptr;
}

std::unique_ptr<platform::NotificationRegistration> EmulatedBus::RegisterNotifications(
    platform::NotifyTarget* target) {
  {
    std::lock_guard<std::mutex> lock(core_->clock.Mutex());
    if (core_->refuse_notifications || target == nullptr) return nullptr;
  }
  return std::make_unique<Registration>(core_, target);
}

}  // namespace sim
