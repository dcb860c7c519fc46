#include "cli/resume_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/cli_texts.h"
#include "cli/output.h"
#include "firmware/package.h"
#include "platform/native_path.h"
#include "platform/trace.h"
#include "platform/utf.h"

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

constexpr const char* kMagic = "varnix-update resume 3";
// The single-point form written before; still read.
constexpr const char* kOldMagic = "varnix-update resume 2";
// A file keeps the points of this many paths at most (the newest).
constexpr std::size_t kMaxPoints = 32;
constexpr int kFields = 8;

// FNV-1a, 64 bits: enough to tell a changed image from the one flashed.
std::uint64_t Fnv(const std::uint8_t* bytes, std::size_t n, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

// One process's writers take turns here; other processes are kept apart
// by the lock file.
std::mutex g_write_mutex;
std::atomic<unsigned> g_temp_counter{0};

// Beside the state file, hidden, so that the state files stay the only
// files named resume-*.
std::filesystem::path LockFileOf(const std::filesystem::path& state) {
  std::filesystem::path name = ".";
  name += state.filename();
  name += ".lock";
  return state.parent_path() / name;
}

// A name no other program can guess ahead of us: another user who may
// write the folder must not be able to lay a link where we write.
std::string UnpredictableSuffix() {
  std::uint64_t random = 0;
#ifndef _WIN32
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
#endif
    random = Fnv(reinterpret_cast<const std::uint8_t*>(&random), sizeof random,
                 static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  char text[40];
  std::snprintf(text, sizeof text, "%016llx-%u", static_cast<unsigned long long>(random), g_temp_counter.fetch_add(1));
  return text;
}

}  // namespace

#ifdef _WIN32

// The folder is the user's own profile's (%LOCALAPPDATA%): no other user
// writes it, and one process's writers are kept apart by the mutex.
class StateFolder {
 public:
  StateFolder(const std::filesystem::path& dir, bool create) : dir_(dir) {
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
class StateFolder {
 public:
  StateFolder(const std::filesystem::path& dir, bool create) : name_(dir.string()) {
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
  ~StateFolder() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
    if (fd_ >= 0) ::close(fd_);
  }
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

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
      temp = "." + name.string() + ".tmp-" + UnpredictableSuffix();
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

bool ResumePoint::SameRecord(const ResumePoint& o) const {
  return backend == o.backend && pid == o.pid && package == o.package && offset == o.offset &&
         length == o.length && hash == o.hash;
}

std::optional<ResumePoint> RecordKey(const platform::MappedFile& package, std::int64_t offset, std::uint32_t pid) {
  firmware_Header h;
  if (offset < 0 || !ReadHeaderAt(package, offset, &h)) return std::nullopt;
  const std::int64_t image = offset + static_cast<std::int64_t>(firmware_Header::kSize);
  if (image + h.length > package.Size()) return std::nullopt;
  ResumePoint key;
  key.pid = pid;
  key.offset = offset;
  key.length = h.length;
  key.hash = 0xcbf29ce484222325ull;
  std::uint8_t chunk[65536];
  for (std::uint32_t done = 0; done < h.length;) {
    const std::uint32_t n = std::min<std::uint32_t>(sizeof chunk, h.length - done);
    if (!package.ReadAt(image + done, chunk, n)) return std::nullopt;
    key.hash = Fnv(chunk, n, key.hash);
    done += n;
  }
  return key;
}

void KeyToImage(ResumePoint* key, const std::vector<std::uint8_t>& image) {
  key->length = static_cast<std::uint32_t>(image.size());
  key->hash = Fnv(image.data(), image.size());
}

std::filesystem::path ResumeStore::DefaultDir() {
#ifdef _WIN32
  const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
  if (!base || !*base) return {};
  return std::filesystem::path(base) / L"varnix-update";
#else
  // A relative XDG_STATE_HOME is to be ignored (the XDG base directory
  // rules): it would put the state wherever the program was started.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
    return std::filesystem::path(x) / "varnix-update";
  if (const char* h = std::getenv("HOME"); h && *h == '/')
    return std::filesystem::path(h) / ".local" / "state" / "varnix-update";
  return {};
#endif
}

std::filesystem::path ResumeStore::FileFor(const ResumePoint& key) const {
  if (dir_.empty()) return {};
  const std::string who = Hex(key.pid, 4);
  char name[64];
  std::snprintf(name, sizeof name, "resume-%s-%016llx", key.backend.c_str(),
                static_cast<unsigned long long>(Fnv(reinterpret_cast<const std::uint8_t*>(who.data()), who.size())));
  return dir_ / name;
}

std::vector<ResumePoint> ResumeStore::ReadAll(const StateFolder& folder, const ResumePoint& key) const {
  const std::filesystem::path path = FileFor(key);
  if (path.empty() || !folder.Usable()) return {};
  std::string text;
  std::string unreadable;
  auto ignored = [&](const wchar_t* why) {
    TRACE_PLAIN(L"resume state %ls ignored: %ls\n", platform::WidePath(path).c_str(), why);
    return std::vector<ResumePoint>();
  };
  if (!folder.Read(path.filename(), &text, &unreadable))
    return unreadable.empty() ? std::vector<ResumePoint>() : ignored(L"not a regular file");
  std::size_t at = 0;
  auto next_line = [&](std::string* line) {
    if (at >= text.size()) return false;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a line without its end: cut short
    *line = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string line;
  if (!next_line(&line) || (line != kMagic && line != kOldMagic)) return ignored(L"not a resume state file");
  std::vector<ResumePoint> points;
  ResumePoint st;
  int fields = 0;
  auto finish = [&]() {
    if (fields == 0) return true;
    if (fields != kFields || st.confirmed == 0 || st.confirmed >= st.length) return false;
    points.push_back(st);
    st = ResumePoint();
    fields = 0;
    return true;
  };
  while (next_line(&line)) {
    if (line.empty()) {
      if (!finish()) return ignored(L"incomplete");
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return ignored(L"malformed line");
    const std::string name = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
    const bool numeric = !value.empty() && end && *end == '\0';
    if (name == "package") {
      st.package = value;
    } else if (name == "backend") {
      st.backend = value;
    } else if (name == "device") {
      st.device = value;
    } else if (!numeric) {
      return ignored(L"malformed number");
    } else if (name == "pid") {
      st.pid = static_cast<std::uint32_t>(number);
    } else if (name == "offset") {
      st.offset = static_cast<std::int64_t>(number);
    } else if (name == "length") {
      st.length = static_cast<std::uint32_t>(number);
    } else if (name == "hash") {
      st.hash = number;
    } else if (name == "confirmed") {
      st.confirmed = static_cast<std::uint32_t>(number);
    } else {
      return ignored(L"unknown field");
    }
    ++fields;
  }
  if (at != text.size() || !finish()) return ignored(L"incomplete");
  return points;
}

std::optional<ResumePoint> ResumeStore::Load(const ResumePoint& key, std::string* refused) const {
  if (dir_.empty()) return std::nullopt;
  const StateFolder folder(dir_, false);
  if (!folder.Usable()) {
    if (!folder.Missing()) {
      TRACE_PLAIN(L"resume state not read: %ls\n", platform::FromUtf8(folder.Why()).c_str());
      if (refused) *refused = folder.Why();
    }
    return std::nullopt;
  }
  std::optional<ResumePoint> other_path;
  for (const ResumePoint& p : ReadAll(folder, key)) {
    // Another controller's or another backend's (a clash of names) is not ours.
    if (!p.SameRecord(key)) continue;
    if (p.device == key.device) return p;
    if (!other_path) other_path = p;
  }
  return other_path;
}

bool ResumeStore::WriteAll(const StateFolder& folder, const ResumePoint& key, const std::vector<ResumePoint>& points,
                           std::string* why) const {
  const std::filesystem::path name = FileFor(key).filename();
  if (points.empty()) {
    folder.Remove(name);
    return true;
  }
  std::string text = std::string(kMagic) + "\n";
  for (const ResumePoint& p : points)
    text += "backend " + p.backend + "\ndevice " + p.device + "\npid " + Hex(p.pid, 4) + "\npackage " + p.package +
            "\noffset " + std::to_string(p.offset) + "\nlength " + std::to_string(p.length) + "\nhash " +
            std::to_string(p.hash) + "\nconfirmed " + std::to_string(p.confirmed) + "\n\n";
  return folder.Replace(name, text, why);
}

bool ResumeStore::Save(const ResumePoint& point, std::string* why) const {
  const std::filesystem::path path = FileFor(point);
  if (path.empty()) {
    *why = "no state folder (HOME is not set to an absolute path)";
    return false;
  }
  for (const std::string* text : {&point.device, &point.package, &point.backend})
    if (text->find('\n') != std::string::npos) {
      *why = "a name holds a line break";
      return false;
    }
  std::lock_guard<std::mutex> lock(g_write_mutex);
  StateFolder folder(dir_, true);
  if (!folder.Usable()) {
    *why = folder.Why();
    return false;
  }
  if (!folder.Lock(LockFileOf(path).filename(), why)) return false;
  std::vector<ResumePoint> points = ReadAll(folder, point);
  points.erase(std::remove_if(points.begin(), points.end(),
                              [&](const ResumePoint& p) {
                                return p.backend == point.backend && p.pid == point.pid && p.device == point.device;
                              }),
               points.end());
  points.push_back(point);
  if (points.size() > kMaxPoints) points.erase(points.begin(), points.end() - kMaxPoints);
  return WriteAll(folder, point, points, why);
}

void ResumeStore::Clear(const ResumePoint& key) const {
  const std::filesystem::path path = FileFor(key);
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(g_write_mutex);
  StateFolder folder(dir_, false);
  // Nothing kept: no lock file is left behind either.
  if (!folder.Usable() || !folder.Exists(path.filename())) return;
  std::string why;
  if (!folder.Lock(LockFileOf(path).filename(), &why)) return;
  std::vector<ResumePoint> points = ReadAll(folder, key);
  const std::size_t before = points.size();
  points.erase(std::remove_if(points.begin(), points.end(),
                              [&](const ResumePoint& p) {
                                return p.backend == key.backend && p.pid == key.pid &&
                                       (p.device == key.device || p.SameRecord(key));
                              }),
               points.end());
  if (points.size() != before || points.empty()) WriteAll(folder, key, points, &why);
}

}  // namespace cli
