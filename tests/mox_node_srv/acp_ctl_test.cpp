// ACP sessions driven through the control server's Acp_op request, over its socket, with a real
// agent process: the start wait and its failures, prompts with attachments, polling, permission
// answers, modes, options, cancel, automatic approval and stop.

#include <gtest/gtest.h>

#include <filesystem>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/json_mjval.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_proto/janet_ctl/wire.hpp"
#include "mox_proto/wire.hpp"
#include "srv_common_fixture.hpp"

namespace {

using namespace Janet_ctl;
namespace W = Janet_ctl_wire;
namespace Ipc = Mox_native_core::Ipc;

// Prompt blocks are echoed joined with "|", which makes their number and order visible. A prompt
// whose last block is "perm" instead asks for permission and leaves its id in turn; the turn ends
// only when the answer to "p-1" arrives, whose outcome is echoed as text.
constexpr const char* agent_py = R"(
import json, sys
def out(m):
    print(json.dumps(m)); sys.stdout.flush()
def say(t):
    out({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "C1",
         "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": t}}}})
turn = None
for raw in sys.stdin:
    m = json.loads(raw)
    meth, i = m.get("method"), m.get("id")
    if meth == "initialize":
        out({"jsonrpc": "2.0", "id": i, "result": {"agentInfo": {"name": "ctl-py", "version": "3"}}})
    elif meth == "session/new":
        out({"jsonrpc": "2.0", "id": i, "result": {"sessionId": "C1",
             "modes": {"currentModeId": "a", "availableModes": [{"id": "a"}, {"id": "b"}]},
             "configOptions": [{"id": "k", "currentValue": "1", "options": [{"value": "1"}, {"value": "2"}]}]}})
    elif meth == "session/prompt":
        texts = [b.get("text", "") for b in m["params"]["prompt"]]
        if texts[-1] == "perm":
            turn = i
            out({"jsonrpc": "2.0", "id": "p-1", "method": "session/request_permission", "params": {"sessionId": "C1",
                 "toolCall": {"toolCallId": "t", "title": "Run it"}, "options": [{"optionId": "ok", "name": "OK"}]}})
        else:
            say("|".join(texts) + "\n")
            out({"jsonrpc": "2.0", "id": i, "result": {"stopReason": "end_turn"}})
    elif i == "p-1" and meth is None:
        say("answer " + json.dumps(m.get("result", {}).get("outcome")) + "\n")
        out({"jsonrpc": "2.0", "id": turn, "result": {}})
    elif meth in ("session/set_mode", "session/set_config_option"):
        out({"jsonrpc": "2.0", "id": i, "result": {}})
)";

class Acp_ctl : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the directory outlasts the multiplexer, and the
  // multiplexer outlasts the server's pointer here. The server is handed a raw pointer to it.
  srv_test::Temp_dir root;
  Mux::State_ptr mux;
  std::shared_ptr<JanetCtlServer> server;
  Ipc::Conn conn;
  std::string cmd;

  void SetUp() override {
    mux = Mux::create(root.path(), true);
    server = JanetCtlServer::start({.root = root.path(), .mux = mux.get()});
    if (!server) GTEST_SKIP() << "no local socket";
    auto c = Ipc::connect(server->addr());
    ASSERT_TRUE(c);
    conn = std::move(*c);
    srv_test::write_file(root / "agent.py", agent_py);
    cmd = "python3 -u " + (root / "agent.py");
  }
  // Also runs when SetUp skipped or failed, hence the checks for a missing connection or server.
  void TearDown() override {
    if (conn) Ipc::conn_close(conn);
    if (server) server->stop();
  }

  // A tag of -1 means that no usable answer came: the send failed, or nothing was received in
  // time.
  struct Answer {
    int tag = -1;
    std::string text;   // the error message or the raw value bytes
    Json::Value table;  // the value as JSON, when it is one
    std::string str(std::string_view key) const {
      for (const auto& [k, v] : std::get<Json::Object>(table.v))
        if (k == key) return v.string() ? *v.string() : Json::to_string(v);
      return "<none>";
    }
  };
  // The meaning of the arguments depends on sub. For a start (1) the id slot carries the wait and
  // a, b are the command and directory; for the others id names the session. The tests use 2 to
  // prompt, 3 to poll, 4 to answer a permission, 5 for the mode, 6 for an option, 7 to cancel, 8
  // to stop and 9 for automatic approval.
  Answer op(std::uint8_t sub, std::int32_t id, std::string a = "", std::string b = "", std::string c = "") {
    Answer out;
    if (!Ipc::send(conn, W::encode_request(W::Acp_op{sub, id, a, b, c}))) return out;
    // Has to be longer than the longest start wait used here, 20000, or a slow start would look
    // like a lost answer.
    auto got = Ipc::recv(conn, 40000);
    auto* m = std::get_if<Ipc::Message>(&got);
    if (!m || m->bytes.empty()) return out;
    // Byte 0 is the tag and a length-prefixed string follows from offset 1: the error message, or
    // the encoded value that is turned into JSON below.
    out.tag = std::uint8_t(m->bytes[0]);
    auto s = Mox_proto::rd_str32(m->bytes, 1);
    out.text = s ? s->value : std::string();
    if (out.tag == W::Tag_value)
      if (auto v = rd_mjval_to_json(out.text, 0)) out.table = v->first;
    return out;
  }
  // Polls until the table's key has the value, gathering the text deltas.
  Answer poll_until(std::int32_t id, std::string_view key, std::string_view value, std::string* text = nullptr) {
    Answer a;
    srv_test::eventually([&] {
      a = op(3, id, "200");
      // An error answer has no table to search, so polling ends and the caller sees the tag.
      if (a.tag != W::Tag_value) return true;
      // Added before the key is tested, because a later poll does not repeat this text.
      if (text) *text += a.str("text-delta");
      return a.str(key) == value;
    });
    return a;
  }
};

TEST_F(Acp_ctl, a_session_starts_prompts_polls_and_stops) {
  // A directory of blanks counts as none given. The NUL needs its explicit length, since a plain
  // literal would end there and lose it.
  auto st = op(1, 20000, cmd, "  ", std::string("\0", 1) + "0");
  ASSERT_EQ(st.tag, W::Tag_value) << st.text;
  EXPECT_EQ(st.str("ready"), "true");
  EXPECT_EQ(st.str("agent-name"), "ctl-py");
  EXPECT_EQ(st.str("session-id"), "C1");
  EXPECT_EQ(st.str("auto-approve"), "false");
  const int id = std::stoi(st.str("acp-id"));
  srv_test::write_file(root / "notes.txt", "n");
  // Each line is a kind, a tab and a path. An empty kind or no tab at all is accepted, blanks
  // around the path are trimmed, and lines without a path are dropped. So four lines give two
  // attachments, placed before the prompt's own text; x.md need not exist.
  auto p = op(2, id, "look", "\tnotes.txt\nfile\t  \n  x.md  \n\n");
  ASSERT_EQ(p.tag, W::Tag_value) << p.text;
  EXPECT_EQ(p.str("busy"), "true");
  std::string text;
  auto done = poll_until(id, "busy", "false", &text);
  EXPECT_EQ(text, "[Attached file: notes.txt]|[Attached file: x.md]|look\n");

  // The answer says only that the request was taken. The mode changes once the agent has replied,
  // so it is polled for.
  EXPECT_EQ(op(5, id, "b").tag, W::Tag_value);
  EXPECT_EQ(poll_until(id, "current-mode", "b").str("current-mode"), "b");
  EXPECT_EQ(op(6, id, "k", "2").tag, W::Tag_value);
  // The options are a nested list, so the new value is looked for inside their JSON text.
  srv_test::eventually([&] { return op(3, id, "50").str("config-options").find("\"current-value\":\"2\"") != std::string::npos; });

  ASSERT_EQ(op(2, id, "perm").tag, W::Tag_value);
  Answer parked;
  srv_test::eventually([&] {
    parked = op(3, id, "50");
    return parked.str("pending-permission") != "null";
  });
  EXPECT_NE(parked.str("pending-permission").find("\"req-id\":\"p-1\""), std::string::npos);
  auto r = op(4, id, "p-1", "ok");
  ASSERT_EQ(r.tag, W::Tag_value) << r.text;
  // The answer to the permission may already carry text that later polls will not repeat, so the
  // gathering starts with it.
  text = r.str("text-delta");
  poll_until(id, "busy", "false", &text);
  EXPECT_EQ(text, "  > [OK] Run it\nanswer {\"outcome\": \"selected\", \"optionId\": \"ok\"}\n");
  // The request was settled by the first answer, so the same id no longer matches anything.
  auto again = op(4, id, "p-1", "ok");
  EXPECT_EQ(again.tag, W::Tag_error);
  EXPECT_EQ(again.text, "no matching pending permission request");

  // Case and surrounding blanks are ignored in the flag.
  EXPECT_EQ(op(9, id, " YES ").str("auto-approve"), "true");
  // The agent uses the id "p-1" again, which is fine once the earlier request is settled. No
  // answer is sent from here, yet the turn has to end.
  ASSERT_EQ(op(2, id, "perm").tag, W::Tag_value);
  text.clear();
  poll_until(id, "busy", "false", &text);
  EXPECT_EQ(text, "  > [auto-approved] Run it\nanswer {\"outcome\": \"selected\", \"optionId\": \"ok\"}\n");
  // Cancelling with no turn running is not an error.
  EXPECT_EQ(op(7, id).tag, W::Tag_value);

  auto stopped = op(8, id);
  EXPECT_EQ(stopped.tag, W::Tag_value);
  // The raw value byte tells the two stops apart: 2 when a session was stopped, 1 when none with
  // that id is left.
  EXPECT_EQ(stopped.text, std::string(1, '\x02'));
  EXPECT_EQ(op(8, id).text, std::string(1, '\x01'));
  auto gone = op(3, id, "0");
  EXPECT_EQ(gone.tag, W::Tag_error);
  EXPECT_EQ(gone.text, "unknown ACP session");
}

// Three ways to fail: the agent exits, the directory is missing, or the agent reads its input
// without ever answering and the wait of 300 runs out.
TEST_F(Acp_ctl, failed_starts_answer_why_and_leave_no_session) {
  srv_test::write_file(root / "bad.py", "import sys\nsys.stderr.write('no key\\n')\nsys.exit(4)\n");
  struct Case {
    std::int32_t wait;
    std::string cmd, cwd, want;
  } cases[] = {
      {20000, "python3 " + (root / "bad.py"), "", "ACP agent exited (4): no key"},
      {20000, "cat", "missing-dir", "not found: missing-dir"},
      {300, "cat > /dev/null", "", "ACP initialize/session handshake timed out"},
  };
  for (const auto& c : cases) {
    auto a = op(1, c.wait, c.cmd, c.cwd, "");
    EXPECT_EQ(a.tag, W::Tag_error) << c.cmd;
    EXPECT_EQ(a.text, c.want) << c.cmd;
  }
  // The timed-out start matters most here, as its agent was still running when the wait ended.
  EXPECT_TRUE(server->with_lock([&] { return server->acps.empty(); }));
  // With no wait the table comes at once, before the handshake is through.
  auto now = op(1, 0, "cat > /dev/null");
  ASSERT_EQ(now.tag, W::Tag_value) << now.text;
  EXPECT_EQ(now.str("ready"), "false");
  EXPECT_EQ(now.str("session-id"), "null");
  // Not ready with a null error means the handshake is still under way, not that it failed.
  EXPECT_EQ(now.str("error"), "null");
}

}  // namespace
