#include "platform/mapped_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <fcntl.h>
#include <signal.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/native_path.h"
#endif

namespace platform {

namespace {
#ifdef _WIN32
// A mapped file cannot be cut short on Windows (SetEndOfFile refuses while
// a view is open).
bool CopyMapped(void* to, const void* from, std::size_t n) {
  std::memcpy(to, from, n);
  return true;
}
#else
// The jump out of a copy whose page vanished; set only around the copy, on
// the thread making it.
thread_local sigjmp_buf* volatile t_copy_jump = nullptr;
struct sigaction g_previous_bus_action;
std::once_flag g_bus_handler_once;

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* jump = t_copy_jump) {
    t_copy_jump = nullptr;
    siglongjmp(*jump, 1);
  }
  // Not one of our copies: as before our handler was there.
  const struct sigaction& previous = g_previous_bus_action;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) return previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    return previous.sa_handler(signal);
  }
  // The default action: the faulting access runs again and ends the process.
  std::signal(SIGBUS, SIG_DFL);
}

void InstallBusHandler() {
  std::call_once(g_bus_handler_once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    // Not blocked while the handler runs: the jump leaves it, and the next
    // vanished page must be caught as well.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous_bus_action);
  });
}

// Copies from the mapping; false when a page of it is no longer in the file.
bool CopyMapped(void* to, const void* from, std::size_t n) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_copy_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_copy_jump = nullptr;
  return true;
}
#endif
}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  Close();
  vanished_.store(other.vanished_.exchange(false));
  std::swap(open_, other.open_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
#ifdef _WIN32
  std::swap(file_, other.file_);
  std::swap(mapping_, other.mapping_);
#else
  std::swap(fd_, other.fd_);
#endif
  return *this;
}

bool MappedFile::ReadAt(std::int64_t offset, void* out, std::size_t n) const {
  if (!open_ || offset < 0 || offset > size_ || static_cast<std::uint64_t>(size_ - offset) < n) return false;
  if (n == 0) return true;
  if (data_) {
    if (CopyMapped(out, data_ + offset, n)) return true;
    vanished_.store(true);
    return false;
  }
  auto* to = static_cast<std::uint8_t*>(out);
  while (n > 0) {
#ifdef _WIN32
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!file_ || !ReadFile(static_cast<HANDLE>(file_), to, ask, &got, &at) || got == 0) return false;
#else
    const ssize_t got = ::pread(fd_, to, std::min<std::size_t>(n, 1u << 30), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
#endif
    to += got;
    offset += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

#ifdef _WIN32

bool MappedFile::Open(const std::wstring& path) {
  Close();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return false;
  }
  file_ = file;
  size_ = size.QuadPart;
  open_ = true;
  if (size_ == 0) return true;  // an empty file cannot be mapped, and needs no mapping
  // No room for the view: read by position from the open file.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return true;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (!view) {
    CloseHandle(mapping);
    return true;
  }
  mapping_ = mapping;
  data_ = static_cast<const std::uint8_t*>(view);
  return true;
}

// The working set is the system's to trim: pages of a read-only view are
// dropped first under pressure.
void MappedFile::Release(std::int64_t) const {}

void MappedFile::Close() {
  if (data_) UnmapViewOfFile(data_);
  if (mapping_) CloseHandle(static_cast<HANDLE>(mapping_));
  if (file_) CloseHandle(static_cast<HANDLE>(file_));
  data_ = nullptr;
  mapping_ = nullptr;
  file_ = nullptr;
  size_ = 0;
  open_ = false;
  vanished_.store(false);
}

#else

bool MappedFile::Open(const std::wstring& path) {
  Close();
  InstallBusHandler();
  // Non-blocking, so that a FIFO given as a package does not hold the open;
  // only a regular file is mapped.
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  size_ = static_cast<std::int64_t>(st.st_size);
  open_ = true;
  if (size_ > 0) {
    void* view = static_cast<std::uint64_t>(size_) > SIZE_MAX
                     ? MAP_FAILED
                     : mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      // No room for the mapping (ENOMEM under a limit on virtual memory):
      // read by position from the open file.
      fd_ = fd;
      return true;
    }
    data_ = static_cast<const std::uint8_t*>(view);
  }
  ::close(fd);  // the mapping keeps the file
  return true;
}

void MappedFile::Release(std::int64_t upto) const {
  if (!data_ || upto <= 0) return;
  const long page = sysconf(_SC_PAGESIZE);
  const std::int64_t end = std::min(upto, size_) / page * page;
  // Clean pages of a read-only mapping: dropping them loses nothing.
  if (end > 0) madvise(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(end), MADV_DONTNEED);
}

void MappedFile::Close() {
  if (data_) munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  open_ = false;
  vanished_.store(false);
}

#endif

}  // namespace platform
