// CHid: the program's only door to the controller. Finds it among the
// present HID interfaces, tells the two personalities apart, registers the
// dialog for device notifications, and carries 65-byte reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/hid_bus.h"

#ifndef MAKER_VENDOR_ID
#error "MAKER_VENDOR_ID is set by the build (CMake cache setting)"
#endif

constexpr std::uint16_t kMakerVendorId = MAKER_VENDOR_ID;
constexpr std::uint16_t kStVendorId = 0x0483;
constexpr std::uint16_t kUpdaterProductId = 0x5750;
constexpr std::uint16_t kBootLoaderProductId = 0x3208;

// Personality of an accepted (vendor, product) pair.
enum class Personality { kRefused, kAppUpdater, kBootLoader };
Personality ClassifyIds(std::uint16_t vendor_id, std::uint16_t product_id);

// Bytes of a report after its report id: what ReadReport can give and
// WriteReport can send.
constexpr std::size_t kReportPayloadSize = 64;

// Read time-outs, in milliseconds.
// Read time-outs: the protocols pass the one of their phase to each read.
constexpr std::uint32_t kReadTimeoutOpenMs = 200;     // probing, reading back, after a reopen
constexpr std::uint32_t kReadTimeoutTransferMs = 10;  // the transfer, once a record is chosen

struct FoundController;

class CHid {
 public:
  explicit CHid(platform::HidBus& bus);
  virtual ~CHid();
  CHid(const CHid&) = delete;
  CHid& operator=(const CHid&) = delete;

  // --- Discovery and presence ---
  // 1 when an accepted device was found (the first one on the bus); its
  // path and personality are kept.
  int FindDevice();
  int RegisterDeviceChange();
  int DetectDevice();
  // A presence check for the controller opened last only, wherever it is
  // now: after a restart on another node, in either personality; never
  // another controller. By its identity (port and serial) where the bus
  // can tell it, else by its path. 1 when found (its path and personality
  // are published as by DetectDevice).
  int FollowDevice();
  // The personality of the controller the last FollowDevice found; unlike
  // BootMode(), a presence check on another thread does not change it.
  int FollowedBootMode() const { return m_followedBootMode.load(); }

  // --- Report channel ---
  // 1 when both handles are open. While they are, the controller is held
  // for this program (see HidBus::TryOpen).
  int OpenDevice();
  // Opens the controller the last successful FollowDevice found, whatever
  // a presence check on another thread has published since (the dialog's
  // may find another controller while an update follows its own).
  int OpenFollowed();
  // How the last OpenDevice ended; kBusy when another program holds the
  // controller (nothing was written to it).
  platform::OpenStatus LastOpenStatus() const { return m_openStatus.load(std::memory_order_acquire); }
  bool ControllerBusy() const { return LastOpenStatus() == platform::OpenStatus::kBusy; }
  int WriteReport(const std::uint8_t* data, std::uint8_t count);
  // Waits up to `timeout_ms` for the next input report.
  std::uint32_t ReadReport(std::uint8_t* dest, std::uint8_t count, std::uint32_t timeout_ms);
  // Takes every input report that is already waiting and throws it away
  // (at most a bounded number, so a chattering device cannot hold the
  // caller). Returns how many were dropped.
  int DiscardInput();

  // Closes the report handles and lets the controller go (the dialog is
  // ending, or its controller went away).
  void CloseDevice();
  // Closes the report handles only, keeping the controller held: it is
  // gone, and the system frees its node only once nothing has it open.
  // Reads and writes also close them at the first sign that it is gone.
  void CloseChannel();

  std::wstring DevicePath() const;
  bool WriteOpen() const { return m_hWrite != nullptr; }
  bool ReadOpen() const { return m_hRead != nullptr; }

  // 1 when the device that the last successful search accepted is the boot
  // loader, 0 for the application-mode updater.
  int BootMode() const { return m_bBootMode.load(); }
  // 1 when the last presence check found an accepted device.
  int DeviceFound() const { return m_bDeviceFound.load(); }
  // Where device-change notices go; set before the first presence check,
  // which registers for them once.
  void SetNotifyTarget(platform::NotifyTarget* target) { m_hNotifyWnd = target; }

  // Tests reach the output report through it, to tell the bytes a write
  // covered from those an earlier report left, and set the personality.
  friend struct OutputReportAccess;

 private:
  // Makes `found` the controller served (search_mutex_ held).
  void Publish(const FoundController& found);
  // Closes the channel at the first sign that the controller is gone.
  void ChannelGone();
  int OpenAt(const std::wstring& path, const std::wstring& port, const std::wstring& serial, bool not_channel);

  platform::NotifyTarget* m_hNotifyWnd = nullptr;
  std::atomic<int> m_bDeviceFound{0};
  std::atomic<int> m_bBootMode{0};
  // Only WriteReport writes it. One thread at a time owns the channel (the
  // dialog never probes while a worker runs).
  std::uint8_t m_outputReport[kReportPayloadSize + 1] = {};
  platform::HidBus& bus_;
  // Presence checks run on both threads; this keeps them from overlapping
  // and guards the path they publish.
  mutable std::mutex search_mutex_;
  std::unique_ptr<platform::HidHandle> m_hWrite;
  std::unique_ptr<platform::HidHandle> m_hRead;
  // The channel was closed because the controller is gone: reads say so.
  bool m_channelGone = false;
  std::wstring m_DevicePath;
  // Guarded by search_mutex_: where the controller of m_DevicePath is
  // plugged, and the path and identity of the controller opened last.
  std::wstring m_foundPort;
  std::wstring m_foundSerial;
  std::wstring m_openedPath;
  std::wstring m_openedPort;
  std::wstring m_openedSerial;
  // The interface found or opened is known not to carry the channel's
  // reports (an odd controller alone on its port); a follow keeps to such
  // an interface only when the one opened was one too.
  bool m_foundNotChannel = false;
  bool m_openedNotChannel = false;
  // Guarded by search_mutex_: what the last FollowDevice found.
  struct Followed {
    std::wstring path;
    std::wstring port;
    std::wstring serial;
    bool not_channel = false;
  };
  Followed m_followed;
  std::atomic<int> m_followedBootMode{0};
  // This program's hold on the controller opened last (HidBus::HoldController),
  // kept across its restart; the thread that owns the channel alone uses it.
  std::unique_ptr<platform::ControllerHold> m_hold;
  std::wstring m_holdPath;
  std::wstring m_holdPort;
  std::wstring m_holdSerial;
  std::atomic<platform::OpenStatus> m_openStatus{platform::OpenStatus::kFailed};
  int m_bNotifyRegistered = 0;
  std::unique_ptr<platform::NotificationRegistration> m_hDevNotify;
};
