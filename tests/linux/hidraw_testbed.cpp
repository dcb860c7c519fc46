#include "tests/linux/hidraw_testbed.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <algorithm>
#include <filesystem>
#include <optional>

namespace umock {
namespace {

// A vendor-defined collection with one 64-byte input and one 64-byte output
// report, as the controller declares; optionally with report id 1 or
// reports of another size.
std::vector<std::uint8_t> ReportDescriptor(bool report_ids, std::uint8_t report_bytes = 64, bool output = true) {
  std::vector<std::uint8_t> d = {
      0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
      0x09, 0x01,        // Usage 1
      0xA1, 0x01,        // Collection (application)
  };
  if (report_ids) d.insert(d.end(), {0x85, 0x01});  // Report ID 1
  d.insert(d.end(), {
                        0x15, 0x00, 0x26, 0xFF, 0x00,  // Logical 0..255
                        0x75, 0x08, 0x95, report_bytes,  // fields of 8 bits
                        0x09, 0x01, 0x81, 0x02,        // Input
                    });
  if (output) d.insert(d.end(), {0x09, 0x01, 0x91, 0x02});  // Output
  d.push_back(0xC0);                                        // End collection
  return d;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

platform::Micros SteadyMicros() {
  using namespace std::chrono;
  static const steady_clock::time_point start = steady_clock::now();
  return static_cast<platform::Micros>(duration_cast<microseconds>(steady_clock::now() - start).count());
}

}  // namespace

// One plugged (or formerly plugged) node: the model behind it, its input
// queue and the pseudo-terminal that makes poll() work.
class EmulatedNode final : public sim::DeviceIo {
 public:
  EmulatedNode(HidrawTestbed& bed, std::string devnode, std::vector<std::string> syspaths,
               std::shared_ptr<sim::Device> device, const NodeOptions& options)
      : bed_(bed), devnode_(std::move(devnode)), syspaths_(std::move(syspaths)),
        device_(std::move(device)), options_(options) {}

  // As plugged: its number and port settled.
  const NodeOptions& Options() const { return options_; }
  // Descriptors of the node open in any process: the node is the terminal
  // behind it, so every descriptor of it links to that terminal (ours, to
  // take the doorbells back, aside). umockdev does not tell of a close.
  int OpenClients() {
    if (pts_name_.empty()) return 0;
    int open = 0;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = proc.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec).string() != pts_name_) continue;
        if (pid == self && fd.path().filename().string() == std::to_string(slave_)) continue;
        ++open;
      }
    }
    return open;
  }

  ~EmulatedNode() override {
    if (slave_ >= 0) ::close(slave_);
    if (handler_) g_object_unref(handler_);
  }

  // Before the device exists: a host that hears of it at once must find
  // its reads and writes going to the model.
  bool AttachHandler(UMockdevTestbed* testbed) {
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedNode::OnIoctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(&EmulatedNode::OnRead), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(&EmulatedNode::OnWrite), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devnode_.c_str(), handler_, &error)) {
      std::fprintf(stderr, "attach %s: %s\n", devnode_.c_str(), error ? error->message : "?");
      if (error) g_error_free(error);
      return false;
    }
    return true;
  }

  // After the device exists: the terminal behind the node, then the model.
  // Until this has run, the handlers hold the host's calls back.
  bool Start(UMockdevTestbed* testbed) {
    master_ = umockdev_testbed_get_dev_fd(testbed, devnode_.c_str());
    if (master_ < 0) return false;
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    char name[64];
    if (ptsname_r(master_, name, sizeof name) != 0) return false;
    pts_name_ = name;
    // Our own end of the terminal, to take back each doorbell byte.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) return false;
    if (device_) {
      std::lock_guard<std::mutex> model(model_mutex_);
      device_->OnPlugged(*this);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started_ = true;
    }
    started_cv_.notify_all();
    return true;
  }

  // --- sim::DeviceIo, called by the model ---
  platform::Micros Now() override { return SteadyMicros(); }

  void QueueInput(const sim::Report& report, platform::Micros delay) override {
    std::vector<std::uint8_t> bytes(report, report + platform::kReportSize);
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return;
    if (delay == 0) {
      MakeReadyLocked(std::move(bytes));
      return;
    }
    delayed_.push_back({Now() + delay / options_.time_divisor, std::move(bytes)});
    bed_.WakePump();
  }

  void RequestUnplug() override {
    std::lock_guard<std::mutex> lock(mutex_);
    unplug_requested_ = true;
  }

  // Off the bus once the current report is handled, back on the same port
  // `after` later (scaled as the answers are), as a new node.
  void RequestRestart(platform::Micros after, std::shared_ptr<sim::Device> replacement) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unplug_requested_ = true;
    restart_ = Restart{after / options_.time_divisor, replacement ? std::move(replacement) : device_};
  }

  // --- For the testbed ---
  const std::string& Devnode() const { return devnode_; }
  const std::shared_ptr<sim::Device>& Model() const { return device_; }
  const std::vector<std::string>& Syspaths() const { return syspaths_; }
  const std::string& PtsName() const { return pts_name_; }

  // Moves due answers to the read queue; returns when the next one is due.
  std::optional<platform::Micros> ReleaseDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<platform::Micros> next;
    const platform::Micros now = Now();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->due <= now) {
        MakeReadyLocked(std::move(it->bytes));
        it = delayed_.erase(it);
      } else {
        if (!next || it->due < *next) next = it->due;
        ++it;
      }
    }
    return next;
  }

  // The device is gone: descriptors hang up, reads and writes fail.
  void HangUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    ready_.clear();
    delayed_.clear();
    for (UMockdevIoctlClient* c : parked_) {
      umockdev_ioctl_client_complete(c, -1, ENODEV);
      g_object_unref(c);
    }
    parked_.clear();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, master_);
      ::close(null_fd);
    }
  }

  // After the handler is detached: waits for a host call still running.
  // umockdev's own hand-over is invisible to the thread checker, so the
  // node's end is ordered after its last call here.
  void Quiesce() { std::lock_guard<std::mutex> call(call_mutex_); }

  std::vector<std::vector<std::uint8_t>> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  int ReportsRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_read_;
  }

 private:
  struct Delayed {
    platform::Micros due;
    std::vector<std::uint8_t> bytes;
  };
  struct Restart {
    platform::Micros after;
    std::shared_ptr<sim::Device> device;
  };

  void MakeReadyLocked(std::vector<std::uint8_t> bytes) {
    ready_.push_back(std::move(bytes));
    const char doorbell = 1;
    if (::write(master_, &doorbell, 1) != 1) std::perror("doorbell");
    if (!parked_.empty()) {
      UMockdevIoctlClient* c = parked_.front();
      parked_.pop_front();
      DeliverLocked(c);
      g_object_unref(c);
    }
  }

  // Hands the oldest ready report to a read and takes its doorbell back.
  void DeliverLocked(UMockdevIoctlClient* c) {
    std::vector<std::uint8_t> bytes = std::move(ready_.front());
    ready_.pop_front();
    // The byte may still be on its way through the terminal.
    pollfd p{slave_, POLLIN, 0};
    char doorbell;
    if (::poll(&p, 1, 1000) != 1 || ::read(slave_, &doorbell, 1) != 1) std::perror("doorbell back");
    // Without report ids, hidraw drops the id byte.
    const std::uint8_t* from = bytes.data() + (options_.report_ids ? 0 : 1);
    const std::size_t size = bytes.size() - (options_.report_ids ? 0 : 1);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
    const std::size_t n = std::min<std::size_t>(size, static_cast<std::size_t>(arg->data_len));
    std::memcpy(arg->data, from, n);
    ++reports_read_;
    umockdev_ioctl_client_complete(c, static_cast<glong>(n), 0);
  }

  // Holds a call that came before Start() back until it has run.
  void WaitStartedLocked(std::unique_lock<std::mutex>& lock) {
    started_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_; });
  }

  static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self_ptr) {
    auto* self = static_cast<EmulatedNode*>(self_ptr);
    std::lock_guard<std::mutex> call(self->call_mutex_);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->WaitStartedLocked(lock);
    if (self->gone_) {
      umockdev_ioctl_client_complete(c, -1, ENODEV);
    } else if (!self->ready_.empty()) {
      self->DeliverLocked(c);
    } else {
      // A read without poll(): it waits for the next report, as on hidraw.
      self->parked_.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(c)));
    }
    return TRUE;
  }

  static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self_ptr) {
    auto* self = static_cast<EmulatedNode*>(self_ptr);
    std::lock_guard<std::mutex> call(self->call_mutex_);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
    std::vector<std::uint8_t> bytes(arg->data, arg->data + arg->data_len);
    {
      std::unique_lock<std::mutex> lock(self->mutex_);
      self->WaitStartedLocked(lock);
      if (self->gone_) {
        umockdev_ioctl_client_complete(c, -1, ENODEV);
        return TRUE;
      }
      self->writes_.push_back(bytes);
    }
    // The controller's reports are 65 bytes with id 0; anything else is a
    // fault of the host, which the model must not mistake for a report.
    bool taken = false;
    if (bytes.size() == platform::kReportSize && self->device_) {
      sim::Report report;
      std::memcpy(report, bytes.data(), platform::kReportSize);
      std::lock_guard<std::mutex> model(self->model_mutex_);
      taken = self->device_->OnOutputReport(report, *self);
    } else if (!self->device_) {
      taken = true;  // a device that never answers still takes writes
    }
    if (taken)
      umockdev_ioctl_client_complete(c, arg->data_len, 0);
    else
      umockdev_ioctl_client_complete(c, -1, bytes.size() == platform::kReportSize ? EPIPE : EINVAL);
    bool unplug;
    std::optional<Restart> restart;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      unplug = self->unplug_requested_;
      self->unplug_requested_ = false;
      restart.swap(self->restart_);
    }
    // Off the bus once this report is handled, as the model asked: the
    // host's next call fails now, not whenever the testbed has taken the
    // device tree down.
    if (restart || unplug) self->HangUp();
    if (restart)
      self->bed_.RequestRestart(self->devnode_, restart->device, restart->after);
    else if (unplug)
      self->bed_.RequestUnplug(self->devnode_);
    return TRUE;
  }


  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self_ptr) {
    auto* self = static_cast<EmulatedNode*>(self_ptr);
    std::lock_guard<std::mutex> call(self->call_mutex_);
    const gulong request = umockdev_ioctl_client_get_request(c);
    const std::vector<std::uint8_t> desc =
        ReportDescriptor(self->options_.report_ids, self->options_.report_bytes, self->options_.output_report);
    GError* error = nullptr;
    if (request == HIDIOCGRDESCSIZE) {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(c), 0, sizeof(int), &error);
      if (d) {
        const int size = static_cast<int>(desc.size());
        std::memcpy(d->data, &size, sizeof size);
        umockdev_ioctl_client_complete(c, 0, 0);
        return TRUE;
      }
    } else if (request == HIDIOCGRDESC) {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(c), 0,
                                                         sizeof(hidraw_report_descriptor), &error);
      if (d) {
        hidraw_report_descriptor out{};
        std::memcpy(&out.size, d->data, sizeof out.size);
        if (out.size > desc.size()) out.size = static_cast<std::uint32_t>(desc.size());
        std::memcpy(out.value, desc.data(), out.size);
        std::memcpy(d->data, &out, sizeof out);
        umockdev_ioctl_client_complete(c, 0, 0);
        return TRUE;
      }
    } else if (request == HIDIOCGRAWINFO) {
      UMockdevIoctlData* d =
          umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(c), 0, sizeof(hidraw_devinfo), &error);
      if (d) {
        hidraw_devinfo info{};
        info.bustype = 3;  // BUS_USB
        info.vendor = static_cast<__s16>(self->options_.vendor_id);
        info.product = static_cast<__s16>(self->options_.product_id);
        std::memcpy(d->data, &info, sizeof info);
        umockdev_ioctl_client_complete(c, 0, 0);
        return TRUE;
      }
    }
    if (error) g_error_free(error);
    umockdev_ioctl_client_complete(c, -1, error ? EFAULT : ENOTTY);
    return TRUE;
  }

  HidrawTestbed& bed_;
  const std::string devnode_;
  const std::vector<std::string> syspaths_;  // usb device first, hidraw last
  const std::shared_ptr<sim::Device> device_;
  const NodeOptions options_;
  UMockdevIoctlBase* handler_ = nullptr;
  int master_ = -1;  // owned by the testbed
  int slave_ = -1;
  std::string pts_name_;

  std::mutex call_mutex_;   // held through each host call the handler serves
  std::mutex model_mutex_;  // one report at a time into the model
  std::mutex mutex_;        // the fields below
  std::deque<std::vector<std::uint8_t>> ready_;
  std::vector<Delayed> delayed_;
  std::deque<UMockdevIoctlClient*> parked_;
  std::vector<std::vector<std::uint8_t>> writes_;
  int reports_read_ = 0;
  bool unplug_requested_ = false;
  std::optional<Restart> restart_;
  bool gone_ = false;
  bool started_ = false;
  std::condition_variable started_cv_;
};

HidrawTestbed::HidrawTestbed() {
  testbed_ = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
  pump_ = std::thread([this] { PumpLoop(); });
}

HidrawTestbed::~HidrawTestbed() {
  {
    std::lock_guard<std::mutex> lock(pump_mutex_);
    stopping_ = true;
  }
  pump_cv_.notify_all();
  pump_.join();
  // The emulators go before the testbed, whose end closes the terminals.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> detached;
    for (auto& node : nodes_) {
      if (detached.insert(node->Devnode()).second)
        umockdev_testbed_detach_ioctl(testbed_, node->Devnode().c_str(), nullptr);
      node->Quiesce();
    }
    nodes_.clear();
  }
  g_object_unref(testbed_);
}

EmulatedNode* HidrawTestbed::CurrentLocked(const std::string& devnode) {
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
    if ((*it)->Devnode() == devnode) return it->get();
  return nullptr;
}

int HidrawTestbed::LowestFreeNumberLocked() {
  for (int n = 0;; ++n) {
    const std::string devnode = "/dev/hidraw" + std::to_string(n);
    // Taken while plugged or open anywhere, as the kernel holds a minor.
    // And, unlike the kernel, once used at all: umockdev cannot make a
    // node of a name it made before in the same testbed, so a freed
    // number is not handed out again here (docs/linux.md).
    const bool taken = plugged_.count(devnode) != 0 || CurrentLocked(devnode) != nullptr;
    if (!taken) return n;
  }
}

std::string HidrawTestbed::Plug(std::shared_ptr<sim::Device> device, const NodeOptions& requested) {
  std::lock_guard<std::mutex> lock(mutex_);
  NodeOptions options = requested;
  const int n = options.number >= 0 ? options.number : LowestFreeNumberLocked();
  options.number = n;
  if (options.port < 0) options.port = next_port_;
  next_port_ = std::max(next_port_, options.port + 1);
  if (options.serial.empty()) options.serial = std::to_string(options.port);
  const std::string port = std::to_string(options.port);
  static int hid_sequence = 0;  // the kernel numbers hid devices on, never again
  char ids[32];
  std::snprintf(ids, sizeof ids, "0003:%04X:%04X.%04X", options.vendor_id, options.product_id, ++hid_sequence);
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port;
  const std::string intf = usb + "/1-" + port + ":1." + std::to_string(options.interface_number);
  const std::string hid = intf + "/" + ids;
  const std::string name = "hidraw" + std::to_string(n);
  const std::string raw = hid + "/hidraw/" + name;
  char vid[8], pid[8], hid_id[40], iface[8];
  std::snprintf(vid, sizeof vid, "%04x", options.vendor_id);
  std::snprintf(pid, sizeof pid, "%04x", options.product_id);
  std::snprintf(hid_id, sizeof hid_id, "0003:%08X:%08X", options.vendor_id, options.product_id);
  std::snprintf(iface, sizeof iface, "%02x", options.interface_number);
  // The USB device once per port: the interfaces of a composite device
  // share it.
  const bool usb_present = port_interfaces_[options.port] > 0;
  std::string tree;
  if (!usb_present)
    tree += "P: " + usb.substr(4) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vid +
            "\nA: idProduct=" + pid + "\nA: manufacturer=Varnix test\nA: product=Emulated controller\nA: serial=" +
            options.serial + "\nA: bcdDevice=0100\n\n";
  tree += "P: " + intf.substr(4) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=" + iface +
          "\n\n" + "P: " + hid.substr(4) + "\nE: SUBSYSTEM=hid\nE: HID_ID=" + hid_id +
          "\nE: HID_NAME=Emulated controller\nE: HID_UNIQ=" + options.serial + "\nH: report_descriptor=" +
          HexBytes(ReportDescriptor(options.report_ids, options.report_bytes, options.output_report)) + "\n\n" +
          "P: " + raw.substr(4) + "\nN: " + name + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + name +
          "\nL: device=../../../" + ids + "\n\n";
  const std::string devnode = "/dev/" + name;
  if (CurrentLocked(devnode)) {
    std::fprintf(stderr, "testbed: %s was made before in this testbed\n", devnode.c_str());
    return {};
  }
  std::vector<std::string> syspaths{intf, hid, raw};
  if (!usb_present) syspaths.insert(syspaths.begin(), usb);
  auto node = std::make_unique<EmulatedNode>(*this, devnode, std::move(syspaths), std::move(device), options);
  EmulatedNode& added = *node;
  // Kept until the testbed goes, so the handler never outlives its node.
  nodes_.push_back(std::move(node));
  if (!added.AttachHandler(testbed_)) return {};
  // This sends the "add" events.
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, tree.c_str(), &error)) {
    std::fprintf(stderr, "testbed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return {};
  }
  if (!added.Start(testbed_)) return {};
  ++port_interfaces_[options.port];
  plugged_.insert(devnode);
  removed_.erase(devnode);
  return devnode;
}

std::string HidrawTestbed::NodeOnPort(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
    if ((*it)->Options().port == port && plugged_.count((*it)->Devnode()) && CurrentLocked((*it)->Devnode()) == it->get())
      return (*it)->Devnode();
  return {};
}

std::vector<std::string> HidrawTestbed::NodesOnPort(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& node : nodes_)
    if (node->Options().port == port && plugged_.count(node->Devnode()) && CurrentLocked(node->Devnode()) == node.get())
      out.push_back(node->Devnode());
  return out;
}

int HidrawTestbed::PortOf(const std::string& devnode) {
  std::lock_guard<std::mutex> lock(mutex_);
  EmulatedNode* node = CurrentLocked(devnode);
  return node ? node->Options().port : -1;
}

int HidrawTestbed::OpenDescriptors(const std::string& devnode) {
  std::lock_guard<std::mutex> lock(mutex_);
  EmulatedNode* node = CurrentLocked(devnode);
  return node ? node->OpenClients() : 0;
}

bool HidrawTestbed::Unplug(const std::string& devnode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!plugged_.count(devnode)) return false;
  plugged_.erase(devnode);
  EmulatedNode& node = *CurrentLocked(devnode);
  node.HangUp();
  std::vector<std::string> paths = node.Syspaths();
  // The USB device goes with its last interface.
  const int port = node.Options().port;
  if (--port_interfaces_[port] == 0) {
    if (paths.size() == 3) paths.insert(paths.begin(), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port));
  } else if (paths.size() == 4) {
    paths.erase(paths.begin());
  }
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    umockdev_testbed_uevent(testbed_, it->c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, it->c_str());
  }
  // umockdev keeps a map entry for the old terminal; a stale one breaks the
  // next terminal that gets the same number.
  std::string pts = node.PtsName();
  for (char& ch : pts)
    if (ch == '/') ch = '_';
  std::error_code ec;
  std::filesystem::remove(root_ + "/dev/.ptymap/" + pts, ec);
  removed_.insert(devnode);
  removed_cv_.notify_all();
  return true;
}

bool HidrawTestbed::RemoveDevEntry(const std::string& devnode) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  return std::filesystem::remove(root_ + devnode, ec);
}

bool HidrawTestbed::WaitRemoved(const std::string& devnode, int limit_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return removed_cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return removed_.count(devnode) != 0; });
}

bool HidrawTestbed::IsPlugged(const std::string& devnode) {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugged_.count(devnode) != 0;
}

std::vector<std::vector<std::uint8_t>> HidrawTestbed::Writes(const std::string& devnode) {
  std::lock_guard<std::mutex> lock(mutex_);
  EmulatedNode* node = CurrentLocked(devnode);
  return node ? node->Writes() : std::vector<std::vector<std::uint8_t>>{};
}

int HidrawTestbed::ReportsRead(const std::string& devnode) {
  std::lock_guard<std::mutex> lock(mutex_);
  EmulatedNode* node = CurrentLocked(devnode);
  return node ? node->ReportsRead() : 0;
}

void HidrawTestbed::RequestUnplug(const std::string& devnode) {
  {
    std::lock_guard<std::mutex> lock(pump_mutex_);
    leaves_.push_back(Leave{devnode, false, nullptr, 0});
  }
  pump_cv_.notify_all();
}

void HidrawTestbed::RequestRestart(const std::string& devnode, std::shared_ptr<sim::Device> device,
                                   platform::Micros after) {
  {
    std::lock_guard<std::mutex> lock(pump_mutex_);
    leaves_.push_back(Leave{devnode, true, std::move(device), after});
  }
  pump_cv_.notify_all();
}

void HidrawTestbed::SetInterfaceGapMs(int ms) {
  std::lock_guard<std::mutex> lock(pump_mutex_);
  interface_gap_ = static_cast<platform::Micros>(ms) * 1000;
}

void HidrawTestbed::LeaveWhole(const Leave& leave) {
  // The interfaces of the device, in interface order, and how each comes back.
  std::vector<std::pair<std::string, Restart>> members;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EmulatedNode* node = CurrentLocked(leave.devnode);
    if (!node || !plugged_.count(leave.devnode)) return;
    const NodeOptions& own = node->Options();
    for (const std::string& devnode : plugged_) {
      EmulatedNode* member = CurrentLocked(devnode);
      if (!member || member->Options().port != own.port || member->Options().serial != own.serial) continue;
      NodeOptions again = member->Options();
      again.number = -1;
      members.push_back({devnode, Restart{devnode == leave.devnode ? leave.device : member->Model(), again, 0}});
    }
  }
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    return a.second.options.interface_number < b.second.options.interface_number;
  });
  for (const auto& member : members) Unplug(member.first);
  if (!leave.restart) return;
  std::lock_guard<std::mutex> lock(pump_mutex_);
  platform::Micros at = SteadyMicros() + leave.after;
  for (auto& member : members) {
    member.second.at = at;
    restarts_.push_back(std::move(member.second));
    at += interface_gap_;
  }
  wake_ = true;
}

void HidrawTestbed::WakePump() {
  {
    std::lock_guard<std::mutex> lock(pump_mutex_);
    wake_ = true;
  }
  pump_cv_.notify_all();
}

void HidrawTestbed::PumpLoop() {
  std::unique_lock<std::mutex> pump(pump_mutex_);
  while (!stopping_) {
    std::vector<Leave> leaves;
    leaves.swap(leaves_);
    wake_ = false;
    pump.unlock();
    for (const Leave& leave : leaves) LeaveWhole(leave);
    std::optional<platform::Micros> next;
    // Restarts that are due come back (after their unplug, done above).
    std::vector<Restart> due;
    {
      std::lock_guard<std::mutex> lock(pump_mutex_);
      const platform::Micros now = SteadyMicros();
      for (auto it = restarts_.begin(); it != restarts_.end();) {
        if (it->at <= now) {
          due.push_back(std::move(*it));
          it = restarts_.erase(it);
        } else {
          if (!next || it->at < *next) next = it->at;
          ++it;
        }
      }
    }
    for (Restart& r : due) Plug(std::move(r.device), r.options);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& node : nodes_) {
        const std::optional<platform::Micros> due = node->ReleaseDue();
        if (due && (!next || *due < *next)) next = due;
      }
    }
    pump.lock();
    if (stopping_ || wake_ || !leaves_.empty()) continue;
    // Woken by a new delayed answer, an unplug request or the end.
    const auto wait = next ? std::chrono::microseconds(*next - std::min(*next, SteadyMicros()))
                           : std::chrono::microseconds(std::chrono::seconds(1));
    pump_cv_.wait_for(pump, wait);
  }
}

}  // namespace umock
