/*
 * Converts file names between the form the system uses and the wide strings the rest of the
 * program keeps. Outside Windows, WidePath decodes UTF-8 through ValidSequence and gives each byte
 * that does not decode an escape unit of its own; NarrowPath turns those units back into bytes and
 * encodes the rest through PutUtf8, and NativePath builds on NarrowPath. On Windows, names go
 * through the UTF-8 helpers or are taken as they are.
 */
#include "platform/native_path.h"

#include <cstdint>

#include "platform/utf.h"

namespace platform {

#ifdef _WIN32

std::wstring WidePath(const std::string& native) { return FromUtf8(native); }
std::wstring WidePath(const std::filesystem::path& path) { return path.native(); }
std::filesystem::path NativePath(const std::wstring& wide) { return std::filesystem::path(wide); }
std::string NarrowPath(const std::wstring& wide) { return ToUtf8(wide); }

#else

namespace {
constexpr wchar_t kEscapeBase = 0xDC00;  // U+DC80..U+DCFF carry bytes 0x80..0xFF

// Length of the valid UTF-8 sequence at s[i], 0 when there is none (overlong
// forms, surrogates and values past U+10FFFF are not valid).
std::size_t ValidSequence(const std::string& s, std::size_t i, std::uint32_t* cp) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t c;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07;
  } else {
    // Reached by a stray continuation byte, by C0 and C1, which could only start overlong forms,
    // and by F5 and above, which would pass U+10FFFF.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cont & 0x3F);
  }
  // Encoded surrogates have to be refused: ED B2 80 would decode to U+DC80, which NarrowPath would
  // shorten to the single byte 80. Refused, its three bytes are escaped one by one and come back
  // unchanged.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  *cp = c;
  return len;
}

void PutUtf8(std::uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}
}  // namespace

std::wstring WidePath(const std::string& native) {
  std::wstring out;
  out.reserve(native.size());
  for (std::size_t i = 0; i < native.size();) {
    std::uint32_t c = 0;
    const std::size_t len = ValidSequence(native, i, &c);
    if (len == 0) {
      // Only one byte is escaped before decoding is tried again: C3 28 becomes U+DCC3 followed by
      // a plain '('.
      out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(native[i])));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(c));
      i += len;
    }
  }
  return out;
}

std::wstring WidePath(const std::filesystem::path& path) { return WidePath(path.native()); }

std::string NarrowPath(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    const std::uint32_t c = static_cast<std::uint32_t>(w);
    // Tested before the surrogate range that contains it, or escaped bytes would end up as U+FFFD.
    if (c >= 0xDC80 && c <= 0xDCFF)
      out.push_back(static_cast<char>(c - kEscapeBase));
    else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      PutUtf8(0xFFFD, &out);
    else
      PutUtf8(c, &out);
  }
  return out;
}

std::filesystem::path NativePath(const std::wstring& wide) { return std::filesystem::path(NarrowPath(wide)); }

#endif

}  // namespace platform
