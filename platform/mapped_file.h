// A file mapped read-only into memory. Pages are read only when touched, so
// walking the record headers of a large package costs the headers, not the
// images. Where the address space has no room for the mapping (a limit on
// virtual memory, a 32-bit process), the file stays open and is read by
// position instead: slower, but nothing the size of the file is ever held.
//
// Another program may cut the file short while it is mapped (a rebuild or a
// download writing it again): touching a page past its new end raises
// SIGBUS, which would end the whole process, every other controller's
// flash with it. So the mapping is read only through ReadAt, which turns a
// vanished page into a failed read of the calling thread (Vanished() then
// says so). On Windows a mapped file cannot be cut short.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Close(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;

  // Opens the whole file, mapped when the address space allows; false when
  // it cannot be opened or is no regular file. An empty file opens with no
  // bytes.
  bool Open(const std::wstring& path);
  void Close();
  bool IsOpen() const { return open_; }
  // The mapped bytes; null when the file is read by position (or empty).
  // Touching them directly is for a file nothing else writes (tests): a
  // page cut off the file ends the process there.
  const std::uint8_t* Data() const { return data_; }
  // The size when the file was opened.
  std::int64_t Size() const { return size_; }
  // Copies `n` bytes at `offset` into `out`, from the mapping or by a
  // positioned read; false when the file holds fewer bytes there, the read
  // fails, or the file was cut short under the mapping. Any thread.
  bool ReadAt(std::int64_t offset, void* out, std::size_t n) const;
  // A read found the file cut short since it was opened.
  bool Vanished() const { return vanished_.load(); }
  // Gives back the pages of the bytes before `upto`; touching them again
  // reads them again. Keeps a walk over a large file to a small footprint.
  void Release(std::int64_t upto) const;

 private:
  bool open_ = false;
  mutable std::atomic<bool> vanished_{false};
  const std::uint8_t* data_ = nullptr;
  std::int64_t size_ = 0;
#ifdef _WIN32
  void* file_ = nullptr;
  void* mapping_ = nullptr;
#else
  int fd_ = -1;  // kept open only when the file is read by position
#endif
};

}  // namespace platform
