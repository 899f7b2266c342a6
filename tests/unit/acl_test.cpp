// The window's capability as the page meets it: which framework commands
// run, how often each is granted, and what stays refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/framework/acl.hpp"
#include "core/framework/invoke.hpp"

namespace fw = vantorell::framework;

// Counts how often each name occurs in the raw grant list: 95 commands once and 5 twice make 105
// entries for 100 different commands.
TEST(Capability, GrantsOneHundredCommandsAndFiveOfThemTwice) {
  std::map<std::string, int> grants;
  for (auto command : fw::capability_grants()) ++grants[std::string(command)];

  std::map<std::string, int> twice;
  for (const auto& [command, count] : grants) {
    if (count > 1) twice[command] = count;
  }
  const std::map<std::string, int> expected_twice{
      {"plugin:app|version", 2},   {"plugin:event|emit", 2},     {"plugin:event|emit_to", 2},
      {"plugin:event|listen", 2},  {"plugin:event|unlisten", 2},
  };
  // Comparing whole maps fails on a sixth repeated command as well as on a third grant of one of
  // the five.
  EXPECT_EQ(twice, expected_twice);
  EXPECT_EQ(grants.size(), 100U);
  EXPECT_EQ(fw::capability_grants().size(), 105U);

  // The resolved authority holds each command once, and only those granted.
  const auto authority = fw::granted_commands();
  ASSERT_EQ(authority.size(), grants.size());
  EXPECT_TRUE(std::is_sorted(authority.begin(), authority.end()));
  for (auto command : authority) EXPECT_EQ(grants.count(std::string(command)), 1U) << command;
}

TEST(Capability, AreasHoldTheirDefaultSets) {
  std::map<std::string, std::size_t> per_area;
  for (auto command : fw::granted_commands()) {
    const auto bar = command.find('|');
    // The prefix is 7 characters long. In "plugin:app|version" the bar is at index 10, so the area
    // is the 3 characters from index 7, "app".
    ++per_area[std::string(command.substr(7, bar - 7))];  // after "plugin:"
  }
  // The ten counts add up to the 100 different commands of the test above, so a command that moves
  // to another area changes two numbers here.
  const std::map<std::string, std::size_t> expected{
      {"app", 8},   {"event", 4},    {"image", 5},    {"menu", 22},   {"path", 8},     {"resources", 1},
      {"tray", 12}, {"webview", 4},  {"window", 34},  {"opener", 2},
  };
  EXPECT_EQ(per_area, expected);
}

TEST(Capability, OnlyTheOverlayOfTheOwnOriginIsGranted) {
  struct Case {
    const char* command;
    const char* window;
    const char* origin;
    bool allowed;
  };
  // The first five rows are granted. The next four change only the command, then one row changes
  // the origin and one the window label, so each refusal has a single cause. The last row begins
  // with a granted name and adds "|x", which shows that the name must match as a whole.
  const Case cases[] = {
      {"plugin:window|set_size", "overlay", fw::kAppOrigin, true},
      {"plugin:window|start_dragging", "overlay", fw::kAppOrigin, true},
      {"plugin:event|listen", "overlay", fw::kAppOrigin, true},
      {"plugin:app|version", "overlay", fw::kAppOrigin, true},
      {"plugin:opener|open_url", "overlay", fw::kAppOrigin, true},
      {"plugin:window|close", "overlay", fw::kAppOrigin, false},
      {"plugin:window|set_position", "overlay", fw::kAppOrigin, false},
      {"plugin:window|set_always_on_top", "overlay", fw::kAppOrigin, false},
      {"plugin:opener|open_path", "overlay", fw::kAppOrigin, false},
      {"plugin:window|set_size", "overlay", "https://example.com", false},
      {"plugin:window|set_size", "other", fw::kAppOrigin, false},
      {"plugin:window|set_size|x", "overlay", fw::kAppOrigin, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::acl_allows(c.command, c.window, c.origin), c.allowed) << c.command << " " << c.origin;
  }
}
