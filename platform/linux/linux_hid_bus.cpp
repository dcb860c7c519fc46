#include "platform/linux/linux_hid_bus.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/report_descriptor.h"
#include "platform/trace.h"

namespace platform {
namespace {

// --- Owners of descriptors and udev objects ---

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Lookups (libudev, sysfs) and the opening and closing of nodes, one at a
// time in the process. None of them waits on a controller, so sessions
// on several controllers lose nothing by it; and the device emulation our
// tests run the backend under is not safe when two threads do these at
// once (its lookups then fail now and then). Reads and writes on open
// nodes are not under it: they wait on the controller.
std::mutex& LookupMutex() {
  static std::mutex m;
  return m;
}
using LookupLock = std::lock_guard<std::mutex>;

struct UdevUnref {
  void operator()(udev* p) const { udev_unref(p); }
  void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
  void operator()(udev_device* p) const { udev_device_unref(p); }
  void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevUnref>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevUnref>;

// --- Paths: device nodes are bytes; interface paths are wide strings. ---
// Each byte becomes one wide character, so any node name survives the round
// trip through CHid unchanged.

std::wstring Widen(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (unsigned char c : s) out.push_back(static_cast<wchar_t>(c));
  return out;
}

bool Narrow(const std::wstring& s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (wchar_t c : s) {
    if (c <= 0 || c > 0xFF) return false;  // not a path we handed out
    out->push_back(static_cast<char>(static_cast<unsigned char>(c)));
  }
  return !out->empty();
}

void TraceErrno(const wchar_t* what, const std::string& node, int err) {
  TRACE_PLAIN(L"hidraw %ls %ls: %ls\n", what, Widen(node).c_str(), Widen(std::strerror(err)).c_str());
}

std::uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Vendor and product of a hidraw node, from its parent hid device.
bool LookUpIds(udev* ctx, const std::string& node, std::uint16_t* vendor_id, std::uint16_t* product_id) {
  // The paths we hand out are udev's own /dev/hidrawN names, so the node's
  // base name is its sysname. (fstat-based lookups would not see through
  // every device emulation, and gain nothing here.)
  const std::size_t slash = node.rfind('/');
  const std::string sysname = slash == std::string::npos ? node : node.substr(slash + 1);
  UdevDevicePtr dev(udev_device_new_from_subsystem_sysname(ctx, "hidraw", sysname.c_str()));
  if (!dev) return false;
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev.get(), "hid", nullptr);
  if (!hid) return false;  // owned by dev
  const char* hid_id = udev_device_get_property_value(hid, "HID_ID");
  return hid_id && ParseHidId(hid_id, vendor_id, product_id);
}

bool ReadDescriptorHasIds(int fd) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0) return false;
  hidraw_report_descriptor desc{};
  desc.size = static_cast<std::uint32_t>(std::min(size, HID_MAX_DESCRIPTOR_SIZE));
  if (::ioctl(fd, HIDIOCGRDESC, &desc) < 0) return false;
  return DescriptorHasReportIds(desc.value, desc.size);
}

// --- One open hidraw node ---

class LinuxHidHandle final : public HidHandle {
 public:
  LinuxHidHandle(std::string node, UniqueFd fd, bool report_ids)
      : node_(std::move(node)), fd_(std::move(fd)), report_ids_(report_ids) {}

  ~LinuxHidHandle() override {
    LookupLock lock(LookupMutex());
    fd_.Reset();
  }

  bool GetAttributes(HidAttributes* out) override {
    LookupLock lock(LookupMutex());
    UdevPtr ctx(udev_new());
    if (!ctx) return false;
    HidAttributes attrs;
    if (!LookUpIds(ctx.get(), node_, &attrs.vendor_id, &attrs.product_id)) return false;
    *out = attrs;
    return true;
  }

  bool Write(const std::uint8_t (&report)[kReportSize]) override {
    // One write per report, report id first. For a device without report
    // ids hidraw takes id 0 off and sends the 64 payload bytes.
    ssize_t n;
    do {
      n = ::write(fd_.Get(), report, kReportSize);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(kReportSize)) return true;
    if (n < 0) {
      NoteError(errno);
      TraceErrno(L"write", node_, errno);
    }
    return false;
  }

  bool Gone() const override { return gone_.load(std::memory_order_relaxed); }

  std::uint32_t Read(std::uint8_t (&report)[kReportSize], std::uint32_t timeout_ms) override {
    const std::uint64_t deadline = MonotonicMs() + timeout_ms;
    for (;;) {
      const std::uint64_t now = MonotonicMs();
      const int wait_ms = now >= deadline ? 0 : static_cast<int>(std::min<std::uint64_t>(deadline - now, 1u << 30));
      pollfd p{fd_.Get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        TraceErrno(L"poll", node_, errno);
        return kReadFailed;
      }
      if (ready == 0) return kReadTimeout;
      // A removed device stays readable only for what it queued before it
      // went; the protocol cannot go on with it, so say so at once.
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        gone_.store(true, std::memory_order_relaxed);
        return kReadFailed;
      }

      std::uint8_t buf[kReportSize];
      // Without report ids the node delivers the payload alone.
      std::uint8_t* into = report_ids_ ? buf : buf + 1;
      const std::size_t room = report_ids_ ? kReportSize : kReportSize - 1;
      const ssize_t n = ::read(fd_.Get(), into, room);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        NoteError(errno);
        TraceErrno(L"read", node_, errno);
        return kReadFailed;
      }
      if (n == 0) {  // end of file: the node is gone
        gone_.store(true, std::memory_order_relaxed);
        return kReadFailed;
      }
      if (!report_ids_) buf[0] = 0;
      const std::size_t got = static_cast<std::size_t>(n) + (report_ids_ ? 0 : 1);
      // A short report reads as if padded with zeros, as a fixed-size
      // report from the controller would be.
      std::memset(buf + got, 0, kReportSize - got);
      std::memcpy(report, buf, kReportSize);
      return kReadOk;
    }
  }

 private:
  // hidraw fails the calls of a removed device with ENODEV (writes) or EIO
  // (reads); a USB device gone mid-transfer gives ESHUTDOWN or ENXIO.
  void NoteError(int err) {
    if (err == ENODEV || err == EIO || err == ENXIO || err == ESHUTDOWN) gone_.store(true, std::memory_order_relaxed);
  }

  const std::string node_;
  UniqueFd fd_;
  const bool report_ids_;
  std::atomic<bool> gone_{false};
};

struct EnumeratedNode {
  std::string devnode;
  std::string syspath;
  long number;
};

// The hidraw nodes present now, in the order of their numbers (hidraw2
// before hidraw10), which is the order in which the system created them.
std::vector<EnumeratedNode> EnumerateNodes(udev* ctx) {
  std::vector<EnumeratedNode> nodes;
  UdevEnumeratePtr en(udev_enumerate_new(ctx));
  if (!en) return nodes;
  if (udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0 || udev_enumerate_scan_devices(en.get()) < 0)
    return nodes;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    const char* syspath = udev_list_entry_get_name(entry);
    UdevDevicePtr dev(udev_device_new_from_syspath(ctx, syspath));
    if (!dev) continue;  // gone since the scan
    const char* devnode = udev_device_get_devnode(dev.get());
    if (!devnode) continue;
    const char* sysnum = udev_device_get_sysnum(dev.get());
    nodes.push_back({devnode, syspath, sysnum ? std::strtol(sysnum, nullptr, 10) : -1});
  }
  std::sort(nodes.begin(), nodes.end(), [](const EnumeratedNode& a, const EnumeratedNode& b) {
    return a.number != b.number ? a.number < b.number : a.devnode < b.devnode;
  });
  return nodes;
}

// --- Arrival and removal of hidraw nodes ---

std::set<std::string> NodeSet(udev* ctx) {
  LookupLock lock(LookupMutex());
  std::set<std::string> out;
  for (const EnumeratedNode& node : EnumerateNodes(ctx)) out.insert(node.devnode);
  return out;
}

class UdevWatch final : public NotificationRegistration {
 public:
  static std::unique_ptr<UdevWatch> Start(NotifyTarget* target) {
    UdevPtr ctx(udev_new());
    if (!ctx) return nullptr;
    UdevMonitorPtr mon = MakeMonitor(ctx.get());
    if (!mon) return nullptr;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.Valid()) return nullptr;
    // What is there now: after a failure of the monitor, the difference to
    // this tells what changed meanwhile.
    std::set<std::string> known = NodeSet(ctx.get());
    return std::unique_ptr<UdevWatch>(
        new UdevWatch(target, std::move(ctx), std::move(mon), std::move(wake), std::move(known)));
  }

  ~UdevWatch() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    DropMonitor();
  }

  // Tests: the monitor fails as a socket error would make it fail; the
  // watch drops it, runs `meanwhile` (events then are lost, as they are
  // to a dead monitor), then recovers. Returns once it has recovered.
  void InjectError(std::function<void()> meanwhile) {
    std::unique_lock<std::mutex> lock(mutex_);
    injected_ = std::move(meanwhile);
    const unsigned before = recoveries_;
    lock.unlock();
    Wake();
    lock.lock();
    recovered_cv_.wait(lock, [&] { return recoveries_ != before || ending_; });
  }

 private:
  UdevWatch(NotifyTarget* target, UdevPtr ctx, UdevMonitorPtr mon, UniqueFd wake, std::set<std::string> known)
      : target_(target), ctx_(std::move(ctx)), mon_(std::move(mon)), wake_(std::move(wake)), known_(std::move(known)) {
    thread_ = std::thread([this] { Run(); });
  }

  static UdevMonitorPtr MakeMonitor(udev* ctx) {
    // "udev" events come after the rules ran, so the node's permissions are
    // in place by the time the dialog tries to open it.
    LookupLock lock(LookupMutex());
    UdevMonitorPtr mon(udev_monitor_new_from_netlink(ctx, "udev"));
    if (!mon) return nullptr;
    if (udev_monitor_filter_add_match_subsystem_devtype(mon.get(), "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(mon.get()) < 0)
      return nullptr;
    return mon;
  }

  void DropMonitor() {
    LookupLock lock(LookupMutex());
    mon_.reset();
  }

  void Wake() {
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_.Get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  bool Ending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ending_;
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{mon_ ? udev_monitor_get_fd(mon_.get()) : -1, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      // Waits for the next event or for the owner; without a monitor (its
      // rebuild failed), tries again after a pause.
      const int ready = ::poll(fds, 2, mon_ ? -1 : kRetryMs);
      if (ready < 0 && errno != EINTR) {
        Recover(L"poll", errno);
        continue;
      }
      if (fds[1].revents) {
        std::uint64_t count;
        while (::read(wake_.Get(), &count, sizeof count) > 0) {
        }
        std::function<void()> injected;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (ending_) return;
          injected.swap(injected_);
        }
        if (injected) {
          DropMonitor();
          injected();
          Recover(L"injected", 0);
          continue;
        }
      }
      if (ready == 0 || !mon_) {
        if (!mon_) Recover(L"rebuild", 0);
        continue;
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        Recover(L"socket", EPIPE);
        continue;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      // What the event says, read under the lookup lock; told after it, as
      // the target may look the controller up at once.
      std::string action;
      std::string devnode;
      int err = 0;
      {
        LookupLock lock(LookupMutex());
        errno = 0;
        UdevDevicePtr dev(udev_monitor_receive_device(mon_.get()));
        err = dev ? 0 : (errno ? errno : EAGAIN);
        if (dev) {
          if (const char* a = udev_device_get_action(dev.get())) action = a;
          if (const char* d = udev_device_get_devnode(dev.get())) devnode = d;
        }
      }
      if (err != 0) {
        // ENOBUFS: the socket overflowed (a burst of events) and some are
        // lost; other errors leave the monitor in doubt. Either way the
        // list is looked at again.
        if (err == ENOBUFS || err == EBADF || err == ENOTSOCK) Recover(L"receive", err);
        continue;
      }
      if (action == "add") {
        if (!devnode.empty()) known_.insert(devnode);
        target_->PostDeviceChange(kDeviceArrival);
      } else if (action == "remove") {
        if (!devnode.empty()) known_.erase(devnode);
        target_->PostDeviceChange(kDeviceRemoveComplete);
      }
    }
  }

  // The monitor failed: a new one, then the nodes as they are now, and
  // an event for each that came or went meanwhile. A monitor that cannot
  // be made now is tried again after kRetryMs.
  void Recover(const wchar_t* what, int err) {
    if (err != 0)
      TRACE_PLAIN(L"udev monitor failed (%ls: %ls), rebuilding it\n", what, Widen(std::strerror(err)).c_str());
    else
      TRACE_PLAIN(L"udev monitor failed (%ls), rebuilding it\n", what);
    DropMonitor();
    mon_ = MakeMonitor(ctx_.get());
    if (mon_) {
      // After the new monitor listens: a change from here on is either in
      // this scan or an event of the new monitor (possibly both).
      const std::set<std::string> now = NodeSet(ctx_.get());
      int came = 0;
      int went = 0;
      for (const std::string& node : known_)
        if (!now.count(node)) ++went;
      for (const std::string& node : now)
        if (!known_.count(node)) ++came;
      known_ = now;
      for (int i = 0; i < went; ++i) target_->PostDeviceChange(kDeviceRemoveComplete);
      for (int i = 0; i < came; ++i) target_->PostDeviceChange(kDeviceArrival);
      if (came + went == 0 && err != 0) target_->PostDeviceChange(kDevNodesChanged);
      TRACE_PLAIN(L"udev monitor rebuilt: %d node(s) came, %d went meanwhile\n", came, went);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++recoveries_;
    recovered_cv_.notify_all();
  }

  static constexpr int kRetryMs = 1000;

  NotifyTarget* const target_;
  UdevPtr ctx_;
  UdevMonitorPtr mon_;
  UniqueFd wake_;
  // The nodes as the events told them: the watch thread's own.
  std::set<std::string> known_;
  std::mutex mutex_;
  std::condition_variable recovered_cv_;
  bool ending_ = false;
  std::function<void()> injected_;
  unsigned recoveries_ = 0;
  std::thread thread_;
};

// --- The bus ---

// hidraw lets any number of programs open a node; the writer takes an
// advisory lock on it so that a second program finds it held (and every
// program of ours asks). The lock goes with the descriptor: a program that
// ends or crashes leaves nothing behind.
bool Hold(int fd, const std::string& node, OpenStatus* status) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) {
    if (status) *status = OpenStatus::kBusy;
    TRACE_PLAIN(L"hidraw %ls is held by another program\n", Widen(node).c_str());
    return false;
  }
  // A file system without locks (none hold /dev nodes): go on unheld
  // rather than refuse a controller that works.
  TraceErrno(L"lock", node, errno);
  return true;
}

// The report sizes of a hid device: from its report_descriptor in sysfs,
// which needs no access to the node; else from the node itself.
bool ReadReportLengths(const char* hid_syspath, const std::string& node, ReportLengths* out) {
  std::vector<std::uint8_t> desc;
  if (hid_syspath) {
    const std::string file = std::string(hid_syspath) + "/report_descriptor";
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Valid()) {
      std::uint8_t buf[HID_MAX_DESCRIPTOR_SIZE];
      ssize_t n;
      do {
        n = ::read(fd.Get(), buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      if (n > 0) desc.assign(buf, buf + n);
    }
  }
  if (desc.empty()) {
    UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int size = 0;
    if (!fd.Valid() || ::ioctl(fd.Get(), HIDIOCGRDESCSIZE, &size) < 0 || size <= 0) return false;
    hidraw_report_descriptor d{};
    d.size = static_cast<std::uint32_t>(std::min(size, HID_MAX_DESCRIPTOR_SIZE));
    if (::ioctl(fd.Get(), HIDIOCGRDESC, &d) < 0) return false;
    desc.assign(d.value, d.value + d.size);
  }
  return LongestReports(desc.data(), desc.size(), out);
}

bool DescribeNode(const std::string& node, HidInterfaceDetails* out) {
  LookupLock lock(LookupMutex());
  UdevPtr ctx(udev_new());
  if (!ctx) return false;
  const std::size_t slash = node.rfind('/');
  const std::string sysname = slash == std::string::npos ? node : node.substr(slash + 1);
  UdevDevicePtr dev(udev_device_new_from_subsystem_sysname(ctx.get(), "hidraw", sysname.c_str()));
  if (!dev) return false;
  HidInterfaceDetails details;
  // Parents are owned by dev.
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device")) {
    if (const char* syspath = udev_device_get_syspath(usb)) details.port = Widen(syspath);
    if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) details.serial = Widen(serial);
  }
  if (udev_device* intf = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_interface")) {
    if (const char* number = udev_device_get_sysattr_value(intf, "bInterfaceNumber"))
      details.interface_number = static_cast<int>(std::strtol(number, nullptr, 16));
  }
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev.get(), "hid", nullptr);
  ReportLengths lengths;
  if (ReadReportLengths(hid ? udev_device_get_syspath(hid) : nullptr, node, &lengths)) {
    details.input_report_bytes = lengths.input_bytes;
    details.output_report_bytes = lengths.output_bytes;
  }
  *out = std::move(details);
  return true;
}

// Our programs keep apart by a lock file per controller, named after its
// identity, so that the lock outlives the controller's node: a controller
// that restarts onto another node is still held. In /run/lock (shared by
// every user, cleared at boot), else the user's runtime directory or /tmp;
// VARNIX_LOCK_DIR names another (tests). flock(2) goes with the
// descriptor: a program that ends or crashes leaves nothing held.
class IdentityLock final : public ControllerHold {
 public:
  explicit IdentityLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

std::string LockFileName(const HidInterfaceDetails& d) {
  // FNV-1a over port and serial: a fixed-length name whatever they hold.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](wchar_t c) {
    for (int b = 0; b < 4; ++b) {
      h ^= static_cast<std::uint8_t>(static_cast<std::uint32_t>(c) >> (8 * b));
      h *= 1099511628211ull;
    }
  };
  for (wchar_t c : d.port) mix(c);
  mix(L'\n');
  for (wchar_t c : d.serial) mix(c);
  char name[64];
  std::snprintf(name, sizeof name, "varnix-update-%016llx.lock", static_cast<unsigned long long>(h));
  return name;
}

UniqueFd OpenLockFile(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* dir = std::getenv("VARNIX_LOCK_DIR"); dir && *dir) {
    dirs.push_back(dir);
  } else {
    dirs.push_back("/run/lock");
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) dirs.push_back(run);
    dirs.push_back("/tmp");
  }
  // The directories are shared with every user: only a regular file is
  // taken (a FIFO or device placed there would block the open or the
  // lock), never through a symbolic link.
  auto regular = [](UniqueFd fd) {
    struct stat st {};
    if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
    return UniqueFd();
  };
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + name;
    // Readable and writable by all, so that every user's programs can lock
    // it; another user's file is locked through a read-only descriptor.
    UniqueFd fd = regular(UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666)));
    if (fd.Valid()) {
      (void)::fchmod(fd.Get(), 0666);
      return fd;
    }
    fd = regular(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)));
    if (fd.Valid()) return fd;
  }
  return UniqueFd();
}

class LinuxHidBus final : public HidBus {
 public:
  bool Describe(const std::wstring& path, HidInterfaceDetails* out) override {
    std::string node;
    return Narrow(path, &node) && DescribeNode(node, out);
  }

  std::unique_ptr<ControllerHold> HoldController(const std::wstring& path, OpenStatus* status) override {
    if (status) *status = OpenStatus::kFailed;
    std::string node;
    HidInterfaceDetails details;
    if (!Narrow(path, &node) || !DescribeNode(node, &details)) return nullptr;
    if (status) *status = OpenStatus::kOpened;
    // Not on USB (no port): the node's own lock (see Hold) is all there is.
    if (details.port.empty()) return std::make_unique<ControllerHold>();
    const std::string name = LockFileName(details);
    UniqueFd fd = OpenLockFile(name);
    if (!fd.Valid()) {
      TraceErrno(L"lock file", name, errno);
      return std::make_unique<ControllerHold>();  // go on with the node's lock
    }
    int rc;
    do {
      rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return std::make_unique<IdentityLock>(std::move(fd));
    if (errno == EWOULDBLOCK) {
      if (status) *status = OpenStatus::kBusy;
      TRACE_PLAIN(L"hidraw %ls: the controller is held by another program\n", Widen(node).c_str());
      return nullptr;
    }
    TraceErrno(L"lock", name, errno);
    return std::make_unique<ControllerHold>();
  }

  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override {
    std::vector<EnumeratedNode> nodes;
    {
      LookupLock lock(LookupMutex());
      UdevPtr ctx(udev_new());
      if (!ctx) return;
      nodes = EnumerateNodes(ctx.get());
    }
    for (const EnumeratedNode& node : nodes)
      if (!visit(Widen(node.devnode))) return;
  }

  std::unique_ptr<HidHandle> Open(const std::wstring& path, OpenMode mode) override {
    return TryOpen(path, mode, nullptr);
  }

  std::unique_ptr<HidHandle> TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) override {
    if (status) *status = OpenStatus::kFailed;
    std::string node;
    if (!Narrow(path, &node)) return nullptr;
    // Reads never block: poll() waits, and a read that finds nothing after
    // all goes back to it. A write is one synchronous report, which the
    // kernel bounds with the USB transfer's own time-out.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kProbe: flags |= O_RDWR | O_NONBLOCK; break;
      case OpenMode::kWrite: flags |= O_WRONLY; break;
      case OpenMode::kRead: flags |= O_RDONLY | O_NONBLOCK; break;
    }
    LookupLock lock(LookupMutex());
    UniqueFd fd(::open(node.c_str(), flags));
    if (!fd.Valid()) {
      // Probing walks every hidraw node, most of them not ours and closed to
      // this user: only a failing open of the chosen device is worth a line.
      if (mode != OpenMode::kProbe) TraceErrno(L"open", node, errno);
      return nullptr;
    }
    if (mode == OpenMode::kWrite && !Hold(fd.Get(), node, status)) return nullptr;
    const bool report_ids = mode == OpenMode::kWrite ? false : ReadDescriptorHasIds(fd.Get());
    if (status) *status = OpenStatus::kOpened;
    return std::make_unique<LinuxHidHandle>(std::move(node), std::move(fd), report_ids);
  }

  std::unique_ptr<NotificationRegistration> RegisterNotifications(NotifyTarget* target) override {
    if (!target) return nullptr;
    return UdevWatch::Start(target);
  }
};

}  // namespace

std::unique_ptr<HidBus> MakeLinuxHidBus() { return std::make_unique<LinuxHidBus>(); }

bool InjectMonitorError(NotificationRegistration& registration, std::function<void()> meanwhile) {
  auto* watch = dynamic_cast<UdevWatch*>(&registration);
  if (!watch) return false;
  watch->InjectError(std::move(meanwhile));
  return true;
}

std::vector<HidrawNode> ListHidrawNodes() {
  LookupLock lock(LookupMutex());
  std::vector<HidrawNode> out;
  UdevPtr ctx(udev_new());
  if (!ctx) return out;
  for (const EnumeratedNode& node : EnumerateNodes(ctx.get())) {
    HidrawNode info;
    info.devnode = node.devnode;
    info.ids_known = LookUpIds(ctx.get(), node.devnode, &info.vendor_id, &info.product_id);
    UniqueFd fd(::open(node.devnode.c_str(), O_RDWR | O_CLOEXEC));
    info.open_errno = fd.Valid() ? 0 : errno;
    out.push_back(std::move(info));
  }
  return out;
}

bool DescriptorHasReportIds(const std::uint8_t* descriptor, std::size_t size) {
  constexpr std::uint8_t kLongItemPrefix = 0xFE;
  constexpr std::uint8_t kReportIdTag = 0x84;  // global item, tag 8, any size
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t prefix = descriptor[i];
    if (prefix == kLongItemPrefix) {
      // bDataSize, bLongItemTag, then the data.
      if (i + 1 >= size) return false;
      i += 3 + descriptor[i + 1];
      continue;
    }
    if ((prefix & 0xFC) == kReportIdTag) return true;
    const std::size_t data = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    i += 1 + data;
  }
  return false;
}

bool ParseHidId(const char* hid_id, std::uint16_t* vendor_id, std::uint16_t* product_id) {
  unsigned long fields[3];
  const char* p = hid_id;
  for (int f = 0; f < 3; ++f) {
    if (f > 0) {
      if (*p != ':') return false;
      ++p;
    }
    const char* start = p;
    unsigned long value = 0;
    while (std::isxdigit(static_cast<unsigned char>(*p)) && p - start < 8) {
      const char c = *p++;
      value = value * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (p == start) return false;
    fields[f] = value;
  }
  if (*p != '\0') return false;
  if (fields[1] > 0xFFFF || fields[2] > 0xFFFF) return false;
  *vendor_id = static_cast<std::uint16_t>(fields[1]);
  *product_id = static_cast<std::uint16_t>(fields[2]);
  return true;
}

}  // namespace platform
