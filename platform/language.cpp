#include "platform/language.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {
namespace {
std::mutex g_override_mutex;
std::function<std::uint16_t()> g_override;
}  // namespace

void SetUiLanguageOverride(std::function<std::uint16_t()> lang) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override = std::move(lang);
}

std::uint16_t LanguageFromLocaleName(const char* name) {
  if (!name || !*name) return kLangEnUS;
  // zh_CN, zh_CN.UTF-8, zh_CN.GB2312@...; zh_TW and zh_HK are other variants.
  if (std::strncmp(name, "zh_CN", 5) == 0 && (name[5] == 0 || name[5] == '.' || name[5] == '@'))
    return kLangZhCN;
  return kLangEnUS;
}

std::uint16_t GetUserDefaultUILanguage() {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_override) return g_override();
  }
#ifdef _WIN32
  return ::GetUserDefaultUILanguage();
#else
  // POSIX precedence: the first of these that is set and not empty decides.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return LanguageFromLocaleName(value);
  }
  return kLangEnUS;
#endif
}

}  // namespace platform
