#include "platform/win32/win32_hid_bus.h"

#include <cfgmgr32.h>
#include <dbt.h>
// mingw-w64's hidsdi.h declares the hid.dll functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <cwctype>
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

class SystemHandleIo final : public HandleIo {
 public:
  BOOL Read(HANDLE file, void* buffer, DWORD bytes, OVERLAPPED* overlapped) override {
    return ::ReadFile(file, buffer, bytes, nullptr, overlapped);
  }
  BOOL Write(HANDLE file, const void* buffer, DWORD bytes, OVERLAPPED* overlapped) override {
    return ::WriteFile(file, buffer, bytes, nullptr, overlapped);
  }
  DWORD Wait(HANDLE event, DWORD timeout_ms) override { return ::WaitForSingleObject(event, timeout_ms); }
  BOOL Result(HANDLE file, OVERLAPPED* overlapped, DWORD* done) override {
    return ::GetOverlappedResult(file, overlapped, done, /*bWait=*/FALSE);
  }
  BOOL Cancel(HANDLE file, OVERLAPPED* overlapped) override { return ::CancelIoEx(file, overlapped); }
  DWORD LastError() override { return ::GetLastError(); }
  bool Present(const std::wstring& path) override {
    if (path.empty()) return true;
    FileHandle probe(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
    if (probe.Valid()) return true;
    const DWORD error = ::GetLastError();
    // Any other refusal (access, sharing) is of an interface that is there.
    return !(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || ErrorMeansGone(error));
  }
};

class Win32HidHandle final : public HidHandle {
 public:
  Win32HidHandle(FileHandle file, OpenMode mode, HandleIo& io, std::wstring path)
      : file_(std::move(file)),
        mode_(mode),
        io_(io),
        path_(std::move(path)),
        slot_(std::make_unique<Slot>()) {}

  ~Win32HidHandle() override {
    if (slot_) return;
    // An operation whose cancel never finished still owns the slot. Closing
    // the handle ends it; if even that does not, the slot is left behind
    // rather than handed back while the system may still write into it.
    file_.Reset();
    if (io_.Wait(stranded_->event.Get(), kCancelDrainMs) != WAIT_OBJECT_0) (void)stranded_.release();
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
    if (mode_ != OpenMode::kWrite || !slot_ || stalled_) return false;
    // The write handle is overlapped only so that a device which stops
    // taking reports cannot hold the update forever; to the caller the
    // write is synchronous.
    std::memcpy(slot_->buffer, report, kReportSize);
    OVERLAPPED* overlapped = Start();
    if (!overlapped) return false;
    const BOOL started = io_.Write(file_.Get(), slot_->buffer, kReportSize, overlapped);
    bool timed_out = false;
    const bool written = Finish(started, kWriteTimeoutMs, L"WriteFile", &timed_out) == kReadOk;
    if (timed_out) {
      // On Windows a write to a controller that has been pulled out may
      // stay pending rather than fail. Every later write would cost the
      // whole time-out again before the loss is seen: they fail at once.
      stalled_ = true;
      TRACE_PLAIN(L"WriteFile: no answer in %lu ms; the channel takes no more writes\n",
                  static_cast<unsigned long>(kWriteTimeoutMs));
      // A write that never ends is how an unplug may show: if the
      // interface has left, the channel is gone, not merely stalled.
      NoteFailure(ERROR_SUCCESS, L"WriteFile");
    }
    return written;
  }

  bool Gone() const override { return gone_.load(std::memory_order_relaxed); }

  std::uint32_t Read(std::uint8_t (&report)[kReportSize], std::uint32_t timeout_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == OpenMode::kWrite || !slot_) return kReadFailed;
    std::memset(slot_->buffer, 0, sizeof slot_->buffer);
    OVERLAPPED* overlapped = Start();
    if (!overlapped) return kReadFailed;
    const BOOL started = io_.Read(file_.Get(), slot_->buffer, kReportSize, overlapped);
    bool timed_out = false;
    const std::uint32_t result = Finish(started, timeout_ms, L"ReadFile", &timed_out);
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
  // pending on the slot and its event is released. `*timed_out` tells that
  // the wait ran out and the operation had to be cancelled.
  std::uint32_t Finish(BOOL started, DWORD timeout_ms, const wchar_t* what, bool* timed_out) {
    Slot& slot = *slot_;
    if (!started) {
      const DWORD error = io_.LastError();
      if (error != ERROR_IO_PENDING) {
        TRACE_PLAIN(L"%ls failed: error %lu\n", what, static_cast<unsigned long>(error));
        slot.event.Reset();
        NoteFailure(error, what);
        return kReadFailed;
      }
    }
    DWORD done = 0;
    const DWORD wait = io_.Wait(slot.event.Get(), timeout_ms);
    std::uint32_t result = kReadFailed;
    if (wait == WAIT_OBJECT_0) {
      // Finished: with data, or with an error (unplugged, handle closed).
      // Ended by the system, not by a cancel of ours: an abort here is the
      // device's stack going away.
      if (io_.Result(file_.Get(), &slot.overlapped, &done)) {
        if (done > 0) result = kReadOk;
      } else {
        NoteFailure(io_.LastError(), what);
      }
    } else {
      // This operation only, from whichever thread the channel is used on.
      io_.Cancel(file_.Get(), &slot.overlapped);
      if (io_.Wait(slot.event.Get(), kCancelDrainMs) != WAIT_OBJECT_0) {
        TRACE_PLAIN(L"%ls: the cancelled operation did not finish\n", what);
        stranded_ = std::move(slot_);
        *timed_out = true;
        NoteFailure(ERROR_SUCCESS, what);
        return kReadFailed;
      }
      if (wait == WAIT_TIMEOUT && io_.Result(file_.Get(), &slot.overlapped, &done) && done > 0) {
        result = kReadOk;  // finished just as the time ran out: passing it on loses nothing
      } else if (wait == WAIT_TIMEOUT) {
        result = kReadTimeout;
        *timed_out = true;
      } else if (wait == WAIT_ABANDONED) {
        result = kReadAbandoned;
      }
    }
    slot.event.Reset();
    return result;
  }

  // An operation failed with `error` (ERROR_SUCCESS: it never ended): the
  // channel is gone when the error says so, or when the interface has left
  // the system. Windows keeps a removed device's node until every handle
  // of it is closed, so the caller must learn of it and close the channel.
  void NoteFailure(DWORD error, const wchar_t* what) {
    if (gone_.load(std::memory_order_relaxed)) return;
    if (!ErrorMeansGone(error) && io_.Present(path_)) return;
    gone_.store(true, std::memory_order_relaxed);
    TRACE_PLAIN(L"%ls: the device is gone (error %lu): %ls\n", what, static_cast<unsigned long>(error),
                path_.c_str());
  }

  std::mutex mutex_;
  FileHandle file_;
  const OpenMode mode_;
  HandleIo& io_;
  const std::wstring path_;
  std::atomic<bool> gone_{false};
  std::unique_ptr<Slot> slot_;      // null once an operation has been stranded
  std::unique_ptr<Slot> stranded_;  // that operation's slot
  bool stalled_ = false;            // a write timed out: no more are started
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

DWORD ShareModeFor(OpenMode /*mode*/) {
  // Shared both ways, as Windows programs open HID collections: Windows
  // itself, game launchers and browsers hold game controllers open shared,
  // and a handle that refused to share writing could not be opened beside
  // theirs. Our programs are kept apart by the controller's lock instead
  // (HoldController).
  return FILE_SHARE_READ | FILE_SHARE_WRITE;
}

HandleIo& HandleIo::System() {
  static SystemHandleIo io;
  return io;
}

bool ErrorMeansGone(DWORD error) {
  // What hidclass completes requests with once the device has been
  // surprise-removed (STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_DOES_NOT_EXIST).
  return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEV_NOT_EXIST;
}

std::unique_ptr<HidHandle> MakeHidHandle(FileHandle file, OpenMode mode, HandleIo& io, std::wstring path) {
  return std::make_unique<Win32HidHandle>(std::move(file), mode, io, std::move(path));
}

int InterfaceNumberFromPath(const std::wstring& path) {
  // The hardware id part of the path, between its first two '#':
  // `\\?\hid#vid_1209&pid_5750&mi_01#7&1f0b3b1c&0&0000#{...}`.
  const std::size_t first = path.find(L'#');
  if (first == std::wstring::npos) return -1;
  std::wstring ids = path.substr(first + 1, path.find(L'#', first + 1) - (first + 1));
  for (wchar_t& c : ids) c = static_cast<wchar_t>(std::towlower(c));
  const std::size_t at = ids.find(L"&mi_");
  if (at == std::wstring::npos || at + 6 > ids.size()) return -1;
  int number = 0;
  for (std::size_t i = at + 4; i < at + 6; ++i) {
    const wchar_t c = ids[i];
    if (c >= L'0' && c <= L'9')
      number = number * 16 + (c - L'0');
    else if (c >= L'a' && c <= L'f')
      number = number * 16 + (c - L'a' + 10);
    else
      return -1;
  }
  return number;
}

std::uint16_t PayloadBytes(USHORT caps_length) {
  return caps_length > 0 ? static_cast<std::uint16_t>(caps_length - 1) : 0;
}

std::wstring WriteLockName(const std::wstring& name_space, const HidInterfaceDetails& details,
                           const std::wstring& path) {
  // One device at a time is plugged into a port, so the port alone names
  // the controller. The serial is left out of it: it is asked of the
  // device itself, and a boot loader too busy to answer once would give a
  // second program another name and let it in. Where the system tells no
  // port, the serial is what a controller keeps across its restart onto a
  // new path (under Wine, the serial is the one read when the device was
  // plugged, so it is not asked again); without one, the path.
  std::wstring key = !details.port.empty()     ? L"port:" + details.port
                     : !details.serial.empty() ? L"serial:" + details.serial
                                               : L"path:" + path;
  // Instance ids and paths are case-blind; object names are not.
  for (wchar_t& c : key) {
    c = static_cast<wchar_t>(std::towupper(c));
    if (c == L'\\') c = L'/';  // a backslash would name another namespace
  }
  std::wstring name = name_space + L"VarnixUpdate-" + key;
  if (name.size() >= MAX_PATH) {
    // Too long for an object name: its FNV-1a hash stands for the key.
    std::uint64_t hash = 1469598103934665603ull;
    for (wchar_t c : key) {
      hash ^= static_cast<std::uint64_t>(c);
      hash *= 1099511628211ull;
    }
    wchar_t text[17];
    std::swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(hash));
    name = name_space + L"VarnixUpdate-hash:" + text;
  }
  return name;
}

OpenStatus TakeWriteLock(const HidInterfaceDetails& details, const std::wstring& path, MutexHandle* lock) {
  // The object's existence is the lock: whoever creates it holds the
  // controller until its last handle is closed, by the hold or by the
  // system when the program ends or crashes. Ownership of a mutex would
  // belong to a thread, and the hold is taken and let go on different
  // ones.
  // Global first: one controller is one controller for every user signed
  // in; Local where the session may not create global objects.
  for (const wchar_t* name_space : {L"Global\\", L"Local\\"}) {
    const std::wstring name = WriteLockName(name_space, details, path);
    ::SetLastError(ERROR_SUCCESS);
    MutexHandle mutex(::CreateMutexW(/*lpMutexAttributes=*/nullptr, /*bInitialOwner=*/FALSE, name.c_str()));
    const DWORD error = ::GetLastError();
    if (mutex.Valid() && error != ERROR_ALREADY_EXISTS) {
      *lock = std::move(mutex);
      return OpenStatus::kOpened;
    }
    // It exists: another of our programs, or another user's that we may not
    // even open, holds this controller.
    if (mutex.Valid() || error == ERROR_ACCESS_DENIED) {
      TRACE_PLAIN(L"held by another program of ours (%ls): %ls\n", name.c_str(), path.c_str());
      return OpenStatus::kBusy;
    }
    TRACE_PLAIN(L"write lock %ls not made: error %lu\n", name.c_str(), static_cast<unsigned long>(error));
  }
  return OpenStatus::kFailed;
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

namespace {

// The device instance id of a device node; empty when the system cannot tell.
std::wstring InstanceId(DEVINST node) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  if (::CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return std::wstring();
  id[MAX_DEVICE_ID_LEN] = L'\0';
  return id;
}

// Finds the device node of the interface at `path` among the interfaces of
// `set`; false when it is not there (gone meanwhile).
bool FindInterfaceNode(HDEVINFO set, const std::wstring& path, SP_DEVINFO_DATA* node) {
  GUID hid_guid;
  ::HidD_GetHidGuid(&hid_guid);
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  std::vector<std::uint64_t> detail;
  for (DWORD index = 0; ::SetupDiEnumDeviceInterfaces(set, nullptr, &hid_guid, index, &iface); ++index) {
    DWORD required = 0;
    ::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) required = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    detail.assign((required + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1, 0);
    auto* record = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
    record->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    node->cbSize = sizeof *node;
    if (!::SetupDiGetDeviceInterfaceDetailW(set, &iface, record, required, nullptr, node)) continue;
    // Paths are case-blind; the buffer has a spare word, so the path ends.
    if (::CompareStringOrdinal(record->DevicePath, -1, path.c_str(), -1, /*bIgnoreCase=*/TRUE) == CSTR_EQUAL)
      return true;
  }
  return false;
}

// Where the USB device an interface path belongs to is plugged: the
// device's location path (PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)), which
// stays the same when the controller comes back with another product id,
// or else its instance id. Empty when the system tells neither.
std::wstring PortOf(const std::wstring& path) {
  GUID hid_guid;
  ::HidD_GetHidGuid(&hid_guid);
  HDEVINFO set = ::SetupDiGetClassDevsW(&hid_guid, nullptr, nullptr, kPresentInterfaces);
  if (set == INVALID_HANDLE_VALUE) return std::wstring();
  struct Destroy {
    HDEVINFO set;
    ~Destroy() { ::SetupDiDestroyDeviceInfoList(set); }
  } destroy{set};
  // The device node of the interface, found by walking the present HID
  // interfaces (SetupDiOpenDeviceInterface would be shorter, but fails under
  // Wine 8).
  SP_DEVINFO_DATA hid_node{};
  hid_node.cbSize = sizeof hid_node;
  if (!FindInterfaceNode(set, path, &hid_node)) return std::wstring();

  // The HID collection's parent is the USB device, or for one interface of
  // a composite device that interface (`USB\VID_..&PID_..&MI_01\...`),
  // whose own parent is the device.
  DEVINST device = 0;
  if (::CM_Get_Parent(&device, hid_node.DevInst, 0) != CR_SUCCESS) return std::wstring();
  std::wstring id = InstanceId(device);
  std::wstring upper = id;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  DEVINST grandparent = 0;
  if (upper.rfind(L"USB\\", 0) == 0 && upper.find(L"&MI_") != std::wstring::npos &&
      ::CM_Get_Parent(&grandparent, device, 0) == CR_SUCCESS) {
    device = grandparent;
    id = InstanceId(device);
  }
  if (id.empty()) return std::wstring();

  // A set of no class for it: the HID set takes no device of another.
  HDEVINFO usb_set = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (usb_set == INVALID_HANDLE_VALUE) return id;
  const Destroy destroy_usb{usb_set};
  SP_DEVINFO_DATA usb_node{};
  usb_node.cbSize = sizeof usb_node;
  if (::SetupDiOpenDeviceInfoW(usb_set, id.c_str(), nullptr, 0, &usb_node)) {
    wchar_t paths[1024] = {};
    DWORD type = 0;
    if (::SetupDiGetDeviceRegistryPropertyW(usb_set, &usb_node, SPDRP_LOCATION_PATHS, &type,
                                            reinterpret_cast<BYTE*>(paths), sizeof paths - sizeof(wchar_t),
                                            nullptr) &&
        type == REG_MULTI_SZ && paths[0] != L'\0')
      return paths;  // the first of the list
  }
  return id;
}

}  // namespace

bool Win32HidBus::Describe(const std::wstring& path, HidInterfaceDetails* out) {
  HidInterfaceDetails details;
  details.interface_number = InterfaceNumberFromPath(path);
  details.port = PortOf(path);
  // No access asked: the serial and the capabilities need none, and it
  // opens beside any other program's handles.
  FileHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  if (file.Valid()) {
    // USB strings hold at most 126 characters.
    wchar_t serial[128] = {};
    if (::HidD_GetSerialNumberString(file.Get(), serial, sizeof serial - sizeof(wchar_t))) {
      serial[127] = L'\0';
      details.serial = serial;
    }
    PHIDP_PREPARSED_DATA data = nullptr;
    if (::HidD_GetPreparsedData(file.Get(), &data)) {
      HIDP_CAPS caps{};
      if (::HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS) {
        details.input_report_bytes = PayloadBytes(caps.InputReportByteLength);
        details.output_report_bytes = PayloadBytes(caps.OutputReportByteLength);
      }
      ::HidD_FreePreparsedData(data);
    }
  }
  const bool told = !details.port.empty() || !details.serial.empty() || details.interface_number >= 0 ||
                    details.input_report_bytes > 0 || details.output_report_bytes > 0;
  if (out) *out = details;
  return told;
}

std::unique_ptr<HidHandle> Win32HidBus::TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) {
  if (status) *status = OpenStatus::kFailed;
  DWORD access = 0;
  switch (mode) {
    case OpenMode::kProbe: access = GENERIC_READ | GENERIC_WRITE; break;
    case OpenMode::kWrite: access = GENERIC_WRITE; break;
    case OpenMode::kRead: access = GENERIC_READ; break;
  }
  // Our programs keep apart by HoldController, taken before this open:
  // share modes cannot keep them apart (both share, as they must).
  FileHandle file(::CreateFileW(path.c_str(), access, ShareModeFor(mode), /*lpSecurityAttributes=*/nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, /*hTemplateFile=*/nullptr));
  if (!file.Valid() && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    if (mode == OpenMode::kWrite) {
      // Another program opened it without sharing: a second writer would
      // interleave its commands with theirs.
      if (status) *status = OpenStatus::kBusy;
      TRACE_PLAIN(L"held by another program: %ls\n", path.c_str());
      return nullptr;
    }
    if (mode == OpenMode::kProbe) {
      // Held without sharing by another program: the attributes still come
      // with a handle that asks for no access, so the controller stays
      // visible.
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
  return MakeHidHandle(std::move(file), mode, HandleIo::System(), path);
}

namespace {

// The lock of one controller, held while the object lives: across the
// controller's restart onto a new path, as long as the session follows it.
class Win32Hold final : public ControllerHold {
 public:
  explicit Win32Hold(MutexHandle lock) : lock_(std::move(lock)) {}

 private:
  MutexHandle lock_;
};

}  // namespace

std::unique_ptr<ControllerHold> Win32HidBus::HoldController(const std::wstring& path, OpenStatus* status) {
  // Before anything is written: two of our programs writing to one boot
  // loader would interleave their commands.
  if (status) *status = OpenStatus::kFailed;
  if (!HandleIo::System().Present(path)) return nullptr;
  HidInterfaceDetails details;
  Describe(path, &details);
  MutexHandle lock;
  switch (TakeWriteLock(details, path, &lock)) {
    case OpenStatus::kBusy:
      if (status) *status = OpenStatus::kBusy;
      return nullptr;
    case OpenStatus::kOpened:
      if (status) *status = OpenStatus::kOpened;
      return std::make_unique<Win32Hold>(std::move(lock));
    case OpenStatus::kFailed:
      break;
  }
  // The system keeps no such objects here: on, unheld, as before any lock.
  if (status) *status = OpenStatus::kOpened;
  return std::make_unique<ControllerHold>();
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
