// varnix-update: the update dialog's logic in a terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/updatedlg.h"
#include "cli/backend.h"
#include "cli/options.h"
#include "cli/terminal_dialog_host.h"
#include "firmware/package.h"
#include "platform/language.h"
#include "platform/trace.h"
#include "platform/utf.h"
#if defined(VARNIX_HAVE_LINUX_BACKEND)
#include "platform/linux/linux_hid_bus.h"
#endif

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

using cli::Options;

void PrintError(const std::string& text) { std::fprintf(stderr, "varnix-update: %s\n", text.c_str()); }

const char* PersonalityName(Personality p) {
  switch (p) {
    case Personality::kAppUpdater:
      return "application-mode updater";
    case Personality::kBootLoader:
      return "boot loader";
    default:
      return "refused";
  }
}

void PrintNoControllerHint(bool simulated) {
  PrintError("no controller found");
  if (simulated) return;
#if defined(VARNIX_HAVE_LINUX_BACKEND)
  // A controller that is there but closed to this user is the usual case.
  for (const platform::HidrawNode& node : platform::ListHidrawNodes()) {
    if (!node.ids_known || node.open_errno == 0) continue;
    if (ClassifyIds(node.vendor_id, node.product_id) == Personality::kRefused) continue;
    std::fprintf(stderr, "  %s is a controller (%04x:%04x), but this user cannot open it: %s.\n",
                 node.devnode.c_str(), node.vendor_id, node.product_id, std::strerror(node.open_errno));
  }
#endif
  std::fprintf(stderr,
               "  Start the controller in its update mode (hold L+R+HOME while powering it on) and plug it in.\n"
               "  On Linux, the udev rule installed with the program gives the logged-in user access to\n"
               "  the controller's /dev/hidraw node; after installing it, unplug and replug the controller\n"
               "  (or run 'udevadm trigger'). Check the node with 'ls -l /dev/hidraw*'.\n");
}

int CommandInfo(const Options& o) {
  const std::wstring path = platform::FromUtf8(o.args[0]);
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(path, &bytes)) {
    PrintError(o.args[0] + ": cannot read the file");
    return cli::kExitFailed;
  }
  PackageProblem problem;
  const std::vector<PackageRecord> records = ParsePackage(bytes, &problem);
  std::printf("%s: %zu bytes, %zu record%s\n", o.args[0].c_str(), bytes.size(), records.size(),
              records.size() == 1 ? "" : "s");
  if (!records.empty())
    std::printf("  %-3s %10s  %-8s %-14s %-10s  %10s\n", "#", "offset", "pid", "version", "address", "length");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const firmware_Header& h = records[i].header;
    std::printf("  %-3zu %10lld  0x%04x   %-14s 0x%08x  %10u\n", i, static_cast<long long>(records[i].offset), h.pid,
                platform::ToUtf8(VersionText(h.version)).c_str(), h.address, h.length);
  }
  if (!problem.ok) {
    PrintError(o.args[0] + ": " + platform::ToUtf8(problem.message));
    return cli::kExitFailed;
  }
  return cli::kExitDone;
}

int CommandList(const Options& o, cli::Backend& backend) {
  int found = 0;
  backend.bus->EnumerateInterfaces([&](const std::wstring& path) {
    auto handle = backend.bus->Open(path, platform::OpenMode::kProbe);
    platform::HidAttributes attrs;
    if (!handle || !handle->GetAttributes(&attrs)) return true;
    const Personality who = ClassifyIds(attrs.vendor_id, attrs.product_id);
    if (who == Personality::kRefused) return true;
    ++found;
    std::printf("%s  %s  %04x:%04x\n", platform::ToUtf8(path).c_str(), PersonalityName(who), attrs.vendor_id,
                attrs.product_id);
    return true;
  });
  if (!found) {
    PrintNoControllerHint(!o.simulate.empty());
    return cli::kExitNoController;
  }
  return cli::kExitDone;
}

// --- Resume: where a failed boot-mode flash stopped, kept between runs ---

constexpr const char* kResumeMagic = "varnix-update resume 1";

struct ResumeState {
  std::uint32_t pid = 0;
  std::string package;  // absolute path, UTF-8
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t hash = 0;  // of the image bytes
  std::uint32_t confirmed = 0;
};

std::filesystem::path ResumeStatePath() {
#ifdef _WIN32
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base || !*base) return {};
  return std::filesystem::u8path(base) / "varnix-update" / "resume";
#else
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
    return std::filesystem::u8path(x) / "varnix-update" / "resume";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::filesystem::u8path(h) / ".local" / "state" / "varnix-update" / "resume";
  return {};
#endif
}

// FNV-1a, 64 bits: enough to tell a changed image from the one flashed.
std::uint64_t ImageHash(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

std::optional<ResumeState> LoadResumeState() {
  const std::filesystem::path path = ResumeStatePath();
  std::ifstream in(path);
  if (path.empty() || !in) return std::nullopt;
  auto ignored = [&](const wchar_t* why) -> std::optional<ResumeState> {
    TRACE_PLAIN(L"resume state %ls ignored: %ls\n", path.wstring().c_str(), why);
    return std::nullopt;
  };
  std::string line;
  if (!std::getline(in, line) || line != kResumeMagic) return ignored(L"not a resume state file");
  ResumeState st;
  int fields = 0;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return ignored(L"malformed line");
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
    const bool numeric = !value.empty() && end && *end == '\0';
    if (key == "package") {
      st.package = value;
    } else if (!numeric) {
      return ignored(L"malformed number");
    } else if (key == "pid") {
      st.pid = static_cast<std::uint32_t>(number);
    } else if (key == "offset") {
      st.offset = static_cast<std::int64_t>(number);
    } else if (key == "length") {
      st.length = static_cast<std::uint32_t>(number);
    } else if (key == "hash") {
      st.hash = number;
    } else if (key == "confirmed") {
      st.confirmed = static_cast<std::uint32_t>(number);
    } else {
      return ignored(L"unknown field");
    }
    ++fields;
  }
  if (fields != 6 || st.confirmed == 0 || st.confirmed >= st.length) return ignored(L"incomplete");
  return st;
}

void SaveResumeState(const ResumeState& st) {
  const std::filesystem::path path = ResumeStatePath();
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::trunc);
  out << kResumeMagic << "\npid 0x" << std::hex << st.pid << std::dec << "\npackage " << st.package << "\noffset "
      << st.offset << "\nlength " << st.length << "\nhash 0x" << std::hex << st.hash << std::dec << "\nconfirmed "
      << st.confirmed << "\n";
}

void ClearResumeState() {
  const std::filesystem::path path = ResumeStatePath();
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

// The record a boot loader with product id `pid` gets from the package, as
// the selection will pick it; nullopt when the package has none.
std::optional<ResumeState> RecordKey(const std::vector<std::uint8_t>& bytes, const std::string& package,
                                     std::uint32_t pid) {
  std::int64_t offset = 0;
  if (IsAltLayoutPid(pid)) {
    PackageProblem problem;
    offset = -1;
    for (const PackageRecord& r : ParsePackage(bytes, &problem))
      if (r.header.pid == pid) {
        offset = r.offset;
        break;
      }
    if (offset < 0) return std::nullopt;
  }
  if (offset + static_cast<std::int64_t>(firmware_Header::kSize) > static_cast<std::int64_t>(bytes.size()))
    return std::nullopt;
  const firmware_Header h = firmware_Header::Parse(bytes.data() + offset);
  const std::int64_t image = offset + static_cast<std::int64_t>(firmware_Header::kSize);
  if (image + h.length > static_cast<std::int64_t>(bytes.size())) return std::nullopt;
  ResumeState key;
  key.pid = pid;
  key.package = package;
  key.offset = offset;
  key.length = h.length;
  key.hash = ImageHash(bytes.data() + image, h.length);
  return key;
}

bool SameRecord(const ResumeState& a, const ResumeState& b) {
  return a.pid == b.pid && a.package == b.package && a.offset == b.offset && a.length == b.length &&
         a.hash == b.hash;
}

int CommandFlash(const Options& o, cli::Backend& backend) {
  // Check the whole package before the device is touched, so a bad file is
  // reported before anything is erased.
  std::error_code ec;
  const std::filesystem::path package = std::filesystem::absolute(std::filesystem::u8path(o.args[0]), ec);
  std::vector<std::uint8_t> bytes;
  if (ec || !ReadWholeFile(package.wstring(), &bytes)) {
    PrintError(o.args[0] + ": cannot read the file");
    return cli::kExitFailed;
  }
  PackageProblem problem;
  ParsePackage(bytes, &problem);
  if (!problem.ok) {
    PrintError(o.args[0] + ": " + platform::ToUtf8(problem.message));
    return cli::kExitFailed;
  }

  cli::TerminalOptions topts;
  topts.out_is_terminal = isatty(fileno(stdout));
  topts.in_is_terminal = isatty(fileno(stdin));
  topts.assume_yes = o.yes;
  topts.package_path = package.wstring();
  cli::TerminalDialogHost host(*backend.clock, topts);

  platform::Services services{backend.bus, &host, backend.clock};
  bool no_controller = false;
  int exit_code = cli::kExitFailed;
  std::optional<ResumeState> key;  // the boot loader's record, for resuming
  {
    CUpdateDlg dlg(services);
    dlg.m_verifyAfterWrite = o.verify;
    dlg.m_onUpdateEnded = [&](UpdateOutcome) { host.EndDialog(0); };
    host.SetAfterInit([&] {
      if (!host.ItemEnabled(platform::kIdUpdateButton)) {
        no_controller = true;
        host.EndDialog(0);
        return;
      }
      // A boot-mode flash of this record that stopped part-way last time
      // continues where it stopped, once what it wrote reads back intact.
      if (dlg.m_hid.m_bBootMode.load() == 1) {
        key = RecordKey(bytes, platform::ToUtf8(package.wstring()), dlg.m_devicePid);
        const std::optional<ResumeState> saved = LoadResumeState();
        if (key && saved && SameRecord(*key, *saved)) {
          dlg.m_resumeFrom = saved->confirmed;
          host.PrintLine("Resuming: " + std::to_string(saved->confirmed) + " of " + std::to_string(saved->length) +
                         " bytes were written last time; checking them first.");
        }
      }
      host.Post([&] { dlg.OnCommand(platform::kIdUpdateButton, 0 /*BN_CLICKED*/); });
    });
    dlg.DoModal();
    if (key) {
      const std::uint32_t confirmed = dlg.m_confirmedBytes.load();
      if (dlg.LastOutcome() == UpdateOutcome::kSucceeded) {
        ClearResumeState();
      } else if (dlg.LastOutcome() == UpdateOutcome::kFailed && confirmed != 0 && confirmed < key->length) {
        key->confirmed = confirmed;
        SaveResumeState(*key);
        host.PrintLine("The same command continues this flash from byte " + std::to_string(confirmed) + ".");
      }
    }
    switch (dlg.LastOutcome()) {
      case UpdateOutcome::kSucceeded:
        exit_code = cli::kExitDone;
        if (dlg.LastVerify() == VerifyResult::kVerified)
          host.PrintLine("Verified: the controller holds the firmware that was written.");
        else if (dlg.LastVerify() == VerifyResult::kNotVerified)
          host.PrintLine("Not verified: the controller did not let the firmware be read back.");
        break;
      case UpdateOutcome::kCancelled:
        host.PrintLine("Cancelled: nothing was written.");
        break;
      case UpdateOutcome::kRefused:
        PrintError("refused: " + (dlg.LastFailure().empty() ? std::string("the package does not fit the controller")
                                                             : platform::ToUtf8(dlg.LastFailure())));
        break;
      default:
        if (!no_controller)
          PrintError("update failed" +
                     (dlg.LastFailure().empty() ? std::string() : ": " + platform::ToUtf8(dlg.LastFailure())));
        break;
    }
  }
  if (no_controller) {
    PrintNoControllerHint(!o.simulate.empty());
    return cli::kExitNoController;
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!cli::ParseOptions(argc, argv, &o, &error)) {
    PrintError(error);
    std::fprintf(stderr, "Try 'varnix-update --help'.\n");
    return cli::kExitUsage;
  }
  if (o.help) {
    std::fputs(cli::UsageText(), stdout);
    return cli::kExitDone;
  }
  if (o.version) {
    std::printf("varnix-update 2.30\n");
    return cli::kExitDone;
  }

  std::unique_ptr<platform::StreamTraceSink> trace;
  if (!o.trace_file.empty()) {
    std::FILE* f = std::fopen(o.trace_file.c_str(), "w");
    if (!f) {
      PrintError("cannot write " + o.trace_file);
      return cli::kExitUsage;
    }
    trace = std::make_unique<platform::StreamTraceSink>(f, /*owns=*/true);
  } else if (o.trace) {
    trace = std::make_unique<platform::StreamTraceSink>(stderr);
  }
  platform::SetTraceSink(trace.get());
  if (o.lang == "zh") platform::SetUiLanguageOverride([] { return platform::kLangZhCN; });
  if (o.lang == "en") platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });

  int code = cli::kExitDone;
  if (o.command == "info") {
    code = CommandInfo(o);
  } else {
    cli::Backend backend;
    if (!cli::MakeBackend(o, &backend, &error)) {
      PrintError(error);
      code = o.simulate.empty() ? cli::kExitFailed : cli::kExitUsage;
    } else if (o.command == "list") {
      code = CommandList(o, backend);
    } else if (o.command == "flash") {
      code = CommandFlash(o, backend);
    } else {
      code = cli::RunWaitMode(o, backend);
    }
  }
  platform::SetTraceSink(nullptr);
  return code;
}
