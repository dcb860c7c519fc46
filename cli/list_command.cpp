// list: each controller examined with a session of its own on a view of
// the bus that shows it only; nothing of the examination itself is shown.
#include <cstdio>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/discovery.h"
#include "cli/flash_session.h"
#include "cli/output.h"
#include "platform/native_path.h"
#include "platform/utf.h"

namespace cli {

namespace {
// The alternate test comes first, so 0x3009 is shown as its number only when IsAltLayoutPid does
// not claim it; the remaining ids get the default name.
std::string LayoutName(std::uint32_t boot_pid) {
  if (IsAltLayoutPid(boot_pid)) return Text(Tx::kLayoutAlternate);
  return boot_pid == 0x3009 ? "0x3009" : Text(Tx::kLayoutDefault);
}
}  // namespace

// Prints and emits one entry per controller found, then one outcome. A controller that does not
// answer is still listed and leaves the exit code at 0; finding none gives 3.
int CommandList(const Options& o, Backend& backend) {
  Output& out = Out();
  const std::vector<Controller> found = FindControllers(*backend.bus);
  for (const Controller& c : found) {
    // Owned by this iteration, so the view outlives the examination that works on it and is gone
    // before the next controller's.
    std::unique_ptr<platform::HidBus> one = MakeOnePathBus(*backend.bus, c.path);
    const ControllerFacts p = ExamineQuietly(*one, *backend.clock);
    const bool answered = p.present && p.Answered();
    const bool boot = c.personality == Personality::kBootLoader;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendor_id, c.product_id);
    std::string line = platform::NarrowPath(c.path) + "  " + PersonalityName(c.personality) + "  " + ids;
    // Only a silent boot loader is reported as not answering; a silent controller of another
    // personality takes the other branch and shows what DeviceVersionText makes of p.version.
    if (!answered && boot) {
      line += "  " + Text(Tx::kDoesNotAnswer);
    } else {
      line += "  " + Text(Tx::kFirmwareWord) + " " + DeviceVersionText(p.version);
      if (boot)
        line += "  pid " + Hex(p.boot_pid, 4) + "  " + Text(Tx::kLayoutWord) + " " + LayoutName(p.boot_pid) +
                " (" + Text(Tx::kImageAt, Hex(p.image_base, 8), Hex(p.version_address, 8)) + ")";
    }
    if (!out.quiet) {
      std::fprintf(out.human, "%s\n", line.c_str());
      std::fflush(out.human);
    }
    JsonLine j("controller");
    j.Add("path", platform::ToUtf8(c.path))
        .Add("personality", PersonalityKey(boot))
        .Add("vendor_id", Hex(c.vendor_id, 4))
        .Add("product_id", Hex(c.product_id, 4))
        .Add("answered", answered);
    // Without an answer the key stays in the line with null, so a reader can count on finding
    // "firmware".
    AddVersion(j, "firmware", answered ? p.version : VERSION_UNKNOWN);
    // These four keys are left out, not set to null, when there is no boot loader or no answer.
    if (boot && answered) {
      j.Add("boot_pid", Hex(p.boot_pid, 4))
          .Add("layout", IsAltLayoutPid(p.boot_pid) ? "alternate" : LayoutName(p.boot_pid));
      j.Add("image_address", Hex(p.image_base, 8)).Add("version_address", Hex(p.version_address, 8));
    }
    out.json.Emit(j);
  }
  if (found.empty()) {
    PrintNoControllerHint(!o.simulate.empty());
    return out.Outcome(kExitNoController, "no-controller", "no controller found");
  }
  return out.Outcome(kExitDone, "done");
}

}  // namespace cli
