// The Linux side of `doctor`: a hidraw node's ids from udev, why this user
// may not open it (the node's owner, group and mode), where the udev rule
// is installed, the user's groups.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "cli/doctor_system.h"
#include "platform/linux/linux_hid_bus.h"

namespace cli {

namespace {

std::string UserName(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
  return std::to_string(gid);
}

}  // namespace

NodeFacts DescribeNode(const std::string& path) {
  NodeFacts facts;
  for (const platform::HidrawNode& node : platform::ListHidrawNodes()) {
    if (node.devnode != path) continue;
    facts.known = true;
    facts.ids_known = node.ids_known;
    facts.vendor_id = node.vendor_id;
    facts.product_id = node.product_id;
    facts.open_errno = node.open_errno;
    break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    facts.stat_known = true;
    facts.owner = UserName(st.st_uid);
    facts.group = GroupName(st.st_gid);
    facts.mode = static_cast<unsigned>(st.st_mode & 07777);
  } else if (facts.known && facts.open_errno == 0) {
    facts.open_errno = errno;
  }
  return facts;
}

SystemFacts GatherSystemFacts() {
  SystemFacts facts;
  utsname u{};
  if (::uname(&u) == 0) facts.system = std::string(u.sysname) + " " + u.release + " " + u.machine;
  else facts.system = "Linux";
  facts.udev = true;
  // Where udev reads rules (the /usr/local prefix is not among them).
  facts.rule_dirs = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                     "/usr/local/lib/udev/rules.d"};
  for (const std::string& dir : facts.rule_dirs) {
    const std::string file = dir + "/70-varnix-update.rules";
    // /lib is /usr/lib on merged systems: name the file once.
    char real[4096];
    const std::string shown = ::realpath(file.c_str(), real) ? std::string(real) : std::string();
    if (shown.empty()) continue;
    bool seen = false;
    for (const std::string& f : facts.rule_files) seen = seen || f == shown;
    if (!seen) facts.rule_files.push_back(shown);
  }
  facts.user = UserName(::geteuid());
  std::vector<gid_t> gids(static_cast<std::size_t>(std::max(0, static_cast<int>(::getgroups(0, nullptr)))));
  const int n = gids.empty() ? 0 : ::getgroups(static_cast<int>(gids.size()), gids.data());
  facts.groups.push_back(GroupName(::getegid()));
  for (int i = 0; i < n; ++i) {
    const std::string name = GroupName(gids[static_cast<std::size_t>(i)]);
    bool seen = false;
    for (const std::string& g : facts.groups) seen = seen || g == name;
    if (!seen) facts.groups.push_back(name);
  }
  return facts;
}

}  // namespace cli
