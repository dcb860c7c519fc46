// The installed udev rule opens exactly the controller's nodes: the ids it
// names are the ids the program accepts, written as sysfs writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "hid/hid.h"

namespace {

TEST(UdevRule, GrantsTheSeatAccessToTheAcceptedIdsOnly) {
  std::ifstream file(VARNIX_UDEV_RULE_FILE);
  ASSERT_TRUE(file) << VARNIX_UDEV_RULE_FILE;
  // The uaccess tag becomes an access list in 73-seat-late.rules: the rule
  // has to run before it.
  const std::string name = std::filesystem::path(VARNIX_UDEV_RULE_FILE).filename().string();
  ASSERT_TRUE(std::regex_match(name, std::regex(R"([0-9]{2}-.*\.rules)"))) << name;
  EXPECT_LT(std::stoi(name.substr(0, 2)), 73);

  const std::regex vendor(R"re(ATTRS\{idVendor\}=="([0-9a-f]{4})")re");
  const std::regex product(R"re(ATTRS\{idProduct\}=="([0-9a-f]{4})")re");
  std::set<std::pair<std::uint16_t, std::uint16_t>> granted;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch v, p;
    ASSERT_TRUE(std::regex_search(line, v, vendor)) << line;
    ASSERT_TRUE(std::regex_search(line, p, product)) << line;
    EXPECT_NE(line.find(R"(SUBSYSTEM=="hidraw")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(TAG+="uaccess")"), std::string::npos) << line;
    const auto ids = std::make_pair(static_cast<std::uint16_t>(std::stoul(v[1], nullptr, 16)),
                                    static_cast<std::uint16_t>(std::stoul(p[1], nullptr, 16)));
    EXPECT_NE(ClassifyIds(ids.first, ids.second), Personality::kRefused) << line;
    granted.insert(ids);
  }
  const std::set<std::pair<std::uint16_t, std::uint16_t>> accepted = {
      {kStVendorId, kUpdaterProductId}, {kMakerVendorId, kUpdaterProductId}, {kMakerVendorId, kBootLoaderProductId}};
  EXPECT_EQ(granted, accepted);
}

}  // namespace
