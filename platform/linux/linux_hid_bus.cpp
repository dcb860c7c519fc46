#include "platform/linux/linux_hid_bus.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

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

  bool GetAttributes(HidAttributes* out) override {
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
    if (n < 0) TraceErrno(L"write", node_, errno);
    return false;
  }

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
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return kReadFailed;

      std::uint8_t buf[kReportSize];
      // Without report ids the node delivers the payload alone.
      std::uint8_t* into = report_ids_ ? buf : buf + 1;
      const std::size_t room = report_ids_ ? kReportSize : kReportSize - 1;
      const ssize_t n = ::read(fd_.Get(), into, room);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        TraceErrno(L"read", node_, errno);
        return kReadFailed;
      }
      if (n == 0) return kReadFailed;  // end of file: the node is gone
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
  const std::string node_;
  UniqueFd fd_;
  const bool report_ids_;
};

// --- Arrival and removal of hidraw nodes ---

class UdevWatch final : public NotificationRegistration {
 public:
  static std::unique_ptr<UdevWatch> Start(NotifyTarget* target) {
    UdevPtr ctx(udev_new());
    if (!ctx) return nullptr;
    // "udev" events come after the rules ran, so the node's permissions are
    // in place by the time the dialog tries to open it.
    UdevMonitorPtr mon(udev_monitor_new_from_netlink(ctx.get(), "udev"));
    if (!mon) return nullptr;
    if (udev_monitor_filter_add_match_subsystem_devtype(mon.get(), "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(mon.get()) < 0)
      return nullptr;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.Valid()) return nullptr;
    return std::unique_ptr<UdevWatch>(new UdevWatch(target, std::move(ctx), std::move(mon), std::move(wake)));
  }

  ~UdevWatch() override {
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_.Get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    if (thread_.joinable()) thread_.join();
  }

 private:
  UdevWatch(NotifyTarget* target, UdevPtr ctx, UdevMonitorPtr mon, UniqueFd wake)
      : target_(target), ctx_(std::move(ctx)), mon_(std::move(mon)), wake_(std::move(wake)) {
    thread_ = std::thread([this] { Run(); });
  }

  void Run() {
    pollfd fds[2] = {{udev_monitor_get_fd(mon_.get()), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    for (;;) {
      // Waits for the next event or for the owner to end the registration.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UdevDevicePtr dev(udev_monitor_receive_device(mon_.get()));
      if (!dev) continue;
      const char* action = udev_device_get_action(dev.get());
      if (!action) continue;
      if (std::strcmp(action, "add") == 0)
        target_->PostDeviceChange(kDeviceArrival);
      else if (std::strcmp(action, "remove") == 0)
        target_->PostDeviceChange(kDeviceRemoveComplete);
    }
  }

  NotifyTarget* const target_;
  UdevPtr ctx_;
  UdevMonitorPtr mon_;
  UniqueFd wake_;
  std::thread thread_;
};

// --- The bus ---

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

class LinuxHidBus final : public HidBus {
 public:
  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override {
    std::vector<EnumeratedNode> nodes;
    {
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

  // From sysfs, without opening the node: a node closed to this user is
  // described all the same.
  bool Describe(const std::wstring& path, HidInterfaceDetails* out) override {
    std::string node;
    if (!Narrow(path, &node)) return false;
    UdevPtr ctx(udev_new());
    if (!ctx) return false;
    const std::size_t slash = node.rfind('/');
    const std::string sysname = slash == std::string::npos ? node : node.substr(slash + 1);
    UdevDevicePtr dev(udev_device_new_from_subsystem_sysname(ctx.get(), "hidraw", sysname.c_str()));
    if (!dev) return false;
    HidInterfaceDetails d;
    // Parents are owned by `dev`.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device")) {
      if (const char* sys = udev_device_get_syspath(usb)) d.port = Widen(sys);
      if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) d.serial = Widen(serial);
    }
    if (udev_device* intf = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_interface"))
      if (const char* number = udev_device_get_sysattr_value(intf, "bInterfaceNumber"))
        d.interface_number = static_cast<int>(std::strtol(number, nullptr, 16));
    if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev.get(), "hid", nullptr)) {
      if (const char* sys = udev_device_get_syspath(hid)) {
        UniqueFd fd(::open((std::string(sys) + "/report_descriptor").c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.Valid()) {
          std::uint8_t desc[HID_MAX_DESCRIPTOR_SIZE];
          const ssize_t n = ::read(fd.Get(), desc, sizeof desc);
          if (n > 0)
            DescriptorReportSizes(desc, static_cast<std::size_t>(n), &d.input_report_bytes, &d.output_report_bytes);
        }
      }
    }
    *out = d;
    return true;
  }
};

}  // namespace

std::unique_ptr<HidBus> MakeLinuxHidBus() { return std::make_unique<LinuxHidBus>(); }

std::vector<HidrawNode> ListHidrawNodes() {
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
