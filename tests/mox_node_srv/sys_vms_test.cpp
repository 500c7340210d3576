// System Janet VMs and agent panels: real VMs of a real control server, agent panels on a real
// `mox desktop --headless`, and the texts and environment the daemon derives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "headless_child.hpp"
#include "reply_limit.hpp"
#include "srv_common_fixture.hpp"

namespace {

using namespace Daemon_core;
namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::Env_guard;
using srv_test::eventually;
using srv_test::Temp_dir;
using srv_test::write_file;

// A remote node that is never connected. Its endpoint carries a token before the @, which lets a
// test check that programs do not get it, and being offline it leaves the search for agents
// without an answer.
class Tokened_node final : public Daemon_types::Node_link {
 public:
  std::string endpoint() const override { return "tcp://s3cret@far:4433"; }
  bool connected() const override { return false; }
  std::int64_t conn_gen() const override { return 0; }
  std::string announced_root() const override { return "/srv"; }
};

// A core with its state in a temporary workspace and no event loop: a test calls the core directly
// and runs the queued work through drain. The core keeps using st after construction, so a control
// server put into st later is seen by it. Members are destroyed in reverse order, so the core goes
// before the state and the directory.
struct Vms_core {
  Temp_dir dir;
  DaemonState st;
  std::unique_ptr<DaemonCore> core;
  // Without an argument there is no desktop behind the core, which is enough for the tests about
  // texts, contexts and environment. The panel tests pass a real connection.
  explicit Vms_core(Ipc::Conn conn = {}) {
    st.root = dir.path();
    st.ui_sock = "/run/ui.sock";
    st.settings_path = dir / "settings.cfg";
    st.conn = conn;
    core = std::make_unique<DaemonCore>(st);
    // Set before a test makes its first request, so calls to a desktop wait for the limit shared
    // by the tests.
    core->rpc_wait_ms = Test_waits::reply_limit_ms;
  }
  // Runs queued functions on the test's own thread until the queue is empty. Events of other kinds
  // are taken off and dropped. A test that waits for background work has to call this again and
  // again, or the results stay in the queue.
  void drain() {
    while (auto e = core->pop_int())
      if (auto* r = std::get_if<InternalEvent::Run>(&*e)) r->fn();
  }
};

TEST(SysVms, AgentTagsNamesAndProviders) {
  Vms_core f;
  auto& c = *f.core;
  (void)c.mount_remote_host(nullptr, "far", "/srv", false, std::make_shared<Tokened_node>());
  struct Tag_case {
    std::string alias, name, provider, want;
  };
  // An empty provider becomes "auto". One with a blank or a tab in it would break up the first
  // word of the tag, so it becomes "default". The alias of a host is matched without regard to
  // case: "FAR" finds the host mounted as "far" and is written in that form.
  const Tag_case tags[] = {
      {"local", "+Agent", "codex", "+Agent:codex  Send  Stop  Del | "},
      {"local", "+Agent#2", "", "+Agent#2:auto  Send  Stop  Del | "},
      {"local", "+Agent", "my model", "+Agent:default  Send  Stop  Del | "},
      {"local", "+Agent", "a\tb", "+Agent:default  Send  Stop  Del | "},
      {"FAR", "+Agent", "claude", "@far:+Agent:claude  Send  Stop  Del | "},
  };
  for (auto& t : tags) EXPECT_EQ(c.format_agent_tag(t.alias, t.name, t.provider), t.want) << t.name << t.provider;

  struct Prov_case {
    std::string path, want;
  };
  // An empty provider, "auto" and "default" all mean the fallback passed in. The split is at the
  // first colon, so "cmd:aider" stays whole.
  const Prov_case provs[] = {{"+Agent", "dflt"}, {"+Agent:", "dflt"}, {"+Agent:auto", "dflt"},
                             {"+Agent:default", "dflt"}, {"+Agent:codex", "codex"}, {"+Agent:cmd:aider", "cmd:aider"}};
  for (auto& p : provs) EXPECT_EQ(DaemonCore::extract_agent_provider_from_stripped("dflt", p.path), p.want) << p.path;
  // The number belongs to the panel's name, so it stays when the provider is cut off.
  EXPECT_EQ(DaemonCore::agent_name_prefix_of_stripped("+Agent#2:codex"), "+Agent#2");
  EXPECT_EQ(DaemonCore::agent_name_prefix_of_stripped("+Agent"), "+Agent");

  struct Legacy_case {
    std::string tag, want;
  };
  // Old button words are replaced by the current ones, and what stands after the bar is the user's
  // and stays. A tag already in the current form comes back unchanged, so normalising twice does
  // no harm.
  const Legacy_case legacy[] = {
      {"+Agent:claude  AgentSource  Snarf | keep these", "+Agent:claude  Send  Stop  Del | keep these"},
      {"chat  NewAgent | ", "+Agent:auto  Send  Stop  Del | "},
      {"+Agent:codex  Send  Stop  Del | ", "+Agent:codex  Send  Stop  Del | "},
  };
  for (auto& l : legacy) EXPECT_EQ(c.normalize_legacy_agent_tag("local", l.tag), l.want) << l.tag;

  auto intro = DaemonCore::format_agent_intro(*c.local_ctx, "codex, claude");
  EXPECT_TRUE(intro.starts_with("[media #0]\n[+Agent · local · codex, claude]  Ctrl+Enter send")) << intro;
  // The text ends in an open prompt line, so a user can type at the end of a fresh panel.
  EXPECT_TRUE(intro.ends_with("\n\n>>> "));
  // Host names are trimmed and lowered, so different spellings of one host lead to the same VM.
  EXPECT_EQ(DaemonCore::dir_vm_of("  Far "), "__dir_far");
  EXPECT_EQ(DaemonCore::mux_vm_of("LOCAL"), "__mux_local");
}

TEST(SysVms, ThePanelContextFollowsTheTreeCaret) {
  Vms_core f;
  auto& c = *f.core;
  // Without a panel the context is the root of the local workspace.
  EXPECT_EQ(c.context_of_snapshot(std::nullopt), (Panel_context{"local", ".", "."}));

  Panel_ipc::PanelSnapshot file;
  file.panel_id = 3;
  file.mode = Panel_ipc::PanelMode::Mono;
  // A file panel gives the directory of the path in its tag: "src/lib/a.c" becomes "src/lib" for
  // both the working directory and the root.
  file.tag = "src/lib/a.c  Put  Get  Del | ";
  EXPECT_EQ(c.context_of_snapshot(file), (Panel_context{"local", "src/lib", "src/lib"}));

  namespace Dt = mox_workspace::Dir_tree;
  // Stands in for the file system with one directory and two files. A path it does not know lists
  // as empty.
  auto list = [](const std::string& rel) -> std::vector<Dt::DirEntry> {
    if (rel == ".") return {{"docs", true, 0}, {"top.txt", false, 4}};
    if (rel == "docs") return {{"guide.md", false, 10}};
    return {};
  };
  Panel_ipc::PanelSnapshot tree;
  tree.panel_id = 9;
  tree.mode = Panel_ipc::PanelMode::Dir;
  tree.tag = Daemon_mjval::format_tree_tag("proj/", "");
  // docs is rendered open, otherwise guide.md would not appear in the text and the caret could not
  // be put on it.
  tree.body = Dt::render("proj", std::nullopt, {"docs"}, list).text;
  // Captures the tree by reference and searches its present body. A word that is not there gives
  // npos, which the cast turns into -1, and the loop below checks for that before it sets the
  // caret.
  auto at = [&](std::string_view word) { return static_cast<std::int64_t>(tree.body.find(word)); };
  struct Case {
    std::string word, cwd;
  };
  // The caret on a file gives the directory that holds it, and on a directory that directory
  // itself. The last part of the context stays "proj", the root of the tree, wherever the caret
  // stands.
  const Case cases[] = {{"top.txt", "proj"}, {"guide.md", "proj/docs"}, {"docs", "proj/docs"}};
  for (auto& k : cases) {
    ASSERT_GE(at(k.word), 0) << tree.body;
    tree.caret = at(k.word);
    EXPECT_EQ(c.context_of_snapshot(tree), (Panel_context{"local", k.cwd, "proj"})) << k.word;
  }
  {
    // The mirror takes precedence over the tag. It says that panel 9 shows ".", so the same tree
    // and the same caret now give "." where the tag gave "proj". The lock is the one that guards
    // the core's panel records.
    std::lock_guard lk(c.snapshot_lock);
    c.dir_mirrors[9] = DirMirror{"local", ".", "", {}};
  }
  tree.caret = at("top.txt");
  EXPECT_EQ(c.context_of_snapshot(tree), (Panel_context{"local", ".", "."})) << "a file at the tree root";
}

TEST(SysVms, ProgramsGetTheWorkspaceVariables) {
  Vms_core f;
  auto& c = *f.core;
  Env_guard env;
  // The home is derived from this value: with the last part "sys" removed, home/.mox/sys gives
  // home/.mox as MOX_HOME.
  env.set("MOX_SYS_DIR", f.dir / "home/.mox/sys");
  auto far = c.mount_remote_host(nullptr, "far", "/srv", false, std::make_shared<Tokened_node>());
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The result is a list of pairs, so the order counts as well as the contents. The arguments are
  // panel 5 and anchor 2, and the anchor comes out first.
  EXPECT_EQ(c.workspace_extra_env_for(*c.local_ctx, 5, 2),
            (Env{{"MOX_ANCHOR_ID", "2"},
                 {"MOX_PANEL_ID", "5"},
                 {"MOX_SYS_DIR", f.dir / "home/.mox/sys"},
                 {"MOX_HOME", f.dir / "home/.mox"},
                 {"MOX_SOCK", "/run/ui.sock"},
                 {"MOX_THEME", "dark"}}));
  // Without ids their two variables are left out. MOX_SYS_DIR and MOX_HOME are set on this machine
  // but name directories the remote host does not have, so they are left out too, and the endpoint
  // loses what stands before the @.
  EXPECT_EQ(c.workspace_extra_env_for(*far, std::nullopt, std::nullopt),
            (Env{{"MOX_REMOTE", "tcp://far:4433"}, {"MOX_SOCK", "/run/ui.sock"}, {"MOX_THEME", "dark"}}))
      << "no token, no home of this machine";

  auto ctl = Janet_ctl::JanetCtlServer::start({.root = f.dir.path()});
  ASSERT_TRUE(ctl);
  f.st.ctl = ctl;
  auto with_ctl = c.workspace_extra_env_for(*c.local_ctx, std::nullopt, std::nullopt);
  // The six variables of the first case lose the two ids and gain the control socket, which makes
  // five. It stands third, after MOX_SYS_DIR and MOX_HOME.
  ASSERT_EQ(with_ctl.size(), 5u);
  EXPECT_EQ(with_ctl[2], (std::pair<std::string, std::string>{"MOX_CTL_SOCK", ctl->addr()}));
  // The core's state lets go of the server before the server is stopped, so the core cannot reach
  // a stopped one.
  f.st.ctl.reset();
  ctl->stop();
}

TEST(SysVms, HookCallsNeverWaitAndReportTheirErrors) {
  Vms_core f;
  auto& c = *f.core;
  std::vector<std::string> reported;
  // Collects source and message in one string each, so the test can check both the number of
  // reports and their wording.
  c.report_error_hook = [&](auto&, std::string_view source, auto&, std::string_view message) {
    reported.push_back(std::string(source) + " | " + std::string(message));
  };
  bool done_without_ctl = false;
  c.call_sys_vm([&] { done_without_ctl = true; }, "__probe", "probe", "go", {});
  EXPECT_TRUE(done_without_ctl) << "without a control server the call completes at once";

  // The gate is a file that does not exist yet. It lets the test decide when the first call ends,
  // without relying on timing.
  const auto gate = f.dir / "open-the-gate";
  // The text is put where a workspace script lives, which is how the VM finds a program the build
  // does not carry. It is written before the server starts and before the first call.
  write_file(f.dir / ".mox/sys/probe.janet",
             "(defn wait-gate [path] (while (not (os/stat path)) (os/sleep 0.005)) :passed)\n"
             "(defn fail [] (error \"boom\"))\n");
  auto ctl = Janet_ctl::JanetCtlServer::start({.root = f.dir.path()});
  ASSERT_TRUE(ctl);
  f.st.ctl = ctl;
  int finished = 0;
  // Queued on a VM that is still booting, and held there until the test opens the gate.
  c.call_sys_vm([&] { ++finished; }, "__probe", "probe", "wait-gate", {gate});
  c.call_sys_vm([&] { ++finished; }, "__probe", "probe", "fail", {});
  // Both calls have returned although wait-gate is still looking for the missing file, which shows
  // that the caller is not held up by the VM.
  EXPECT_EQ(finished, 0);
  write_file(gate, "");
  // The queue is drained inside the wait because nothing else runs the core's events here. The
  // failed call counts as finished too, so the total is 2.
  ASSERT_TRUE(eventually([&] {
    f.drain();
    return finished == 2;
  }));
  // One report for two calls: a failing hook is reported and a passing one is not.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0].starts_with("janet probe.fail | janet probe.fail error: ")) << reported[0];
  EXPECT_NE(reported[0].find("boom"), std::string::npos) << reported[0];
  f.st.ctl.reset();
  ctl->stop();
}

// A real desktop the core talks to from this thread.
using Desktop = Headless_child;

TEST(SysVms, AgentPanelsAreReusedWhileIdleAndNumberedWhenNot) {
  Desktop d;
  if (!d.start()) GTEST_SKIP() << "mox desktop --headless could not start";
  auto conn = Ipc::connect(d.addr);
  ASSERT_TRUE(conn);
  Vms_core f(*conn);
  auto& c = *f.core;
  // Filled in beforehand, so the panels do not depend on which agents are installed on the
  // machine. The order matters, as the first name is the default.
  c.local_ctx->agents_cache = Daemon_types::Agent_list{{"codex", "claude"}};
  // Reads the tag anew from the desktop on each call, so it shows changes made to a panel after it
  // was opened.
  auto path_word = [&](std::int64_t id) { return Kesti_text::parse_tag_path(c.get_panel(id)->tag); };

  auto first = c.ensure_agent_panel_on(c.local_ctx, false, std::nullopt);
  ASSERT_TRUE(first);
  auto p = c.get_panel(*first);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->badge, "AI AGENT");
  EXPECT_EQ(p->tag, "+Agent:codex  Send  Stop  Del | ") << "the first agent found is the default";
  EXPECT_EQ(p->body, DaemonCore::format_agent_intro(*c.local_ctx, "codex, claude"));

  // The second argument asks for a new panel when true. With false and no provider, an idle panel
  // is taken.
  EXPECT_EQ(c.ensure_agent_panel_on(c.local_ctx, false, std::nullopt), first) << "an idle panel is reused";
  (void)c.rpc(req::Set_busy{*first, true});
  // The first panel is busy and no other exists, so a new one is opened and gets the next number.
  auto second = c.ensure_agent_panel_on(c.local_ctx, false, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(path_word(*second), "+Agent#2:codex");
  // The second panel is idle here, yet asking for a new one still opens a third.
  auto third = c.ensure_agent_panel_on(c.local_ctx, true, std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(path_word(*third), "+Agent#3:codex");

  (void)c.rpc(req::Set_busy{*first, false});
  // All three codex panels are idle again, and the one opened first is chosen.
  EXPECT_EQ(c.ensure_agent_panel_on(c.local_ctx, false, "codex"), first) << "the first idle panel of the provider";
  auto claude = c.ensure_agent_panel_on(c.local_ctx, false, "claude");
  ASSERT_TRUE(claude);
  EXPECT_NE(claude, first) << "another provider's idle panel is not taken over";
  // Numbers are shared between providers: it is the fourth agent panel though the first for
  // claude.
  EXPECT_EQ(path_word(*claude), "+Agent#4:claude");
  EXPECT_EQ(path_word(*first), "+Agent:codex");
  // The idle claude panel is found again, though panels of another provider were opened before it.
  EXPECT_EQ(c.ensure_agent_panel_on(c.local_ctx, false, "claude"), claude);

  // Typed in a panel's own tag, the word is that panel's: a provider named is written into it.
  EXPECT_EQ(c.ensure_agent_panel_on(c.local_ctx, false, "mox-local", *third), third);
  EXPECT_EQ(path_word(*third), "+Agent#3:mox-local") << "a provider asked for is written into the tag";
  // With a panel given and no provider, that panel is returned, even though an older idle one
  // exists.
  EXPECT_EQ(c.ensure_agent_panel_on(c.local_ctx, false, std::nullopt, *claude), claude);
}

// The header of a new agent panel names the agent the panel runs, found on PATH or not.
TEST(SysVms, AnAgentPanelsHeaderNamesTheAgentItRuns) {
  Desktop d;
  if (!d.start()) GTEST_SKIP() << "mox desktop --headless could not start";
  auto conn = Ipc::connect(d.addr);
  ASSERT_TRUE(conn);
  Vms_core f(*conn);
  auto& c = *f.core;
  // The provider asked for is named when it is not among the agents found. For "claude:opus" the
  // part before the colon is in the list, so the list stands alone; "cmd:aider" is not, so it
  // comes first with the found ones after it. Finding none and asking for none gives the hint on
  // how to edit the tag.
  struct Case {
    std::vector<std::string> found;
    std::optional<std::string> provider;
    std::string agents;
  } cases[] = {
      {{}, "acp:my-agent --fast", "acp:my-agent --fast"},
      {{"codex"}, "cmd:aider", "cmd:aider \u00b7 found: codex"},
      {{"codex", "claude"}, "claude:opus", "codex, claude"},
      {{}, std::nullopt, "none on PATH (edit tag to +Agent:cmd:<cli>)"},
  };
  for (const auto& k : cases) {
    c.local_ctx->agents_cache = Daemon_types::Agent_list{k.found};
    // A new panel is asked for each time, since a reused one would keep the header of an earlier
    // case.
    auto id = c.ensure_agent_panel_on(c.local_ctx, true, k.provider);
    ASSERT_TRUE(id);
    EXPECT_EQ(c.get_panel(*id)->body, DaemonCore::format_agent_intro(*c.local_ctx, k.agents)) << k.agents;
  }
}

TEST(SysVms, AnAgentPanelWaitingForDiscoveryIsRewrittenUnlessTyped) {
  Desktop d;
  if (!d.start()) GTEST_SKIP() << "mox desktop --headless could not start";
  auto conn = Ipc::connect(d.addr);
  ASSERT_TRUE(conn);
  Vms_core f(*conn);
  auto& c = *f.core;
  // The node cannot answer here, so its list arrives empty: the panel says so.
  auto far = c.mount_remote_host(nullptr, "far", "/srv", false, std::make_shared<Tokened_node>());
  // Two panels are opened before the answer is in, one to be left alone and one to be typed into.
  // Both have to show the placeholder first, or the test would not see the rewrite at all.
  auto untouched = c.ensure_agent_panel_on(far, true, std::nullopt);
  auto typed = c.ensure_agent_panel_on(far, true, std::nullopt);
  ASSERT_TRUE(untouched && typed);
  for (auto id : {*untouched, *typed}) {
    auto opened = c.get_panel(id);
    ASSERT_TRUE(opened);
    EXPECT_NE(opened->body.find("[+Agent · @far · discovering...]"), std::string::npos) << opened->body;
  }
  (void)c.rpc(req::Set_body{*typed, "typed", true, 5});
  // The worker has nothing queued and nothing running. The queues are read under the worker's own
  // lock because its thread changes them.
  auto idle = [&w = *far->worker] {
    std::lock_guard lk(w.lock);
    return w.high.empty() && w.low.empty() && w.running.load() == 0;
  };
  // Seeing the first panel rewritten is not enough: the second may still be waiting for its turn,
  // and a wrong rewrite would go unnoticed. The wait therefore also asks for an idle worker.
  ASSERT_TRUE(eventually([&] {
    f.drain();
    auto p = c.get_panel(*untouched);
    return p && p->body.find("discovering") == std::string::npos && idle();
  }));
  // The worker may have queued its last result after the drain inside the wait and before it was
  // seen idle, so the queue is emptied once more before the bodies are compared.
  f.drain();
  EXPECT_NE(c.get_panel(*untouched)->body.find("[+Agent · @far · none on PATH (edit tag to +Agent:cmd:<cli>)]"),
            std::string::npos);
  EXPECT_EQ(c.get_panel(*typed)->body, "typed") << "what the user typed stays";
}

}  // namespace
