// Owners for the Win32 handles the backend uses: each closes what it holds
// exactly once, when it goes out of scope.
#pragma once

#include "platform/win32/win32_windows.h"

#include <setupapi.h>

#include <utility>

namespace platform::win32 {

// A kernel handle whose "none" value is `Invalid` (INVALID_HANDLE_VALUE for
// files, null for events).
template <HANDLE (*Invalid)()>
class BasicHandle {
 public:
  BasicHandle() = default;
  explicit BasicHandle(HANDLE h) : h_(h) {}
  ~BasicHandle() { Reset(); }
  BasicHandle(BasicHandle&& other) noexcept : h_(other.Release()) {}
  BasicHandle& operator=(BasicHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  BasicHandle(const BasicHandle&) = delete;
  BasicHandle& operator=(const BasicHandle&) = delete;

  bool Valid() const { return h_ != Invalid() && h_ != nullptr; }
  HANDLE Get() const { return h_; }
  HANDLE Release() { return std::exchange(h_, Invalid()); }
  void Reset(HANDLE h = Invalid()) {
    if (Valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = Invalid();
};

inline HANDLE InvalidFileHandle() { return INVALID_HANDLE_VALUE; }
inline HANDLE NullHandle() { return nullptr; }

using FileHandle = BasicHandle<InvalidFileHandle>;
using EventHandle = BasicHandle<NullHandle>;
using MutexHandle = BasicHandle<NullHandle>;

}  // namespace platform::win32
