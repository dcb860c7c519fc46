#include <cstddef>
#include <string>

#include "app/texts.h"
#include "platform/language.h"
#include "platform/trace.h"

namespace {
struct TextPair {
  const wchar_t* zh;
  const wchar_t* en;
};
constexpr TextPair kTexts[] = {
#define VARNIX_TEXT(index, zh, en) {zh, en},
#include "app/resources/texts.inc"
#undef VARNIX_TEXT
};
static_assert(sizeof kTexts / sizeof kTexts[0] == kTextCount, "one pair per text index");
}  // namespace

std::wstring LoadStringResource(int id) {
  if (id >= kZhStringBase && id < kZhStringBase + kTextCount) return kTexts[id - kZhStringBase].zh;
  if (id >= kEnStringBase && id < kEnStringBase + kTextCount) return kTexts[id - kEnStringBase].en;
  return std::wstring();  // an id without text gives an empty string
}

std::wstring LookupText(int index) {
  const int base = platform::GetUserDefaultUILanguage() == platform::kLangZhCN ? kZhStringBase : kEnStringBase;
  return LoadStringResource(base + index);
}

std::wstring ConfirmationText(std::uint32_t package_version, std::uint32_t device_version) {
  const double n = (package_version & 0xFFFF) / 100.0;
  const double d = (device_version & 0xFFFF) / 100.0;
  const int nb = static_cast<int>(package_version >> 16);
  const int db = static_cast<int>(device_version >> 16);
  const std::wstring new_firmware = LookupText(kTextNewFirmware);
  const std::wstring current_is = LookupText(kTextCurrentIs);
  const wchar_t* nf = new_firmware.c_str();
  const wchar_t* ci = current_is.c_str();
  if (nb != 0 && db != 0) return platform::Format(L"%ls %.02f beta%d %ls %.02f beta%d\n", nf, n, nb, ci, d, db);
  if (nb != 0) return platform::Format(L"%ls %.02f beta%d %ls %.02f\n", nf, n, nb, ci, d);
  if (db != 0) return platform::Format(L"%ls %.02f %ls %.02f beta%d\n", nf, n, ci, d, db);
  return platform::Format(L"%ls %.02f %ls %.02f\n", nf, n, ci, d);
}
