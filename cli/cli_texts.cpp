/*
 * Gives the terminal its texts in Chinese or English, choosing the language at each call. Fixed
 * messages come from kTexts by their Tx number, with values put into their "%s" marks. Reasons
 * from the update core arrive as finished English sentences, so Reason works backwards: it tries
 * the forms of kReasons in turn, MatchReason cuts the values out of the sentence, and the Chinese
 * form is filled with them. The English forms must therefore follow the core's wording to the
 * letter. Errno texts and the reading of a yes answer depend on the same language choice.
 */
#include "cli/cli_texts.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/language.h"
#include "platform/utf.h"

namespace cli {

namespace {
// English first, the reverse of the dialog's TextPair; two texts swapped in a row would still
// compile and show the wrong language.
struct Pair {
  const char* en;
  const char* zh;
};

// Text uses a Tx as the row number, so the rows must stand in the order of the Tx values, and a
// new text goes at the same place in both. Repeated texts such as "boot loader" and "refused" are
// separate rows, so each can be reworded alone. "%s" carries no number: both languages of a row
// have to take their values in the same order.
const Pair kTexts[] = {
    {"OK to flash? [y/N] ", "确定写入固件吗？[y/N] "},
    {"OK (--yes)", "确定 (--yes)"},
    {"Cancel (no terminal to ask; give --yes to confirm)", "取消（没有终端可询问；用 --yes 确认）"},
    {"Cancelled: nothing was written.", "已取消：没有写入任何内容。"},
    {"Dry run: stopping before the confirmation; nothing was written.", "试运行：在确认前停止，没有写入任何内容。"},
    {"Verified: the controller holds the firmware that was written.", "已校验：控制器中的固件与写入的一致。"},
    {"Not verified: the controller did not let the firmware be read back.", "未校验：控制器不允许读回固件。"},
    {"unknown", "未知"},
    {"no valid firmware", "没有有效固件"},
    {"downgrade", "降级"},
    {"same version", "相同版本"},
    {"Note: this record is for product %s, the boot loader is product %s.",
     "注意：此记录适用于产品 %s，而引导程序的产品为 %s。"},
    {"the record is for product %s, a controller of another family (boot loader %s); give --force to flash it anyway",
     "此记录适用于产品 %s，属于另一系列的控制器（引导程序 %s）；如仍要写入，请加 --force"},
    {"this is a downgrade; with --yes it needs --force as well", "这是降级；使用 --yes 时还需要 --force"},
    {"the controller does not answer: unplug it, start it in its update mode again and retry",
     "控制器没有应答：请拔下，重新进入升级模式后再试"},
    {"Stopping at the next chunk (press Ctrl-C again to quit at once)...",
     "将在下一个数据块处停止（再按 Ctrl-C 立即退出）……"},
    {"Stopped: the controller is untouched.", "已停止：控制器未被改动。"},
    {"Stopped: the controller's firmware area is erased; flash it again.",
     "已停止：控制器的固件区已擦除；请重新写入。"},
    {"Stopped: the controller holds %s of %s bytes of the new firmware; flash it again.",
     "已停止：控制器已写入新固件 %s / %s 字节；请重新写入。"},
    {"Stopped: %s of %s bytes were sent; the update did not finish, flash it again.",
     "已停止：已发送 %s / %s 字节；升级未完成，请重新写入。"},
    {"Resume point saved: the same command continues from byte %s.", "已保存续传点：同一命令将从第 %s 字节继续。"},
    {"The resume point could not be saved (%s): the next flash starts from the beginning.",
     "无法保存续传点（%s）：下次将从头开始写入。"},
    {"Resuming: %s of %s bytes were written last time; checking them first.",
     "续传：上次已写入 %s / %s 字节；先进行检查。"},
    {"the check found other data: starting over", "检查发现数据不一致：从头开始"},
    {"the check could not read the controller back: starting over", "检查无法读回控制器中的数据：从头开始"},
    {"the controller was disconnected", "控制器已断开连接"},
    {"Waiting for a controller (Ctrl-C to stop)...", "正在等待控制器（按 Ctrl-C 停止）……"},
    {"Controller: ", "控制器："},
    {"Several controllers are attached; which one? [1-%s] ", "连接了多个控制器；选择哪一个？[1-%s] "},
    {"erasing", "擦除中"},
    {"writing", "写入中"},
    {"verifying", "校验中"},
    {"no controller found", "没有找到控制器"},
    {"  Start the controller in its update mode (hold L+R+HOME while powering it on) and plug it in.\n"
     "  On Linux, the udev rule installed with the program gives the logged-in user access to\n"
     "  the controller's /dev/hidraw node; after installing it, unplug and replug the controller\n"
     "  (or run 'udevadm trigger'). Check the node with 'ls -l /dev/hidraw*'.\n"
     "  'varnix-update doctor' lists every HID interface and says why each is or is not taken.\n",
     "  请让控制器进入升级模式（开机时按住 L+R+HOME）并插入。\n"
     "  在 Linux 上，随程序安装的 udev 规则让登录的用户可以访问控制器的 /dev/hidraw 节点；\n"
     "  安装规则后请拔下并重新插入控制器（或运行 'udevadm trigger'）。可用 'ls -l /dev/hidraw*' 查看节点。\n"
     "  'varnix-update doctor' 会列出每个 HID 接口，并说明它能否使用及原因。\n"},
    {"update failed", "升级失败"},
    {"refused", "已拒绝"},
    {"Several controllers are attached:", "连接了多个控制器："},
    {"choose one with --device PATH", "请用 --device PATH 选择一个"},
    {"no controller at %s (see 'varnix-update list')", "%s 处没有控制器（见 'varnix-update list'）"},
    {"cannot read the file: %s", "无法读取文件：%s"},
    {"is not a regular file", "不是普通文件"},
    {"is a directory, not a package file", "是文件夹，不是固件包文件"},
    {"%s is the package; choose another file", "%s 就是固件包；请选择另一个文件"},
    {"%s: not everything could be written; it is incomplete", "%s：未能全部写入；内容不完整"},
    {"application-mode updater", "应用模式升级器"},
    {"boot loader", "引导程序"},
    {"firmware", "固件"},
    {"does not answer", "没有应答"},
    {"layout", "布局"},
    {"alternate (CRC on writes)", "另一布局（写入带 CRC）"},
    {"default", "默认"},
    {"image %s, version word %s", "映像 %s，版本字 %s"},
    {" at ", " 位于 "},
    {"%s needs a value", "%s 需要一个值"},
    {"%s takes no value", "%s 不带值"},
    {"--lang takes zh or en, not '%s'", "--lang 只接受 zh 或 en，而不是“%s”"},
    {"unknown option '%s'", "未知选项“%s”"},
    {"--virtual-time needs --simulate", "--virtual-time 需要 --simulate"},
    {"--all and --dry-run exclude each other", "--all 与 --dry-run 不能同时使用"},
    {"--all and --device exclude each other", "--all 与 --device 不能同时使用"},
    {"--all goes with flash", "--all 只能与 flash 一起使用"},
    {"--quiet and --trace (-v) exclude each other", "--quiet 与 --trace (-v) 不能同时使用"},
    {"'%s' takes no arguments", "“%s”不带参数"},
    {"'%s' takes one PACKAGE", "“%s”需要一个固件包（PACKAGE）"},
    {"unknown command '%s'", "未知命令“%s”"},
    {"Try 'varnix-update --help'.", "请运行“varnix-update --help”查看用法。"},
    {"--record and --trace-file name the same file", "--record 与 --trace-file 指向同一个文件"},
    {"cannot write %s: %s", "无法写入 %s：%s"},
    {"not enough memory", "内存不足"},
    {"cancelled: no controller was chosen", "已取消：没有选择控制器"},
    {"'%s' is not in the list: type a number from 1 to %s", "“%s”不在列表中：请输入 1 到 %s 之间的数字"},
    {"%s bytes, %s records", "%s 字节，%s 条记录"},
    {"%s bytes, %s record", "%s 字节，%s 条记录"},
    {"  #       offset  pid      version        address         length",
     "  序号      偏移  产品     版本           地址              长度"},
    {"the update did not stop in time; the controller's state is unknown", "更新未能及时停止；控制器的状态未知"},
    {"path", "路径"},
    {"personality", "模式"},
    {"result", "结果"},
    {"reason", "原因"},
    {"boot loader", "引导程序"},
    {"updater", "升级器"},
    {"done", "完成"},
    {"unconfirmed", "未确认"},
    {"cancelled", "已取消"},
    {"refused", "已拒绝"},
    {"failed", "失败"},
    {"no longer attached", "已不再连接"},
    {"stopped by a signal", "被信号停止"},
    {"%s of %s controllers updated", "%s / %s 个控制器已更新"},
    {"The controller holds no valid firmware: 'varnix-update flash PACKAGE' writes it (the controller is in its update "
     "mode; if not, hold L+R+HOME while powering it on).",
     "控制器中没有有效固件：用“varnix-update flash PACKAGE”写入（控制器已在升级模式；如果不是，请在开机时按住 "
     "L+R+HOME）。"},
    {"  %s is a controller (%s), but this user cannot open it: %s.", "  %s 是控制器（%s），但当前用户无法打开它：%s。"},
    {"Start the controller in its boot mode (hold L+R+HOME while powering it on), then run the same command again.",
     "请让控制器进入 BOOT 模式（开机时按住 L+R+HOME），然后再次运行同一命令。"},
    {"this build has no USB backend; use --simulate DEVICE", "此版本不能访问 USB；请使用 --simulate DEVICE"},
    {"the controller did not confirm the new firmware (--require-verified)",
     "控制器没有确认新固件（--require-verified）"},
    {"--require-verified and --no-verify exclude each other", "--require-verified 与 --no-verify 不能同时使用"},
    {"dry run", "试运行"},
    {"stopped", "已停止"},
    {"The state folder is not used (%s): this flash keeps no resume point.",
     "不使用状态文件夹（%s）：本次写入不保存续传点。"},
};
// Catches a row or a Tx added without its counterpart, but not rows in the wrong order. It relies
// on kTextCount standing after the last text's enumerator.
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<std::size_t>(Tx::kTextCount),
              "one pair of texts for each Tx");
}  // namespace

namespace {
// The reasons of the update core: English forms, where %1, %2... stand for
// the values (numbers, addresses), and their Chinese texts.
const Pair kReasons[] = {
    // The package.
    {"the package is empty", "固件包是空的"},
    {"the file is %1 bytes, larger than a package can be (%2 bytes)", "文件有 %1 字节，超过了固件包的最大大小（%2 字节）"},
    {"record %1 at offset %2: header cut short (%3 of 28 bytes)", "偏移 %2 处的记录 %1：记录头不完整（28 字节中只有 %3 字节）"},
    {"record %1 at offset %2: the header cannot be read", "偏移 %2 处的记录 %1：无法读取记录头"},
    {"record %1 at offset %2 (pid %3): image length is 0", "偏移 %2 处的记录 %1（产品 %3）：映像长度为 0"},
    {"record %1 at offset %2 (pid %3): image of %4 bytes runs past the end of the file (%5 bytes) by %6 bytes",
     "偏移 %2 处的记录 %1（产品 %3）：%4 字节的映像超出文件末尾（文件共 %5 字节）%6 字节"},
    {"record at offset %1 (pid %2): image length is 0", "偏移 %1 处的记录（产品 %2）：映像长度为 0"},
    {"record at offset %1 (pid %2): image of %3 bytes runs past the end of the file (%4 bytes) by %5 bytes",
     "偏移 %1 处的记录（产品 %2）：%3 字节的映像超出文件末尾（文件共 %4 字节）%5 字节"},
    {"the package file cannot be opened", "无法打开固件包文件"},
    {"the package ends after %1 of %2 image bytes", "固件包在映像的 %1 / %2 字节处就结束了"},
    {"the package file ended at image byte %1 of %2", "固件包文件在映像的 %1 / %2 字节处结束"},
    {"not enough memory for the image of %1 bytes", "内存不足，无法容纳 %1 字节的映像"},
    {"the package holds no record for product %1", "固件包中没有产品 %1 的记录"},
    {"the package's record header is cut short", "固件包的记录头不完整"},
    {"the package was cut short while it was read", "读取固件包期间文件被截短了"},
    {"the package's image cannot be read", "无法读取固件包中的映像"},
    {"the package changed after it was confirmed", "确认之后固件包已被更改"},
    // The state folder of the resume points.
    {"no state folder (HOME is not set to an absolute path)", "没有状态文件夹（HOME 未设为绝对路径）"},
    {"a name holds a line break", "名称中含有换行符"},
    {"the state file is locked by another program", "状态文件被另一个程序锁定"},
    {"the state folder %1 cannot be created: %2", "无法创建状态文件夹 %1：%2"},
    {"the state folder %1 cannot be opened: %2", "无法打开状态文件夹 %1：%2"},
    {"the state folder %1 is a symbolic link", "状态文件夹 %1 是符号链接"},
    {"the state folder %1 belongs to another user", "状态文件夹 %1 属于另一个用户"},
    {"the state folder %1 can be written by other users", "其他用户可以写入状态文件夹 %1"},
    {"%1 is not a regular file", "%1 不是普通文件"},
    {"%1 cannot be opened: %2", "无法打开 %1：%2"},
    {"%1 cannot be written: %2", "无法写入 %1：%2"},
    {"the package does not fit the controller", "固件包与控制器不匹配"},
    {"no package file was chosen", "没有选择固件包文件"},
    // The versions and the record.
    {"version %1 is below the minimum for this controller", "版本 %1 低于此控制器允许的最低版本"},
    {"the version change was not confirmed", "版本更改未被确认"},
    {"the record is for product %1, not for this controller", "此记录适用于产品 %1，不适用于此控制器"},
    {"the record is for address %1, but this boot loader keeps its image at %2",
     "此记录的地址为 %1，但此引导程序的映像位于 %2"},
    {"the controller changed while the package was chosen (product %1, was %2)",
     "选择固件包期间控制器已更换（产品 %1，原为 %2）"},
    {"firmware type %1 is updated from the boot loader", "固件类型 %1 需要在引导程序中更新"},
    // The controller.
    {"the controller could not be opened", "无法打开控制器"},
    {"the controller did not take the device information request", "控制器没有接受设备信息请求"},
    {"no report from the controller for %1 ms", "控制器 %1 毫秒没有发来报告"},
    {"the controller reported a failure (%1)", "控制器报告了错误（%1）"},
    {"the controller asked to finish a transfer that had not run", "控制器要求结束一次并未进行的传输"},
    {"the controller was disconnected", "控制器已断开连接"},
    {"verify failed: the controller reports version %1, not %2", "校验失败：控制器报告的版本为 %1，而不是 %2"},
    {"verify failed: the controller holds other bytes from %1", "校验失败：控制器从 %1 起的内容与写入的不同"},
    {"erase failed at %1 (length %2)", "在 %1 处擦除失败（长度 %2）"},
    {"write failed at %1 (no answer, and the flash cannot be checked)", "在 %1 处写入失败（没有应答，且无法检查闪存）"},
    {"write failed at %1 (%2 attempts)", "在 %1 处写入失败（已尝试 %2 次）"},
    {"version word write failed at %1", "在 %1 处写入版本字失败"},
    {"the check found other data: starting over", "检查发现了其他数据：从头开始"},
    {"the controller is in use by another program", "控制器正被另一个程序使用"},
    {"the update thread could not be started", "无法启动更新线程"},
    {"the controller reported a failure (%1) after the end", "控制器在结束后报告了错误（%1）"},
    {"write failed at %1 (the controller is gone)", "在 %1 处写入失败（控制器已不在）"},
    {"write failed at %1 (the flash holds other bytes there)", "在 %1 处写入失败（闪存中该处是其他数据）"},
    {"the firmware was written, but the boot loader did not let it be read back", "固件已写入，但引导程序不允许读回"},
    {"the firmware was sent, but the controller did not confirm the new version", "固件已发送，但控制器没有确认新版本"},
    {"the controller did not ask for data within %1 ms of the start (it may still be erasing)",
     "控制器在开始后 %1 毫秒内没有请求数据（可能仍在擦除）"},
    // Stops: in the terminal, by a signal.
    {"the update was stopped: the dialog closed", "更新已停止"},
    {"the dialog was closed before the update ended", "更新结束前已停止"},
};

// Matches `text` against an English form; the values in order when it fits.
bool MatchReason(const std::string& form, const std::string& text, std::vector<std::string>* values) {
  // Reason hands the same vector to form after form, and a failed match may leave values in it, so
  // each call starts by emptying it.
  values->clear();
  // f walks the form and t the text. With the form "write failed at %1 (%2 attempts)" and the text
  // "write failed at 0x8000 (3 attempts)", the words before %1 are compared one character at a
  // time, " (" ends the first value and " attempts)" the second, which leaves "0x8000" and "3" in
  // values.
  std::size_t f = 0, t = 0;
  while (f < form.size()) {
    // A mark is '%' and a single digit; a '%' followed by anything else is matched as plain text.
    if (form[f] == '%' && f + 1 < form.size() && std::isdigit(static_cast<unsigned char>(form[f + 1]))) {
      // The digit itself is skipped without being read. Values are stored in the order they
      // appear, so an English form must number its marks 1, 2, 3 from left to right, or Reason
      // would put them in the wrong places.
      f += 2;
      // The value runs to the next literal part of the form (or the end).
      std::size_t next = f;
      while (next < form.size() && !(form[next] == '%' && next + 1 < form.size() &&
                                     std::isdigit(static_cast<unsigned char>(form[next + 1]))))
        ++next;
      // In "(product %1, was %2)" the literal after %1 is ", was ".
      const std::string literal = form.substr(f, next - f);
      // With no literal after it, the mark takes the whole rest of the text; two marks side by
      // side could thus never match, as the second would find nothing left. Otherwise the value
      // ends at the first place the literal is found, and no later place is tried.
      const std::size_t end = literal.empty() ? text.size() : text.find(literal, t);
      // A value needs at least one character: a text with nothing where the mark stands does not
      // fit the form.
      if (end == std::string::npos || end == t) return false;
      values->push_back(text.substr(t, end - t));
      // t stops in front of the literal, not behind it; the following rounds of the loop compare
      // the literal and move both positions past it.
      t = end;
      continue;
    }
    // Outside the marks, form and text must agree exactly, upper and lower case included.
    if (t >= text.size() || text[t] != form[f]) return false;
    ++f, ++t;
  }
  // Text left over means a longer reason. "the controller reported a failure (5) after the end"
  // runs through the whole form "the controller reported a failure (%1)", yet is turned down here,
  // so that it reaches its own form further down the table.
  return t == text.size();
}

}  // namespace

std::string Reason(const std::string& english) {
  // The core's sentence is already the English text, so no search is needed.
  if (!ChineseTexts()) return english;
  std::vector<std::string> values;
  // The first form that fits wins, so a narrow form must stand before a wide one. "the state
  // folder /x cannot be opened: ..." would also fit "%1 cannot be opened: %2", with "the state
  // folder /x" as its first value and half the sentence left in English; the state folder's own
  // form comes earlier in the table and takes it.
  for (const Pair& r : kReasons) {
    if (!MatchReason(r.en, english, &values)) continue;
    // Built from the Chinese form, so that a value is never read as a mark.
    std::string out;
    const std::string zh = r.zh;
    // Going byte by byte does not split characters wrongly: in UTF-8, no byte of a Chinese
    // character equals '%' or a digit.
    for (std::size_t i = 0; i < zh.size(); ++i) {
      if (zh[i] == '%' && i + 1 < zh.size() && std::isdigit(static_cast<unsigned char>(zh[i + 1]))) {
        // Here the digit does count: "%2" gives n = 1, the second value. The Chinese form may
        // therefore name its values in another order, as the package records do by putting the
        // offset (%2) before the record number (%1). A digit without a value adds nothing; for
        // "%0" the subtraction wraps to a huge n, which the size check drops as well.
        const std::size_t n = static_cast<std::size_t>(zh[i + 1] - '1');
        if (n < values.size()) out += values[n];
        // With the loop's own step, this passes both characters of the mark.
        ++i;
      } else {
        out += zh[i];
      }
    }
    return out;
  }
  // No form fits, as with a reason newly added or reworded in the core: the English sentence is
  // shown rather than nothing.
  return english;
}

std::string ErrnoText(int error) {
  static const struct {
    int error;
    Pair text;
  } kErrors[] = {
      {ENOENT, {"No such file or directory", "没有这个文件或文件夹"}},
      {EACCES, {"Permission denied", "没有权限"}},
      {EPERM, {"Operation not permitted", "不允许此操作"}},
      {EISDIR, {"Is a directory", "是文件夹"}},
      {ENOTDIR, {"Not a directory", "不是文件夹"}},
      {ENOMEM, {"Cannot allocate memory", "内存不足"}},
      {EIO, {"Input/output error", "输入/输出错误"}},
      {ENOSPC, {"No space left on device", "设备上没有剩余空间"}},
      {EROFS, {"Read-only file system", "只读文件系统"}},
      {EBUSY, {"Device or resource busy", "设备或资源忙"}},
  };
  // The table serves the Chinese wording; in English a listed error still takes the C library's
  // own text.
  for (const auto& e : kErrors)
    if (e.error == error) return ChineseTexts() ? e.text.zh : std::strerror(error);
  // An error outside the table keeps the C library's wording in Chinese too. strerror may reuse
  // its buffer on a later call, so the text is returned as a copy.
  return std::strerror(error);
}

// The forms are narrow strings, so a wide reason is converted before it is matched.
std::string Reason(const std::wstring& english) { return Reason(platform::ToUtf8(english)); }

// Compares just the primary language, the low 10 bits of the language id: 0x0804 and 0x0404 both
// give 0x04. Every Chinese variant thus gets Chinese texts here, while LookupText asks for one
// exact id, so a terminal line that mixes both sources can hold two languages.
bool ChineseTexts() { return (platform::GetUserDefaultUILanguage() & 0x3FF) == 0x04; }

std::string Text(Tx id) {
  // There is no range check: id must be a real text, below Tx::kTextCount.
  const Pair& p = kTexts[static_cast<int>(id)];
  return ChineseTexts() ? p.zh : p.en;
}

// Fills the "%s" marks from left to right: "%s of %s controllers updated" with "2" and "3" becomes
// "2 of 3 controllers updated".
std::string Text(Tx id, const std::string& a, const std::string& b, const std::string& c) {
  std::string s = Text(id);
  std::size_t from = 0;  // past the value put in last: a "%s" inside a value stays
  // All three arguments take part, so an empty one still uses up a mark and leaves nothing in its
  // place.
  for (const std::string* arg : {&a, &b, &c}) {
    const std::size_t at = s.find("%s", from);
    // No mark is left, so the remaining arguments are ignored.
    if (at == std::string::npos) break;
    s.replace(at, 2, *arg);
    // In the example above "2" goes in at 0, so the next search starts at 0 + 1 = 1.
    from = at + arg->size();
  }
  return s;
}

bool IsYes(const std::string& answer) {
  std::string a;
  // tolower is defined only for unsigned char values and EOF; where char is signed, the bytes of a
  // Chinese answer would be negative without the inner cast.
  for (char c : answer) a.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The whole answer has to match: an empty line, " y" or "yeah" counts as no, in keeping with the
  // capital N of the prompt.
  if (a == "y" || a == "yes") return true;
  // "y" and "yes" are accepted in both languages, the Chinese word only while the texts are
  // Chinese.
  return ChineseTexts() && answer == "是";
}

}  // namespace cli
