#include "cli/state_folder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "cli/cli_texts.h"
#include "platform/native_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

std::atomic<unsigned> g_temp_counter{0};

// A name no other program can guess ahead of us: another user who may
// write the folder must not be able to lay a link where we write.
std::string UnpredictableSuffix() {
  std::uint64_t random = 0;
#ifndef _WIN32
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
#endif
    random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
             0x9E3779B97F4A7C15ull;
  char text[40];
  std::snprintf(text, sizeof text, "%016llx-%u", static_cast<unsigned long long>(random), g_temp_counter.fetch_add(1));
  return text;
}


}  // namespace

#ifdef _WIN32

// The folder is the user's own profile's (%LOCALAPPDATA%): no other user
// writes it, and one process's writers are kept apart by the mutex.
class StateFolder::Impl {
 public:
  Impl(const std::filesystem::path& dir, bool create) : dir_(dir) {
    std::error_code ec;
    if (create) std::filesystem::create_directories(dir, ec);
    if (ec) why_ = "the state folder " + platform::NarrowPath(dir.wstring()) + " cannot be created: " + ec.message();
  }
  bool Usable() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  bool Missing() const {
    std::error_code ec;
    return !std::filesystem::is_directory(dir_, ec);
  }
  // The text of a state file; false when it is missing or no regular file.
  bool Read(const std::filesystem::path& name, std::string* text, std::string* why) const {
    std::error_code ec;
    const std::filesystem::path path = dir_ / name;
    if (!std::filesystem::exists(path, ec)) return false;
    if (!std::filesystem::is_regular_file(path, ec)) {
      *why = "not a regular file";
      return false;
    }
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return false;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text->size() < 65536) text->append(buffer, got);
    std::fclose(f);
    return true;
  }
  bool Lock(const std::filesystem::path&, std::string*) { return true; }
  // Written whole under a new name of its own and moved over the old file.
  bool Replace(const std::filesystem::path& name, const std::string& text, std::string* why) const {
    const std::filesystem::path path = dir_ / name;
    std::filesystem::path temp = path;
    temp += L".tmp-" + platform::WidePath(UnpredictableSuffix());
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *why = "cannot write the state file";
      return false;
    }
    DWORD wrote = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) && wrote == text.size() &&
              FlushFileBuffers(h);
    CloseHandle(h);
    if (ok && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) ok = false;
    if (!ok) {
      *why = "cannot write the state file";
      DeleteFileW(temp.c_str());
    }
    return ok;
  }
  void Remove(const std::filesystem::path& name) const {
    std::error_code ec;
    std::filesystem::remove(dir_ / name, ec);
  }
  bool Exists(const std::filesystem::path& name) const {
    std::error_code ec;
    return std::filesystem::exists(dir_ / name, ec);
  }

 private:
  std::filesystem::path dir_;
  std::string why_;
};

#else

// The state folder, opened once per use and trusted only when it is a
// directory of this user's that no other user may write: otherwise another
// user could lay links or FIFOs where we read and write. Every file in it
// is reached from the opened folder, never followed through a link, and
// opened without waiting (a FIFO is no state file).
class StateFolder::Impl {
 public:
  Impl(const std::filesystem::path& dir, bool create) : name_(dir.string()) {
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why_ = "the state folder " + name_ + " cannot be created: " + ErrnoText(errno);
        return;
      }
    }
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      struct stat link {};
      const int error = errno;
      if (error == ENOENT && !create) {
        missing_ = true;
      } else if ((error == ELOOP || error == ENOTDIR) && ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        why_ = "the state folder " + name_ + " is a symbolic link";
      } else if (error == ENOTDIR && create) {
        why_ = "the state folder " + name_ + " cannot be created: " + ErrnoText(error);
      } else {
        why_ = "the state folder " + name_ + " cannot be opened: " + ErrnoText(error);
      }
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      why_ = "the state folder " + name_ + " cannot be opened: " + ErrnoText(errno);
    } else if (st.st_uid != ::geteuid()) {
      why_ = "the state folder " + name_ + " belongs to another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      why_ = "the state folder " + name_ + " can be written by other users";
    }
    if (!why_.empty()) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Impl() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
    if (fd_ >= 0) ::close(fd_);
  }

  bool Usable() const { return fd_ >= 0; }
  // Nothing there yet (when opened without creating it).
  bool Missing() const { return missing_; }
  const std::string& Why() const { return why_; }

  // The text of a state file (up to 64 kB: a file of 32 points is a few
  // kB); false when it is missing, or (with *why) no regular file.
  bool Read(const std::filesystem::path& name, std::string* text, std::string* why) const {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) *why = "not a regular file";
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      *why = "not a regular file";
      return false;
    }
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || text->size() >= 65536) break;
      text->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
  }

  // Another process's hold on the lock file, waited for a bounded time: a
  // holder only reads and writes a few hundred bytes.
  bool Lock(const std::filesystem::path& name, std::string* why) {
    lock_fd_ = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (lock_fd_ < 0 && errno != ELOOP) {
      *why = name_ + "/" + name.string() + " cannot be opened: " + ErrnoText(errno);
      return false;
    }
    if (lock_fd_ < 0 || ::fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      *why = name_ + "/" + name.string() + " is not a regular file";
      return false;
    }
    for (int tries = 0; tries < 200; ++tries) {
      if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *why = "the state file is locked by another program";
    return false;
  }

  // Written whole under a new name no one could have laid a link at, and
  // renamed over the old file, so a reader never sees half a file.
  bool Replace(const std::filesystem::path& name, const std::string& text, std::string* why) const {
    std::string temp;
    int fd = -1;
    for (int tries = 0; tries < 8 && fd < 0; ++tries) {
      // Appended piece by piece: the Release build's -Werror=restrict
      // misreads a chain of string + string here.
      std::string candidate(1, '.');
      candidate += name.string();
      candidate += ".tmp-";
      candidate += UnpredictableSuffix();
      temp = std::move(candidate);
      fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      *why = name_ + "/" + name.string() + " cannot be written: " + ErrnoText(errno);
      return false;
    }
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size();) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else at += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) *why = name_ + "/" + name.string() + " cannot be written: " + ErrnoText(errno);
    if (::close(fd) != 0 && ok) {
      ok = false;
      *why = name_ + "/" + name.string() + " cannot be written: " + ErrnoText(errno);
    }
    if (ok && ::renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) {
      ok = false;
      *why = name_ + "/" + name.string() + " cannot be written: " + ErrnoText(errno);
    }
    if (!ok) ::unlinkat(fd_, temp.c_str(), 0);
    return ok;
  }

  // The name itself goes, whatever it is (a link is not followed).
  void Remove(const std::filesystem::path& name) const { ::unlinkat(fd_, name.c_str(), 0); }
  bool Exists(const std::filesystem::path& name) const {
    struct stat st {};
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int lock_fd_ = -1;
  bool missing_ = false;
  std::string why_;
};

#endif

StateFolder::StateFolder(const std::filesystem::path& dir, bool create) : impl_(std::make_unique<Impl>(dir, create)) {}
StateFolder::~StateFolder() = default;
bool StateFolder::Usable() const { return impl_->Usable(); }
bool StateFolder::Missing() const { return impl_->Missing(); }
const std::string& StateFolder::Why() const { return impl_->Why(); }
bool StateFolder::Read(const std::filesystem::path& name, std::string* text, std::string* why) const {
  return impl_->Read(name, text, why);
}
bool StateFolder::Lock(const std::filesystem::path& name, std::string* why) { return impl_->Lock(name, why); }
bool StateFolder::Replace(const std::filesystem::path& name, const std::string& text, std::string* why) const {
  return impl_->Replace(name, text, why);
}
void StateFolder::Remove(const std::filesystem::path& name) const { impl_->Remove(name); }
bool StateFolder::Exists(const std::filesystem::path& name) const { return impl_->Exists(name); }

}  // namespace cli
