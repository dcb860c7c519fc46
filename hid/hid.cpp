#include "hid/hid.h"

#include <cstring>

#include "hid/discovery.h"
#include "platform/trace.h"


Personality ClassifyIds(std::uint16_t vendor_id, std::uint16_t product_id) {
  if (product_id == kUpdaterProductId && (vendor_id == kStVendorId || vendor_id == kMakerVendorId))
    return Personality::kAppUpdater;
  if (vendor_id == kMakerVendorId && product_id == kBootLoaderProductId) return Personality::kBootLoader;
  return Personality::kRefused;
}

CHid::CHid(platform::HidBus& bus) : bus_(bus) {}

CHid::~CHid() {
  m_hDevNotify.reset();
  CloseDevice();
}

void CHid::CloseDevice() {
  CloseChannel();
  m_channelGone = false;
  m_hold.reset();
}

void CHid::CloseChannel() {
  m_hWrite.reset();
  m_hRead.reset();
}

void CHid::ChannelGone() {
  if (!m_hWrite && !m_hRead) return;
  TRACE_HID(L"the controller is gone: its channel is closed\n");
  CloseChannel();
  m_channelGone = true;
}

std::wstring CHid::DevicePath() const {
  std::lock_guard<std::mutex> lock(search_mutex_);
  return m_DevicePath;
}

int CHid::FindDevice() {
  // The first accepted interface is the one served.
  const std::vector<FoundController> found = FindControllers(bus_, 1);
  if (found.empty()) return 0;
  Publish(found.front());
  return 1;
}

void CHid::Publish(const FoundController& found) {
  m_DevicePath = found.path;
  m_foundPort = found.details.port;
  m_foundSerial = found.details.serial;
  m_foundNotChannel = KnownNotChannel(found.details);
  TRACE_PLAIN(L"m_DevicePath:%ls\n", m_DevicePath.c_str());
  m_bBootMode.store(found.personality == Personality::kBootLoader ? 1 : 0, std::memory_order_relaxed);
}

int CHid::FollowDevice() {
  std::lock_guard<std::mutex> lock(search_mutex_);
  const ControllerIdentity opened{m_openedPort, m_openedSerial};
  const std::wstring opened_path = m_openedPath;
  const bool opened_channel = !m_openedNotChannel;
  std::vector<FoundController> found =
      FindControllers(bus_, 2, [&](const FoundController& c) {
        // A composite controller's interfaces come back one by one after a
        // restart: until its channel is back, another interface of it (a
        // gamepad's) may be alone on its port, and must not be taken for it.
        if (opened_channel && KnownNotChannel(c.details)) return false;
        return opened.Known() ? c.Identity() == opened : c.path == opened_path;
      });
  if (opened.SerialOnly() && found.size() > 1) {
    // Two controllers show this serial and no port tells them apart: the
    // one opened last is followed on its own path only.
    TRACE_HID(L"two controllers show serial %ls: following %ls by its path\n", opened.serial.c_str(),
              opened_path.c_str());
    found = FindControllers(bus_, 1, [&](const FoundController& c) { return c.path == opened_path; });
  }
  if (found.empty()) {
    m_followed.path.clear();
    m_bDeviceFound.store(0);
    return 0;
  }
  if (found.front().path != opened_path)
    TRACE_HID(L"the controller is back on %ls (was %ls)\n", found.front().path.c_str(), opened_path.c_str());
  Publish(found.front());
  m_followed = Followed{m_DevicePath, m_foundPort, m_foundSerial, m_foundNotChannel};
  m_followedBootMode.store(m_bBootMode.load());
  m_bDeviceFound.store(1);
  return 1;
}

int CHid::RegisterDeviceChange() {
  m_hDevNotify = bus_.RegisterNotifications(m_hNotifyWnd);
  return m_hDevNotify ? 1 : 0;
}

int CHid::DetectDevice() {
  std::lock_guard<std::mutex> lock(search_mutex_);
  const int found = FindDevice();
  if (m_bNotifyRegistered == 0) {
    RegisterDeviceChange();
    m_bNotifyRegistered = 1;  // attempted once, whatever the outcome
  }
  if (found) {
    TRACE_HID(L"My Device detected.\n");
    m_bDeviceFound.store(1);
    return 1;
  }
  TRACE_HID(L"My Device not detected.\n");
  m_bDeviceFound.store(0);
  return 0;
}

int CHid::OpenDevice() {
  std::unique_lock<std::mutex> lock(search_mutex_);
  const std::wstring path = m_DevicePath;
  const std::wstring port = m_foundPort;
  const std::wstring serial = m_foundSerial;
  const bool not_channel = m_foundNotChannel;
  lock.unlock();
  return OpenAt(path, port, serial, not_channel);
}

int CHid::OpenFollowed() {
  // What the last follow found, not what a presence check on another
  // thread published since: that may be another controller.
  std::unique_lock<std::mutex> lock(search_mutex_);
  const Followed followed = m_followed;
  lock.unlock();
  if (followed.path.empty()) return 0;
  return OpenAt(followed.path, followed.port, followed.serial, followed.not_channel);
}

int CHid::OpenAt(const std::wstring& path, const std::wstring& port, const std::wstring& serial, bool not_channel) {
  // A new open replaces the handles of an earlier one; the dialog never
  // opens while a worker uses the channel, so nothing else holds them.
  CloseChannel();
  m_channelGone = false;
  platform::OpenStatus status = platform::OpenStatus::kFailed;
  if (!path.empty()) {
    // The controller is held for this program before anything is opened
    // for writing; the same controller (by identity, else by path) keeps
    // the hold it has, so that its restart onto a new node loses nothing.
    const ControllerIdentity identity{port, serial};
    const ControllerIdentity held{m_holdPort, m_holdSerial};
    const bool same = identity.Known() ? held == identity : (!held.Known() && m_holdPath == path);
    if (!m_hold || !same) {
      m_hold.reset();
      m_hold = bus_.HoldController(path, &status);
      m_holdPath = path;
      m_holdPort = port;
      m_holdSerial = serial;
    }
    // The write handle first: it is the one that holds the controller, so a
    // controller held elsewhere is left before anything else is opened.
    if (m_hold) m_hWrite = bus_.TryOpen(path, platform::OpenMode::kWrite, &status);
    if (m_hWrite) m_hRead = bus_.TryOpen(path, platform::OpenMode::kRead, &status);
  }
  if (status == platform::OpenStatus::kBusy) TRACE_HID(L"the controller is in use by another program\n");
  m_openStatus.store(status, std::memory_order_release);
  if (!m_hWrite || !m_hRead) return 0;
  std::lock_guard<std::mutex> lock(search_mutex_);
  m_openedPath = path;
  m_openedPort = port;
  m_openedSerial = serial;
  m_openedNotChannel = not_channel;
  const ControllerIdentity opened{port, serial};
  if (opened.SerialOnly() &&
      FindControllers(bus_, 2, [&](const FoundController& c) { return c.Identity() == opened; }).size() > 1) {
    // Another controller shows the same serial and no port tells them
    // apart: this one is known by its path alone, never followed onto the
    // other.
    TRACE_HID(L"another controller shows serial %ls: %ls is followed by its path\n", serial.c_str(), path.c_str());
    m_openedSerial.clear();
  }
  return 1;
}

int CHid::WriteReport(const std::uint8_t* data, std::uint8_t count) {
  if (count > 64) count = 64;
  m_outputReport[0] = 0;
  if (count) std::memcpy(m_outputReport + 1, data, count);
  // Bytes after `count` keep what an earlier, longer report left: the
  // controller has always seen them that way.
  if (!m_hWrite) return 0;
  if (m_hWrite->Write(m_outputReport)) return 1;
  if (m_hWrite->Gone()) ChannelGone();
  return 0;
}

int CHid::DiscardInput() {
  constexpr int kMaxDiscarded = 256;
  if (!m_hRead) return 0;
  std::uint8_t report[platform::kReportSize];
  int dropped = 0;
  while (dropped < kMaxDiscarded && m_hRead->Read(report, 0) == platform::kReadOk) ++dropped;
  return dropped;
}

std::uint32_t CHid::ReadReport(std::uint8_t* dest, std::uint8_t count, std::uint32_t timeout_ms) {
  // A channel closed because the controller went away fails as its reads
  // did, at once.
  if (!m_hRead) return m_channelGone ? platform::kReadFailed : platform::kReadAbandoned;
  std::uint8_t report[platform::kReportSize];
  const std::uint32_t result = m_hRead->Read(report, timeout_ms);
  if (result != platform::kReadOk) {
    if (m_hRead->Gone()) ChannelGone();
    return result;
  }
  if (count > 64) count = 64;
  std::memcpy(dest, report + 1, count);
  return 0;
}
