#include "platform/mapped_file.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/native_path.h"
#endif

namespace platform {

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  Close();
  std::swap(open_, other.open_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
#ifdef _WIN32
  std::swap(file_, other.file_);
  std::swap(mapping_, other.mapping_);
#endif
  return *this;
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
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) {
    Close();
    return false;
  }
  mapping_ = mapping;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (!view) {
    Close();
    return false;
  }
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
}

#else

bool MappedFile::Open(const std::wstring& path) {
  Close();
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
  if (size_ > 0) {
    void* view = mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      ::close(fd);
      size_ = 0;
      return false;
    }
    data_ = static_cast<const std::uint8_t*>(view);
  }
  ::close(fd);  // the mapping keeps the file
  open_ = true;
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
  data_ = nullptr;
  size_ = 0;
  open_ = false;
}

#endif

}  // namespace platform
