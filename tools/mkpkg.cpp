// varnix-mkpkg: writes a firmware package of made-up images, for the demo,
// the benchmarks and manual tests.
//   varnix-mkpkg OUT.dat --record pid=0x6007,version=1.40,address=0x01018000,size=4096[,seed=N] ...
// A version is written as shown to users: 1.40, or 1.40b2 for beta 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/package.h"

namespace {

// Builds the whole package in memory, then writes it in one go. Each --record argument is split
// into key=value items, which the two parsers turn into header fields; the serialized header is
// appended to the buffer, followed at once by that record's pseudo-random image. The same
// arguments give the same bytes. The file is opened only after the last record has parsed.
bool ParseNumber(const std::string& text, std::uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: 0x1000 is 4096, but a leading zero means octal, so
  // 010 is 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != 0) return false;
  *out = v;
  return true;
}

bool ParseVersion(const std::string& text, std::uint32_t* out) {
  std::string main = text;
  std::uint32_t beta = 0;
  std::size_t b = text.find('b');
  if (b != std::string::npos) {
    main = text.substr(0, b);
    std::string rest = text.substr(b + 1);
    // Accepts the long spelling too, so 1.40beta2 equals 1.40b2.
    if (rest.rfind("eta", 0) == 0) rest = rest.substr(3);
    std::uint64_t n;
    if (!ParseNumber(rest, &n) || n > 0xFFFF) return false;
    beta = static_cast<std::uint32_t>(n);
  }
  char* end = nullptr;
  const double v = std::strtod(main.c_str(), &end);
  // 655.35 is the limit because times 100 it is 65535, the most the low half can hold before
  // spilling into the beta bits.
  if (main.empty() || *end != 0 || v < 0 || v > 655.35) return false;
  *out = (beta << 16) | static_cast<std::uint32_t>(v * 100.0 + 0.5);
  return true;
}

}  // namespace

constexpr const char kUsage[] =
    "Usage: varnix-mkpkg OUT.dat --record pid=P,version=V,address=A,size=N[,seed=S] [--record ...]\n"
    "\n"
    "Writes a firmware package of made-up images, one record per --record, in order.\n"
    "  pid=P      product id of the controller the record is for (0x6007)\n"
    "  version=V  version as users see it: 1.40, or 1.40b2 for beta 2\n"
    "  address=A  device memory address of the image (0x08003400)\n"
    "  size=N     length of the image in bytes (0 makes a record the programs refuse)\n"
    "  seed=S     seed of the image's bytes (default 1)\n"
    "\n"
    "Exit codes: 0 written, 1 cannot write OUT.dat, 2 usage error.\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  if (argc < 4 || std::strcmp(argv[2], "--record") != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::uint8_t> bytes;
  for (int i = 2; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--record") != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "varnix-mkpkg: expected --record FIELDS\n");
      return 2;
    }
    firmware_Header h;
    std::uint64_t seed = 1;
    std::string fields = argv[i + 1];
    std::size_t pos = 0;
    // With <=, an empty list or a trailing comma still yields one empty item, which is rejected as
    // an unknown key.
    while (pos <= fields.size()) {
      std::size_t comma = fields.find(',', pos);
      if (comma == std::string::npos) comma = fields.size();
      const std::string item = fields.substr(pos, comma - pos);
      pos = comma + 1;
      const std::size_t eq = item.find('=');
      const std::string key = item.substr(0, eq);
      // An item without '=' gets an empty value, which both parsers refuse.
      const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
      std::uint64_t n = 0;
      bool ok = true;
      if (key == "version") {
        ok = ParseVersion(value, &h.version);
      } else if (key == "pid" || key == "address" || key == "size" || key == "seed") {
        ok = ParseNumber(value, &n) && n <= 0xFFFFFFFFull;
        if (key == "pid") h.pid = static_cast<std::uint32_t>(n);
        if (key == "address") h.address = static_cast<std::uint32_t>(n);
        if (key == "size") h.length = static_cast<std::uint32_t>(n);
        if (key == "seed") seed = n;
      } else {
        ok = false;
      }
      if (!ok) {
        std::fprintf(stderr, "varnix-mkpkg: bad item '%s' in '%s'\n", item.c_str(), fields.c_str());
        return 2;
      }
    }
    std::uint8_t raw[firmware_Header::kSize];
    h.Serialize(raw);
    bytes.insert(bytes.end(), raw, raw + sizeof raw);
    // Adding 1 gives seed 0 a nonzero start; xorshift would never leave a zero state.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint32_t k = 0; k < h.length; ++k) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      bytes.push_back(static_cast<std::uint8_t>(state >> 24));
    }
  }
  // A bad item returns earlier, so it leaves an existing output file untouched.
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "varnix-mkpkg: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
