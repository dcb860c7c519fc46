#include <cstddef>
#include <string>

#include "app/texts.h"
#include "platform/language.h"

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
