// `doctor` on systems without hidraw nodes: what the bus tells is all.
#include "cli/doctor_system.h"

namespace cli {

NodeFacts DescribeNode(const std::string& /*path*/) { return NodeFacts(); }

SystemFacts GatherSystemFacts() {
  SystemFacts facts;
#ifdef _WIN32
  facts.system = "Windows";
#else
  facts.system = "unknown";
#endif
  return facts;
}

}  // namespace cli
