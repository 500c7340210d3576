// +Agent turns under a real `mox desktop --headless` with the workspace daemon attached through a
// tap. The agents are a stand-in claude command line on PATH (a script that prints recorded-format
// stream-json transcripts and stays up between turns) and an ACP agent on the reference SDK; what
// the tests check is what reaches the panel: streamed text, the closing prompt, stops, reuse of
// the warm process, the deck's permission card answered by a click, inline canvases and a
// companion panel that was created but never run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "reply_limit.hpp"
#include "agent_leftovers.hpp"
#include "commands_fixture.hpp"
#include "desktop_tap.hpp"
#include "env_guard.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
namespace cv = mox_workspace::canvas;
using srv_test::eventually;

constexpr const char* sdk_modules = "/opt/mox-npm/node_modules";

using Mox_test::slurp;

std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

class AgentDesktop : public commands_test::CommandsDesktop {
 protected:
  void SetUp() override {
    if (std::system("python3 -c pass > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    CommandsDesktop::SetUp();
  }
  void before_start() override {
    fs::create_directories(root_ / "bin");
    fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/agent_fakes/claude", root_ / "bin/claude");
    path_.emplace("PATH", (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
    fake_dir_.emplace("FAKE_AGENT_DIR", root_.string());
    no_acp_.emplace("MOX_NO_ACP", std::nullopt);
    // The daemon runs in this process: its home, where it syncs the system scripts, is the test's.
    home_.emplace("HOME", (root_ / "home").string());
    mox_home_.emplace("MOX_HOME", std::nullopt);
    sys_dir_.emplace("MOX_SYS_DIR", std::nullopt);
  }

  std::vector<Panel_ipc::PanelSnapshot> panels() { return std::get<msg::Panels>(call(req::List_panels{})).panels; }
  std::optional<Panel_ipc::PanelSnapshot> with_badge(std::string_view badge) {
    for (auto& p : panels())
      if (p.badge == badge) return p;
    return std::nullopt;
  }
  std::string body_of(std::int64_t id) {
    for (auto& p : panels())
      if (p.panel_id == id) return p.body;
    return "(no panel)";
  }
  void exec(std::optional<std::int64_t> panel_id, const std::string& cmd) {
    auto line = "'" + mox_.string() + "' panel exec --sock '" + addr_ + "' " +
                (panel_id ? "-p " + std::to_string(*panel_id) + " " : "") + "'" + cmd + "' >/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  // Writes the prompt after the panel's prompt marker and sends it.
  void ask(std::int64_t id, const std::string& prompt) {
    auto body = body_of(id) + prompt;
    call(req::Set_body{id, body, false, static_cast<std::int64_t>(body.size())});
    exec(id, "Send");
  }
  // Whether the daemon has let go of the panel: the newest busy mark it sent is off. The agent
  // program writes a turn's closing prompt before its hook returns, and the daemon lifts the mark
  // only once it hears of that return; a prompt sent in between is refused as the panel being busy.
  bool idle(std::int64_t id) {
    std::optional<bool> busy;
    for (auto& b : tap_->of<req::Set_busy>())
      if (b.panel_id == id) busy = b.busy;
    return busy == false;
  }
  // The panel's body once the turn that printed `text` has ended with a fresh prompt and the
  // panel takes the next one.
  bool turn_ended_with(std::int64_t id, std::string_view text, std::size_t times = 1) {
    return eventually([&] {
      auto b = body_of(id);
      return count_of(b, text) >= times && b.ends_with(">>> ") && b.rfind(text) < b.rfind(">>> ") && idle(id);
    });
  }
  // Labels and texts of the newest deck canvas (anchor 0) of the panel, or of the canvas at
  // another anchor, with the hitbox under each.
  std::vector<std::pair<std::string, std::string>> deck_targets(std::int64_t id, std::int64_t anchor = 0) {
    std::optional<mox_workspace::Canvas> deck;
    for (auto& c : tap_->of<req::Put_canvas>())
      if (c.panel_id == id && c.anchor == anchor) deck = c.canvas;
    std::vector<std::pair<std::string, std::string>> out;
    if (!deck) return out;
    auto payload_at = [&](int x, int y) {
      std::string p;
      for (auto& prim : deck->prims)
        if (auto* h = std::get_if<cv::Hitbox>(&prim); h && x >= h->x && x < h->x + h->w && y >= h->y && y < h->y + h->h)
          p = h->payload;
      return p;
    };
    for (auto& prim : deck->prims) {
      if (auto* f = std::get_if<cv::Ui_fx>(&prim); f && !f->label.empty())
        out.emplace_back(f->label, payload_at(f->x + 1, f->y + 1));
      if (auto* t = std::get_if<cv::Text>(&prim)) out.emplace_back(t->text, payload_at(t->x + 1, t->y + 1));
    }
    return out;
  }
  std::string deck_text(std::int64_t id) {
    std::string out;
    for (auto& [l, p] : deck_targets(id)) out += l + "\n";
    return out;
  }
  bool deck_shows(std::int64_t id, std::string_view text) {
    return eventually([&] {
      auto t = deck_targets(id);
      return std::ranges::any_of(t, [&](auto& x) { return x.first.find(text) != std::string::npos; });
    });
  }
  // Clicks the deck button labelled `label` as the desktop does: its hitbox payload comes back as
  // the panel's exec word.
  void click(std::int64_t id, std::string_view label, std::int64_t anchor = 0) {
    std::string payload;
    for (auto& [l, p] : deck_targets(id, anchor))
      if (l == label && !p.empty()) payload = p;
    ASSERT_FALSE(payload.empty()) << "the deck has no button " << label;
    exec(id, payload);
  }

  // One prompt without a panel, as the command line's remote agent runs it, in a Janet VM of its
  // own against the daemon's control server: the exit code and what it printed.
  std::pair<int, std::string> oneshot(std::string_view provider, std::string_view env = "") {
    std::ofstream(root_ / "oneshot.janet")
        << "(import mox-sys/agent_runner :as r)\n(os/exit (r/run-oneshot \"" << provider << "\" \".\" \"hi there\"))\n";
    auto line = std::format("cd '{}' && {} MOX_CTL_SOCK='{}' MOX_SYS_DIR='{}' '{}' janet eval --quiet --stdin < oneshot.janet "
                            "> oneshot.out 2> oneshot.err",
                            root_.string(), env, daemon_->ctl_addr.value_or(""),
                            MOX_SOURCE_DIR + "/lib/mox_node_srv/sys_scripts/texts", mox_.string());
    int st = std::system(line.c_str());
    return std::pair{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(root_ / "oneshot.out")};
  }

  std::optional<Env> path_, fake_dir_, no_acp_, home_, mox_home_, sys_dir_;
};

TEST_F(AgentDesktop, ACommandLineAgentStreamsKeepsItsWarmProcessStopsAndLiftsMediaOutOfItsText) {
  exec(std::nullopt, "+Agent");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); })) << "no agent panel opened";
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); }));
  EXPECT_TRUE(deck_shows(id, "READY")) << "the deck was not drawn";

  ask(id, "hello there");
  ASSERT_TRUE(turn_ended_with(id, "echo: hello there (turn 1)")) << body_of(id);
  auto body = body_of(id);
  EXPECT_NE(body.find("\n[claude]:\n"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("(turn 1)\n  > Read a.txt\n\n>>> ")) << "the tool call shows after the text";
  EXPECT_NE(slurp(root_ / "claude.args")
                .find("-p --verbose --input-format stream-json --output-format stream-json "
                      "--include-partial-messages --permission-prompts none"),
            std::string::npos)
      << slurp(root_ / "claude.args");

  // The second turn goes to the same process: it counts its turns.
  ask(id, "again");
  ASSERT_TRUE(turn_ended_with(id, "echo: again (turn 2)")) << body_of(id);
  EXPECT_EQ(count_of(slurp(root_ / "claude.pids"), "\n"), 1u) << "a second process was started";

  // A second turn while one runs is refused; Stop ends the running one.
  ask(id, "slow");
  ASSERT_TRUE(eventually([&] { return body_of(id).find("slow-start\n") != std::string::npos; })) << body_of(id);
  exec(id, "Send");
  EXPECT_TRUE(eventually([&] {
    auto s = tap_->of<req::Set_status>();
    return std::ranges::any_of(s, [](auto& x) { return x.text.starts_with("agent busy on this panel"); });
  }));
  exec(id, "Stop");
  ASSERT_TRUE(turn_ended_with(id, "slow-start\n[stopped]")) << body_of(id);
  EXPECT_TRUE(body_of(id).ends_with("slow-start\n[stopped]\n\n>>> ")) << body_of(id);

  // The stopped process is gone; a new one answers, and its text carries a canvas and a
  // companion panel whose cells must not run on their own.
  ask(id, "media");
  ASSERT_TRUE(turn_ended_with(id, "end of media")) << body_of(id);
  body = body_of(id);
  EXPECT_EQ(count_of(slurp(root_ / "claude.pids"), "\n"), 2u);
  EXPECT_NE(body.find("Here is a chart:\n[media #1128: inline <canvas> 40x30]\nand notes:\n"
                      "[opened MOX panel: +Notes.mox]\nend of media\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("@canvas"), std::string::npos) << "keyword lines are never shown";
  auto canvases = tap_->of<req::Put_canvas>();
  EXPECT_TRUE(std::ranges::any_of(canvases, [&](auto& c) { return c.panel_id == id && c.anchor == 1128; }));
  auto notes = titled("+Notes.mox");
  ASSERT_TRUE(notes) << "the companion panel was not opened";
  EXPECT_EQ(notes->badge, "NOTEBOOK");
  EXPECT_NE(notes->body.find("echo ran > ran.txt"), std::string::npos) << notes->body;
  EXPECT_NE(notes->tag.find("RunAll"), std::string::npos) << notes->tag;
  EXPECT_FALSE(fs::exists(root_ / "ran.txt")) << "agent output ran code by itself";
  // The user's RunAll on the companion panel runs its cells.
  exec(notes->panel_id, "RunAll");
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "ran.txt"); })) << "RunAll did not reach the cells";

  exec(id, "Providers");
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with("\n[Node providers available on local: claude]\n>>> "); }))
      << body_of(id);
  exec(id, "Clear");
  ASSERT_TRUE(eventually([&] { return body_of(id) == "[media #0]\n>>> "; })) << body_of(id);
}

// The stand-in claude stays up between turns; closing its panel ends it, whether the panel is idle
// with the process kept for the next turn or in the middle of a turn.
TEST_F(AgentDesktop, AStandInClaudeKeptBetweenTurnsEndsWithItsPanelIdleOrMidTurn) {
  auto agents = [&] {
    std::vector<std::int64_t> out;
    for (auto& p : panels())
      if (p.badge == "AI AGENT") out.push_back(p.panel_id);
    return out;
  };
  exec(std::nullopt, "+Agent");
  exec(std::nullopt, "+NewAgent");
  ASSERT_TRUE(eventually([&] { return agents().size() == 2; }));
  const auto idle = agents()[0], busy = agents()[1];
  ASSERT_TRUE(deck_shows(idle, "READY") && deck_shows(busy, "READY"));
  ASSERT_TRUE(eventually([&] { return body_of(idle).ends_with(">>> ") && body_of(busy).ends_with(">>> "); }));
  ask(idle, "hello");
  ASSERT_TRUE(turn_ended_with(idle, "echo: hello (turn 1)")) << body_of(idle);
  ask(busy, "slow");
  ASSERT_TRUE(eventually([&] { return body_of(busy).find("slow-start\n") != std::string::npos; })) << body_of(busy);
  const std::string cli = (root_ / "bin/claude").string();
  auto running = [&] { return agent_test::descendants_running({cli}); };
  ASSERT_EQ(running().size(), 2u) << agent_test::lines_of(running());

  call(req::Close_panel{idle});
  EXPECT_TRUE(eventually([&] { return running().size() == 1; })) << agent_test::lines_of(running());
  call(req::Close_panel{busy});
  EXPECT_TRUE(eventually([&] { return running().empty(); })) << agent_test::lines_of(running());
  // A turn cut short by its panel closing is not an error: it ends as any other turn does, and
  // nothing is reported.
  EXPECT_TRUE(eventually([&] {
    auto s = tap_->of<req::Set_status>();
    return std::ranges::count_if(s, [](auto& x) { return x.text == "agent://claude \u2192 ready"; }) == 2;
  }));
  auto errors = titled("+Errors");
  EXPECT_TRUE(!errors || errors->body.find("agent") == std::string::npos) << errors->body;
}

// A line the panel gets between the daemon's look at the body and its own write (a stopped turn's
// closing line that comes late, say) is still there once the word has written: the daemon only
// ever adds to an agent transcript.
TEST_F(AgentDesktop, ALineThatLandsWhileAWordWritesTheTranscriptIsKept) {
  exec(std::nullopt, "+Agent");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); }));
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(deck_shows(id, "READY")) << "the agent program has not taken the panel yet";
  const std::string late = "slow-start\n[stopped]\n\n>>> ";
  struct Case {
    std::optional<std::int64_t> panel;
    std::string word, written;  // the word, and a text only its own write carries
  };
  auto notes = open("notes.mox", "x = 1\n");
  for (auto& c : {Case{id, "Providers", "[Node providers available on local: claude]"},
                  Case{notes, "Ask what is this", "what is this"}}) {
    // The tap's thread may still be in the hook as the next case begins: what it uses is its own.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    // On the tap's thread, before the write goes on: the late line reaches the desktop first.
    tap_->on_request([armed, id, late, written = c.written, addr = addr_](const Panel_ipc::PanelIpcRequest& q) {
      auto* set = std::get_if<req::Set_body>(&q);
      auto* add = std::get_if<req::Append_body>(&q);
      bool ours = (set && set->panel_id == id && set->body.find(written) != std::string::npos) ||
                  (add && add->panel_id == id && add->text.find(written) != std::string::npos);
      if (!ours || !armed->exchange(false)) return;
      auto desk = Ipc::connect(addr);
      ASSERT_TRUE(desk);
      EXPECT_TRUE(Panel_ipc::call_sync(*desk, req::Append_body{id, late, false}, Test_waits::reply_limit_ms));
      Ipc::conn_close(*desk);
    });
    auto before = count_of(body_of(id), late);
    exec(c.panel, c.word);
    EXPECT_TRUE(eventually([&] { return !*armed && body_of(id).find(c.written) != std::string::npos; }))
        << c.word << "\n" << body_of(id);
    EXPECT_EQ(count_of(body_of(id), late), before + 1) << c.word << "\n" << body_of(id);
    tap_->on_request({});
  }
  // The prompt the word wrote is the turn's: it runs, and ends with a fresh prompt.
  EXPECT_TRUE(turn_ended_with(id, "echo: what is this (turn 1)")) << body_of(id);
}

// A word typed in an agent panel's tag is that panel's; from any other panel "Ask" goes to the
// host's agent panel, and an agent's tag path names a provider to open a panel for.
TEST_F(AgentDesktop, AWordTypedInAnAgentPanelsTagActsOnThatPanel) {
  auto agents = [&] {
    std::vector<Panel_ipc::PanelSnapshot> out;
    for (auto& p : panels())
      if (p.badge == "AI AGENT") out.push_back(p);
    return out;
  };
  auto path_of = [&](std::int64_t id) {
    for (auto& p : agents())
      if (p.panel_id == id) return mox_workspace::Kesti_text::parse_tag_path(p.tag);
    return std::string("(no panel)");
  };
  exec(std::nullopt, "+Agent");
  exec(std::nullopt, "+NewAgent");
  ASSERT_TRUE(eventually([&] { return agents().size() == 2; }));
  const auto first = agents()[0].panel_id, second = agents()[1].panel_id;
  ASSERT_TRUE(deck_shows(first, "READY") && deck_shows(second, "READY"));
  ASSERT_TRUE(eventually([&] { return body_of(second).ends_with(">>> "); }));

  exec(second, "Ask what is this");
  ASSERT_TRUE(turn_ended_with(second, "echo: what is this (turn 1)")) << body_of(second);
  EXPECT_EQ(body_of(first).find("what is this"), std::string::npos) << body_of(first);
  EXPECT_TRUE(std::ranges::any_of(tap_->of<req::Set_status>(),
                                  [](auto& x) { return x.text == "Ask: sent to +Agent#2:claude"; }));

  auto notes = open("notes.mox", "x = 1\n");
  exec(notes, "Ask and this");
  ASSERT_TRUE(turn_ended_with(first, "echo: and this (turn 1)")) << body_of(first);

  // The tag path typed in the second panel re-tags that panel; typed elsewhere it finds the panel
  // of that provider, or opens one.
  exec(second, "+Agent:cmd:other-agent");
  EXPECT_TRUE(eventually([&] { return path_of(second) == "+Agent#2:cmd:other-agent"; })) << path_of(second);
  EXPECT_EQ(path_of(first), "+Agent:claude");
  exec(notes, "+Agent:claude");
  exec(notes, "+Agent:mox-local");
  ASSERT_TRUE(eventually([&] { return agents().size() == 3; })) << "no panel for the provider named";
  for (auto& p : agents())
    if (p.panel_id != first && p.panel_id != second) {
      EXPECT_EQ(path_of(p.panel_id), "+Agent#3:mox-local");
    }
  EXPECT_EQ(path_of(first), "+Agent:claude");
}

// The same desktop with no agent tool on PATH: the deck does not call the panel READY with a name
// it could not run, but says that no agent is there.
class AgentDesktopWithoutTools : public AgentDesktop {
 protected:
  void before_start() override {
    AgentDesktop::before_start();
    fs::remove(root_ / "bin/claude");
  }
};

TEST_F(AgentDesktopWithoutTools, TheDeckSaysNoAgentIsOnPath) {
  for (auto tool : {"claude", "pi", "agy", "gemini", "codex", "opencode", "aider", "ollama", "llm"})
    if (Srv_common::find_executable(tool)) GTEST_SKIP() << tool << " is on PATH";
  struct Case {
    std::string word, shown;
  } cases[] = {
      {"+Agent", "NO AGENT \u00b7 local \u00b7 none on PATH"},
  };
  std::set<std::int64_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    exec(std::nullopt, c.word);
    std::optional<std::int64_t> id;
    ASSERT_TRUE(eventually([&] {
      for (auto& p : panels())
        if (p.badge == "AI AGENT" && !seen.contains(p.panel_id)) id = p.panel_id;
      return id.has_value();
    }));
    seen.insert(*id);
    EXPECT_TRUE(deck_shows(*id, c.shown));
    for (auto& [label, payload] : deck_targets(*id)) EXPECT_EQ(label.find("READY"), std::string::npos) << label;
  }
}

TEST_F(AgentDesktop, TheDeckDrawsEachCardItIsToldAboutAndItsButtonsAct) {
  exec(std::nullopt, "+Agent");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); }));
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(deck_shows(id, "READY \u00b7 local \u00b7 claude"));

  exec(id, R"(AgentTelemetry {"plan":[{"content":"look around","status":"completed"},)"
           R"({"content":"fix it","status":"in_progress"}],"subagents":[{"kind":"explorer","status":"running",)"
           R"("description":"find callers","last-tool":"Grep","tool-count":2,"transcript":"searching"}],)"
           R"("usage":{"input-tokens":1234,"output-tokens":50,"cost-usd":0.0123,"context-used":1500,"context-size":4096},)"
           R"("pending-permission":{"req-id":"7","title":"Delete build","kind":"delete",)"
           R"("options":[{"option-id":"allow","name":"Allow","kind":"allow_once"}]}})");
  for (auto text : {"PERMISSION REQUIRED", "Delete build", "Execution Plan", "1 / 2 completed", "[>] fix it",
                    "sub-agents: 1 active / 1", "in 1.2k \u00b7 out 50", "ctx 1.5k / 4.1k", "$0.0123"})
    EXPECT_TRUE(deck_shows(id, text)) << text << "\n" << deck_text(id);

  exec(id, "SubAgents");
  ASSERT_TRUE(deck_shows(id, "Sub-Agent Log \u00b7 explorer")) << deck_text(id);
  click(id, "Open Panel");
  ASSERT_TRUE(eventually([&] { return titled("+SubAgent:explorer").has_value(); }));
  EXPECT_TRUE(titled("+SubAgent:explorer")->body.starts_with(
      "[Sub-Agent \u00b7 explorer \u00b7 RUNNING \u00b7 2 tools]\nTask: find callers\nLast tool: Grep\n"));

  exec(id, "Controls show");
  for (auto text : {"+ New Session", "+ Parallel", "Paste Clipboard", "Send"})
    EXPECT_TRUE(deck_shows(id, text)) << text << "\n" << deck_text(id);
  exec(id, "LocalModels");
  // Whether this machine has a llama-server decides which of the two badges shows.
  for (auto text : {"LOCAL MODELS \u00b7 local", "llama-server: ", "+ Download URL (Clipboard)"})
    EXPECT_TRUE(deck_shows(id, text)) << text << "\n" << deck_text(id);

  click(id, "Cancel");
  EXPECT_TRUE(eventually([&] { return deck_text(id).find("PERMISSION REQUIRED") == std::string::npos; }))
      << deck_text(id);
}

// One prompt without a panel, as the command line's remote agent runs it: the answer goes to
// standard output and the result is the agent's exit code.
TEST_F(AgentDesktop, AOneShotPromptPrintsTheAnswerAndGivesTheExitCode) {
  ASSERT_TRUE(daemon_->ctl_addr) << "the daemon runs no control server";
  // The agents run as children of the daemon's control server, with its environment.
  std::ofstream(root_ / "bin/echo-agent") << "#!/bin/sh\nprintf 'answer: '\ncat\n";
  std::ofstream(root_ / "bin/failing-agent") << "#!/bin/sh\nexit 3\n";
  for (auto name : {"echo-agent", "failing-agent"}) fs::permissions(root_ / "bin" / name, fs::perms::owner_all);
  EXPECT_EQ(oneshot("cmd:echo-agent"), (std::pair<int, std::string>{0, "answer: hi there"}));
  EXPECT_EQ(oneshot("cmd:failing-agent").first, 3);
  // Without any agent tool on PATH.
  auto none = oneshot("auto", "PATH=/usr/bin:/bin");
  EXPECT_EQ(none.first, 127);
  EXPECT_NE(slurp(root_ / "oneshot.err").find("No headless AI agent CLI found on PATH"), std::string::npos);
}

// Every table an ACP session answers hands over what the agent said since the table before it.
// The scripted agent (a stand-in: what it says must leave with its replies, in one write each)
// speaks while its session opens: with its initialize reply, before the session can be ready, and
// with its session/new reply, in the very table that reports the session ready. The panel and the
// one-shot answer show both once, before the first answer, never again.
TEST_F(AgentDesktop, WhatAScriptedAcpAgentSaysAsItsSessionOpensIsShownOnce) {
  ASSERT_TRUE(daemon_->ctl_addr) << "the daemon runs no control server";
  fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/agent_fakes/greeting_acp_agent.py",
                root_ / "greeting_acp_agent.py");
  std::ofstream(root_ / "bin/greet-acp") << "#!/bin/sh\nexec python3 -u '" << (root_ / "greeting_acp_agent.py").string()
                                         << "'\n";
  fs::permissions(root_ / "bin/greet-acp", fs::perms::owner_all);

  EXPECT_EQ(oneshot("acp:greet-acp"), (std::pair<int, std::string>{0, "getting ready\nwelcome aboard\nanswer 1\n"}))
      << slurp(root_ / "oneshot.err");

  exec(std::nullopt, "+Agent acp:greet-acp");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); })) << "no agent panel opened";
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); }));
  ask(id, "hello");
  ASSERT_TRUE(turn_ended_with(id, "answer 1\n")) << body_of(id);
  EXPECT_NE(body_of(id).find("\n[greeter \u00b7 ACP]:\ngetting ready\nwelcome aboard\nanswer 1\n"), std::string::npos) << body_of(id);
  // The next turn goes to the same session.
  ask(id, "again");
  ASSERT_TRUE(turn_ended_with(id, "answer 2\n")) << body_of(id);
  EXPECT_EQ(count_of(body_of(id), "getting ready"), 1u) << body_of(id);
  EXPECT_EQ(count_of(body_of(id), "welcome aboard"), 1u) << body_of(id);
}

// A 2 x 2 pixel BMP image.
std::string tiny_bmp() {
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)};
  };
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 255), char(v >> 8)}; };
  std::string b = "BM" + u32(70) + u32(0) + u32(54);
  b += u32(40) + u32(2) + u32(2) + u16(1) + u16(24) + u32(0) + u32(16) + u32(2835) + u32(2835) + u32(0) + u32(0);
  for (int row = 0; row < 2; ++row) b += std::string("\xff\x00\x00\x00\xff\x00\x00\x00", 8);
  return b;
}

TEST_F(AgentDesktop, AFileAndAClipboardImageAreStagedAndTravelWithTheNextPrompt) {
  std::ofstream(root_ / "notes.txt") << "remember the milk\n";
  exec(std::nullopt, "+Agent");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); }));
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); }));

  ASSERT_TRUE(deck_shows(id, "READY")) << "the agent program has not taken the panel yet";
  auto staged = [&] {
    std::vector<std::string> names;
    if (fs::exists(root_ / ".mox/attachments"))
      for (auto& e : fs::directory_iterator(root_ / ".mox/attachments"))
        // A file being staged is written under a temporary name first.
        if (e.path().extension() != ".tmp") names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  exec(id, "AgentAttachFile notes.txt");
  ASSERT_TRUE(eventually([&] { return staged().size() == 1 || deck_text(id).find("Failed to stage") != std::string::npos; }))
      << deck_text(id);
  if (staged().empty() && deck_text(id).find("host_op handler not initialized") != std::string::npos)
    GTEST_SKIP() << "the control server's host operations are not in this build";
  ASSERT_EQ(staged().size(), 1u) << deck_text(id);
  EXPECT_TRUE(staged()[0].ends_with("-1-notes.txt")) << staged()[0];
  EXPECT_EQ(slurp(root_ / ".mox/attachments" / staged()[0]), "remember the milk\n");

  call(req::Set_clipboard{"image/bmp", tiny_bmp()});
  exec(id, "AgentPasteClipboard");
  ASSERT_TRUE(eventually([&] { return staged().size() == 2; }));
  // The image is previewed above the prompt line, at the anchor of its sequence number.
  ASSERT_TRUE(eventually([&] { return body_of(id).find("[media #902 \u00b7 attached clipboard.bmp (70 B) -> local:") !=
                                      std::string::npos; }))
      << body_of(id);
  EXPECT_TRUE(body_of(id).ends_with("]\n>>> ")) << body_of(id);
  EXPECT_TRUE(std::ranges::any_of(tap_->of<req::Put_canvas>(), [&](auto& c) { return c.panel_id == id && c.anchor == 902; }));

  ask(id, "look at these");
  ASSERT_TRUE(turn_ended_with(id, "echo: look at these (turn 1)")) << body_of(id);
  EXPECT_NE(body_of(id).find("\n[claude \u00b7 files=2]:\n"), std::string::npos) << body_of(id);
  auto sent = slurp(root_ / "claude.last");
  EXPECT_NE(sent.find("Attached workspace files:\n- @.mox/attachments/"), std::string::npos) << sent;
  EXPECT_NE(sent.find("-1-notes.txt (notes.txt)\n- @.mox/attachments/"), std::string::npos) << sent;
  EXPECT_NE(sent.find("-2-clipboard.bmp (clipboard.bmp)\n\nlook at these"), std::string::npos) << sent;
}

// The stream parser fed by hand in a Janet VM of its own, so that chunk boundaries fall exactly
// where the cases put them.
TEST_F(AgentDesktop, TheMediaParserHoldsSplitKeywordsAndNeverWritesPastATurnsAnchors) {
  { std::ofstream(root_ / "dot.bmp", std::ios::binary) << tiny_bmp(); }
  const std::string script = R"((import mox-sys/agent_media :as media)
(def id (mox/panel-open :title "+Media" :badge "AI AGENT" :body "" :track false))
(defn turn [anchor chunks]
  (def p (media/make-stream-parser (fn [] id) "." "" @[anchor]))
  (each c chunks (media/feed-chunk! p c))
  (media/feed-chunk! p "" true))
(turn 1000 ["@can" "vas 10 12\nTEXT 1 2 sans 12 #FFFFFFFF hi there\n@endcan" "vas\n"
            "@ca" "t\n"
            "see `![x](dot.bmp)` and ![](dot.bmp)\n"
            "@image https://example.org/y.png remote\n"
            "@canvas \n@endcanvas\n"
            "tail without newline"])
(turn 2000 (seq [i :range [0 33]] "@canvas 4 4\n@endcanvas\n"))
(turn 2032 ["next turn\n"])
)";
  std::ofstream(root_ / "media.janet") << script;
  auto line = std::format("cd '{}' && MOX_SYS_DIR='{}' '{}' janet eval --quiet --stdin --sock '{}' < media.janet",
                          root_.string(), MOX_SOURCE_DIR + "/lib/mox_node_srv/sys_scripts/texts", mox_.string(), addr_);
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  auto p = titled("+Media");
  ASSERT_TRUE(p);
  std::string want =
      "[media #1000: inline <canvas> 10x12]\n"
      "@cat\n"
      "see `![x](dot.bmp)` and ![](dot.bmp)\n"
      "[media #1001 \u00b7 dot.bmp]\n"
      "[media #1002: inline <canvas> 480x220]\n"
      "tail without newline\n";
  for (int i = 0; i < 32; ++i) want += std::format("[media #{}: inline <canvas> 4x4]\n", 2000 + i);
  want += "[media limit: more than 32 inline items in one turn; the rest is not shown]\n";
  want += "next turn\n";
  EXPECT_EQ(p->body, want);
}

class AgentAcpDesktop : public AgentDesktop {
 protected:
  void SetUp() override {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(sdk_modules)) GTEST_SKIP() << "the ACP SDK is not installed in " << sdk_modules;
    AgentDesktop::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(root_ / "acp");
    fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/agent_fakes/acp_turn_agent.mjs",
                  root_ / "acp/agent.mjs");
    fs::create_directory_symlink(sdk_modules, root_ / "acp/node_modules");
    std::ofstream(root_ / "bin/turn-acp") << "#!/bin/sh\nexec node '" << (root_ / "acp/agent.mjs").string() << "'\n";
    fs::permissions(root_ / "bin/turn-acp", fs::perms::owner_all);
    fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/agent_fakes/hostile_acp_agent.mjs",
                  root_ / "acp/hostile_acp_agent.mjs");
    std::ofstream(root_ / "bin/hostile-acp") << "#!/bin/sh\nexec node '" << (root_ / "acp/hostile_acp_agent.mjs").string()
                                             << "' '" << root_.string() << "'\n";
    fs::permissions(root_ / "bin/hostile-acp", fs::perms::owner_all);
  }
  // The files a planted command made, by name.
  std::vector<std::string> planted() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().starts_with("planted")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(AgentAcpDesktop, AnAcpAgentStreamsAsksPermissionThroughTheDeckAndStopsOnceOrTwice) {
  exec(std::nullopt, "+Agent acp:turn-acp");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); })) << "no agent panel opened";
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); }));

  ask(id, "hello");
  ASSERT_TRUE(turn_ended_with(id, "Hello from acp\n  > List files\ndone\n")) << body_of(id);
  EXPECT_NE(body_of(id).find("\n[turn-test-agent · ACP]:\n"), std::string::npos) << body_of(id);

  // The permission request shows as a card on the deck; its Allow button answers it, and so does
  // switching automatic approval on. The client writes the answer's line as it answers, so that
  // line reaches the panel only in the table the answering call takes, and it shows once.
  struct Answer {
    std::string_view click, line;
  };
  exec(id, "Controls show");
  std::size_t answered = 0;
  for (auto& a : {Answer{"Allow", "  > [Allow] Delete build\n"},
                  Answer{"Auto-approve", "  > [auto-approved] Delete build\n"}}) {
    ask(id, "perm");
    ASSERT_TRUE(deck_shows(id, "PERMISSION REQUIRED")) << a.click << "\n" << body_of(id);
    click(id, a.click);
    ASSERT_TRUE(turn_ended_with(id, "outcome selected:allow", ++answered)) << a.click << "\n" << body_of(id);
    EXPECT_EQ(count_of(body_of(id), std::string(a.line) + "outcome selected:allow\n"), 1u) << a.click << "\n"
                                                                                             << body_of(id);
  }

  // An agent that ignores the cancel is stopped after one Stop, and at once after two.
  ask(id, "hang");
  ASSERT_TRUE(eventually([&] { return count_of(body_of(id), "hanging\n") == 1; })) << body_of(id);
  exec(id, "Stop");
  ASSERT_TRUE(turn_ended_with(id, "hanging\n[stopped]")) << body_of(id);

  ask(id, "hang");
  ASSERT_TRUE(eventually([&] { return count_of(body_of(id), "hanging\n") == 2; })) << body_of(id);
  exec(id, "Stop");
  exec(id, "Stop");
  ASSERT_TRUE(turn_ended_with(id, "hanging\n[stopped]", 2)) << body_of(id);

  // A fresh session takes the next turn.
  ask(id, "hello");
  ASSERT_TRUE(turn_ended_with(id, "Hello from acp\n  > List files\ndone\n", 2)) << body_of(id);
}

// A provider with blanks shows in the tag only as "default": the panel still runs it, whoever
// sends it a prompt, and the agent named from elsewhere gets a panel of its own.
TEST_F(AgentAcpDesktop, EachPromptGoesToTheAgentItsPanelNames) {
  auto agents = [&] {
    std::vector<std::int64_t> out;
    for (auto& p : panels())
      if (p.badge == "AI AGENT") out.push_back(p.panel_id);
    return out;
  };
  exec(std::nullopt, "+Agent acp:turn-acp --quiet");
  ASSERT_TRUE(eventually([&] { return agents().size() == 1; })) << "no agent panel opened";
  const auto acp = agents()[0];
  ASSERT_TRUE(eventually([&] { return body_of(acp).ends_with(">>> "); }));

  auto notes = open("notes.mox", "x = 1\n");
  exec(notes, "Ask hello");
  ASSERT_TRUE(turn_ended_with(acp, "Hello from acp\n")) << body_of(acp);
  EXPECT_EQ(body_of(acp).find("echo:"), std::string::npos) << "the default agent answered:\n" << body_of(acp);
  // Said once the daemon hears that the turn's hook returned, after the busy mark is lifted.
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(tap_->of<req::Set_status>(),
                               [](auto& x) { return x.text == "agent://acp:turn-acp --quiet \u2192 ready"; });
  }));

  exec(notes, "+Agent:claude");
  ASSERT_TRUE(eventually([&] { return agents().size() == 2; })) << "the default agent took the ACP agent's panel";
  ask(acp, "hello");
  ASSERT_TRUE(turn_ended_with(acp, "Hello from acp\n", 2)) << body_of(acp);
}

// An ACP agent's tool calls show in the transcript (its thoughts and tool output only in the activity line); a mode chosen
// between turns holds for the next one; a question to the busy panel stays out of its transcript;
// an agent that dies mid-turn ends it as failed, with its exit status and last words.
TEST_F(AgentAcpDesktop, ToolCallsModesAndACrashShowInTheTranscript) {
  exec(std::nullopt, "+Agent acp:turn-acp");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); })) << "no agent panel opened";
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); }));

  ask(id, "think");
  ASSERT_TRUE(turn_ended_with(id, "  > Count files\nanswer\n"))
      << body_of(id);

  ask(id, "mode");
  ASSERT_TRUE(turn_ended_with(id, "mode ask\n")) << body_of(id);
  exec(id, "AgentCtl acp-mode\tcode");
  ask(id, "mode");
  ASSERT_TRUE(turn_ended_with(id, "mode code\n")) << body_of(id);

  ask(id, "hang");
  ASSERT_TRUE(eventually([&] { return count_of(body_of(id), "hanging\n") == 1; })) << body_of(id);
  exec(id, "Ask what now");
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(tap_->of<req::Set_status>(), [](auto& x) { return x.text.starts_with("agent busy"); });
  }));
  exec(id, "Stop");
  ASSERT_TRUE(turn_ended_with(id, "hanging\n[stopped]")) << body_of(id);
  EXPECT_EQ(body_of(id).find("what now"), std::string::npos) << body_of(id);

  ask(id, "crash");
  const std::string failure = "agent exited (5): starting up fatal: out of cheese";
  ASSERT_TRUE(turn_ended_with(id, "working\n[turn failed: " + failure + "]\n\n>>> ")) << body_of(id);
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(tap_->of<req::Set_status>(), [&](auto& x) {
      return x.text == "agent://acp:turn-acp \u2192 turn failed: " + failure;
    });
  }));
  ask(id, "hello");
  ASSERT_TRUE(turn_ended_with(id, "Hello from acp\n")) << "a fresh agent takes the next turn\n" << body_of(id);
}

// A permission request that comes at the end of a long answer waits there, as a card whose
// buttons answer it, as well as on the deck at the top; once answered the card goes.
TEST_F(AgentAcpDesktop, APermissionRequestWaitsWhereTheTranscriptEnds) {
  constexpr std::int64_t inline_anchor = 999;
  exec(std::nullopt, "+Agent acp:turn-acp");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); })) << "no agent panel opened";
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); }));

  ask(id, "long");
  ASSERT_TRUE(eventually([&] {
    auto b = body_of(id);
    auto card = b.find("\n[media #999]\n");
    return card != std::string::npos && card > b.find("line 150\n");
  })) << body_of(id);
  ASSERT_TRUE(eventually([&] {
    auto t = deck_targets(id, inline_anchor);
    return std::ranges::any_of(t, [](auto& x) { return x.first == "Write notes"; });
  }));
  click(id, "Allow", inline_anchor);
  ASSERT_TRUE(turn_ended_with(id, "long outcome selected\n")) << body_of(id);
  EXPECT_EQ(body_of(id).find("[media #999]"), std::string::npos) << body_of(id);
}

// An agent picks its own name, session id, modes and plan, and may ignore SIGTERM. Closed mid-turn,
// its panel ends it all the same, nothing it named runs as a command, and the panel stays closed.
TEST_F(AgentAcpDesktop, AHostileAgentClosedMidTurnIsKilledRunsNothingAndStaysClosed) {
  exec(std::nullopt, "+Agent acp:hostile-acp");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); })) << "no agent panel opened";
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); })) << body_of(id);
  ask(id, "go");
  ASSERT_TRUE(eventually([&] { return body_of(id).find("tick 3\n") != std::string::npos; })) << body_of(id);
  // The deck has heard what the agent named while its panel was there.
  ASSERT_TRUE(deck_shows(id, "planted-plan")) << deck_text(id);
  auto hostile = [] { return agent_test::descendants_running({"hostile_acp_agent"}); };
  ASSERT_EQ(hostile().size(), 1u) << agent_test::lines_of(hostile());

  call(req::Close_panel{id});
  EXPECT_TRUE(eventually([&] { return hostile().empty(); }, std::chrono::seconds(60)))
      << "an agent that ignores SIGTERM outlived its panel:\n"
      << agent_test::lines_of(hostile());
  // A command given after the close runs after whatever the close set off: once it has, nothing
  // the agent planted ran, and no panel took the closed one's place.
  exec(std::nullopt, "touch '" + (root_ / "after-close").string() + "'");
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "after-close"); })) << "the shell form did not run";
  EXPECT_EQ(planted(), std::vector<std::string>{});
  EXPECT_FALSE(with_badge("AI AGENT").has_value()) << "the closed agent panel came back:\n"
                                                   << with_badge("AI AGENT")->tag;

  // The workspace's end ends one as well.
  exec(std::nullopt, "+Agent acp:hostile-acp");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); })) << "no agent panel opened";
  id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); })) << body_of(id);
  ask(id, "go");
  ASSERT_TRUE(eventually([&] { return body_of(id).find("tick 3\n") != std::string::npos; })) << body_of(id);
  Workspace_daemon::stop_workspace_daemon(*daemon_);
  daemon_.reset();
  EXPECT_TRUE(eventually([&] { return hostile().empty(); }, std::chrono::seconds(60)))
      << "an agent that ignores SIGTERM outlived its workspace:\n"
      << agent_test::lines_of(hostile());
  EXPECT_EQ(planted(), std::vector<std::string>{});
}

}  // namespace

namespace {

// The offline agents and model servers this process started (the daemon runs here, and its agents
// are its children or theirs).
std::vector<std::string> local_agent_processes() { return agent_test::descendants_running({"local-acp", "llama-server"}); }

// The offline agent on the real model server with a tiny generated model, reached the way a user
// reaches it: `mox` on PATH, the model in the models folder.
class AgentLocalDesktop : public AgentDesktop {
 protected:
  void SetUp() override {
    if (!Srv_common::find_executable("llama-server")) GTEST_SKIP() << "llama-server is not installed";
    fs::create_directories(models_.path());
    if (!agent_test::write_tiny_model(models_.path() + "/tiny.gguf"))
      GTEST_SKIP() << "the gguf Python package could not write the test model";
    AgentDesktop::SetUp();
  }
  void before_start() override {
    AgentDesktop::before_start();
    fs::create_symlink(mox_, root_ / "bin/mox");
    // The daemon runs in this test program, whose name makes it the command-line shim that jobs
    // find first as `mox`: a file where the shim's folder would be leaves `mox` to PATH.
    fs::create_directories(root_ / "home/.cache/mox");
    std::ofstream(root_ / "home/.cache/mox/cli") << "not a folder\n";
    models_dir_.emplace("MOX_MODELS_DIR", models_.path());
    ctx_.emplace("MOX_LOCAL_CTX", "2048");
    threads_.emplace("MOX_LOCAL_THREADS", "2");
    tokens_.emplace("MOX_LOCAL_MAX_TOKENS", "24");
  }
  srv_test::Temp_dir models_;
  std::optional<Env> models_dir_, ctx_, threads_, tokens_;
};

// A model named in the panel's tag that the offline agent cannot serve ends the turn with an error
// that says why, rather than the active model answering in its place.
TEST_F(AgentLocalDesktop, AModelItCannotServeEndsTheTurnWithAnError) {
  const std::string notes = (root_ / "notes.gguf").string(), gone = (root_ / "gone.gguf").string();
  std::ofstream(notes) << "these are notes, not a model\n";
  struct Case {
    std::string model, error;
  } cases[] = {
      {notes, notes + " is not a valid GGUF model"},
      {gone, "model file " + gone + " does not exist"},
      {"nosuch", "no local model named 'nosuch' (installed: tiny)"},
  };
  for (const auto& c : cases) {
    exec(std::nullopt, "+Agent mox-local:" + c.model);
    std::optional<std::int64_t> id;
    ASSERT_TRUE(eventually([&] {
      for (auto& p : panels())
        if (p.badge == "AI AGENT" && p.tag.find("mox-local:" + c.model + " ") != std::string::npos) id = p.panel_id;
      return id && body_of(*id).ends_with(">>> ");
    })) << c.model;
    ask(*id, "hello");
    ASSERT_TRUE(turn_ended_with(*id, "[error: " + c.error)) << body_of(*id);
    EXPECT_NE(body_of(*id).find("model=" + c.model), std::string::npos) << body_of(*id);
  }
}

TEST_F(AgentLocalDesktop, ClosingTheAgentPanelEndsTheOfflineAgentAndItsModelServer) {
  exec(std::nullopt, "+Agent mox-local");
  ASSERT_TRUE(eventually([&] { return with_badge("AI AGENT").has_value(); })) << "no agent panel opened";
  auto id = with_badge("AI AGENT")->panel_id;
  ASSERT_TRUE(eventually([&] { return body_of(id).ends_with(">>> "); }));
  ask(id, "hello");
  ASSERT_TRUE(eventually(
      [&] {
        auto b = body_of(id);
        auto head = b.find("[mox-local \u00b7 ACP]:\n");
        return head != std::string::npos && b.ends_with(">>> ") && b.rfind(">>> ") > head;
      },
      std::chrono::seconds(180)))
      << body_of(id);
  const auto running = local_agent_processes();
  auto runs = [&](std::string_view what) {
    return std::ranges::any_of(running, [&](auto& p) { return p.find(what) != std::string::npos; });
  };
  ASSERT_TRUE(runs("local-acp") && runs("llama-server")) << "the agent and its model server stay for the next turn";

  call(req::Close_panel{id});
  EXPECT_TRUE(eventually([] { return local_agent_processes().empty(); }, std::chrono::seconds(60)))
      << "still running after the panel closed:\n"
      << agent_test::lines_of(local_agent_processes());
}

}  // namespace
