// What `doctor` asks the system itself, beside the HID bus: who may open a
// node and why not, where the udev rule is, who the user is, what system
// this is. Linux answers in doctor_system_linux.cpp; elsewhere most of it is
// unknown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// A node the bus lists, as the system describes it without opening it.
struct NodeFacts {
  bool known = false;          // the system described the node at all
  bool ids_known = false;      // its vendor and product id, from the system
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  int open_errno = 0;          // 0: this user opens it for reading and writing
  bool stat_known = false;     // owner, group and mode below are known
  std::string owner;
  std::string group;
  unsigned mode = 0;           // permission bits
};

struct SystemFacts {
  std::string system;                   // "Linux 6.1.0-18-amd64 x86_64", "Windows"
  bool udev = false;                    // a system whose nodes are opened by udev rules
  std::vector<std::string> rule_files;  // the program's udev rules found
  std::vector<std::string> rule_dirs;   // where they were looked for
  std::string user;
  std::vector<std::string> groups;
};

// Facts on one node path as the bus lists it; `known` false elsewhere.
NodeFacts DescribeNode(const std::string& path);
SystemFacts GatherSystemFacts();

}  // namespace cli
