// The files the terminal program reads and writes: the package (a regular
// file, read whole before anything else is opened) and the output files
// (--record, --trace-file), which must never be the package.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
  std::vector<std::uint8_t> bytes;
  FileId id;
};

enum class LoadResult { kOk, kCannotRead, kNotRegular };

// Reads the package named by `arg` (argv bytes on Linux, UTF-8 on Windows).
// A directory, FIFO or device is refused without blocking; *error says why.
LoadResult LoadPackage(const std::string& arg, PackageFile* out, std::string* error);

// The identity of an existing file, following links; unknown when absent.
FileId IdOf(const std::string& arg);

// Opens an output file for writing (truncating it); nullptr with *error.
std::FILE* OpenOutput(const std::string& arg, std::string* error);

}  // namespace cli
