// A file mapped read-only into memory. Pages are read only when touched, so
// walking the record headers of a large package costs the headers, not the
// images.
#pragma once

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

  // Maps the whole file; false when it cannot be opened or mapped. An empty
  // file opens with no bytes.
  bool Open(const std::wstring& path);
  void Close();
  bool IsOpen() const { return open_; }
  const std::uint8_t* Data() const { return data_; }
  std::int64_t Size() const { return size_; }
  // Gives back the pages of the bytes before `upto`; touching them again
  // reads them again. Keeps a walk over a large file to a small footprint.
  void Release(std::int64_t upto) const;

 private:
  bool open_ = false;
  const std::uint8_t* data_ = nullptr;
  std::int64_t size_ = 0;
#ifdef _WIN32
  void* file_ = nullptr;
  void* mapping_ = nullptr;
#endif
};

}  // namespace platform
