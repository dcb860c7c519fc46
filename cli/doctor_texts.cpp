/*
 * Words a Diagnosis for people, in English or Chinese, and supplies the fixed names that JSON
 * needs. Say picks the language of a sentence and Fill puts the values into it. The verdict
 * decides an interface's own line and its repair advice, while the checks and the result are drawn
 * from the whole diagnosis. VerdictKey and ErrnoName leave the language out, so their output is
 * the same for every user.
 */
#include "cli/doctor_texts.h"

#include <cerrno>
#include <cstdio>

#include "cli/cli_texts.h"
#include "cli/output.h"
#include "cli/version.h"
#include "platform/native_path.h"

namespace cli {

namespace {

// Where the result goes to Fill, both versions share one list of values, so they must have the
// same number of %s and take them in the same order.
std::string Say(const char* en, const char* zh) { return ChineseTexts() ? zh : en; }

// Replaces each %s in turn.
std::string Fill(std::string text, std::initializer_list<std::string> values) {
  std::size_t at = 0;
  for (const std::string& v : values) {
    // The search resumes behind the inserted value, so a %s inside a path or a name is not taken
    // for a place: "%s:%s" with "a%s" and "b" gives "a%s:b".
    at = text.find("%s", at);
    // Values beyond the last place are dropped; places beyond the last value stay in the text as
    // %s.
    if (at == std::string::npos) break;
    text.replace(at, 2, v);
    at += v.size();
  }
  return text;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string s;
  // The separator goes in front of an item once the string has content: "a" and "b" give "a, b",
  // and an empty list gives an empty string.
  for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

// Compares names exactly. A group the system has no name for is listed as its number and does not
// match.
bool InGroup(const SystemFacts& s, const char* name) {
  for (const std::string& g : s.groups)
    if (g == name) return true;
  return false;
}

std::string AcceptedIds() {
  char text[64];
  // The updater's product id is listed under two vendor ids, the boot loader's only under the
  // maker's. Three pairs of nine characters and two separators make 31, well within the buffer.
  std::snprintf(text, sizeof text, "%04x:%04x, %04x:%04x, %04x:%04x", kStVendorId, kUpdaterProductId,
                kMakerVendorId, kUpdaterProductId, kMakerVendorId, kBootLoaderProductId);
  return text;
}

// EmitJson in cli/doctor.cpp makes the same comparison for "placeholder_vendor_id", so the two
// must change together.
bool PlaceholderVendor() { return kMakerVendorId == 0xF055; }

}  // namespace

std::string ErrnoName(int error) {
  switch (error) {
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EBUSY: return "EBUSY";
    case ENODEV: return "ENODEV";
    case ENXIO: return "ENXIO";
    // A code without a name here keeps its number, for example "errno 5".
    default: return "errno " + std::to_string(error);
  }
}

// These strings are the values of "verdict" in the JSON lines, so renaming one breaks the programs
// that read them. The switch has no default, which lets a compiler warn about a new verdict
// without a key.
const char* VerdictKey(Verdict v) {
  switch (v) {
    case Verdict::kController: return "controller";
    case Verdict::kSilent: return "does-not-answer";
    case Verdict::kHeld: return "held";
    case Verdict::kNoAccess: return "no-access";
    case Verdict::kNotChannel: return "not-the-channel";
    case Verdict::kOtherMaker: return "other-vendor-id";
    case Verdict::kOtherIds: return "other-ids";
    case Verdict::kUnknown: return "unknown";
  }
  return "unknown";
}

std::string InterfacesHeading() { return Say("HID interfaces:", "HID 接口："); }
std::string NoInterfacesText() {
  return Say("  none: the system shows no HID interface at all",
             "  没有：系统中没有任何 HID 接口");
}

std::string VerdictText(const InterfaceFinding& f) {
  // For kOtherIds and kUnknown the personality is kRefused, and their branches do not use this
  // name.
  const std::string who = PersonalityName(f.personality);
  switch (f.verdict) {
    case Verdict::kController: {
      // A boot_pid of 0 means there is no product to name. The empty string still fills its %s, so
      // the values after it stay in place.
      const std::string product =
          f.boot_pid != 0 ? Fill(Say(" (product %s)", "（产品 %s）"), {Hex(f.boot_pid, 4)}) : std::string();
      return Fill(Say("%s%s, firmware %s: can be flashed", "%s%s，固件 %s：可以写入"),
                  {who, product, DeviceVersionText(f.version)});
    }
    case Verdict::kSilent:
      return Fill(Say("%s by its ids, but it does not answer: start it in its update mode again",
                      "按 USB 标识是%s，但没有应答：请重新让它进入升级模式"),
                  {who});
    case Verdict::kHeld:
      return Fill(Say("%s, held by another program of ours (another varnix-update or the desktop "
                      "program is using it): close that program first",
                      "%s，正被本软件的另一个程序占用（另一个 varnix-update 或桌面程序）：请先关闭该程序"),
                  {who});
    case Verdict::kNoAccess:
      // open_errno is 0 when the system gave no reason, as on systems where DescribeNode returns
      // empty facts; the plain word then stands in for the error.
      return Fill(Say("%s, but this user cannot open its node (%s)", "%s，但当前用户无法打开它的节点（%s）"),
                  {who, f.node.open_errno ? ErrnoText(f.node.open_errno) : Say("refused", "被拒绝")});
    case Verdict::kNotChannel: {
      // A negative interface number means it is not known; the JSON leaves the field out in that
      // case.
      const std::string n = f.details.interface_number >= 0 ? std::to_string(f.details.interface_number) : "?";
      return Fill(Say("interface %s of a composite controller (reports of %s/%s bytes): not its update "
                      "channel, left alone",
                      "复合设备控制器的接口 %s（报告 %s/%s 字节）：不是升级通道，不使用"),
                  {n, std::to_string(f.details.input_report_bytes), std::to_string(f.details.output_report_bytes)});
    }
    case Verdict::kOtherMaker:
      return Fill(Say("another vendor id: product %s is the %s's, but this build accepts it under vendor "
                      "id %s only",
                      "其他厂商标识：产品 %s 是%s的产品号，但本程序只接受厂商标识为 %s 的"),
                  {Hex(f.product_id, 4), who, Hex(kMakerVendorId, 4)});
    case Verdict::kOtherIds:
      return Say("other ids: not a controller", "其他标识：不是控制器");
    case Verdict::kUnknown:
      // Shares the return below with values outside the enumeration.
      break;
  }
  return Say("cannot be opened, and the system does not say its ids", "无法打开，系统也没有给出它的标识");
}

// Only kNoAccess and kOtherMaker get lines here. For kSilent and kHeld the advice is already part
// of VerdictText.
std::string FixText(const InterfaceFinding& f, const SystemFacts& s) {
  std::string t;
  if (f.verdict == Verdict::kNoAccess) {
    // DescribeNode looks up the listing and the file separately, which gives three cases: owner
    // and mode are known, the node is listed but stat failed, or neither, and then no line is
    // added.
    if (f.node.stat_known) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", f.node.mode);
      t += Fill(Say("      the node belongs to %s:%s with mode %s; you are %s (groups: %s)\n",
                    "      该节点属于 %s:%s，权限 %s；当前用户为 %s（所属组：%s）\n"),
                {f.node.owner, f.node.group, mode, s.user, Joined(s.groups)});
    } else if (f.node.known) {
      t += Say("      the node is missing from /dev: udev has not made it (yet)\n",
               "      /dev 中没有该节点：udev 还没有创建它\n");
    }
    // The second branch reads rule_files.front(), so the empty list has to be caught first. Its
    // last value is the hint about plugdev, left empty for a user who is in that group.
    if (s.udev && s.rule_files.empty())
      t += Say("      fix: the udev rule is not installed: install the varnix-update package (or copy\n"
               "      70-varnix-update.rules into /etc/udev/rules.d), then unplug the controller and plug it in again\n",
               "      解决：udev 规则没有安装：请安装 varnix-update 软件包（或把 70-varnix-update.rules\n"
               "      复制到 /etc/udev/rules.d），然后拔下控制器再重新插入\n");
    else if (s.udev)
      t += Fill(Say("      fix: the udev rule is installed (%s) but has not opened this node: unplug the\n"
                    "      controller and plug it in again (or run 'sudo udevadm trigger')%s\n",
                    "      解决：udev 规则已安装（%s），但还没有对该节点生效：请拔下控制器再重新插入\n"
                    "      （或运行 'sudo udevadm trigger'）%s\n"),
                {s.rule_files.front(),
                 InGroup(s, "plugdev") ? std::string()
                                       : Say("; from a remote login, add yourself to the group plugdev",
                                             "；远程登录时，请把自己加入 plugdev 组")});
  } else if (f.verdict == Verdict::kOtherMaker) {
    // The value suggested in both branches is the vendor id found on the device, not the one this
    // build has.
    if (PlaceholderVendor())
      t += Fill(Say("      this build carries the placeholder vendor id 0xf055, which no real boot loader has:\n"
                    "      build it for this controller with -DMAKER_VENDOR_ID=%s\n",
                    "      本程序使用的是占位厂商标识 0xf055，真实的引导程序都不会使用它：\n"
                    "      请用 -DMAKER_VENDOR_ID=%s 为该控制器重新构建\n"),
                {Hex(f.vendor_id, 4)});
    else
      t += Fill(Say("      if this is a Varnix controller, build for its maker with -DMAKER_VENDOR_ID=%s\n",
                    "      如果这是 Varnix 控制器，请用 -DMAKER_VENDOR_ID=%s 为其厂商重新构建\n"),
                {Hex(f.vendor_id, 4)});
  }
  return t;
}

std::string ChecksText(const Diagnosis& d) {
  const SystemFacts& s = d.system;
  std::string t = Say("Checks:\n", "检查：\n");
  // User and groups are filled in only where udev is set, so elsewhere both lines are left out
  // instead of being printed empty.
  if (s.udev) {
    if (s.rule_files.empty())
      t += Fill(Say("  udev rule: not installed (looked in %s)\n", "  udev 规则：没有安装（查找了 %s）\n"),
                {Joined(s.rule_dirs)});
    else
      t += Fill(Say("  udev rule: installed: %s\n", "  udev 规则：已安装：%s\n"), {Joined(s.rule_files)});
    t += Fill(Say("  user: %s (groups: %s)\n", "  用户：%s（所属组：%s）\n"), {s.user, Joined(s.groups)});
  }
  t += Fill(Say("  program: varnix-update %s; accepted USB ids %s\n", "  程序：varnix-update %s；接受的 USB 标识 %s\n"),
            {kProgramVersion, AcceptedIds()});
  if (PlaceholderVendor())
    t += Say("  vendor id: 0xf055 is a placeholder: this build finds the updater under 0483:5750 but no real\n"
             "  boot loader (build with -DMAKER_VENDOR_ID=0x.... for real hardware)\n",
             "  厂商标识：0xf055 是占位值：本程序能找到 0483:5750 的升级程序，但找不到真实的引导程序\n"
             "  （为真实硬件构建时请用 -DMAKER_VENDOR_ID=0x....）\n");
  else
    t += Fill(Say("  vendor id: %s (the maker's)\n", "  厂商标识：%s（厂商的）\n"), {Hex(kMakerVendorId, 4)});
  t += Fill(Say("  system: %s%s\n", "  系统：%s%s\n"),
            {s.system, d.emulated ? Say(" (the interfaces above are emulated: --simulate)",
                                        "（以上接口是模拟的：--simulate）")
                                  : std::string()});
  return t;
}

std::string ResultText(const Diagnosis& d) {
  // Uses the same test as Diagnosis::CanFlash, so this sentence and the exit code of `doctor`
  // agree.
  std::vector<std::string> ready;
  for (const InterfaceFinding& f : d.interfaces)
    if (f.verdict == Verdict::kController) ready.push_back(platform::NarrowPath(f.path));
  if (!ready.empty()) return Fill(Say("Result: a controller can be flashed: %s", "结果：可以写入控制器：%s"),
                                  {Joined(ready)});
  return Say("Result: no controller can be flashed", "结果：没有可以写入的控制器");
}

}  // namespace cli
