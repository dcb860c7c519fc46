/*
 * Turns the system's list of hidraw nodes into a yes or no and a note for the user. Both functions
 * must apply the same three tests, because the status line points to the note below it when the
 * yes or no says so.
 */
#include "gui/access_notice.h"

#include "hid/hid.h"
#include "platform/language.h"
#include "platform/utf.h"

namespace gui {

bool AnyClosedController(const std::vector<platform::HidrawNode>& nodes) {
  for (const platform::HidrawNode& node : nodes)
    if (node.ids_known && node.open_errno != 0 &&
        ClassifyIds(node.vendor_id, node.product_id) != Personality::kRefused)
      return true;
  return false;
}

std::wstring AccessNotice(const std::vector<platform::HidrawNode>& nodes, std::uint16_t lang) {
  std::wstring closed;
  for (const platform::HidrawNode& node : nodes) {
    // An open_errno of 0 means the node can be opened; without known ids it cannot be told whether
    // it is a controller's.
    if (!node.ids_known || node.open_errno == 0) continue;
    if (ClassifyIds(node.vendor_id, node.product_id) == Personality::kRefused) continue;
    // Two closed nodes read "/dev/hidraw2, /dev/hidraw5".
    if (!closed.empty()) closed += L", ";
    closed += platform::FromUtf8(node.devnode);
  }
  if (closed.empty()) return std::wstring();
  if (lang == platform::kLangZhCN)
    return L"手柄已连接 (" + closed +
           L")，但当前用户无权打开它。请安装本程序的 udev 规则 70-varnix-update.rules，"
           L"然后拔下手柄再重新插入（或运行 sudo udevadm trigger）。";
  return L"A controller is plugged in (" + closed +
         L"), but this user may not open it. Install the program's udev rule 70-varnix-update.rules, "
         L"then unplug the controller and plug it in again (or run sudo udevadm trigger).";
}

}  // namespace gui
