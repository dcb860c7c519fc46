#include "cli/cli_texts.h"

#include <cctype>

#include "platform/language.h"

namespace cli {

namespace {
struct Pair {
  const char* en;
  const char* zh;
};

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
     "  (or run 'udevadm trigger'). Check the node with 'ls -l /dev/hidraw*'.\n",
     "  请让控制器进入升级模式（开机时按住 L+R+HOME）并插入。\n"
     "  在 Linux 上，随程序安装的 udev 规则让登录的用户可以访问控制器的 /dev/hidraw 节点；\n"
     "  安装规则后请拔下并重新插入控制器（或运行 'udevadm trigger'）。可用 'ls -l /dev/hidraw*' 查看节点。\n"},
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
    {"the controller did not confirm the new firmware (--require-verified)",
     "控制器没有确认新固件（--require-verified）"},
    {"--require-verified and --no-verify exclude each other", "--require-verified 与 --no-verify 不能同时使用"},
};
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<std::size_t>(Tx::kTextCount),
              "one pair of texts for each Tx");
}  // namespace

bool ChineseTexts() { return (platform::GetUserDefaultUILanguage() & 0x3FF) == 0x04; }

std::string Text(Tx id) {
  const Pair& p = kTexts[static_cast<int>(id)];
  return ChineseTexts() ? p.zh : p.en;
}

std::string Text(Tx id, const std::string& a, const std::string& b) {
  std::string s = Text(id);
  for (const std::string* arg : {&a, &b}) {
    const std::size_t at = s.find("%s");
    if (at == std::string::npos) break;
    s.replace(at, 2, *arg);
  }
  return s;
}

bool IsYes(const std::string& answer) {
  std::string a;
  for (char c : answer) a.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (a == "y" || a == "yes") return true;
  return ChineseTexts() && answer == "是";
}

}  // namespace cli
