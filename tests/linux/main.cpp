// The backend tests run under umockdev's preload library, which puts the
// emulated /sys and /dev in place of the real ones. Started without it, the
// program starts itself again with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

bool PreloadActive() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

void AppendOption(const char* name, const std::string& option) {
  const char* old = std::getenv(name);
  std::string value = old && *old ? std::string(old) + ":" + option : option;
  setenv(name, value.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!PreloadActive()) {
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = old && *old ? std::string(kPreload) + ":" + old : kPreload;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // The preload library comes before the sanitizer runtime; that is fine
    // for it, but AddressSanitizer would refuse to start.
    AppendOption("ASAN_OPTIONS", "verify_asan_link_order=0");
    execv("/proc/self/exe", argv);
    std::perror("re-running under the umockdev preload library");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
