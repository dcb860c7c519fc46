// varnix-update: the update sessions of the portable core, driven from a terminal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "cli/backend.h"
#include "cli/cli_texts.h"
#include "cli/files.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/stop_signal.h"
#include "cli/stop_target.h"
#include "cli/terminal_observer.h"
#include "cli/terminal_screen.h"
#include "firmware/package.h"
#include "platform/language.h"
#include "platform/native_path.h"
#include "platform/recording_bus.h"
#include "platform/trace.h"
#include "platform/utf.h"
#include "protocol/version_word.h"
#if defined(VARNIX_HAVE_LINUX_BACKEND)
#include "platform/linux/linux_hid_bus.h"
#endif

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

using cli::Options;
using cli::Text;
using cli::Tx;

// Where the human text goes: stdout, or stderr under --json; nothing but
// errors under -q.
struct Ui {
  std::FILE* human = stdout;
  bool quiet = false;
  cli::JsonOut json;

  void Line(const std::string& text) {
    if (quiet) return;
    std::fprintf(human, "%s\n", text.c_str());
    std::fflush(human);
  }
};
Ui g_ui;

void PrintError(const std::string& text) {
  std::fprintf(stderr, "varnix-update: %s\n", text.c_str());
  std::fflush(stderr);
}

// The last JSON line of every command.
int Outcome(int code, const char* result, const std::string& message = std::string(),
            const char* verify = nullptr) {
  cli::JsonLine line("outcome");
  line.Add("result", result).Add("exit_code", std::int64_t{code});
  if (verify) line.Add("verify", verify);
  if (!message.empty()) line.Add("message", message);
  g_ui.json.Emit(line);
  return code;
}

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string PersonalityName(Personality p) {
  switch (p) {
    case Personality::kAppUpdater:
      return Text(Tx::kAppUpdaterName);
    case Personality::kBootLoader:
      return Text(Tx::kBootLoaderName);
    default:
      return Text(Tx::kRefused);
  }
}
const char* PersonalityKey(bool boot) { return boot ? "boot-loader" : "app-updater"; }

// The controller's version word as the terminal shows it: "1.37",
// "unknown" (never read) or "no valid firmware".
std::string DeviceVersionText(std::uint32_t word) {
  if (word == VERSION_UNKNOWN) return Text(Tx::kCurrentUnknown);
  if (word == VERSION_NO_FIRMWARE) return Text(Tx::kNoValidFirmware);
  return platform::ToUtf8(VersionText(word));
}
void AddVersion(cli::JsonLine& line, const char* key, std::uint32_t word) {
  if (word == VERSION_UNKNOWN)
    line.AddNull(key);
  else if (word == VERSION_NO_FIRMWARE)
    line.Add(key, "none");
  else
    line.Add(key, platform::ToUtf8(VersionText(word)));
}

void PrintNoControllerHint(bool simulated) {
  PrintError(Text(Tx::kNoController));
  if (simulated || g_ui.quiet) return;
#if defined(VARNIX_HAVE_LINUX_BACKEND)
  // A controller that is there but closed to this user is the usual case.
  for (const platform::HidrawNode& node : platform::ListHidrawNodes()) {
    if (!node.ids_known || node.open_errno == 0) continue;
    if (ClassifyIds(node.vendor_id, node.product_id) == Personality::kRefused) continue;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", node.vendor_id, node.product_id);
    std::fprintf(stderr, "%s\n",
                 Text(Tx::kCannotOpenNode, node.devnode, ids, cli::ErrnoText(node.open_errno)).c_str());
  }
#endif
  std::fputs(Text(Tx::kNoControllerHint).c_str(), stderr);
}

// --- The package ---

// Opens and checks the package named on the command line, its record
// headers only; an exit code other than kExitDone when it cannot be opened.
// Every package that cannot be used, unreadable or invalid, is refused
// (exit 4); `problem` says what is wrong with one that opened.
int OpenCheckedPackage(const std::string& arg, cli::PackageFile* pkg, PackageProblem* problem,
                       std::size_t* record_count) {
  std::string why;
  if (cli::LoadPackage(arg, pkg, &why) != cli::LoadResult::kOk) {
    PrintError(arg + ": " + why);
    return Outcome(cli::kExitRefused, "refused", arg + ": " + why);
  }
  std::size_t count = 0;
  *problem = WalkPackage(pkg->map, [&](const PackageRecord&) {
    ++count;
    return true;
  });
  *record_count = count;
  return cli::kExitDone;
}

int CommandInfo(const Options& o, const cli::PackageFile& pkg, std::size_t record_count,
                const PackageProblem& problem) {
  const std::string& name = o.args[0];
  g_ui.Line(name + ": " +
            Text(record_count == 1 ? Tx::kPackageSizeOne : Tx::kPackageSize, std::to_string(pkg.map.Size()),
                 std::to_string(record_count)));
  if (record_count != 0 && !g_ui.quiet)
    g_ui.Line(Text(Tx::kInfoColumns));
  // The JSON line is written a record at a time: a package of 100 000
  // records never stands in memory as one string.
  cli::JsonLine head("package");
  head.Add("path", platform::ToUtf8(pkg.path)).Add("size", static_cast<std::int64_t>(pkg.map.Size()));
  std::string text = head.Text();
  text.pop_back();
  g_ui.json.Write(text + ",\"records\":[");
  std::size_t i = 0;
  WalkPackage(pkg.map, [&](const PackageRecord& record) {
    const firmware_Header& h = record.header;
    const std::string version = platform::ToUtf8(VersionText(h.version));
    if (!g_ui.quiet)
      std::fprintf(g_ui.human, "  %-3zu %10lld  0x%04x   %-14s 0x%08x  %10u\n", i,
                   static_cast<long long>(record.offset), h.pid, version.c_str(), h.address, h.length);
    cli::JsonLine r(nullptr);
    r.Add("index", static_cast<std::int64_t>(i))
        .Add("offset", static_cast<std::int64_t>(record.offset))
        .Add("pid", Hex(h.pid, 4))
        .Add("version", version)
        .Add("version_word", static_cast<std::int64_t>(h.version))
        .Add("address", Hex(h.address, 8))
        .Add("length", static_cast<std::int64_t>(h.length));
    std::string item = r.Text();
    if (i) item.insert(item.begin(), ',');
    g_ui.json.Write(item);
    ++i;
    return true;
  });
  cli::JsonLine tail(nullptr);
  tail.Add("valid", problem.ok);
  if (!problem.ok) tail.Add("problem", platform::ToUtf8(problem.message));
  text = tail.Text();
  text[0] = ',';
  g_ui.json.Write("]" + text + "\n");
  if (!problem.ok) {
    PrintError(name + ": " + cli::Reason(problem.message));
    return Outcome(cli::kExitRefused, "refused", cli::Reason(problem.message));
  }
  return Outcome(cli::kExitDone, "done");
}

// --- Controllers ---

struct Controller {
  std::wstring path;
  Personality who = Personality::kRefused;
  std::uint16_t vendor_id = 0, product_id = 0;
};

std::vector<Controller> FindControllers(platform::HidBus& bus) {
  std::vector<Controller> found;
  bus.EnumerateInterfaces([&](const std::wstring& path) {
    auto handle = bus.Open(path, platform::OpenMode::kProbe);
    platform::HidAttributes attrs;
    if (!handle || !handle->GetAttributes(&attrs)) return true;
    const Personality who = ClassifyIds(attrs.vendor_id, attrs.product_id);
    if (who != Personality::kRefused) found.push_back({path, who, attrs.vendor_id, attrs.product_id});
    return true;
  });
  return found;
}

// What the connect-time probe read from one controller.
struct Probe {
  bool answered = false;
  std::uint32_t version = VERSION_UNKNOWN;
  std::uint32_t boot_pid = 0;
  std::uint32_t image_base = 0, version_address = 0;
};

std::string LayoutName(std::uint32_t boot_pid) {
  if (IsAltLayoutPid(boot_pid)) return Text(Tx::kLayoutAlternate);
  return boot_pid == 0x3009 ? "0x3009" : Text(Tx::kLayoutDefault);
}

Probe ProbeController(cli::Backend& backend, const Controller& c) {
  // Its own session on a view of the bus that shows this controller only;
  // list shows nothing of the examination itself.
  std::unique_ptr<platform::HidBus> one = cli::MakeOnePathBus(*backend.bus, c.path);
  cli::SilentObserver quiet;
  UpdateSession session(*one, *backend.clock, quiet);
  session.Examine();
  Probe p;
  p.version = session.cur_devVersion.load();
  if (session.m_hid.m_bBootMode.load() == 1) {
    p.boot_pid = session.Boot().DevicePid();
    p.answered = session.Boot().DevicePid() != 0;
    p.image_base = session.Boot().ImageBase();
    p.version_address = session.Boot().VersionAddress();
  } else {
    p.answered = p.version != VERSION_UNKNOWN;
  }
  return p;
}

int CommandList(const Options& o, cli::Backend& backend) {
  const std::vector<Controller> found = FindControllers(*backend.bus);
  for (const Controller& c : found) {
    const Probe p = ProbeController(backend, c);
    const bool boot = c.who == Personality::kBootLoader;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendor_id, c.product_id);
    std::string line = platform::NarrowPath(c.path) + "  " + PersonalityName(c.who) + "  " + ids;
    if (!p.answered && boot) {
      line += "  " + Text(Tx::kDoesNotAnswer);
    } else {
      line += "  " + Text(Tx::kFirmwareWord) + " " + DeviceVersionText(p.version);
      if (boot)
        line += "  pid " + Hex(p.boot_pid, 4) + "  " + Text(Tx::kLayoutWord) + " " + LayoutName(p.boot_pid) +
                " (" + Text(Tx::kImageAt, Hex(p.image_base, 8), Hex(p.version_address, 8)) + ")";
    }
    if (!g_ui.quiet) {
      std::fprintf(o.json ? stderr : stdout, "%s\n", line.c_str());
      std::fflush(o.json ? stderr : stdout);
    }
    cli::JsonLine j("controller");
    j.Add("path", platform::ToUtf8(c.path))
        .Add("personality", PersonalityKey(boot))
        .Add("vendor_id", Hex(c.vendor_id, 4))
        .Add("product_id", Hex(c.product_id, 4))
        .Add("answered", p.answered);
    AddVersion(j, "firmware", p.answered ? p.version : VERSION_UNKNOWN);
    if (boot && p.answered) {
      j.Add("boot_pid", Hex(p.boot_pid, 4)).Add("layout", IsAltLayoutPid(p.boot_pid) ? "alternate" : LayoutName(p.boot_pid));
      j.Add("image_address", Hex(p.image_base, 8)).Add("version_address", Hex(p.version_address, 8));
    }
    g_ui.json.Emit(j);
  }
  if (found.empty()) {
    PrintNoControllerHint(!o.simulate.empty());
    return Outcome(cli::kExitNoController, "no-controller", "no controller found");
  }
  return Outcome(cli::kExitDone, "done");
}

// --- Resume: where a stopped or failed boot-mode flash ended, kept between runs ---
//
// One file per backend and boot loader product, so that emulated and real
// runs, and runs on two kinds of controller at once, never share one. The
// controller's path is kept for the record but is no part of the key: a
// replug may give the same controller another path (a new hidrawN, a new
// interface instance on Windows). Two controllers of one product share a
// file; the read-back before resuming keeps that safe.

constexpr const char* kResumeMagic = "varnix-update resume 2";

struct ResumeState {
  std::string backend;  // "usb" or "emulated"
  std::string device;   // the controller's path
  std::uint32_t pid = 0;
  std::string package;  // absolute path (bytes on Linux, UTF-8 on Windows)
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t hash = 0;  // of the image bytes
  std::uint32_t confirmed = 0;
};

// FNV-1a, 64 bits: enough to tell a changed image from the one flashed.
std::uint64_t Fnv(const std::uint8_t* bytes, std::size_t n, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

std::filesystem::path ResumeDir() {
#ifdef _WIN32
  const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
  if (!base || !*base) return {};
  return std::filesystem::path(base) / L"varnix-update";
#else
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return std::filesystem::path(x) / "varnix-update";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::filesystem::path(h) / ".local" / "state" / "varnix-update";
  return {};
#endif
}

std::filesystem::path ResumeStatePath(const ResumeState& key) {
  const std::filesystem::path dir = ResumeDir();
  if (dir.empty()) return {};
  const std::string who = Hex(key.pid, 4);
  char name[64];
  std::snprintf(name, sizeof name, "resume-%s-%016llx", key.backend.c_str(),
                static_cast<unsigned long long>(Fnv(reinterpret_cast<const std::uint8_t*>(who.data()), who.size())));
  return dir / name;
}

std::optional<ResumeState> LoadResumeState(const ResumeState& key) {
  const std::filesystem::path path = ResumeStatePath(key);
  if (path.empty()) return std::nullopt;
  std::FILE* f = nullptr;
#ifdef _WIN32
  f = _wfopen(path.c_str(), L"rb");
#else
  f = std::fopen(path.c_str(), "r");
#endif
  if (!f) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < 65536) text.append(buffer, got);
  std::fclose(f);
  auto ignored = [&](const wchar_t* why) -> std::optional<ResumeState> {
    TRACE_PLAIN(L"resume state %ls ignored: %ls\n", platform::WidePath(path).c_str(), why);
    return std::nullopt;
  };
  std::size_t at = 0;
  auto next_line = [&](std::string* line) {
    if (at >= text.size()) return false;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a line without its end: cut short
    *line = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string line;
  if (!next_line(&line) || line != kResumeMagic) return ignored(L"not a resume state file");
  ResumeState st;
  int fields = 0;
  while (next_line(&line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return ignored(L"malformed line");
    const std::string name = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
    const bool numeric = !value.empty() && end && *end == '\0';
    if (name == "package") {
      st.package = value;
    } else if (name == "backend") {
      st.backend = value;
    } else if (name == "device") {
      st.device = value;
    } else if (!numeric) {
      return ignored(L"malformed number");
    } else if (name == "pid") {
      st.pid = static_cast<std::uint32_t>(number);
    } else if (name == "offset") {
      st.offset = static_cast<std::int64_t>(number);
    } else if (name == "length") {
      st.length = static_cast<std::uint32_t>(number);
    } else if (name == "hash") {
      st.hash = number;
    } else if (name == "confirmed") {
      st.confirmed = static_cast<std::uint32_t>(number);
    } else {
      return ignored(L"unknown field");
    }
    ++fields;
  }
  if (fields != 8 || st.confirmed == 0 || st.confirmed >= st.length) return ignored(L"incomplete");
  // Another controller's or another backend's state (a clash of names) is not ours.
  if (st.backend != key.backend || st.pid != key.pid) return ignored(L"another controller's");
  return st;
}

// Written whole under a temporary name and renamed over the old one, so a
// reader never sees half a file and two runs never mix their lines.
bool SaveResumeState(const ResumeState& st, std::string* why) {
  const std::filesystem::path path = ResumeStatePath(st);
  if (path.empty()) {
    *why = "no state folder (HOME is not set)";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string text = std::string(kResumeMagic) + "\nbackend " + st.backend + "\ndevice " + st.device + "\npid " +
                     Hex(st.pid, 4) + "\npackage " + st.package + "\noffset " + std::to_string(st.offset) +
                     "\nlength " + std::to_string(st.length) + "\nhash " + std::to_string(st.hash) +
                     "\nconfirmed " + std::to_string(st.confirmed) + "\n";
  std::filesystem::path temp = path;
#ifdef _WIN32
  temp += L".tmp" + std::to_wstring(GetCurrentProcessId());
  std::FILE* f = _wfopen(temp.c_str(), L"wb");
#else
  temp += ".tmp" + std::to_string(getpid());
  std::FILE* f = std::fopen(temp.c_str(), "w");
#endif
  if (!f) {
    *why = cli::ErrnoText(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
#ifndef _WIN32
  ok = ok && fsync(fileno(f)) == 0;
#endif
  if (!ok) *why = cli::ErrnoText(errno);
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    *why = cli::ErrnoText(errno);
  }
#ifdef _WIN32
  if (ok && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    *why = "cannot rename the state file";
  }
#else
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    *why = cli::ErrnoText(errno);
  }
#endif
  if (!ok) std::filesystem::remove(temp, ec);
  return ok;
}

void ClearResumeState(const ResumeState& key) {
  const std::filesystem::path path = ResumeStatePath(key);
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

// The record a boot loader with product id `pid` gets from the package, as
// the selection will pick it; nullopt when the package has none. Only the
// headers up to it and its image are read.
std::optional<ResumeState> RecordKey(const platform::MappedFile& package, std::uint32_t pid) {
  std::int64_t offset = 0;
  if (IsAltLayoutPid(pid)) {
    offset = -1;
    WalkPackage(package, [&](const PackageRecord& r) {
      if (r.header.pid != pid) return true;
      offset = r.offset;
      return false;
    });
    if (offset < 0) return std::nullopt;
  }
  firmware_Header h;
  if (!ReadHeaderAt(package, offset, &h)) return std::nullopt;
  const std::int64_t image = offset + static_cast<std::int64_t>(firmware_Header::kSize);
  if (image + h.length > package.Size()) return std::nullopt;
  ResumeState key;
  key.pid = pid;
  key.offset = offset;
  key.length = h.length;
  key.hash = 0xcbf29ce484222325ull;
  std::uint8_t chunk[65536];
  for (std::uint32_t done = 0; done < h.length;) {
    const std::uint32_t n = std::min<std::uint32_t>(sizeof chunk, h.length - done);
    if (!package.ReadAt(image + done, chunk, n)) return std::nullopt;
    key.hash = Fnv(chunk, n, key.hash);
    done += n;
  }
  return key;
}

bool SameRecord(const ResumeState& a, const ResumeState& b) {
  return a.backend == b.backend && a.pid == b.pid && a.package == b.package &&
         a.offset == b.offset && a.length == b.length && a.hash == b.hash;
}

// --- flash ---

// Version words in order: a release comes after every beta of its number.
int CompareVersions(std::uint32_t a, std::uint32_t b) { return CompareVersionWords(a, b); }

// Which controller to flash: --device, the only one, or the user's choice.
// An exit code other than kExitDone when there is none to take.
int ChooseController(const Options& o, platform::HidBus& bus, std::optional<Controller>* chosen) {
  const std::vector<Controller> found = FindControllers(bus);
  if (!o.device.empty()) {
    for (const Controller& c : found)
      if (platform::NarrowPath(c.path) == o.device) {
        *chosen = c;
        return cli::kExitDone;
      }
    PrintError(Text(Tx::kNoControllerAt, o.device));
    return Outcome(cli::kExitNoController, "no-controller", "no controller at " + o.device);
  }
  if (found.size() <= 1) {
    if (!found.empty()) *chosen = found.front();
    return cli::kExitDone;  // none: the flash says so as always
  }
  std::fprintf(stderr, "%s\n", Text(Tx::kSeveral).c_str());
  for (std::size_t i = 0; i < found.size(); ++i)
    std::fprintf(stderr, "  %zu. %s  %s  %04x:%04x\n", i + 1, platform::NarrowPath(found[i].path).c_str(),
                 PersonalityName(found[i].who).c_str(), found[i].vendor_id, found[i].product_id);
  if (o.json || o.yes || !isatty(fileno(stdin))) {
    PrintError(Text(Tx::kChooseWithDevice));
    return Outcome(cli::kExitUsage, "usage", "several controllers are attached; choose one with --device PATH");
  }
  // Asked again until a number of the list is given; the end of input
  // (Ctrl-D) cancels.
  for (;;) {
    std::fprintf(stderr, "%s", Text(Tx::kWhichController, std::to_string(found.size())).c_str());
    std::fflush(stderr);
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) {
      std::fprintf(stderr, "\n");
      PrintError(Text(Tx::kNoneChosen));
      return Outcome(cli::kExitCancelled, "cancelled", "no controller was chosen");
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(line.c_str(), &end, 10);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r')) ++end;
    if (end != line.c_str() && end && *end == '\0' && n >= 1 && n <= found.size()) {
      *chosen = found[n - 1];
      return cli::kExitDone;
    }
    std::fprintf(stderr, "%s\n", Text(Tx::kNotInList, line, std::to_string(found.size())).c_str());
  }
}

int CommandFlash(const Options& o, cli::Backend& backend, const cli::PackageFile& pkg, const cli::StopSignals& stop) {
  std::optional<Controller> chosen;
  if (const int code = ChooseController(o, *backend.bus, &chosen); code != cli::kExitDone) return code;
  std::unique_ptr<platform::HidBus> one;
  platform::HidBus* bus = backend.bus;
  if (chosen) {
    one = cli::MakeOnePathBus(*backend.bus, chosen->path);
    bus = one.get();
  }
  platform::Clock& clock = *backend.clock;

  // Decisions taken on the worker while it waits for the answer (under the
  // observer's lock); read on this thread once the worker has ended.
  std::string refused;        // why the terminal refused the record
  bool dry_run_stopped = false;
  bool confirmed = false;
  std::optional<ResumeState> key;  // the boot loader's record, for resuming
  std::string device_path;         // the controller's, in every JSON event about it
  UpdateSession* session_ptr = nullptr;
  cli::TerminalScreen* screen_ptr = nullptr;

  // JSON events about the controller carry its path.
  auto event = [&](const char* name) {
    cli::JsonLine line(name);
    if (!device_path.empty()) line.Add("path", device_path);
    return line;
  };
  std::string phase;
  int last_percent = -1;
  auto set_phase = [&](const char* key_name, Tx label) {
    if (phase == key_name) return;
    phase = key_name;
    screen_ptr->SetPhase(Text(label));
    g_ui.json.Emit(event("phase").Add("phase", key_name));
  };
  cli::ScreenOptions sopts;
  sopts.out = g_ui.human;
  sopts.quiet = g_ui.quiet;
  sopts.out_is_terminal = isatty(fileno(g_ui.human));
  sopts.in_is_terminal = isatty(fileno(stdin));
  sopts.assume_yes = o.yes;
  sopts.stop_fd = stop.NoticeFd();
  sopts.on_progress = [&](int percent) {
    // The bar is zeroed before the confirmation and after the end: only
    // the way up is progress.
    if (!confirmed || percent <= last_percent) return;
    last_percent = percent;
    if (percent >= 100 && o.verify)
      set_phase("verifying", Tx::kPhaseVerifying);
    else if (percent > 0)
      set_phase("writing", Tx::kPhaseWriting);
    g_ui.json.Emit(event("progress").Add("percent", std::int64_t{percent}));
  };
  sopts.on_erase = [&] { set_phase("erasing", Tx::kPhaseErasing); };
  sopts.on_answer = [&](bool ok, const char* how) {
    g_ui.json.Emit(event("answer").Add("ok", ok).Add("by", how));
    if (!ok) return;
    confirmed = true;
    // Both erase first: the boot loader on command (unless resuming), the
    // application-mode updater once it has the start command.
    if (session_ptr->m_hid.m_bBootMode.load() == 0 || session_ptr->m_resumeFrom == 0)
      set_phase("erasing", Tx::kPhaseErasing);
    else
      set_phase("writing", Tx::kPhaseWriting);
  };
  auto on_confirm = [&](cli::TerminalScreen& screen, std::uint32_t, std::uint32_t) -> std::optional<bool> {
    UpdateSession& s = *session_ptr;
    const firmware_Header h = s.m_firmwareHeader;
    const std::uint32_t current = s.cur_devVersion.load();
    const bool boot = s.m_hid.m_bBootMode.load() == 1;
    const bool known = current != VERSION_UNKNOWN && current != VERSION_NO_FIRMWARE;
    const int order = known ? CompareVersions(h.version, current) : 1;
    std::string text = platform::ToUtf8(LookupText(kTextNewFirmware)) + " " +
                       platform::ToUtf8(VersionText(h.version)) + " " +
                       platform::ToUtf8(LookupText(kTextCurrentIs)) + " " + DeviceVersionText(current);
    if (order < 0) text += " (" + Text(Tx::kDowngrade) + ")";
    if (order == 0) text += " (" + Text(Tx::kSameVersion) + ")";
    // The terminal knows the boot loader's product id: a record made for
    // another product is named, and one of another family refused.
    const bool pid_differs = boot && h.pid != s.Boot().DevicePid();
    if (pid_differs) screen.PrintLine(Text(Tx::kPidDiffers, Hex(h.pid, 4), Hex(s.Boot().DevicePid(), 4)));
    screen.PrintLine(text);
    cli::JsonLine j = event("confirm");
    j.Add("text", text);
    AddVersion(j, "new_version", h.version);
    AddVersion(j, "current_version", current);
    j.Add("relation", !known ? "unknown" : order < 0 ? "downgrade" : order == 0 ? "same" : "upgrade");
    j.Add("record_pid", Hex(h.pid, 4));
    if (boot) j.Add("boot_pid", Hex(s.Boot().DevicePid(), 4));
    g_ui.json.Emit(j);
    auto refuse = [&](const std::string& why) {
      refused = why;
      g_ui.json.Emit(event("answer").Add("ok", false).Add("by", "refused"));
      return false;
    };
    if (pid_differs && IsAltLayoutPid(h.pid) && !o.force)
      return refuse(Text(Tx::kPidOtherFamily, Hex(h.pid, 4), Hex(s.Boot().DevicePid(), 4)));
    if (order < 0 && o.yes && !o.force) return refuse(Text(Tx::kDowngradeNeedsForce));
    if (o.dry_run) {
      dry_run_stopped = true;
      screen.PrintLine(Text(Tx::kDryRun));
      g_ui.json.Emit(event("answer").Add("ok", false).Add("by", "dry-run"));
      return false;
    }
    return std::nullopt;
  };
  cli::TerminalScreen screen(sopts);
  screen_ptr = &screen;
  cli::TerminalObserver observer(screen, pkg.path, on_confirm);
  // The controller's erase is a wait of its own: named while it runs.
  observer.SetPhaseHook([&](UpdateObserver::Phase p) {
    if (confirmed && p == UpdateObserver::Phase::kErase) set_phase("erasing", Tx::kPhaseErasing);
  });
  UpdateSession session(*bus, clock, observer);
  session_ptr = &session;
  session.m_verifyAfterWrite = o.verify;
  session.m_allowAwayFromImageBase = o.force;

  const std::string backend_name = o.simulate.empty() ? "usb" : "emulated";
  int exit_code = cli::kExitFailed;
  const char* result = "failed";
  const char* verify_key = nullptr;  // "verified", "unconfirmed" or "off" once the image went out whole
  std::string message;
  bool silent = false;

  // From here the first stop signal asks the session to stop at its next step.
  cli::SetStopTarget(&session, &clock);
  const bool no_controller = !session.Examine();
  observer.ShowPlainTitle();
  if (!no_controller) {
    device_path = platform::ToUtf8(session.m_hid.DevicePath());
    const bool boot = session.m_hid.m_bBootMode.load() == 1;
    cli::JsonLine d = event("device");
    d.Add("personality", PersonalityKey(boot));
    AddVersion(d, "firmware", session.cur_devVersion.load());
    if (boot) d.Add("boot_pid", Hex(session.Boot().DevicePid(), 4)).Add("answered", session.Boot().DevicePid() != 0);
    g_ui.json.Emit(d);
    // A boot loader that did not tell its product id does not answer:
    // erasing it would go to addresses it may not have.
    silent = boot && session.Boot().DevicePid() == 0;
    // A boot-mode flash of this record that stopped part-way last time
    // continues where it stopped, once what it wrote reads back intact.
    if (boot && !silent) {
      key = RecordKey(pkg.map, session.Boot().DevicePid());
      if (key) {
        key->backend = backend_name;
        key->device = platform::NarrowPath(session.m_hid.DevicePath());
        key->package = platform::NarrowPath(pkg.path);
        const std::optional<ResumeState> saved = LoadResumeState(*key);
        if (saved && SameRecord(*key, *saved) && !o.dry_run) {
          session.m_resumeFrom = saved->confirmed;
          screen.PrintLine(Text(Tx::kResuming, std::to_string(saved->confirmed), std::to_string(saved->length)));
        }
      }
    }
  }

  // The update on a worker of its own; this thread waits for its end or a stop.
  std::atomic<bool> done{true};
  std::thread worker;
  if (!no_controller && !silent && !session.StopRequested()) {
    done.store(false);
    worker = clock.Spawn([&] {
      session.Run();
      {
        std::lock_guard<std::mutex> lock(clock.Mutex());
        done.store(true);
      }
      clock.NotifyAll();
    });
    std::unique_lock<std::mutex> lock(clock.Mutex());
    clock.WaitUntil(lock, [&] { return done.load() || session.StopRequested(); }, std::nullopt);
  }

  const int signal = stop.First();
  if (signal != 0) {
    // Stopped by a signal: the worker stops at its next chunk; wait for
    // it, a bounded time, before telling what the controller holds. From
    // now on the screen is this thread's.
    observer.Close();
    screen.FinishLine();
    if (session.UpdateRunning()) g_ui.Line(Text(Tx::kStopping));
    {
      std::unique_lock<std::mutex> lock(clock.Mutex());
      clock.WaitUntil(lock, [&] { return done.load(); }, clock.Now() + platform::MsToUs(10000));
    }
    exit_code = cli::StopSignals::ExitCodeFor(signal);
    result = "stopped";
    const bool boot = session.m_hid.m_bBootMode.load() == 1;
    // The transfer's counters are read once the worker has ended.
    const bool ended = done.load();
    const std::uint32_t held = !ended ? 0 : boot ? session.m_confirmedBytes.load() : session.read_pos;
    const std::uint32_t total = ended ? session.m_imageLength : 0;
    cli::JsonLine s = event("stopped");
    s.Add("signal", signal == 15 ? "SIGTERM" : "SIGINT");
    if (!ended) {
      message = Text(Tx::kDidNotStop);
      PrintError(message);
      s.Add("state", "unknown");
    } else if (!confirmed) {
      message = Text(Tx::kStoppedUntouched);
      s.Add("state", "untouched");
    } else if (boot && held == 0) {
      message = Text(Tx::kStoppedErased);
      s.Add("state", "erased");
    } else {
      message = boot ? Text(Tx::kStoppedWritten, std::to_string(held), std::to_string(total))
                     : Text(Tx::kStoppedSent, std::to_string(held), std::to_string(total));
      s.Add("state", boot ? "written" : "sent").Add("bytes", static_cast<std::int64_t>(held));
    }
    g_ui.Line(message);
    if (confirmed && boot && key && held != 0 && held < key->length && ended) {
      key->confirmed = held;
      std::string why;
      if (SaveResumeState(*key, &why)) {
        g_ui.Line(Text(Tx::kResumeSaved, std::to_string(held)));
        s.Add("resume_from", static_cast<std::int64_t>(held));
      } else {
        PrintError(Text(Tx::kResumeNotSaved, why));
      }
    }
    g_ui.json.Emit(s);
  }
  // The worker's steps are each bounded: one that did not stop in time
  // still ends.
  clock.Join(worker);
  cli::SetStopTarget(nullptr, nullptr);
  screen.FinishLine();

  if (signal != 0) {
    // Reported above.
  } else if (silent) {
    message = Text(Tx::kNotAnswering);
    PrintError(message);
  } else if (!no_controller) {
    if (key) {
      const std::uint32_t held = session.m_confirmedBytes.load();
      if (session.LastOutcome() == UpdateOutcome::kSucceeded ||
          session.LastOutcome() == UpdateOutcome::kUnconfirmed) {
        ClearResumeState(*key);  // every chunk was taken: nothing to resume
      } else if (session.LastOutcome() == UpdateOutcome::kFailed && held != 0 && held < key->length) {
        key->confirmed = held;
        std::string why;
        if (SaveResumeState(*key, &why))
          screen.PrintLine(Text(Tx::kResumeSaved, std::to_string(held)));
        else
          PrintError(Text(Tx::kResumeNotSaved, why));
      }
    }
    const VerifyResult verified = session.LastVerify();
    if (verified != VerifyResult::kNotRun)
      g_ui.json.Emit(event("verify").Add("result", verified == VerifyResult::kVerified      ? "verified"
                                                   : verified == VerifyResult::kNotVerified ? "unconfirmed"
                                                                                            : "mismatch"));
    switch (session.LastOutcome()) {
      case UpdateOutcome::kSucceeded:
        exit_code = cli::kExitDone;
        result = "done";
        verify_key = verified == VerifyResult::kVerified ? "verified" : "off";
        if (verified == VerifyResult::kVerified) screen.PrintLine(Text(Tx::kVerified));
        break;
      case UpdateOutcome::kUnconfirmed:
        // Sent whole, not confirmed: the sentence was shown with the
        // notice. Not a failure, unless the caller needs the confirmation.
        result = "unconfirmed";
        verify_key = "unconfirmed";
        message = platform::ToUtf8(LookupText(kTextUnconfirmed));
        // The dialog's text breaks its line for a box: one line here.
        for (std::size_t at; (at = message.find("\r\n")) != std::string::npos;) message.replace(at, 2, " ");
        if (o.require_verified) {
          exit_code = cli::kExitFailed;
          PrintError(Text(Tx::kUpdateFailed) + ": " + Text(Tx::kUnconfirmedRequired));
        } else {
          exit_code = cli::kExitDone;
        }
        break;
      case UpdateOutcome::kCancelled:
        if (dry_run_stopped) {
          exit_code = cli::kExitDone;
          result = "dry-run";
        } else if (!refused.empty()) {
          exit_code = cli::kExitRefused;
          result = "refused";
          message = refused;
          PrintError(Text(Tx::kRefused) + ": " + refused);
        } else {
          exit_code = cli::kExitCancelled;
          result = "cancelled";
          message = Text(Tx::kCancelled);
          screen.PrintLine(message);
        }
        break;
      case UpdateOutcome::kRefused:
        exit_code = cli::kExitRefused;
        result = "refused";
        message = cli::Reason(session.LastFailure().empty() ? std::wstring(L"the package does not fit the controller")
                                                            : session.LastFailure());
        PrintError(Text(Tx::kRefused) + ": " + message);
        break;
      default:
        if (session.LastFailureCause() == FailureCause::kDisconnected) {
          message = Text(Tx::kUpdateFailed) + ": " + Text(Tx::kDisconnected);
          PrintError(message);
          break;
        }
        message = session.LastFailure().empty()
                      ? Text(Tx::kUpdateFailed)
                      : Text(Tx::kUpdateFailed) + ": " + cli::Reason(session.LastFailure());
        PrintError(message);
        break;
    }
  }
  if (no_controller && signal == 0) {
    PrintNoControllerHint(!o.simulate.empty());
    return Outcome(cli::kExitNoController, "no-controller", "no controller found");
  }
  return Outcome(exit_code, result, message, verify_key);
}

// --- Output files ---

// Trace lines to a file, remembering whether every one was written.
// --- flash --all: every attached controller at once ---

// One controller's update in `flash --all`: its session's observer, which
// prints one line per step with the controller's path in front, answers the
// questions (the file is the package given; the confirmation is asked of the
// user one controller at a time, or taken from --yes) and emits JSON lines
// that carry the path.
class AllObserver final : public UpdateObserver {
 public:
  AllObserver(const Options& o, const cli::PackageFile& pkg, std::wstring path, std::mutex& out_mutex)
      : o_(o), pkg_(pkg), path_(std::move(path)), name_(platform::NarrowPath(path_)), out_mutex_(out_mutex) {}

  void OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t product_id) override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    cli::JsonLine d("device");
    d.Add("path", name_).Add("personality", PersonalityKey(boot_loader));
    AddVersion(d, "firmware", version_word);
    if (boot_loader) d.Add("boot_pid", Hex(product_id, 4));
    g_ui.json.Emit(d);
  }
  std::optional<std::wstring> AskPackage() override { return pkg_.path; }
  bool AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) override {
    package_version_ = package_version;
    device_version_ = device_version;
    const bool known = device_version != VERSION_UNKNOWN && device_version != VERSION_NO_FIRMWARE;
    const int order = known ? CompareVersions(package_version, device_version) : 1;
    std::string text = name_ + ": " + platform::ToUtf8(LookupText(kTextNewFirmware)) + " " +
                       platform::ToUtf8(VersionText(package_version)) + " " +
                       platform::ToUtf8(LookupText(kTextCurrentIs)) + " " + DeviceVersionText(device_version);
    if (order < 0) text += " (" + Text(Tx::kDowngrade) + ")";
    std::lock_guard<std::mutex> lock(out_mutex_);
    bool ok = false;
    const char* by = "yes";
    if (o_.yes) {
      ok = order >= 0 || o_.force;  // a downgrade needs --force as well
      if (!ok) refusal_ = Text(Tx::kDowngradeNeedsForce);
    } else if (!o_.json && isatty(fileno(stdin))) {
      std::fprintf(stderr, "%s [y/N] ", text.c_str());
      std::fflush(stderr);
      char line[16];
      ok = std::fgets(line, sizeof line, stdin) && (line[0] == 'y' || line[0] == 'Y');
      by = "user";
    } else {
      by = "no-terminal";
    }
    g_ui.json.Emit(cli::JsonLine("answer").Add("path", name_).Add("ok", ok).Add("by", by));
    return ok;
  }
  void Tell(Notice notice) override {
    int text = kTextUpdateFailure;
    if (notice == Notice::kUseBootMode) text = kTextUseBootMode;
    if (notice == Notice::kNotRecognized) text = kTextNotRecognized;
    if (notice == Notice::kUpgraded) text = ConfirmedUpdateText(package_version_, device_version_);
    if (notice == Notice::kSentNotConfirmed) text = kTextUnconfirmed;
    std::lock_guard<std::mutex> lock(out_mutex_);
    g_ui.Line(name_ + ": " + platform::ToUtf8(LookupText(text)));
  }
  void OnProgress(Phase phase, int percent) override {
    if (phase != Phase::kWrite) return;  // the share of the image written
    // One line per tenth, so that eight controllers stay readable.
    const int step = percent / 10;
    if (step == last_step_) return;
    last_step_ = step;
    std::lock_guard<std::mutex> lock(out_mutex_);
    g_ui.Line(name_ + ": " + std::to_string(percent) + "%");
    g_ui.json.Emit(cli::JsonLine("progress").Add("path", name_).Add("percent", std::int64_t{percent}));
  }
  void OnImageSent() override {}
  void OnSucceeded() override {}
  void OnFailed(bool) override {}
  void OnIdle() override {}

  const std::string& Name() const { return name_; }
  const std::string& Refusal() const { return refusal_; }

 private:
  const Options& o_;
  const cli::PackageFile& pkg_;
  const std::wstring path_;
  const std::string name_;
  std::mutex& out_mutex_;
  int last_step_ = -1;
  std::string refusal_;  // written under out_mutex_, read once the worker has ended
  // The confirmed change, for the wording of the end (worker thread only).
  std::uint32_t package_version_ = 0;
  std::uint32_t device_version_ = VERSION_UNKNOWN;
};

const char* OutcomeKey(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::kSucceeded: return "done";
    case UpdateOutcome::kUnconfirmed: return "unconfirmed";
    case UpdateOutcome::kCancelled: return "cancelled";
    case UpdateOutcome::kRefused: return "refused";
    default: return "failed";
  }
}

// The result column of the --all summary, in the user's language.
std::string ResultWord(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::kSucceeded: return Text(Tx::kResultDone);
    case UpdateOutcome::kUnconfirmed: return Text(Tx::kResultUnconfirmed);
    case UpdateOutcome::kCancelled: return Text(Tx::kResultCancelled);
    case UpdateOutcome::kRefused: return Text(Tx::kResultRefused);
    default: return Text(Tx::kResultFailed);
  }
}

int CommandFlashAll(const Options& o, cli::Backend& backend, const cli::PackageFile& pkg,
                    const cli::StopSignals& stop) {
  const std::vector<Controller> found = FindControllers(*backend.bus);
  if (found.empty()) {
    PrintNoControllerHint(!o.simulate.empty());
    return Outcome(cli::kExitNoController, "no-controller", "no controller found");
  }
  platform::Clock& clock = *backend.clock;
  std::mutex out_mutex;
  struct One {
    const Controller* controller;
    std::unique_ptr<platform::HidBus> view;
    std::unique_ptr<AllObserver> observer;
    std::unique_ptr<UpdateSession> session;
    std::thread thread;
    UpdateOutcome outcome = UpdateOutcome::kNone;
    bool present = true;
  };
  std::vector<One> all(found.size());
  std::atomic<std::size_t> running{found.size()};
  for (std::size_t i = 0; i < found.size(); ++i) {
    One& one = all[i];
    one.controller = &found[i];
    one.view = cli::MakeOnePathBus(*backend.bus, found[i].path);
    one.observer = std::make_unique<AllObserver>(o, pkg, found[i].path, out_mutex);
    one.session = std::make_unique<UpdateSession>(*one.view, clock, *one.observer);
    one.session->m_verifyAfterWrite = o.verify;
    one.session->m_allowAwayFromImageBase = o.force;
  }
  // Each controller on its own thread, with its own session.
  for (One& one : all) {
    one.thread = clock.Spawn([&one, &running, &clock] {
      if (!one.session->Examine()) {
        one.present = false;
      } else {
        one.outcome = one.session->Run();
      }
      running.fetch_sub(1);
      clock.NotifyAll();
    });
  }
  // The first Ctrl-C is polled below and passed to every update; the
  // second still ends the program at once.
  cli::SetStopPolled(true);
  bool stopping = false;
  while (running.load() > 0) {
    {
      std::unique_lock<std::mutex> lock(clock.Mutex());
      clock.WaitUntil(lock, [&] { return running.load() == 0; }, clock.Now() + platform::MsToUs(100));
    }
    if (!stopping && stop.First() != 0) {
      stopping = true;  // every update stops at its next step
      for (One& one : all) one.session->RequestStop();
    }
  }
  for (One& one : all) clock.Join(one.thread);
  cli::SetStopPolled(false);
  if (stopping) g_ui.Line("");  // a progress line may be open

  // The summary: one row per controller.
  std::size_t succeeded = 0;
  std::size_t width = 4;
  for (const One& one : all) width = std::max(width, one.observer->Name().size());
  g_ui.Line("");
  // Columns padded by display width: a Chinese character takes two.
  auto pad = [](const std::string& text, std::size_t width) {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c & 0xC0) == 0x80) continue;
      shown += c >= 0xE0 ? 2 : 1;
    }
    return text + std::string(width > shown ? width - shown : 0, ' ');
  };
  g_ui.Line(pad(Text(Tx::kColumnPath), width) + "  " + pad(Text(Tx::kColumnPersonality), 11) + "  " +
            pad(Text(Tx::kColumnResult), 11) + "  " + Text(Tx::kColumnReason));
  for (const One& one : all) {
    const bool boot = one.controller->who == Personality::kBootLoader;
    const UpdateOutcome outcome = one.present ? one.outcome : UpdateOutcome::kFailed;
    std::string reason = one.present ? cli::Reason(one.session->LastFailure()) : Text(Tx::kNoLongerAttached);
    if (reason.empty()) reason = one.observer->Refusal();
    // A step cut short by the stop reads as a failure of that step.
    const bool ended_well = outcome == UpdateOutcome::kSucceeded ||
                            (outcome == UpdateOutcome::kUnconfirmed && !o.require_verified);
    if (stopping && !ended_well) reason = Text(Tx::kStoppedBySignal) + ": " + reason;
    if (ended_well) ++succeeded;
    g_ui.Line(pad(one.observer->Name(), width) + "  " + pad(Text(boot ? Tx::kBootLoaderShort : Tx::kUpdaterShort), 11) +
              "  " + pad(ResultWord(outcome), 11) + "  " + reason);
    cli::JsonLine r("result");
    r.Add("path", one.observer->Name()).Add("personality", PersonalityKey(boot)).Add("result", OutcomeKey(outcome));
    if (!reason.empty()) r.Add("message", reason);
    g_ui.json.Emit(r);
  }
  if (stopping) return Outcome(cli::StopSignals::ExitCodeFor(stop.First()), "stopped");
  const std::string tally = Text(Tx::kTally, std::to_string(succeeded), std::to_string(all.size()));
  g_ui.Line(tally);
  if (succeeded == all.size()) return Outcome(cli::kExitDone, "done", tally);
  // Cancelled everywhere: the user said no, nothing failed.
  const bool all_cancelled = std::all_of(all.begin(), all.end(), [](const One& one) {
    return one.present && one.outcome == UpdateOutcome::kCancelled;
  });
  if (all_cancelled) return Outcome(cli::kExitCancelled, "cancelled", tally);
  return Outcome(cli::kExitFailed, "failed", tally);
}

class FileTraceSink final : public platform::TraceSink {
 public:
  FileTraceSink(std::FILE* f, bool owns) : f_(f), owns_(owns) {}
  ~FileTraceSink() override { Close(); }
  void Write(const std::wstring& text) override {
    std::string bytes = platform::ToUtf8(text);
#ifndef _WIN32
    // The trace lines end as the Windows program writes them; a file on
    // this system ends its lines with LF alone.
    std::size_t to = 0;
    for (std::size_t from = 0; from < bytes.size(); ++from)
      if (!(bytes[from] == '\r' && from + 1 < bytes.size() && bytes[from + 1] == '\n')) bytes[to++] = bytes[from];
    bytes.resize(to);
#endif
    std::lock_guard<std::mutex> lock(mutex_);
    if (!f_) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size() || std::fflush(f_) != 0) failed_ = true;
  }
  // False when a line could not be written in full.
  bool Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!f_) return !failed_;
    if (std::fflush(f_) != 0 || std::ferror(f_)) failed_ = true;
    if (owns_ && std::fclose(f_) != 0) failed_ = true;
    f_ = nullptr;
    return !failed_;
  }

 private:
  std::mutex mutex_;
  std::FILE* f_;
  bool owns_;
  bool failed_ = false;
};

int Run(const std::vector<std::string>& argv) {
  // Before any thread starts: every thread inherits the blocked signals,
  // and only the watcher takes them.
  cli::StopSignals::BlockInThisThread();
  // The language first, so that a usage error is told in it too.
  for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    std::string lang;
    if (argv[i] == "--lang" && i + 1 < argv.size()) lang = argv[i + 1];
    else if (argv[i].rfind("--lang=", 0) == 0) lang = argv[i].substr(7);
    if (lang == "zh") platform::SetUiLanguageOverride([] { return platform::kLangZhCN; });
    if (lang == "en") platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
    // --json too, so that a usage error still ends with its outcome.
    if (argv[i] == "--json") g_ui.json.enabled = true;
  }
  Options o;
  std::string error;
  if (!cli::ParseOptions(argv, &o, &error)) {
    PrintError(error);
    std::fprintf(stderr, "%s\n", Text(Tx::kTryHelp).c_str());
    return Outcome(cli::kExitUsage, "usage", error);
  }
  // Under --json, standard output holds JSON lines only.
  std::FILE* text_out = o.json ? stderr : stdout;
  if (o.help) {
    std::fputs(cli::UsageText().c_str(), text_out);
    return Outcome(cli::kExitDone, "done");
  }
  if (o.version) {
    std::fprintf(text_out, "varnix-update 2.30\n");
    return Outcome(cli::kExitDone, "done");
  }
  if (o.lang == "zh") platform::SetUiLanguageOverride([] { return platform::kLangZhCN; });
  if (o.lang == "en") platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  g_ui.json.enabled = o.json;
  g_ui.human = o.json ? stderr : stdout;
  g_ui.quiet = o.quiet;

  cli::StopSignals stop([](int signal, int count) {
    if (cli::StopTarget(count)) return;
    // No update to stop, or the second signal: end now. The line may hold
    // a progress bar; end it first.
    static const char kEnd[] = "\n";
#ifdef _WIN32
    std::fputs(kEnd, stderr);
#else
    (void)!::write(2, kEnd, 1);
#endif
    std::_Exit(cli::StopSignals::ExitCodeFor(signal));
  });

  // The package is read and checked before any output file is opened, and
  // an output file that is the package is refused: nothing is truncated
  // before that.
  cli::PackageFile pkg;
  std::size_t record_count = 0;
  PackageProblem problem;
  const bool has_package = o.command == "info" || o.command == "flash";
  if (has_package) {
    if (const int code = OpenCheckedPackage(o.args[0], &pkg, &problem, &record_count); code != cli::kExitDone)
      return code;
    for (const std::string* out : {&o.record, &o.trace_file}) {
      if (!out->empty() && cli::IdOf(*out) == pkg.id) {
        const std::string what = (out == &o.record ? "--record " : "--trace-file ") + *out;
        PrintError(Text(Tx::kIsThePackage, what));
        return Outcome(cli::kExitUsage, "usage", what + " is the package");
      }
    }
  }
  if (!o.record.empty() && !o.trace_file.empty() && cli::SameFile(o.record, o.trace_file)) {
    PrintError(Text(Tx::kSameOutputFile));
    return Outcome(cli::kExitUsage, "usage", "--record and --trace-file name the same file");
  }

  std::unique_ptr<FileTraceSink> trace;
  if (!o.trace_file.empty()) {
    std::FILE* f = cli::OpenOutput(o.trace_file, &error);
    if (!f) {
      PrintError(Text(Tx::kCannotWrite, o.trace_file, error));
      return Outcome(cli::kExitUsage, "usage", "cannot write " + o.trace_file);
    }
    trace = std::make_unique<FileTraceSink>(f, /*owns=*/true);
  } else if (o.trace) {
    trace = std::make_unique<FileTraceSink>(stderr, /*owns=*/false);
  }
  platform::SetTraceSink(trace.get());
  std::FILE* record = nullptr;
  if (!o.record.empty() && o.command != "info") {
    record = cli::OpenOutput(o.record, &error);
    if (!record) {
      platform::SetTraceSink(nullptr);
      PrintError(Text(Tx::kCannotWrite, o.record, error));
      return Outcome(cli::kExitUsage, "usage", "cannot write " + o.record);
    }
  }

  int code = cli::kExitDone;
  bool record_ok = true;
  if (o.command == "info") {
    code = CommandInfo(o, pkg, record_count, problem);
  } else {
    cli::Backend backend;
    if (!cli::MakeBackend(o, record, &backend, &error)) {
      PrintError(error);
      code = Outcome(o.simulate.empty() ? cli::kExitFailed : cli::kExitUsage, "usage", error);
    } else if (o.command == "list") {
      code = CommandList(o, backend);
    } else if (o.command == "flash") {
      if (!problem.ok) {
        PrintError(o.args[0] + ": " + cli::Reason(problem.message));
        code = Outcome(cli::kExitRefused, "refused", cli::Reason(problem.message));
      } else {
        code = o.all ? CommandFlashAll(o, backend, pkg, stop) : CommandFlash(o, backend, pkg, stop);
      }
    } else {
      code = cli::RunWaitMode(o, backend, g_ui.human);
      if (stop.First() != 0) code = cli::StopSignals::ExitCodeFor(stop.First());
      Outcome(code, code == 0 ? "done" : stop.First() ? "stopped" : "no-controller");
    }
    if (backend.recorder) record_ok = backend.recorder->CloseFile();
  }
  platform::SetTraceSink(nullptr);
  const bool trace_ok = !trace || trace->Close();
  // A record or trace attached to a bug report must be whole, or say so.
  if (!record_ok) PrintError(Text(Tx::kIncomplete, "--record " + o.record));
  if (!trace_ok)
    PrintError(Text(Tx::kIncomplete, o.trace_file.empty() ? std::string("--trace") : "--trace-file " + o.trace_file));
  if ((!record_ok || !trace_ok) && code == cli::kExitDone) code = cli::kExitFailed;
  return code;
}

// Memory running out on this thread ends the run with a message and its
// JSON outcome, never an abort.
int RunGuarded(const std::vector<std::string>& argv) {
  try {
    return Run(argv);
  } catch (const std::bad_alloc&) {
    PrintError(Text(Tx::kOutOfMemory));
    return Outcome(cli::kExitFailed, "failed", "not enough memory");
  } catch (const std::system_error& e) {
    // A thread that could not start (no memory left for its stack).
    PrintError(Text(Tx::kOutOfMemory) + ": " + e.what());
    return Outcome(cli::kExitFailed, "failed", std::string("not enough memory: ") + e.what());
  }
}

}  // namespace

#ifdef _WIN32
// The command line as UTF-16, so that any file name reaches the program.
int wmain(int argc, wchar_t** wargv) {
  if (_isatty(_fileno(stdout))) SetConsoleOutputCP(CP_UTF8);
  if (_isatty(_fileno(stdin))) SetConsoleCP(CP_UTF8);
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(platform::ToUtf8(wargv[i]));
  return RunGuarded(argv);
}
#else
int main(int argc, char** argv) { return RunGuarded(std::vector<std::string>(argv, argv + argc)); }
#endif
