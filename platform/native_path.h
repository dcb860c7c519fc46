// File names as the system has them. On Linux a name is a string of bytes
// that need not be valid in any encoding; on Windows it is UTF-16. The core
// keeps paths as wide strings: on Linux each byte that is not part of valid
// UTF-8 is carried as the lone code unit U+DC80 + byte, so that a name goes
// from the command line to open() unchanged, whatever the locale.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The wide form of a name as the system gave it (argv bytes on Linux,
// UTF-8 on Windows, where the command line is read as UTF-16 first).
std::wstring WidePath(const std::string& native);
std::wstring WidePath(const std::filesystem::path& path);
// The path to open for a wide name; never throws.
std::filesystem::path NativePath(const std::wstring& wide);
// Bytes (Linux) or UTF-8 (Windows) of a wide name, for keys and messages.
std::string NarrowPath(const std::wstring& wide);

}  // namespace platform
