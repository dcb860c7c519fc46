/*
 * Keeps the points where flashes stopped in small text files, one per backend and product, and
 * finds the point that fits a record. A caller makes a key with RecordKey, fills in the backend,
 * package and device, and hands it to Load, Save or Clear. Save and Clear read the whole file,
 * change the list and write it back, holding a mutex and then a lock file throughout, so that no
 * other writer's point is lost in between. ReadAll takes a file whole or not at all: one bad line
 * makes it count as empty.
 */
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
#include "cli/state_folder.h"
#include "firmware/package.h"
#include "platform/native_path.h"
#include "platform/trace.h"
#include "platform/utf.h"

namespace cli {

namespace {

// WriteAll writes this as the first line and ReadAll compares that line whole, so a file that
// begins with anything but this or the old form is ignored. A change to the fields needs a new
// number here.
constexpr const char* kMagic = "varnix-update resume 3";
// The single-point form written before; still read.
constexpr const char* kOldMagic = "varnix-update resume 2";
// A file keeps the points of this many paths at most (the newest).
constexpr std::size_t kMaxPoints = 32;
// The number of lines WriteAll writes for a point. ReadAll refuses a point with more or fewer, so
// a new field has to be added in both and counted here.
constexpr int kFields = 8;

// FNV-1a, 64 bits: enough to tell a changed image from the one flashed.
std::uint64_t Fnv(const std::uint8_t* bytes, std::size_t n, std::uint64_t h = 0xcbf29ce484222325ull) {
  // `h` carries the hash on from one call to the next, so an image hashed in chunks gives the same
  // value as one hashed in a single call.
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

// One process's writers take turns here; other processes are kept apart
// by the lock file.
std::mutex g_write_mutex;

// Beside the state file, hidden, so that the state files stay the only
// files named resume-*.
std::filesystem::path LockFileOf(const std::filesystem::path& state) {
  // For a state file named resume-x this gives .resume-x.lock in the same folder.
  std::filesystem::path name = ".";
  name += state.filename();
  name += ".lock";
  return state.parent_path() / name;
}

}  // namespace

// `device` and `confirmed` are left out on purpose: the path may change on a replug, and the
// confirmed length is what the point is kept for, not part of what it is about.
bool ResumePoint::SameRecord(const ResumePoint& o) const {
  return backend == o.backend && pid == o.pid && package == o.package && offset == o.offset &&
         length == o.length && hash == o.hash;
}

// Fills in pid, offset, length and hash only; backend, package and device stay empty, and
// SameRecord compares the first two, so the caller must set them before the key is of use.
std::optional<ResumePoint> RecordKey(const platform::MappedFile& package, std::int64_t offset, std::uint32_t pid) {
  firmware_Header h;
  if (offset < 0 || !ReadHeaderAt(package, offset, &h)) return std::nullopt;
  const std::int64_t image = offset + static_cast<std::int64_t>(firmware_Header::kSize);
  // An image that ends exactly at the end of the file is still whole, hence > and not >=.
  if (image + h.length > package.Size()) return std::nullopt;
  ResumePoint key;
  key.pid = pid;
  key.offset = offset;
  key.length = h.length;
  // Must be the starting value Fnv takes by default, since KeyToImage hashes the same bytes in one
  // call and the two results are compared.
  key.hash = 0xcbf29ce484222325ull;
  std::uint8_t chunk[65536];
  // Reads at most 64 KiB at a time, so that a large image is never held in memory whole: a length
  // of 150000 is read as 65536, 65536 and 18928 bytes. A length of 0 reads nothing and leaves the
  // starting value as the hash.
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
  // With no base folder the path is empty, and the store then keeps nothing: Load finds no point
  // and Save fails with a reason.
  return {};
#endif
}

// Only backend and pid go into the name, so points of different packages and paths share a file
// and are told apart by their fields. The pid's text is hashed to 16 hex digits; with the backend
// "emulated" the name is 32 characters long, well inside the buffer.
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
  // Read failing without a reason in `unreadable` is taken as nothing to report, so only the other
  // case leaves a trace line.
  if (!folder.Read(path.filename(), &text, &unreadable))
    return unreadable.empty() ? std::vector<ResumePoint>() : ignored(L"not a regular file");
  std::size_t at = 0;
  auto next_line = [&](std::string* line) {
    if (at >= text.size()) return false;
    const std::size_t end = text.find('\n', at);
    // `at` stays in front of the cut line, and the check after the loop sees by it that the file
    // did not end where it should.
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
  // Closes the point read so far, at a blank line or at the end of the file; with no field read it
  // does nothing, so extra blank lines do no harm. A point is good only with something confirmed
  // and something left to send: for a length of 1000, 1 to 999.
  auto finish = [&]() {
    if (fields == 0) return true;
    if (fields != kFields || st.confirmed == 0 || st.confirmed >= st.length) return false;
    points.push_back(st);
    // Starts the next point from defaults, so that no value of this one is carried into it.
    st = ResumePoint();
    fields = 0;
    return true;
  };
  while (next_line(&line)) {
    if (line.empty()) {
      if (!finish()) return ignored(L"incomplete");
      continue;
    }
    // Only the first space divides name from value, so a path with spaces in it comes back whole.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return ignored(L"malformed line");
    const std::string name = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    // Base 0 takes decimal numbers as well as those with 0x in front. `end` must reach the end of
    // the value, so "12x" is no number; the result matters only for the fields after the three
    // text ones.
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
  // The last point needs no blank line after it, so finish is called once more here.
  if (at != text.size() || !finish()) return ignored(L"incomplete");
  return points;
}

std::optional<ResumePoint> ResumeStore::Load(const ResumePoint& key, std::string* refused) const {
  if (dir_.empty()) return std::nullopt;
  const StateFolder folder(dir_, false);
  // A folder that is not there is the normal first run and passes in silence; any other reason is
  // traced and handed to the caller.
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
    // The key's own path wins wherever it stands in the file, so the loop goes on after a match
    // under another path; of those, the first in the file is kept as the fallback.
    if (p.device == key.device) return p;
    if (!other_path) other_path = p;
  }
  return other_path;
}

bool ResumeStore::WriteAll(const StateFolder& folder, const ResumePoint& key, const std::vector<ResumePoint>& points,
                           std::string* why) const {
  const std::filesystem::path name = FileFor(key).filename();
  // A list with no points removes the file instead of leaving one that holds only its first line.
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
  // The file is read line by line, so a line break inside a name would split its field in two and
  // make ReadAll refuse the whole file, with the points of other controllers in it.
  for (const std::string* text : {&point.device, &point.package, &point.backend})
    if (text->find('\n') != std::string::npos) {
      *why = "a name holds a line break";
      return false;
    }
  // The mutex is taken before the lock file, in the same order as in Clear. `folder` is declared
  // after the guard and so is destroyed before the mutex is released.
  std::lock_guard<std::mutex> lock(g_write_mutex);
  StateFolder folder(dir_, true);
  if (!folder.Usable()) {
    *why = folder.Why();
    return false;
  }
  if (!folder.Lock(LockFileOf(path).filename(), why)) return false;
  // Read only once the lock is held, or a point saved by another process meanwhile would be
  // overwritten. A damaged file reads as empty here and is replaced by one that holds just this
  // point.
  std::vector<ResumePoint> points = ReadAll(folder, point);
  // The record is not compared: a path keeps a single point, so a flash of another package on the
  // same controller replaces the old one.
  points.erase(std::remove_if(points.begin(), points.end(),
                              [&](const ResumePoint& p) {
                                return p.backend == point.backend && p.pid == point.pid && p.device == point.device;
                              }),
               points.end());
  points.push_back(point);
  // New points go to the back, so the front holds those saved longest ago: with 33 points the
  // first one is dropped.
  if (points.size() > kMaxPoints) points.erase(points.begin(), points.end() - kMaxPoints);
  return WriteAll(folder, point, points, why);
}

// Reports no failure to the caller; if the lock cannot be had, the points simply stay.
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
  // The file is left alone when nothing in it matched. A list that is empty, even one that was so
  // before because the file was damaged, goes to WriteAll all the same, which removes the file.
  if (points.size() != before || points.empty()) WriteAll(folder, key, points, &why);
}

}  // namespace cli
