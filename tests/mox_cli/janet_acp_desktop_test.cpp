// A Janet script run by `mox janet run` in a headless desktop's workspace drives an ACP agent
// through the prelude's mox/acp-* calls: start, prompt, poll to the end of the turn, answer a
// permission request, change the mode, stop.
#include "headless_desktop.hpp"
#include "test_paths.hpp"

namespace {

// Each test puts an agent program in the desktop's root, runs one Janet script that starts it, and
// looks for exact lines in what the script printed. The first test uses the Python agent below,
// the second a Node program that is skipped where its SDK or node is missing. The Python agent
// keeps the prompt's id in `turn` and sends that prompt's result only after request 99 is
// answered, so a turn cannot end before the script has dealt with the permission.
constexpr const char* agent_py = R"(
import json, sys
def out(m):
    print(json.dumps(m)); sys.stdout.flush()
def say(t):
    out({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "J1",
         "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": t}}}})
turn = None
for raw in sys.stdin:
    m = json.loads(raw)
    meth, i = m.get("method"), m.get("id")
    if meth == "initialize":
        out({"jsonrpc": "2.0", "id": i, "result": {"agentInfo": {"name": "janet-py"}}})
    elif meth == "session/new":
        out({"jsonrpc": "2.0", "id": i, "result": {"sessionId": "J1",
             "modes": {"currentModeId": "a", "availableModes": [{"id": "a"}, {"id": "b"}]}}})
    elif meth == "session/prompt":
        turn = i
        say("thinking about " + m["params"]["prompt"][-1]["text"] + "\n")
        out({"jsonrpc": "2.0", "id": 99, "method": "session/request_permission", "params": {"sessionId": "J1",
             "toolCall": {"toolCallId": "t", "title": "Touch file"}, "options": [{"optionId": "go", "name": "Go"}]}})
    elif i == 99 and meth is None:
        say("permission " + m["result"]["outcome"]["outcome"] + "\n")
        out({"jsonrpc": "2.0", "id": turn, "result": {"stopReason": "end_turn"}})
    elif meth == "session/set_mode":
        out({"jsonrpc": "2.0", "id": i, "result": {}})
)";

class JanetAcpDesktop : public Headless_desktop::Janet_fixture {
 protected:
  // The process id in the path keeps test processes that run side by side from removing each
  // other's root, which SetUp and TearDown both delete.
  JanetAcpDesktop()
      : Janet_fixture(std::filesystem::path(MOX_BINARY_DIR) / ("janet-acp-desktop-" + std::to_string(::getpid()))) {}
};

TEST_F(JanetAcpDesktop, ScriptRunsATurnAnswersPermissionAndStops) {
  // The start command names agent.py without a folder, so the file has to lie in the workspace
  // root before the script runs.
  std::ofstream(root_ / "agent.py") << agent_py;
  // Text is gathered from the prompt's table, from each poll and from the answer to the
  // permission, since each hands over only what is new. `asked` keeps the request from being
  // answered twice, and the loops stop after 300 polls so that a silent agent cannot hang the
  // test.
  const auto [status, out] = run_script(R"(
(def s (mox/acp-start "python3 -u agent.py"))
(print "ready " (s :ready) " " (s :session-id) " " (s :agent-name) " " (length (s :modes)))
(def id (s :acp-id))
# Every table the session answers hands over the text that came since the last one, the prompt's
# too: an agent may start its answer before the prompt's table is taken.
(def prompted (mox/acp-prompt id "the tree"))
(print "busy " (prompted :busy))
(var text (prompted :text-delta))
(var done nil)
(var asked nil)
(loop [_ :range [0 300] :until done]
  (def t (mox/acp-poll id 200))
  (set text (string text (t :text-delta)))
  (set done (t :turn-done))
  (when (and (t :pending-permission) (not asked))
    (set asked ((t :pending-permission) :req-id))
    (def answered (mox/acp-respond id asked "go"))
    (set text (string text (answered :text-delta)))
    (set done (or done (answered :turn-done)))))
(print "asked " asked)
(print "text " (string/replace-all "\n" "|" text))
(print "done " (done :stop-reason) " " (done :is-error))
(mox/acp-set-mode id "b")
(var mode nil)
(loop [_ :range [0 300] :until (= mode "b")]
  (set mode ((mox/acp-poll id 50) :current-mode)))
(print "mode " mode)
(print "stop " (mox/acp-stop id) " " (mox/acp-stop id))
(def [ok err] (protect (mox/acp-poll id 0)))
(print "after " ok " " err)
)");
  ASSERT_EQ(status, 0) << out;
  // The script prints newlines as "|". The middle part of the text line, "  > [Go] Touch file", is
  // not sent by the agent as text: it joins the chosen option's name and the tool call's title.
  // The second stop of the same id is expected to give false.
  for (const char* line : {"ready true J1 janet-py 2\n", "busy true\n", "asked 99\n",
                           "text thinking about the tree|  > [Go] Touch file|permission selected|\n",
                           "done end_turn false\n", "mode b\n", "stop true false\n", "after false "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find("unknown ACP session"), std::string::npos) << out;
}

TEST_F(JanetAcpDesktop, ScriptDrivesTheReferenceSdkAgent) {
  const std::filesystem::path modules = "/opt/mox-npm/node_modules";
  if (!std::filesystem::exists(modules / "@agentclientprotocol/sdk/package.json"))
    GTEST_SKIP() << "the ACP SDK is not installed under " << modules;
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The agent's imports resolve from its own folder, so the script sits beside the modules.
  std::filesystem::create_directories(root_ / "agent");
  // Copied rather than linked: by default Node resolves a linked script to its real path and would
  // look for node_modules from there.
  std::filesystem::copy_file(std::filesystem::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/acp_sdk_agent.mjs",
                             root_ / "agent/agent.mjs");
  // The schema check the agent imports sits beside it.
  std::filesystem::copy_file(std::filesystem::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/acp_schema_check.mjs",
                             root_ / "agent/acp_schema_check.mjs");
  // A link is enough for Node's lookup, and remove_all in TearDown deletes the link without
  // following it into the installed modules.
  std::filesystem::create_directory_symlink(modules, root_ / "agent/node_modules");
  // `turn` has no branch that answers a permission, so it depends on :auto-approve. Its `done`
  // starts from the prompt's table because a quick agent may have finished by then.
  const auto [status, out] = run_script(R"(
(def s (mox/acp-start "node agent/agent.mjs" :resume "gone" :auto-approve true))
(print "ready " (s :ready) " " (s :session-id) " " (s :agent-name) " " (s :auto-approve))
(print "model " (s :model) " " (((s :config-options) 0) :id))
(def id (s :acp-id))
(defn turn [text]
  (def prompted (mox/acp-prompt id text))
  (var got (prompted :text-delta))
  (var done (prompted :turn-done))
  (loop [_ :range [0 300] :until done]
    (def t (mox/acp-poll id 200))
    (set got (string got (t :text-delta)))
    (set done (t :turn-done)))
  (string/replace-all "\n" "|" got))
(print "hello " (turn "hello"))
(print "perm " (turn "perm"))
(print "stop " (mox/acp-stop id))
)");
  ASSERT_EQ(status, 0) << out;
  for (const char* line : {"ready true sdk-1 sdk-test-agent true\n", "model m-small __model__\n",
                           "hello Hello|  > List files|done|\n",
                           "perm   > [auto-approved] Delete build|outcome selected:allow|\n", "stop true\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
