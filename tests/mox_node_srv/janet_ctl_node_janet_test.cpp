// Node-side Janet hooks with a real control server and real VMs: every special hook name,
// plain hooks on app and system targets, the meta line and the read-only refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "env_guard.hpp"
#include "mox_node_srv/janet_ctl/node_janet.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The _locked lookup runs inside with_lock, and only the comparison's result leaves it, so no VM
// pointer is used after the lock is released.
bool live_vm_named(Janet_ctl::JanetCtlServer& s, std::string_view name) {
  return s.with_lock([&] { return Janet_ctl::find_vm_locked(s, name) != nullptr; });
}

class NodeJanetTest : public ::testing::Test {
 protected:
  // Each test works in a directory named after itself, emptied first, so scripts from an earlier
  // run or another test cannot be picked up.
  void SetUp() override {
    root_ = fs::path(MOX_BINARY_DIR) / "test-artifacts" / "node_janet" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys");
    host_.root = root_.string();
  }
  // Forwards to Node_janet::call with the fixture's host and sys directory. The order differs:
  // here the script comes last because it has a default, while the real call takes it before the
  // hook name.
  std::expected<Node_janet::Answer, std::string> call(std::string_view target, std::string_view hook,
                                                      std::vector<std::string> args = {}, bool async = false,
                                                      std::string_view script = "app.janet") {
    return Node_janet::call(host_, (root_ / "sys").string(), {}, target, script, hook, args, async);
  }
  fs::path root_;
  // Its hooks member starts empty and is filled by the first call that is accepted, so within one
  // test later calls reach the same server and the VMs made earlier.
  Node_janet::Hook_host host_;
};

TEST_F(NodeJanetTest, HookNamesOnAnAppTarget) {
  // on-exec takes any number of arguments, prints their count and returns an integer; fails prints
  // before it raises; word returns a string. Together they cover the ways a result becomes a
  // status and a text.
  const std::string app =
      "(defn on-exec [& a] (print \"ran \" (length a)) 42)\n"
      "(defn fails [] (print \"before\") (error \"bad\"))\n"
      "(defn word [] \"ok\")\n";
  // This must come first: it loads the script text passed as the argument into app:x, and the
  // calls below rely on those definitions.
  auto loaded = call("app:x", "@reload_raw", {app});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->status, 0);
  EXPECT_TRUE(loaded->text.starts_with("@META\t2\n")) << loaded->text;
  struct Case {
    std::string name, hook;
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // An integer result becomes the status, so on-exec gives 42, while the string from word leaves
  // it at 0. An undefined hook on an app target still succeeds with just the meta line, unlike on
  // a system target. The last two special names answer with no text, not even the meta line.
  const std::vector<Case> cases = {
      {"integer value", "on-exec", {"a", "b"}, 42, "@META\t2\nran 2\n"},
      {"value that is not an integer", "word", {}, 0, "@META\t2\n"},
      {"undefined hook on an app", "nothing", {}, 0, "@META\t2\n"},
      {"keyword push", "@keyword:", {}, 0, ""},
      {"prefix reload of nothing", "@reload_prefix", {}, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = call("app:x", c.hook, c.args);
    ASSERT_TRUE(a) << c.name << ": " << a.error();
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->text, c.text) << c.name;
  }
  auto failed = call("app:x", "fails");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 1);
  // Output printed before the error is kept; a blank line separates it from the error text.
  EXPECT_TRUE(failed->text.starts_with("@META\t2\nbefore\n\n")) << failed->text;
  EXPECT_NE(failed->text.find("bad"), std::string::npos);
  // The reload printed value comes after the meta line when nothing was printed.
  auto value = call("app:x", "@reload_tx", {"(+ 1 2)"});
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text, "@META\t2\n3");
  auto printed = call("app:x", "@reload_tx", {"(print \"hi\")"});
  ASSERT_TRUE(printed);
  // Printed output is announced by an @STDOUT line, whereas the bare value 3 above follows the
  // meta line directly, with no newline after it.
  EXPECT_EQ(printed->text, "@META\t2\n@STDOUT\nhi\n");
  auto broken = call("app:x", "@reload_tx", {"(def"});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 1);
  // The meta line \"@META\t2\n\" is 8 characters long, so the search starts right behind it;
  // finding no further newline means the error is a single line.
  EXPECT_EQ(broken->text.find('\n', 8), std::string::npos) << "only the first error line: " << broken->text;

  // Missing names, after the VM exists; async calls answer at once; stop frees the name.
  auto state = call("app:y", "@hook_state");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "missing Janet hook name");
  EXPECT_TRUE(live_vm_named(*host_.hooks->server, "app:y"));
  auto async = call("app:x", "on-exec", {}, true);
  ASSERT_TRUE(async);
  // The same hook gave status 42 and printed text when waited for; the async answer carries
  // neither.
  EXPECT_EQ(*async, (Node_janet::Answer{0, ""}));
  EXPECT_EQ(*call("app:x", "@stop"), (Node_janet::Answer{0, ""}));
  EXPECT_FALSE(live_vm_named(*host_.hooks->server, "app:x"));
}

TEST_F(NodeJanetTest, SystemTargetsLoadTheirScript) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the call below reads it.
  std::ofstream(root_ / "sys" / "settings.janet") << "(defn ping [] (print \"pong\") 7)\n";
  auto a = call("__settings", "ping", {}, false, "settings");
  ASSERT_TRUE(a) << a.error();
  // A system target's answer has no meta line: the text is exactly what the hook printed, and the
  // status is its integer result.
  EXPECT_EQ(*a, (Node_janet::Answer{7, "pong\n"}));
  auto missing = call("__settings", "nope", {}, false, "settings");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "undefined Janet hook: nope");
  // A prefix reload loads the store's newer text into every VM of that prefix.
  std::ofstream(root_ / "sys" / "settings.janet") << "(defn ping [] (print \"pong2\") 8)\n";
  // The target is a prefix here, so \"__\" covers the __settings VM created by the first call.
  ASSERT_TRUE(call("__", "@reload_prefix", {}, false, "settings"));
  // The reload is queued before this call, so the call sees it.
  auto b = call("__settings", "ping", {}, false, "settings");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Node_janet::Answer{8, "pong2\n"}));
}

TEST_F(NodeJanetTest, ReadOnlyNodeRefusesEverything) {
  host_.read_only = true;
  auto a = call("app:x", "@reload_raw", {"1"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), Node_janet::read_only_text);
  // The refusal comes before any hooks are set up, so a read-only node does not start a control
  // server.
  EXPECT_FALSE(host_.hooks);
}

// The node's multiplexer holds the hooks: one server however many calls, refused when
// read-only, and its programs run as the multiplexer's jobs.
TEST_F(NodeJanetTest, HooksLiveInTheMultiplexer) {
  auto ro = Mux::create(root_.string(), false);
  // std::nullopt stands where the fixture passes its sys directory; the app target gets its script
  // from the reload argument instead.
  auto refused = Node_janet::call(*ro, std::nullopt, {}, "app:x", "a", "@reload_raw", {"1"}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Node_janet::read_only_text);

  auto mux = Mux::create(root_.string(), true);
  auto first = Node_janet::call(*mux, std::nullopt, {{"EXTRA", "v"}}, "app:x", "a", "@reload_raw",
                                {"(defn on-exec [] 5)"}, false);
  ASSERT_TRUE(first) << first.error();
  auto h1 = Node_janet::ensure_hooks(*mux), h2 = Node_janet::ensure_hooks(*mux);
  ASSERT_TRUE(h1 && h2);
  // Both handles point to one object, so asking again returns the existing hooks and does not
  // start a second server.
  EXPECT_EQ(h1->get(), h2->get());
  auto hook = Node_janet::call(*mux, std::nullopt, {}, "app:x", "a", "on-exec", {}, false);
  ASSERT_TRUE(hook);
  // The 5 can only come from the definition loaded by the first call, so both calls reached the
  // same VM.
  EXPECT_EQ(hook->status, 5);
  Mux::stop_ctl_hooks(*mux);
}

}  // namespace
