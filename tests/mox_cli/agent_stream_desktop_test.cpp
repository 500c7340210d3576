// A stand-in for an agent command-line tool (a shell script that prints a claude-format
// transcript, pausing for a line on its input between pieces) run as a multiplexer job of a
// real headless desktop's control server, polled by a Janet script as the agent panel's turn
// engine does: the panel's text grows piece by piece as the lines arrive.
#include "headless_desktop.hpp"
#include "test_paths.hpp"

namespace {

class AgentStreamDesktop : public Headless_desktop::Janet_fixture {
 protected:
  AgentStreamDesktop()
      : Janet_fixture(std::filesystem::path(MOX_BINARY_DIR) / ("agent-stream-desktop-" + std::to_string(::getpid()))) {}

  // Run with the workspace as its root: the control server the run gets (the desktop's, or one
  // of its own) shows tool paths relative to it.
  std::pair<int, std::string> run_script_in_root(const std::string& code) {
    std::ofstream(root_ / "script.janet") << code;
    const std::string cmd = "cd " + root_.string() + " && env -u MOX_SOCK -u MOX_CTL_SOCK HOME=" +
                            (root_ / "home").string() + " " + MOX_BINARY_DIR + "/bin/mox janet run --root " +
                            root_.string() + " script.janet >" + (root_ / "out").string() + " 2>&1";
    const int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, Headless_desktop::slurp(root_ / "out")};
  }
};

TEST_F(AgentStreamDesktop, PanelTextGrowsAsTheAgentPrintsItsTurn) {
  // The tool checks that its prompt came as the claude input line, says so in its output
  // when it did not, and waits for a line before each further piece.
  std::ofstream(root_ / "fake-agent.sh") << R"(read -r prompt
[ "$prompt" = '{"type":"user","message":{"role":"user","content":"look at \"notes\""}}' ] || echo "bad prompt: $prompt"
echo '{"type":"system","subtype":"init","session_id":"fake-1","model":"fake-model"}'
echo '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Reading "}}}'
read -r go
printf '%s\n' '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"the notes.\n"}}}'
read -r go
echo '{"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":")" +
                                               root_.string() + R"(/notes.txt"}}]}}'
read -r go
printf '%s' '{"type":"result","result":"done","session_id":"fake-1",'
sleep 0.2
echo '"usage":{"input_tokens":7,"output_tokens":3}}'
)";
  const auto [status, out] = run_script_in_root(R"(
(def id (mox/panel-open :title "+Agent-fake" :body ""))
(def job (mox/proc-spawn "sh fake-agent.sh" :keep-stdin true :stream :claude-json))
(mox/proc-write job (mox/json-encode "look at \"notes\"" :claude-user))
(var sid nil)
(var turn nil)
(var usage nil)
(loop [step :range [0 4]]
  (var got false)
  (loop [_ :range [0 300] :until got]
    (def p (mox/proc-poll job 100))
    (when (p :session-id) (set sid (p :session-id)))
    (when (p :usage) (set usage (p :usage)))
    (when (p :turn-done) (set turn (p :turn-done)) (set got true))
    (def t (p :text-delta))
    (when (> (length t) 0) (mox/panel-append id t) (set got true)))
  (print "BODY " (string/format "%j" ((mox/panel-find id) :body)))
  (when (< step 3) (mox/proc-write job "go\n")))
(print "SID " sid)
(print "TURN " (turn :is-error) " " (turn :exit-code))
(print "USAGE " (usage :input-tokens) " " (usage :output-tokens))
)");
  ASSERT_EQ(status, 0) << out;
  // The body after each piece: it grows with every line, and the turn's end adds nothing
  // after the streamed reply.
  std::vector<std::string> bodies;
  for (std::size_t at = out.find("BODY "); at != std::string::npos; at = out.find("BODY ", at + 1))
    bodies.push_back(out.substr(at + 5, out.find('\n', at) - at - 5));
  EXPECT_EQ(bodies, (std::vector<std::string>{"\"Reading \"", "\"Reading the notes.\\n\"",
                                              "\"Reading the notes.\\n  > Read notes.txt\\n\"",
                                              "\"Reading the notes.\\n  > Read notes.txt\\n\""}))
      << out;
  for (const char* line : {"SID fake-1\n", "TURN false 0\n", "USAGE 7 3\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
