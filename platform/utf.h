// UTF-8 <-> wide strings, for terminals, files and command lines.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
}  // namespace platform
