/*
 * Gives each HID interface of the bus a verdict by elimination: ids first, then access, then
 * report sizes, and only what is left is asked to answer. Diagnose stores the findings in a
 * Diagnosis, and the text and the JSON are both written from it without touching the bus again, so
 * they describe the same moment. CommandDoctor runs these steps in order and takes its exit code
 * from whether an interface reached Verdict::kController.
 */
#include "cli/doctor.h"

#include <memory>

#include "cli/doctor_texts.h"
#include "cli/flash_session.h"
#include "cli/output.h"
#include "cli/version.h"
#include "platform/native_path.h"
#include "platform/one_path_bus.h"
#include "platform/utf.h"

namespace cli {

namespace {

// The controller's channel carries 64-byte reports both ways; an interface
// of the same device with other report sizes (a keyboard's, a gamepad's) is
// not it, and nothing must be written to it.
bool NotTheChannel(const platform::HidInterfaceDetails& d) {
  // A size of 0 rules nothing out: 0/64 goes on to the probe, while 8/64 is refused.
  return (d.input_report_bytes != 0 && d.input_report_bytes != 64) ||
         (d.output_report_bytes != 0 && d.output_report_bytes != 64);
}

// The personality these ids would have under an accepted vendor id.
Personality UnderAnotherVendor(std::uint16_t product_id) {
  if (product_id == kBootLoaderProductId) return Personality::kBootLoader;
  if (product_id == kUpdaterProductId) return Personality::kAppUpdater;
  return Personality::kRefused;
}

// Expects accepted ids and an interface that has already opened for probing. It sets the verdict,
// and the version and boot_pid only when the controller answered.
void Examine(platform::HidBus& bus, platform::Clock& clock, InterfaceFinding& f) {
  platform::OpenStatus status = platform::OpenStatus::kFailed;
  // Another program of ours holds the controller (on Windows, by its lock
  // alone), or another program its interface.
  std::unique_ptr<platform::ControllerHold> held = bus.HoldController(f.path, &status);
  // The hold was taken just for its status. It is let go before the next open, so this program
  // cannot meet its own hold there.
  held.reset();
  // A busy status from the hold is final and must not be overwritten by the second attempt.
  // Failures other than kBusy decide nothing here; they show up below as a controller that does
  // not answer.
  if (status != platform::OpenStatus::kBusy) {
    std::unique_ptr<platform::HidHandle> hold = bus.TryOpen(f.path, platform::OpenMode::kWrite, &status);
    hold.reset();
  }
  if (status == platform::OpenStatus::kBusy) {
    f.verdict = Verdict::kHeld;
    return;
  }
  // The questions go through a bus made for this one path, so with two controllers attached each
  // finding gets its own answer.
  std::unique_ptr<platform::HidBus> one = platform::MakeOnePathBus(bus, f.path);
  const ControllerFacts facts = ExamineQuietly(*one, clock);
  if (facts.present && facts.Answered()) {
    f.verdict = Verdict::kController;
    f.version = facts.version;
    f.boot_pid = facts.boot_pid;
  } else {
    f.verdict = Verdict::kSilent;
  }
}

}  // namespace

bool Diagnosis::CanFlash() const {
  for (const InterfaceFinding& f : interfaces)
    if (f.verdict == Verdict::kController) return true;
  return false;
}

Diagnosis Diagnose(platform::HidBus& bus, platform::Clock& clock, bool system_bus) {
  Diagnosis d;
  d.emulated = !system_bus;
  d.system = GatherSystemFacts();
  std::vector<std::wstring> paths;
  // The paths are collected first, so no interface is opened from inside the enumeration callback.
  bus.EnumerateInterfaces([&](const std::wstring& path) {
    paths.push_back(path);
    return true;
  });
  for (const std::wstring& path : paths) {
    InterfaceFinding f;
    f.path = path;
    f.details_known = bus.Describe(path, &f.details);
    if (system_bus) f.node = DescribeNode(platform::NarrowPath(path));
    std::unique_ptr<platform::HidHandle> probe = bus.Open(path, platform::OpenMode::kProbe);
    const bool opened = probe != nullptr;
    platform::HidAttributes attrs;
    // Ids read from the open handle come first. The node's ids are the fallback that lets an
    // interface this user cannot open end as kNoAccess instead of kUnknown.
    if (probe && probe->GetAttributes(&attrs)) {
      f.ids_known = true;
      f.vendor_id = attrs.vendor_id;
      f.product_id = attrs.product_id;
    } else if (f.node.ids_known) {
      f.ids_known = true;
      f.vendor_id = f.node.vendor_id;
      f.product_id = f.node.product_id;
    }
    // Closed before Examine opens the same path for writing; `opened` keeps what the tests below
    // need to know.
    probe.reset();
    // The order of these tests matters: ids are judged before access, so a foreign device that
    // cannot be opened is kOtherIds and brings no advice about permissions.
    if (!f.ids_known) {
      f.verdict = Verdict::kUnknown;
    } else if ((f.personality = ClassifyIds(f.vendor_id, f.product_id)) == Personality::kRefused) {
      // The pair was refused, so the product id is judged alone. A known one turns the finding
      // into kOtherMaker with that personality; another one leaves kRefused and kOtherIds.
      f.personality = UnderAnotherVendor(f.product_id);
      f.verdict = f.personality == Personality::kRefused ? Verdict::kOtherIds : Verdict::kOtherMaker;
    } else if (!opened) {
      f.verdict = Verdict::kNoAccess;
    } else if (f.details_known && NotTheChannel(f.details)) {
      f.verdict = Verdict::kNotChannel;
    } else {
      Examine(bus, clock, f);
    }
    d.interfaces.push_back(std::move(f));
  }
  return d;
}

std::string DoctorText(const Diagnosis& d) {
  std::string text = InterfacesHeading() + "\n";
  if (d.interfaces.empty()) text += NoInterfacesText() + "\n";
  for (const InterfaceFinding& f : d.interfaces) {
    char ids[16] = "????:????";
    // Two 16-bit ids print as nine characters, which fit the buffer with the closing zero; without
    // known ids the question marks stay.
    if (f.ids_known) std::snprintf(ids, sizeof ids, "%04x:%04x", f.vendor_id, f.product_id);
    text += "  " + platform::NarrowPath(f.path) + "  " + ids + "  " + VerdictText(f) + "\n";
    text += FixText(f, d.system);
  }
  text += ChecksText(d);
  text += ResultText(d) + "\n";
  return text;
}

namespace {

void EmitJson(const Diagnosis& d) {
  Output& out = Out();
  for (const InterfaceFinding& f : d.interfaces) {
    JsonLine j("interface");
    j.Add("path", platform::ToUtf8(f.path));
    if (f.ids_known)
      j.Add("vendor_id", Hex(f.vendor_id, 4)).Add("product_id", Hex(f.product_id, 4));
    else
      j.AddNull("vendor_id").AddNull("product_id");
    j.Add("verdict", VerdictKey(f.verdict));
    // Also written for kOtherMaker, where it tells what the product id would mean under an
    // accepted vendor, so a reader must look at the verdict too.
    if (f.personality != Personality::kRefused)
      j.Add("personality", PersonalityKey(f.personality == Personality::kBootLoader));
    if (f.verdict == Verdict::kController) {
      AddVersion(j, "firmware", f.version);
      if (f.boot_pid != 0) j.Add("boot_pid", Hex(f.boot_pid, 4));
    }
    if (f.details_known) {
      if (f.details.interface_number >= 0) j.Add("interface_number", std::int64_t{f.details.interface_number});
      if (!f.details.port.empty()) j.Add("port", platform::ToUtf8(f.details.port));
      if (f.details.input_report_bytes) j.Add("input_report_bytes", std::int64_t{f.details.input_report_bytes});
      if (f.details.output_report_bytes) j.Add("output_report_bytes", std::int64_t{f.details.output_report_bytes});
    }
    if (f.node.known && f.node.open_errno != 0) j.Add("open_error", ErrnoName(f.node.open_errno));
    if (f.node.stat_known) {
      char mode[8];
      // Sent as a string, so that octal 0660 stays "0660" and does not turn into the number 432.
      std::snprintf(mode, sizeof mode, "%04o", f.node.mode);
      j.Add("owner", f.node.owner).Add("group", f.node.group).Add("mode", mode);
    }
    out.json.Emit(j);
  }
  const SystemFacts& s = d.system;
  JsonLine sys("checks");
  sys.Add("program_version", kProgramVersion)
      .Add("maker_vendor_id", Hex(kMakerVendorId, 4))
      .Add("placeholder_vendor_id", kMakerVendorId == 0xF055)
      .Add("system", s.system)
      .Add("emulated", d.emulated);
  if (s.udev) {
    // Each string starts as the bracket alone, so a size above 1 means an item is already there
    // and a comma is due. With no items the result is "[]".
    std::string files = "[", groups = "[";
    // Appended piece by piece: the Release build's -Werror=restrict
    // misreads a chain of string + string here.
    for (const std::string& f : s.rule_files) {
      if (files.size() > 1) files += ',';
      files += JsonLine::Quote(f);
    }
    for (const std::string& g : s.groups) {
      if (groups.size() > 1) groups += ',';
      groups += JsonLine::Quote(g);
    }
    sys.Add("udev_rule_installed", !s.rule_files.empty()).AddRaw("udev_rule_files", files + "]");
    sys.Add("user", s.user).AddRaw("groups", groups + "]");
  }
  out.json.Emit(sys);
}

}  // namespace

int CommandDoctor(const Options& o, Backend& backend) {
  Output& out = Out();
  const Diagnosis d = Diagnose(*backend.bus, *backend.clock, o.simulate.empty());
  // Quiet drops only the text; EmitJson and the exit code follow either way. The flush puts the
  // text out before EmitJson starts.
  if (!out.quiet) {
    std::fputs(DoctorText(d).c_str(), out.human);
    std::fflush(out.human);
  }
  EmitJson(d);
  if (d.CanFlash()) return out.Outcome(kExitDone, "done");
  return out.Outcome(kExitNoController, "no-controller", "no controller can be flashed");
}

}  // namespace cli
