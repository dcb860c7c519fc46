// The files the terminal program reads and writes: the package (a regular
// file, opened and checked before anything else is opened) and the output files
// (--record, --trace-file), which must never be the package.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/mapped_file.h"

namespace cli {

// What makes two names the same file: device and inode on Linux, volume
// serial and file index on Windows. Hard and symbolic links share it.
struct FileId {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId& o) const { return known && o.known && device == o.device && index == o.index; }
};

struct PackageFile {
  std::wstring path;  // absolute, in the core's wide form (platform/native_path.h)
  // Mapped, not read: the terminal walks the record headers only, as the
  // session's lookup does, so a package costs its headers, not its size.
  platform::MappedFile map;
  FileId id;
};

enum class LoadResult { kOk, kCannotRead, kNotRegular };

// Opens the package named by `arg` (argv bytes on Linux, UTF-8 on Windows).
// A directory, FIFO or device is refused without blocking; *error says why.
LoadResult LoadPackage(const std::string& arg, PackageFile* out, std::string* error);

// The identity of an existing file, following links; unknown when absent.
FileId IdOf(const std::string& arg);

// True when the two names lead to one file: the same file identity when
// both exist, else the same absolute path once ".", ".." and symbolic links
// (dangling ones too) are resolved.
bool SameFile(const std::string& a, const std::string& b);

// Opens an output file for writing (truncating it); nullptr with *error.
std::FILE* OpenOutput(const std::string& arg, std::string* error);

}  // namespace cli
