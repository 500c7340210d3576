#include "mox_cli/desktop_cmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace Mox_cli;

TEST(DesktopCommand, UpgradePolicyWords) {
  struct Case {
    std::string text;
    UpgradePolicy want;
  } cases[] = {
      {"always", UpgradePolicy::Always}, {" FORCE ", UpgradePolicy::Always}, {"Auto", UpgradePolicy::Always},
      {"yes", UpgradePolicy::Always},    {"never", UpgradePolicy::Never},    {"skip", UpgradePolicy::Never},
      {" OFF", UpgradePolicy::Never},    {"no", UpgradePolicy::Never},       {"ask", UpgradePolicy::Ask},
      {"", UpgradePolicy::Ask},          {"maybe", UpgradePolicy::Ask},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_upgrade_policy(c.text), c.want) << c.text;
}

TEST(DesktopCommand, LoadArgument) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("mox-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  std::ofstream("saved.dump") << "x";
  EXPECT_EQ(normalize_load_arg(" work "), "work");                           // a profile name
  EXPECT_EQ(normalize_load_arg("saved.dump"), (dir / "saved.dump").string());  // an existing relative file
  EXPECT_EQ(normalize_load_arg("missing.dump"), "missing.dump");
  EXPECT_EQ(normalize_load_arg("/abs/x.dump"), "/abs/x.dump");
  fs::current_path(old);
  fs::remove_all(dir);
}

}  // namespace
