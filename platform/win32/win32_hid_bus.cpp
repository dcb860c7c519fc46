#include "platform/win32/win32_hid_bus.h"

#include <dbt.h>
// mingw-w64's hidsdi.h declares the hid.dll functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/trace.h"
#include "platform/win32/win32_handle.h"

namespace platform::win32 {
namespace {

class SystemSetupApi final : public SetupApi {
 public:
  void GetHidGuid(GUID* guid) override { ::HidD_GetHidGuid(guid); }
  HDEVINFO GetClassDevs(const GUID* guid, DWORD flags) override {
    return ::SetupDiGetClassDevsW(guid, /*Enumerator=*/nullptr, /*hwndParent=*/nullptr, flags);
  }
  BOOL EnumDeviceInterfaces(HDEVINFO set, const GUID* guid, DWORD index, SP_DEVICE_INTERFACE_DATA* data) override {
    return ::SetupDiEnumDeviceInterfaces(set, /*DeviceInfoData=*/nullptr, guid, index, data);
  }
  BOOL GetDeviceInterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detail_size,
                                DWORD* required_size) override {
    return ::SetupDiGetDeviceInterfaceDetailW(set, data, detail, detail_size, required_size,
                                              /*DeviceInfoData=*/nullptr);
  }
  BOOL DestroyDeviceInfoList(HDEVINFO set) override { return ::SetupDiDestroyDeviceInfoList(set); }
};

// The device information set, destroyed once whichever way the search ends.
class DevInfoSet {
 public:
  DevInfoSet(SetupApi& api, HDEVINFO set) : api_(api), set_(set) {}
  ~DevInfoSet() {
    if (Valid()) api_.DestroyDeviceInfoList(set_);
  }
  DevInfoSet(const DevInfoSet&) = delete;
  DevInfoSet& operator=(const DevInfoSet&) = delete;
  bool Valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
  HDEVINFO Get() const { return set_; }

 private:
  SetupApi& api_;
  HDEVINFO set_;
};

// DIGCF_PRESENT | DIGCF_DEVICEINTERFACE: interfaces of devices plugged in now.
constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
static_assert(kPresentInterfaces == 0x12);

// The detail record: its size field, then the path. Kept in 8-byte words so
// the record is aligned whatever size the system asks for.
class DetailBuffer {
 public:
  bool Allocated() const { return bytes_ != 0; }
  void Allocate(DWORD bytes) {
    words_.assign((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    bytes_ = bytes;
  }
  void Release() {
    words_.clear();
    words_.shrink_to_fit();
    bytes_ = 0;
  }
  DWORD Bytes() const { return bytes_; }
  SP_DEVICE_INTERFACE_DETAIL_DATA_W* Record() {
    return reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(words_.data());
  }
  // The path, never read past the buffer even if the system left it
  // unterminated.
  std::wstring Path() {
    const std::size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (bytes_ <= offset) return std::wstring();
    const wchar_t* begin = Record()->DevicePath;
    const std::size_t max_chars = (bytes_ - offset) / sizeof(wchar_t);
    std::size_t n = 0;
    while (n < max_chars && begin[n] != L'\0') ++n;
    return std::wstring(begin, n);
  }

 private:
  std::vector<std::uint64_t> words_;
  DWORD bytes_ = 0;
};

class Win32HidHandle final : public HidHandle {
 public:
  Win32HidHandle(FileHandle file, OpenMode mode)
      : file_(std::move(file)), mode_(mode), slot_(std::make_unique<Slot>()) {}

  ~Win32HidHandle() override {
    if (slot_) return;
    // An operation whose cancel never finished still owns the slot. Closing
    // the handle ends it; if even that does not, the slot is left behind
    // rather than handed back while the system may still write into it.
    file_.Reset();
    if (::WaitForSingleObject(stranded_->event.Get(), kCancelDrainMs) != WAIT_OBJECT_0)
      (void)stranded_.release();
  }

  bool GetAttributes(HidAttributes* out) override {
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!::HidD_GetAttributes(file_.Get(), &attributes)) return false;
    out->vendor_id = attributes.VendorID;
    out->product_id = attributes.ProductID;
    return true;
  }

  bool Write(const std::uint8_t (&report)[kReportSize]) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ != OpenMode::kWrite || !slot_) return false;
    // The write handle is overlapped only so that a device which stops
    // taking reports cannot hold the update forever; to the caller the
    // write is synchronous.
    std::memcpy(slot_->buffer, report, kReportSize);
    OVERLAPPED* overlapped = Start();
    if (!overlapped) return false;
    DWORD done = 0;
    const BOOL started = ::WriteFile(file_.Get(), slot_->buffer, kReportSize, &done, overlapped);
    return Finish(started, kWriteTimeoutMs, L"WriteFile") == kReadOk;
  }

  std::uint32_t Read(std::uint8_t (&report)[kReportSize], std::uint32_t timeout_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == OpenMode::kWrite || !slot_) return kReadFailed;
    std::memset(slot_->buffer, 0, sizeof slot_->buffer);
    OVERLAPPED* overlapped = Start();
    if (!overlapped) return kReadFailed;
    DWORD done = 0;
    const BOOL started = ::ReadFile(file_.Get(), slot_->buffer, kReportSize, &done, overlapped);
    const std::uint32_t result = Finish(started, timeout_ms, L"ReadFile");
    if (result == kReadOk) std::memcpy(report, slot_->buffer, kReportSize);
    return result;
  }

 private:
  // One operation in flight: its record, its buffer and its event, at an
  // address that stays put for as long as the system may use it.
  struct Slot {
    OVERLAPPED overlapped{};
    std::uint8_t buffer[kReportSize]{};
    EventHandle event;
  };

  // Prepares the slot for one operation; null when no event can be made. A
  // manual-reset event per operation, created unsignalled: only the finished
  // operation signals it, so one the system refused cannot pass for done.
  OVERLAPPED* Start() {
    Slot& slot = *slot_;
    slot.event = EventHandle(::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr));
    if (!slot.event.Valid()) return nullptr;
    std::memset(&slot.overlapped, 0, sizeof slot.overlapped);
    slot.overlapped.hEvent = slot.event.Get();
    return &slot.overlapped;
  }

  // Waits for the operation just started; when it returns nothing is
  // pending on the slot and its event is released.
  std::uint32_t Finish(BOOL started, DWORD timeout_ms, const wchar_t* what) {
    Slot& slot = *slot_;
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
      TRACE_PLAIN(L"%ls failed: error %lu\n", what, static_cast<unsigned long>(::GetLastError()));
      slot.event.Reset();
      return kReadFailed;
    }
    DWORD done = 0;
    const DWORD wait = ::WaitForSingleObject(slot.event.Get(), timeout_ms);
    std::uint32_t result = kReadFailed;
    if (wait == WAIT_OBJECT_0) {
      // Finished: with data, or with an error (unplugged, handle closed).
      if (::GetOverlappedResult(file_.Get(), &slot.overlapped, &done, /*bWait=*/FALSE) && done > 0)
        result = kReadOk;
    } else {
      ::CancelIo(file_.Get());
      if (::WaitForSingleObject(slot.event.Get(), kCancelDrainMs) != WAIT_OBJECT_0) {
        TRACE_PLAIN(L"%ls: the cancelled operation did not finish\n", what);
        stranded_ = std::move(slot_);
        return kReadFailed;
      }
      if (wait == WAIT_TIMEOUT && ::GetOverlappedResult(file_.Get(), &slot.overlapped, &done, FALSE) && done > 0)
        result = kReadOk;  // finished just as the time ran out: passing it on loses nothing
      else if (wait == WAIT_TIMEOUT)
        result = kReadTimeout;
      else if (wait == WAIT_ABANDONED)
        result = kReadAbandoned;
    }
    slot.event.Reset();
    return result;
  }

  std::mutex mutex_;
  FileHandle file_;
  const OpenMode mode_;
  std::unique_ptr<Slot> slot_;      // null once an operation has been stranded
  std::unique_ptr<Slot> stranded_;  // that operation's slot
};

class Win32Registration final : public NotificationRegistration {
 public:
  explicit Win32Registration(HDEVNOTIFY handle) : handle_(handle) {}
  ~Win32Registration() override { ::UnregisterDeviceNotification(handle_); }
  Win32Registration(const Win32Registration&) = delete;
  Win32Registration& operator=(const Win32Registration&) = delete;

 private:
  HDEVNOTIFY handle_;
};

// For a target without a window (the terminal program): a message-only
// window on a thread of its own takes the system's device notifications and
// hands arrivals and removals to the target. Without it such a program never
// heard of a controller plugged in while it waited.
class ListenerRegistration final : public NotificationRegistration {
 public:
  ListenerRegistration(NotifyTarget* target, const GUID& hid_guid) : target_(target), guid_(hid_guid) {
    thread_ = std::thread([this] { Loop(); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~ListenerRegistration() override {
    if (thread_id_) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;

  // False when the system refused the window or the registration.
  bool Listening() const { return thread_id_ != 0; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DEVICECHANGE) {
      auto* self = reinterpret_cast<ListenerRegistration*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE ||
                   wparam == DBT_DEVNODES_CHANGED))
        self->target_->PostDeviceChange(static_cast<std::uint32_t>(wparam));
      return TRUE;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  void Loop() {
    static const wchar_t kClass[] = L"VarnixDeviceListener";
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ListenerRegistration::WindowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    ::RegisterClassW(&wc);  // fails harmlessly when already registered
    HWND window = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    HDEVNOTIFY handle = nullptr;
    if (window) {
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = guid_;
      handle = ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (handle) {
        // The thread's message queue exists once it has a window.
        thread_id_ = ::GetCurrentThreadId();
      }
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (handle) {
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
      ::UnregisterDeviceNotification(handle);
    }
    if (window) ::DestroyWindow(window);
  }

  NotifyTarget* const target_;
  const GUID guid_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  DWORD thread_id_ = 0;  // set before ready_, fixed from then on
};

}  // namespace

DWORD ShareModeFor(OpenMode mode) {
  // The write handle shares reading only, so it holds the controller: no
  // other program can open it for writing while it is open.
  return mode == OpenMode::kWrite ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
}

SetupApi& SetupApi::System() {
  static SystemSetupApi api;
  return api;
}

void EnumerateHidInterfaces(SetupApi& api, const std::function<bool(const std::wstring& path)>& visit) {
  GUID hid_guid;
  api.GetHidGuid(&hid_guid);
  DevInfoSet set(api, api.GetClassDevs(&hid_guid, kPresentInterfaces));
  if (!set.Valid()) return;

  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof interface_data;
  DetailBuffer detail;  // sized by the first interface, reused for the next
  int failed_attempts = 0;
  for (DWORD index = 0;;) {
    if (!api.EnumDeviceInterfaces(set.Get(), &hid_guid, index, &interface_data)) return;  // past the last
    if (!detail.Allocated()) {
      DWORD required = 0;
      // Without a buffer the call fails by design; it only reports the size.
      api.GetDeviceInterfaceDetail(set.Get(), &interface_data, nullptr, 0, &required);
      detail.Allocate(required > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)
                          ? required
                          : static_cast<DWORD>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)));
    }
    detail.Record()->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!api.GetDeviceInterfaceDetail(set.Get(), &interface_data, detail.Record(), detail.Bytes(), nullptr)) {
      // Usually a longer path than the buffer was sized for: size a new
      // buffer for this same interface. An interface that keeps failing is
      // skipped after a few attempts.
      detail.Release();
      if (++failed_attempts >= kDetailQueryAttempts) {
        failed_attempts = 0;
        ++index;
      }
      continue;
    }
    failed_attempts = 0;
    ++index;
    if (!visit(detail.Path())) return;
  }
}

void Win32HidBus::EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) {
  EnumerateHidInterfaces(api_, visit);
}

std::unique_ptr<HidHandle> Win32HidBus::Open(const std::wstring& path, OpenMode mode) {
  return TryOpen(path, mode, nullptr);
}

std::unique_ptr<HidHandle> Win32HidBus::TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) {
  if (status) *status = OpenStatus::kFailed;
  DWORD access = 0;
  switch (mode) {
    case OpenMode::kProbe: access = GENERIC_READ | GENERIC_WRITE; break;
    case OpenMode::kWrite: access = GENERIC_WRITE; break;
    case OpenMode::kRead: access = GENERIC_READ; break;
  }
  FileHandle file(::CreateFileW(path.c_str(), access, ShareModeFor(mode), /*lpSecurityAttributes=*/nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, /*hTemplateFile=*/nullptr));
  if (!file.Valid() && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    if (mode == OpenMode::kWrite) {
      // Someone else writes to it: a second writer would interleave its
      // commands with theirs.
      if (status) *status = OpenStatus::kBusy;
      TRACE_PLAIN(L"held by another program: %ls\n", path.c_str());
      return nullptr;
    }
    if (mode == OpenMode::kProbe) {
      // Held for writing (by another program, or by our own channel): the
      // attributes still come with a handle that asks for no access, so
      // the controller stays visible.
      file = FileHandle(::CreateFileW(path.c_str(), 0, ShareModeFor(mode), nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
    }
  }
  if (!file.Valid()) return nullptr;
  // Windows takes only reads and writes of the report length its
  // capabilities give; a controller whose descriptor declares another length
  // would fail every report with nothing else in the trace to say why.
  if (mode != OpenMode::kProbe) {
    PHIDP_PREPARSED_DATA data = nullptr;
    HIDP_CAPS caps{};
    if (::HidD_GetPreparsedData(file.Get(), &data)) {
      if (::HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS) {
        const unsigned length = mode == OpenMode::kWrite ? caps.OutputReportByteLength : caps.InputReportByteLength;
        if (length != kReportSize)
          TRACE_PLAIN(L"%ls report length %u, not %u: %ls\n", mode == OpenMode::kWrite ? L"output" : L"input",
                      length, static_cast<unsigned>(kReportSize), path.c_str());
      }
      ::HidD_FreePreparsedData(data);
    }
  }
  if (status) *status = OpenStatus::kOpened;
  return std::make_unique<Win32HidHandle>(std::move(file), mode);
}

std::unique_ptr<NotificationRegistration> Win32HidBus::RegisterNotifications(NotifyTarget* target) {
  if (!target) return nullptr;
  HWND window = static_cast<HWND>(target->NativeWindow());
  if (!window) {
    GUID hid_guid;
    api_.GetHidGuid(&hid_guid);
    std::unique_ptr<ListenerRegistration> listener;
    try {
      listener = std::make_unique<ListenerRegistration>(target, hid_guid);
    } catch (const std::system_error&) {
      return nullptr;  // no thread for the listener: as if the system refused
    }
    if (!listener->Listening()) return nullptr;
    return listener;
  }
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  api_.GetHidGuid(&filter.dbcc_classguid);
  HDEVNOTIFY handle = ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (!handle) return nullptr;
  return std::make_unique<Win32Registration>(handle);
}

}  // namespace platform::win32

namespace platform {
std::unique_ptr<HidBus> MakeWin32HidBus() { return std::make_unique<win32::Win32HidBus>(); }
}  // namespace platform
