// The plumb rule table: registration order by priority, replacement by name, removal, and
// matching by origin, prefix and pattern.

#include <gtest/gtest.h>

#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/plumb_rules.hpp"

namespace {

using namespace Janet_ctl;

// Puts the fields most tests vary first and gives the rest empty defaults. PlumbRule itself takes
// prefix and pattern before the priority, and origin last.
PlumbRule rule(std::string name, int priority, std::string prefix = "", std::string pattern = "",
               std::string origin = "") {
  return PlumbRule{std::move(name), std::move(prefix), std::move(pattern), priority, "", "", "", std::move(origin)};
}

// Lists the rule names in table order, which is the order the tests compare.
std::vector<std::string> names(JanetCtlServer& s) {
  std::vector<std::string> out;
  for (const auto& r : *s.with_lock([&] { return s.rules; })) out.push_back(r.name);
  return out;
}

class JanetCtlPlumb : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so the bodies can dereference server_ without
  // a check.
  void SetUp() override {
    server_ = JanetCtlServer::start({});
    if (!server_) GTEST_SKIP() << "no local socket";
  }
  // This runs even after a skip in SetUp, when server_ is null, hence the test before stop.
  void TearDown() override {
    if (server_) server_->stop();
  }
  std::shared_ptr<JanetCtlServer> server_;
};

TEST_F(JanetCtlPlumb, PriorityOrderReplacementAndRemoval) {
  auto& s = *server_;
  register_rule(s, rule("a", 0));
  register_rule(s, rule("b", 5));
  register_rule(s, rule("c", 0));
  // Higher priority comes first, and equal priorities keep registration order: b has 5, then a and
  // c with 0.
  EXPECT_EQ(names(s), (std::vector<std::string>{"b", "a", "c"}));
  const auto before = s.with_lock([&] { return s.rules; });
  register_rule(s, rule("a", 0));
  // Registering a known name removes the old entry and places the new one behind its equals, so a
  // moves after c although its priority is unchanged.
  EXPECT_EQ(names(s), (std::vector<std::string>{"b", "c", "a"}));
  register_rule(s, rule("c", 9));
  EXPECT_EQ(names(s), (std::vector<std::string>{"c", "b", "a"}));
  // A snapshot taken earlier is never changed under its holder.
  EXPECT_EQ(before->size(), 3u);
  EXPECT_EQ((*before)[0].name, "b");
  // Removing an unknown name returns false and leaves the table as it was.
  EXPECT_FALSE(s.with_lock([&] { return remove_rule_locked(s, "zzz"); }));
  EXPECT_EQ(names(s).size(), 3u);
  EXPECT_TRUE(s.with_lock([&] { return remove_rule_locked(s, "b"); }));
  EXPECT_EQ(names(s), (std::vector<std::string>{"c", "a"}));
}

TEST_F(JanetCtlPlumb, RuleMatching) {
  struct Case {
    std::string name;
    PlumbRule r;
    std::string title, badge, token;
    // An empty optional means that the rule does not match. Otherwise the pair holds the matched
    // text and the captured groups.
    std::optional<std::pair<std::string, std::vector<std::string>>> want;
  };
  using M = std::pair<std::string, std::vector<std::string>>;
  // Patterns are searched for, not anchored: in \"file.go:42\" the letters cannot cross the dot,
  // so the match is \"go:42\". Without a pattern the whole token is returned. A group that took no
  // part is dropped at the end, so \"xz\" has no captures, but kept as an empty string before a
  // later one, so (b) stays second in {\"\", \"b\"}. Origin is a case-insensitive substring test
  // on title or badge, and fails when both are empty.
  const std::vector<Case> cases = {
      {"no tests match everything", rule("r", 0), "", "", "tok", M{"tok", {}}},
      {"prefix", rule("r", 0, "git:"), "", "", "git:log", M{"git:log", {}}},
      {"prefix is case-sensitive", rule("r", 0, "git:"), "", "", "Git:log", std::nullopt},
      {"prefix is not searched", rule("r", 0, "git:"), "", "", " git:log", std::nullopt},
      {"captures", rule("r", 0, "", "([a-z]+):([0-9]+)"), "", "", "file.go:42", M{"go:42", {"go", "42"}}},
      {"optional group that did not take part", rule("r", 0, "", "x(y)?z"), "", "", "xz", M{"xz", {}}},
      {"leading group without capture", rule("r", 0, "", "(a)?(b)"), "", "", "b", M{"b", {"", "b"}}},
      {"no match", rule("r", 0, "", "q+"), "", "", "abc", std::nullopt},
      {"origin in the title, any case", rule("r", 0, "", "", "notes"), "/home/u/NOTES.md", "", "t", M{"t", {}}},
      {"origin in the badge", rule("r", 0, "", "", "edit"), "x", "EDITOR", "t", M{"t", {}}},
      {"origin never matches without a panel", rule("r", 0, "", "", "notes"), "", "", "t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_matches(c.title, c.badge, c.r, c.token), c.want) << c.name;
}

TEST_F(JanetCtlPlumb, MatchingTheTableSkipsRulesThatFail) {
  auto& s = *server_;
  // Nested repetition over a long token exhausts the matcher's step budget: that rule does not
  // match, the others are still tried.
  register_rule(s, rule("heavy", 9, "", "(a*)*(a*)*(a*)*b"));
  register_rule(s, rule("low", 1, "a"));
  register_rule(s, rule("mid", 5, "", "a+"));
  // The token has no b, which heavy requires, so that rule could not match however long the
  // matcher tried.
  const std::string token(4000, 'a');
  auto m = match_plumb_rules(s, "", "", token);
  std::vector<std::string> got;
  for (const auto& x : m) got.push_back(x.rule.name);
  // Results follow the table's priority order, so mid (5) precedes low (1) although low was
  // registered first.
  EXPECT_EQ(got, (std::vector<std::string>{"mid", "low"}));
  // A pattern that does not compile is refused with the matcher's message.
  auto bad = check_rule_pattern("(");
  // The returned optional holds an error message, so a value means refusal and an empty one
  // acceptance. An empty pattern is accepted, as rules without a pattern need.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("invalid plumb regex: ")) << *bad;
  EXPECT_FALSE(check_rule_pattern(""));
}

}  // namespace
