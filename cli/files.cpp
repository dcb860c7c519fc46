/*
 * Opens the files a user names and tells whether two names lead to the same file. Windows and the
 * other systems each have their own LoadPackage, IdOf and OpenOutput behind the same signatures.
 * LoadPackage refuses what is not an ordinary file before it maps it, and IdOf reduces a file to a
 * device and index pair, which SameFile compares. OpenOutput empties an existing file, so a
 * comparison with an input has to come before it.
 */
#include "cli/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/cli_texts.h"
#include "platform/native_path.h"
#include "platform/utf.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cli {

namespace {
std::wstring AbsoluteWide(const std::string& arg) {
  std::error_code ec;
  const std::wstring wide = platform::WidePath(arg);
  const std::filesystem::path abs = std::filesystem::absolute(platform::NativePath(wide), ec);
  // If the absolute path cannot be formed, the name is used as it was given.
  return ec ? wide : platform::WidePath(abs);
}
}  // namespace

#ifdef _WIN32

namespace {
std::string WinError(DWORD code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address in `text`, hence the cast and the
  // LocalFree below. Inserts are ignored because no arguments are passed for them.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = text ? text : L"error";
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
  return platform::ToUtf8(w);
}

FileId IdOfHandle(HANDLE h) {
  FileId id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    id.known = true;
    id.device = info.dwVolumeSerialNumber;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002.
    id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  return id;
}
}  // namespace

LoadResult LoadPackage(const std::string& arg, PackageFile* out, std::string* error) {
  const std::wstring wide = platform::FromUtf8(arg);
  // Directories are sorted out first: CreateFileW without backup semantics fails on them, and the
  // user would read of an access error instead.
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = Text(Tx::kIsDirectory);
    return LoadResult::kNotRegular;
  }
  // Sharing for reading only makes the open fail while another program has the file open for
  // writing.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = Text(Tx::kCannotRead, WinError(GetLastError()));
    return LoadResult::kCannotRead;
  }
  // Names such as NUL, and pipes, open like files but are not of the disk type.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *error = Text(Tx::kNotRegular);
    return LoadResult::kNotRegular;
  }
  out->id = IdOfHandle(h);
  CloseHandle(h);
  out->path = AbsoluteWide(arg);
  if (!out->map.Open(out->path)) {
    *error = Text(Tx::kCannotRead, WinError(GetLastError()));
    return LoadResult::kCannotRead;
  }
  return LoadResult::kOk;
}

FileId IdOf(const std::string& arg) {
  // Access 0 asks for metadata only, full sharing admits files that others have open, and the
  // backup flag lets directories be opened too.
  HANDLE h = CreateFileW(platform::FromUtf8(arg).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  const FileId id = IdOfHandle(h);
  CloseHandle(h);
  return id;
}

std::FILE* OpenOutput(const std::string& arg, std::string* error) {
  // Binary mode keeps the C library from turning each "\n" into "\r\n".
  std::FILE* f = _wfopen(platform::FromUtf8(arg).c_str(), L"wb");
  if (!f) *error = ErrnoText(errno);
  return f;
}

#else

LoadResult LoadPackage(const std::string& arg, PackageFile* out, std::string* error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(arg.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Text(Tx::kCannotRead, ErrnoText(errno));
    return LoadResult::kCannotRead;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // `st` starts zeroed, so a failed fstat is reported as not regular and not as a directory.
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    *error = dir ? Text(Tx::kIsDirectory) : Text(Tx::kNotRegular);
    return LoadResult::kNotRegular;
  }
  // The inode number is unique only within its file system, so the device belongs to the id.
  out->id = {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  ::close(fd);
  out->path = AbsoluteWide(arg);
  if (!out->map.Open(out->path)) {
    *error = Text(Tx::kCannotRead, ErrnoText(errno));
    return LoadResult::kCannotRead;
  }
  return LoadResult::kOk;
}

FileId IdOf(const std::string& arg) {
  struct stat st {};
  // stat follows links, so a link and its target get the same id; a missing file or a dangling
  // link gives an unknown one.
  if (::stat(arg.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::FILE* OpenOutput(const std::string& arg, std::string* error) {
  std::FILE* f = std::fopen(arg.c_str(), "w");
  if (!f) *error = ErrnoText(errno);
  return f;
}

#endif

namespace {
// The path a name resolves to, for names that need not exist yet.
std::filesystem::path Resolved(const std::string& arg) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(platform::NativePath(platform::WidePath(arg)), ec);
  if (ec) return platform::NativePath(platform::WidePath(arg));
  // A dangling link is where its target will be written.
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)); ++hops) {
    // One link is followed per turn, and the limit of 40 ends a circle of links.
    const std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's own directory: /a/link to ../b/x becomes /a/../b/x,
    // which is tidied below.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  // Resolves the part of the path that exists and normalises the rest, so a new file named through
  // a linked directory compares equal to its direct name.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : canonical;
}
}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  const FileId ia = IdOf(a), ib = IdOf(b);
  // Ids also match hard links, which no comparison of paths could. When either file does not exist
  // yet, the resolved paths decide.
  if (ia.known && ib.known) return ia == ib;
  return Resolved(a) == Resolved(b);
}

}  // namespace cli
