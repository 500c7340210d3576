// The start of an agent turn against a scripted desktop, without a Janet control server: the busy
// refusal, a turn on the local host that ends at once, and a remote launch whose failure is
// written into the transcript and into +Errors. Remote hosts exist only as contexts whose node
// cannot take the call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "mox_node_srv/commands/agent_words.hpp"
#include "mox_node_srv/commands/edit_words.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "scripted_desktop.hpp"
#include "srv_common_fixture.hpp"

namespace {

using namespace Daemon_events::Agent_words;
namespace req = Panel_ipc::req;
namespace fs = std::filesystem;
using srv_test::eventually;

// The members are declared in the order in which they are built, and the optionals let the core
// and the library on top of it be constructed in SetUp, once st has been filled, and dropped in a
// chosen order.
struct Turns_fixture : testing::Test {
  // The process id keeps test programs that run at the same time out of each other's directory.
  fs::path root = fs::temp_directory_path() / ("mox-agent-turns-" + std::to_string(::getpid()));
  Scripted::Scripted_desktop desk;
  Mux::State_ptr mux;
  Daemon_core::DaemonState st;
  std::optional<Daemon_core::DaemonCore> core;
  std::optional<Daemon_apps::DaemonApps> apps;

  // st is complete before the core is constructed from it. The settings path lies under root, so
  // settings written by a test go away with the directory.
  void SetUp() override {
    fs::create_directories(root);
    mux = Mux::create(root.string(), true);
    st.conn = desk.wire.daemon_end;
    st.root = root.string();
    st.mux = mux.get();
    st.settings_path = (root / "settings.cfg").string();
    core.emplace(st);
    apps.emplace(st, *core);
  }
  // Teardown runs in reverse: apps was built on the core, and st.mux is a raw pointer into mux, so
  // mux outlives both. The directory goes last.
  void TearDown() override {
    apps.reset();
    core.reset();
    mux.reset();
    fs::remove_all(root);
  }
  std::int64_t add_agent(std::int64_t id, std::string title, std::string body) {
    desk.add({.panel_id = id, .title = title, .badge = "AI AGENT", .tag = title + "  Send  Stop  Del | ", .body = body});
    return id;
  }
  // A missing panel yields "(none)", so a comparison with an expected body fails with readable
  // text instead of dereferencing an empty optional.
  std::string body_of(std::int64_t id) {
    auto p = core->get_panel(id);
    return p ? p->body : "(none)";
  }
  // Texts in the order they were sent. The tests take back() of the result, which needs at least
  // one status to have been sent.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& s : desk.of<req::Set_status>()) out.push_back(s.text);
    return out;
  }
  // The test's thread plays the daemon thread: it empties the internal queue, runs the Run events,
  // drops other kinds, and then checks the condition.
  bool drain_until(const std::function<bool()>& cond) {
    return eventually([&] {
      while (auto e = core->pop_int())
        if (auto* r = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) r->fn();
      return cond();
    });
  }
};

TEST_F(Turns_fixture, ABusyPanelRefusesAndALocalTurnWithoutControlServerEndsAtOnce) {
  auto id = add_agent(5, "+Agent:claude", "[media #0]\n>>> hello");
  // The mark is set by hand in place of a running turn.
  core->busy_panels[id] = true;
  start_agent_turn_on(*apps, core->local_ctx, id, ".", "");
  EXPECT_EQ(statuses().back(),
            "agent busy on this panel \u2014 click `Stop` to cancel, or `NewAgent` to run another agent in parallel");
  EXPECT_TRUE(desk.of<req::Set_busy>().empty()) << "a refused turn changes nothing";

  core->busy_panels.erase(id);
  start_agent_turn_on(*apps, core->local_ctx, id, ".", "");
  // Nothing is drained before this check, so the whole local turn, its end included, happens
  // inside the call.
  EXPECT_FALSE(core->busy_panels.contains(id));
  auto busy = desk.of<req::Set_busy>();
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_TRUE(busy[0].busy);
  EXPECT_FALSE(busy[1].busy);
  EXPECT_EQ(body_of(id), "[media #0]\n>>> hello\n") << "the body gets its final line feed";
  // The provider name in the note is the part of the title after "+Agent:".
  EXPECT_EQ(desk.of<req::Set_busy_note>().back().note, "claude: starting...");

  // Neither source holds a prompt here: nothing follows the marker in the body, and the text
  // argument is three spaces.
  add_agent(6, "+Agent:claude", "[media #0]\n>>> ");
  start_agent_turn_on(*apps, core->local_ctx, 6, ".", "   ");
  EXPECT_EQ(statuses().back(), "agent: write a prompt after `>>> ` first");
}

// A node's program marks a panel busy through the UI bridge as the daemon marks its own: the
// words that rewrite the panel wait for either.
TEST_F(Turns_fixture, APanelBusyThroughTheBridgeRefusesEditFormatAndClear) {
  auto id = add_agent(8, "+Agent:claude", "[media #0]\n>>> hello");
  // Only the bridge's own set is filled; busy_panels stays empty, so a word that looked there
  // alone would go ahead.
  core->bridge_busy.insert(id);
  struct Case {
    std::string word, rest, status;
  };
  for (const auto& c : std::vector<Case>{{"Edit", ",s/hello/bye/", "Edit: panel is busy \u2014 click `Stop` first"},
                                         {"Format", "", "Format: panel is currently busy"},
                                         {"Clear", "", "agent is currently running \u2014 click `Stop` before `Clear`"}}) {
    SCOPED_TRACE(c.word);
    Daemon_events::Exec_frame f;
    f.panel = core->get_panel(id);
    ASSERT_TRUE(f.panel);
    f.word = c.word;
    f.rest = c.rest;
    // The full command text repeats the word and its rest, "Edit ,s/hello/bye/" for example, and
    // is the bare word when there is no rest.
    f.exec_text = c.rest.empty() ? c.word : c.word + " " + c.rest;
    if (c.word == "Clear") run(*apps, f);
    else Daemon_events::Edit_words::run(*core, *apps, f);
    EXPECT_EQ(statuses().back(), c.status);
    // Had the Edit gone through, "hello" would read "bye"; had Clear done so, the prompt would be
    // gone.
    EXPECT_EQ(body_of(id), "[media #0]\n>>> hello");
  }
}

TEST_F(Turns_fixture, ARemoteLaunchFailureEndsInAnErrorBlockAndAnErrorsEntry) {
  // The null link makes every call to this host fail, while the context itself exists and can be
  // given to the turn.
  auto box = core->mount_remote_host(nullptr, "box", "/srv", false, nullptr);
  auto id = add_agent(7, "@box:+Agent:codex", "[media #0]\n>>> fix the build");
  start_agent_turn_on(*apps, box, id, ".", "");
  // Unlike the local turn, this one is still marked busy when the call returns. Its failure is
  // handled in the drain below.
  EXPECT_TRUE(core->busy_panels.contains(id));
  EXPECT_EQ(statuses().back(), "streaming agent://codex on @box via remote Janet VM...");
  ASSERT_TRUE(drain_until([&] { return !core->busy_panels.contains(id); }));
  // The prompt's line is ended, a blank line and the error block follow, and a fresh marker closes
  // the body so that the user can type the next prompt.
  EXPECT_EQ(body_of(id), "[media #0]\n>>> fix the build\n\n[agent:codex error]:\n" +
                             std::string(Daemon_apps::msg_remote_janet_unavailable) + "\n\n>>> ");
  EXPECT_FALSE(desk.of<req::Set_busy>().back().busy);
  EXPECT_EQ(statuses().back(), "agent error: " + std::string(Daemon_apps::msg_remote_janet_unavailable));
  // The errors panel is looked for among all opened panels by its badge, so the order of opening
  // does not matter.
  EXPECT_TRUE(std::ranges::any_of(desk.of<req::Open_panel>(), [](auto& o) { return o.badge == "ERRORS"; }));
}

}  // namespace
