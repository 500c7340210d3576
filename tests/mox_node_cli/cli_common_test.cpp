/*
 * Checks the helpers shared by the commands: turning a path argument into an absolute root,
 * reading a yes or no answer, and wording status lines and quoted strings. Most checks are tables
 * of input and expected result; the path cases also replace HOME for the whole process while they
 * run.
 */
#include "mox_node_cli/cli_common.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

using namespace Mox_node_cli;

// Sets or removes HOME for one scope and puts the former state back at the end. An empty optional
// means the variable was not set, which differs from set but empty.
class Home {
 public:
  explicit Home(std::optional<std::string> value) {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    if (value) setenv("HOME", value->c_str(), 1);
    else unsetenv("HOME");
  }
  ~Home() {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CliCommon, ResolveRootDir) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::optional<std::string> home;
    std::string path, want;
  } cases[] = {
      {"/home/u", "~", "/home/u"},
      {"/home/u", "~/ws", "/home/u/ws"},
      {std::nullopt, "~", cwd},              // "~" without HOME is "."
      {"", "~/ws", cwd + "/~/ws"},           // an empty HOME leaves "~/" alone
      {"/home/u", "/abs/x", "/abs/x"},
      {"/home/u", ".", cwd},
      {"/home/u", "", cwd},
      {"/home/u", "rel/dir", cwd + "/rel/dir"},
  };
  for (const auto& c : cases) {
    // It is destroyed at the end of each round, so no case sees the HOME of the one before.
    Home h(c.home);
    EXPECT_EQ(resolve_root_dir(c.path), c.want) << c.path;
  }
}

TEST(CliCommon, PromptDefaultsToYes) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {
      {"\n", true}, {"y\n", true}, {"  YES \n", true}, {"Y", true},
      {"", false},  // end of input
      {"n\n", false}, {"yep\n", false}, {"no\n", false},
  };
  for (const auto& c : cases) {
    std::FILE* in = fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    // A zero-length memory stream may fail to open, so the empty case reads /dev/null, which is at
    // its end at once.
    if (c.input.empty()) in = std::fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(prompt_yes_default_yes("? ", in), c.yes) << testing::PrintToString(c.input);
    std::fclose(in);
  }
}

TEST(CliCommon, ProvisionStatusLines) {
  namespace S = Connection_status;
  EXPECT_EQ(provision_status_line(S::Tcp{}, "n1"), "Connected to mox-node n1\n");
  EXPECT_EQ(provision_status_line(S::Quic{}, "n1"), "Connected via QUIC to mox-node n1\n");
  EXPECT_EQ(provision_status_line(S::Ssh_existing{"v0.1"}, "n1"), "Connected via SSH (v0.1) → n1\n");
  EXPECT_EQ(provision_status_line(S::Ssh_cached{}, "n1"), "Connected via SSH (cached mox-node) → n1\n");
  // The size is counted in units of 1048576 bytes: 3 * 1048576 + 524288 is three and a half, shown
  // as 3.50.
  EXPECT_EQ(provision_status_line(S::Ssh_provisioned{"/tmp/mox-node", 3 * 1048576 + 524288}, "n1"),
            "Provisioned mox-node (3.50 MB → /tmp/mox-node) & connected to n1\n");
}

TEST(CliCommon, QuotedLiteral) {
  EXPECT_EQ(quoted_literal("plain"), "\"plain\"");
  EXPECT_EQ(quoted_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_literal("\n\r\t\b"), "\"\\n\\r\\t\\b\"");
  // Other bytes outside printable ASCII become three decimal digits, not octal: 0x7f is 127 and
  // 0xc3 is 195.
  EXPECT_EQ(quoted_literal(std::string("\x01\x7f\xc3", 3)), "\"\\001\\127\\195\"");
  EXPECT_EQ(quoted_literal("$(touch /tmp/x)"), "\"$(touch /tmp/x)\"");
}

}  // namespace
