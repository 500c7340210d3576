// The ACP client against a real agent written on the reference SDK, run as a multiplexer job:
// handshake, a streamed turn with a tool call, permission answers, file requests, modes,
// options and models, the load-to-new fallback and an agent that dies in the middle of a turn.
// The agent checks every message of both sides against the SDK's schema; each test ends with
// that check clean.

#include <filesystem>
#include <fstream>

#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/agent/acp_session.hpp"
#include "mox_node_srv/srv_common/json.hpp"
#include "mux_fixture.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
// Where the SDK is expected to be installed. The tests skip themselves when it is not there.
constexpr const char* sdk_modules = "/opt/mox-npm/node_modules";

// Each test runs its own copy of the agent script in the fixture's temporary folder. TearDown then
// reads the report that the agent wrote about the messages it saw.
class Acp_sdk : public mux_test::Mux_fixture {
 protected:
  std::string agent_cmd;
  fs::path report;  // the agent's schema findings

  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so none of the files below exist in a skipped test
    // and TearDown must not look for them.
    if (!fs::exists(fs::path(sdk_modules) / "@agentclientprotocol/sdk/package.json"))
      GTEST_SKIP() << "the ACP SDK is not installed under " << sdk_modules;
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    // The agent's imports resolve from its own folder, so the script sits beside the modules.
    const fs::path dir = fs::path(tmp.path()) / "agent";
    fs::create_directories(dir);
    // The scripts are copied rather than linked because node resolves a linked script to its real
    // path and would then search for modules beside the source.
    fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/acp_sdk_agent.mjs", dir / "agent.mjs");
    fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/acp_schema_check.mjs", dir / "acp_schema_check.mjs");
    fs::create_directory_symlink(sdk_modules, dir / "node_modules");
    report = dir / "schema.json";
    // The report path is the script's one argument. The command is a plain string without quoting,
    // so the temporary path must hold no spaces.
    agent_cmd = "node " + (dir / "agent.mjs").string() + " " + report.string();
    // Three distinct lines let the read test see which part of the file the agent received: it
    // expects "second".
    srv_test::write_file(tmp / "notes.txt", "first\nsecond\nthird\n");
  }

  // Starts the agent and waits for the handshake. A failure is recorded here and gives a null
  // pointer, since ASSERT cannot be used in a function that returns a value. Callers therefore
  // have to assert the result before they use it.
  Acp_client::Session_ptr ready(Acp_client::Start_options o = {}) {
    auto s = Acp_client::start(o, *mux, agent_cmd);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return nullptr;
    auto r = Acp_client::wait_ready(**s, 30000);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *s : nullptr;
  }

  // Polls until the condition holds, gathering the text of every snapshot on the way.
  Acp_client::AcpSnapshot until(Acp_client::AcpSession& s, const std::function<bool(const Acp_client::AcpSnapshot&)>& f,
                                std::string* text = nullptr) {
    // The last snapshot is returned even when the condition was never met in time, so callers
    // check it again.
    Acp_client::AcpSnapshot last;
    srv_test::eventually([&] {
      last = Acp_client::poll_snapshot(s);
      // Polling takes the new text out of the session, so whatever a round does not add here is
      // lost to later snapshots. A caller without a text pointer gives that text up.
      if (text) *text += last.text_delta;
      return f(last);
    });
    return last;
  }
  // Runs one whole prompt and returns its panel text. The end of a turn is reported in a single
  // snapshot, so the loop has to stop at exactly that one and nothing else may poll meanwhile.
  std::string turn(Acp_client::AcpSession& s, const std::string& prompt) {
    auto p = Acp_client::prompt(s, prompt);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    std::string text;
    auto sn = until(s, [](const auto& x) { return x.turn_done.has_value(); }, &text);
    EXPECT_TRUE(sn.turn_done) << prompt;
    return text;
  }
  void TearDown() override {
    // gtest calls TearDown for a skipped test too, and that test has no report.
    if (IsSkipped()) return;
    const auto v = Json::parse(srv_test::slurp(report));
    ASSERT_TRUE(v) << "the agent wrote no schema report";
    const auto* o = std::get_if<Json::Object>(&v->v);
    ASSERT_TRUE(o);
    // Other keys in the report are ignored. Problems must be an empty list, while extensions may
    // hold the one method named below.
    for (const auto& [k, val] : *o) {
      if (k == "problems") {
        EXPECT_EQ(Json::to_string(val), "[]") << "messages outside the SDK's schema";
      } else if (k == "extensions") {
        // The client sets a model the agent listed through the method agents of that list serve.
        const std::string e = Json::to_string(val);
        EXPECT_TRUE(e == "[]" || e == R"(["session/set_model"])") << e;
      }
    }
  }
};

TEST_F(Acp_sdk, handshake_and_a_streamed_turn_with_a_tool_call) {
  // The agent's error log has no name while it runs, so that a desktop killed now leaves none.
  const fs::path tmpdir = fs::path(tmp.path()) / "tmpdir";
  fs::create_directories(tmpdir);
  // This has to be set before the agent starts, as its error log is looked for in this folder.
  env.set("TMPDIR", tmpdir.string());
  auto s = ready();
  ASSERT_TRUE(s);
  for (const auto& e : fs::directory_iterator(tmpdir))
    EXPECT_FALSE(e.path().filename().string().starts_with("mox_acp_err_")) << e.path() << " is named while the agent runs";
  auto sn = Acp_client::poll_snapshot(*s);
  EXPECT_EQ(sn.agent_name, "sdk-test-agent");
  EXPECT_EQ(sn.agent_version, "1.0.0");
  EXPECT_EQ(sn.session_id, "sdk-1");
  EXPECT_TRUE(sn.can_load_session);
  EXPECT_EQ(sn.current_mode, "ask");
  ASSERT_EQ(sn.modes.size(), 2u);
  // One of the two is the pseudo option made from the agent's model list, which comes first.
  ASSERT_EQ(sn.config_options.size(), 2u);
  EXPECT_EQ(sn.config_options[0].id, "__model__");
  EXPECT_EQ(sn.model, "m-small");
  // The streamed "Hello" has no newline of its own; the client ends the line before it writes the
  // tool's line.
  EXPECT_EQ(turn(*s, "hello"), "Hello\n  > List files\ndone\n");
  sn = Acp_client::poll_snapshot(*s);
  EXPECT_EQ(sn.tool_count, 1);
  ASSERT_TRUE(sn.usage) << "the usage update and the turn's usage reached the session";
  EXPECT_EQ(sn.usage->context_used, 1500);
  EXPECT_EQ(sn.usage->context_size, 8192);
  EXPECT_DOUBLE_EQ(sn.usage->cost_usd, 0.25);
  EXPECT_EQ(sn.usage->input_tokens, 1500);
  EXPECT_EQ(sn.usage->output_tokens, 40);
  EXPECT_EQ(sn.usage->cache_read_tokens, 300);
  ASSERT_EQ(sn.plan.size(), 1u);
  EXPECT_EQ(sn.plan[0].content, "look around");
  EXPECT_FALSE(sn.busy);
  Acp_client::stop(*s);
}

TEST_F(Acp_sdk, permission_requests_are_answered_allow_reject_and_cancel) {
  auto s = ready();
  ASSERT_TRUE(s);
  // Rejecting is still a normal answer, so that turn ends with "end_turn"; cancelling the turn
  // gives "cancelled". Cancelling also adds no permission line to the panel, unlike the two
  // answers.
  struct Case {
    std::string option;  // "" cancels the turn instead
    std::string text;
    std::string stop_reason;
  } cases[] = {
      {"allow", "  > [Allow] Delete build\noutcome selected:allow\n", "end_turn"},
      {"reject", "  > [Reject] Delete build\noutcome selected:reject\n", "end_turn"},
      {"", "outcome cancelled\n", "cancelled"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Acp_client::prompt(*s, "perm"));
    // Text from these polls is not kept, which is fine here: a parked request stays in each
    // snapshot until it is answered, and the expected text begins with the answer.
    auto sn = until(*s, [](const auto& x) { return x.pending_permission.has_value(); });
    ASSERT_TRUE(sn.pending_permission);
    EXPECT_EQ(sn.pending_permission->title, "Delete build");
    EXPECT_EQ(sn.pending_permission->raw_input, R"({"dir":"build"})");
    ASSERT_TRUE(c.option.empty() ? Acp_client::cancel(*s)
                                 : Acp_client::respond_permission(*s, sn.pending_permission->req_id, c.option));
    std::string text;
    sn = until(*s, [](const auto& x) { return x.turn_done.has_value(); }, &text);
    ASSERT_TRUE(sn.turn_done);
    EXPECT_EQ(text, c.text) << c.option;
    EXPECT_EQ(sn.turn_done->stop_reason, c.stop_reason);
  }
  // With approval on, the request is not parked, so turn() can run to the end without anyone
  // answering.
  Acp_client::set_auto_approve(*s, true);
  EXPECT_EQ(turn(*s, "perm"), "  > [auto-approved] Delete build\noutcome selected:allow\n");
  Acp_client::stop(*s);
}

TEST_F(Acp_sdk, file_reads_work_and_writes_outside_the_root_are_refused) {
  auto s = ready();
  ASSERT_TRUE(s);
  EXPECT_EQ(turn(*s, "read notes.txt"), "read [second]\n");
  // The refusal appears twice: the first line is the client's own panel line, the second is the
  // agent reporting the error it received.
  EXPECT_EQ(turn(*s, "write /etc/mox-should-not-exist"),
            "  > [write refused] /etc/mox-should-not-exist: path escapes workspace root\n"
            "write failed: path escapes workspace root\n");
  EXPECT_EQ(turn(*s, "write .mox/sys/agent.janet"),
            "  > [write refused] .mox/sys/agent.janet: writes under .mox/sys/ are refused\n"
            "write failed: writes under .mox/sys/ are refused\n");
  EXPECT_EQ(turn(*s, "write out/made.txt"), "  > [write] out/made.txt\nwrote\n");
  std::ifstream in(tmp / "out/made.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "from the agent\n");
  // Checked on disk as well, since the agent's text only proves that it was told of a refusal.
  EXPECT_FALSE(fs::exists(tmp / ".mox/sys/agent.janet"));
  Acp_client::stop(*s);
}

TEST_F(Acp_sdk, modes_options_and_models_follow_the_agent) {
  auto s = ready();
  ASSERT_TRUE(s);
  // Success here means the request was sent. The mode changes later, when the agent answers, so
  // the test waits for it before going on.
  ASSERT_TRUE(Acp_client::set_mode(*s, "code"));
  until(*s, [](const auto& x) { return x.current_mode == "code"; });
  ASSERT_TRUE(Acp_client::set_config_option(*s, "effort", "high"));
  auto sn = until(*s, [](const auto& x) {
    return std::ranges::any_of(x.config_options, [](const auto& o) { return o.id == "effort" && o.current_value == "high"; });
  });
  EXPECT_EQ(sn.config_options.size(), 1u) << "the agent's reply list replaces the options";
  // The pseudo option left the list with the reply above, yet its id still selects the model, so
  // the result is read from sn.model instead of the options.
  ASSERT_TRUE(Acp_client::set_config_option(*s, "__model__", "m-big"));
  sn = until(*s, [](const auto& x) { return x.model == "m-big"; });
  EXPECT_EQ(sn.model, "m-big");
  // The call succeeds because the request goes out; the agent's refusal arrives later as a reply.
  // The turn that follows shows that the session survived it.
  ASSERT_TRUE(Acp_client::set_config_option(*s, "nope", "x"));
  EXPECT_EQ(turn(*s, "hello"), "Hello\n  > List files\ndone\n") << "a refused option leaves the session working";
  Acp_client::stop(*s);
}

TEST_F(Acp_sdk, a_refused_load_falls_back_to_a_new_session) {
  Acp_client::Start_options o;
  // An id in the options asks for an earlier session to be loaded. The agent refuses it, and the
  // id seen afterwards is the one a new session gets.
  o.session_id = " old-session ";
  auto s = ready(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(Acp_client::poll_snapshot(*s).session_id, "sdk-1");
  Acp_client::stop(*s);
}

TEST_F(Acp_sdk, an_agent_exiting_mid_turn_ends_the_turn_as_an_error) {
  auto s = ready();
  ASSERT_TRUE(s);
  ASSERT_TRUE(Acp_client::prompt(*s, "exit"));
  std::string text;
  // The process ends without answering the prompt, so the client itself has to close the turn;
  // otherwise this wait would run out.
  auto sn = until(*s, [](const auto& x) { return x.turn_done.has_value(); }, &text);
  ASSERT_TRUE(sn.turn_done);
  EXPECT_TRUE(sn.turn_done->is_error);
  EXPECT_EQ(sn.turn_done->stop_reason, "exited (3)");
  // Text sent just before the exit must still arrive and not be dropped with the process.
  EXPECT_EQ(text, "bye\n");
  EXPECT_FALSE(sn.running);
  EXPECT_TRUE(sn.ready) << "an agent that exits once ready leaves the session ready";
  EXPECT_EQ(sn.exit_code, 3);
  // Being ready is not enough to prompt: the session still says so after the exit, but a prompt
  // needs a running agent.
  auto again = Acp_client::prompt(*s, "hello");
  EXPECT_FALSE(again);
  Acp_client::stop(*s);
}

}  // namespace
