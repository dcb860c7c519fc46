// varnix-update: the update dialog's logic in a terminal.
#include <cstdio>
#include <cstring>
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
  ResetProcessState();
  bool no_controller = false;
  int exit_code = cli::kExitFailed;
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
      host.Post([&] { dlg.OnCommand(platform::kIdUpdateButton, 0 /*BN_CLICKED*/); });
    });
    dlg.DoModal();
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
