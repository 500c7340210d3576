// The ACP client's connection: framing of the agent's lines, request ids, the handshake with
// its load-to-new fallback, replies that must reach the agent, and real agent processes run as
// multiplexer jobs (exit diagnostics, the standard-error log, stopping).

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "acp_fixture.hpp"
#include "mox_node_srv/agent/acp_client.hpp"
#include "mux_fixture.hpp"

namespace {

using acp_test::Detached;
using acp_test::member;
using acp_test::str_at;

// Runs of space, tab, CR and LF become one blank and the ends are trimmed, while vertical tab and
// form feed stay as they are. A cut makes room for the dots: at 10, the twelve letters leave 7
// plus three dots. At 5 four letters are still kept, so the result has 7 characters and max is no
// hard bound for small values.
TEST(mox_node_srv_acp_collapse, one_line_forms) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"a b\nc", 10, "a b c"},
      {"a \n\t  b\n\tc", 10, "a b c"},
      {"  \n lead and trail \r\n", 64, "lead and trail"},
      {"abcdefgh", 5, "abcd..."},
      {"abcdefghijkl", 10, "abcdefg..."},
      {"x\vy\fz", 64, "x\vy\fz"},
  };
  for (const auto& c : cases) EXPECT_EQ(Acp_client::collapse_one_line(c.in, c.max), c.want) << c.in;
}

TEST_F(Detached, lines_split_across_chunks_with_crlf_and_blanks_are_handled_once) {
  open();
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"A"}})");
  const std::string msg =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"B"}}}})";
  // The cuts fall at bytes 10 and 40, and neither of the first two pieces holds a line feed, so
  // the message can only be read once the third arrives. That piece also brings the CRLF ending,
  // an empty line and a line of blanks.
  feed(msg.substr(0, 10));
  feed(msg.substr(10, 30));
  feed(msg.substr(40) + "\r\n\r\n   \n");
  // Neither line is a JSON-RPC message. They must not disturb the text gathered so far or the line
  // that follows.
  feed("log line on stdout\n{not json}\n");
  // This message has no line feed, so only the ended flag makes the remainder count as a line. Its
  // content is a bare string instead of an object with a text, which must be read too.
  feed(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":"C"}}})",
       true);
  EXPECT_EQ(snap().text_delta, "ABC");
}

TEST_F(Detached, handshake_reads_agent_info_and_opens_a_new_session) {
  open(R"({"agentInfo":{"name":"demo","version":"2.1"},"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true}}})");
  // Two messages are expected, initialize and session/new. The agent says it can load sessions,
  // but with no resume id set there is nothing to load.
  auto m = sent();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(str_at(m[1], "method"), "session/new");
  // The client sends the resolved path, so the expected value is made canonical as well; otherwise
  // a temporary directory reached through a symbolic link would compare unequal.
  EXPECT_EQ(str_at(m[1], "params/cwd"), std::filesystem::canonical(root.path()).string());
  auto sn = snap();
  EXPECT_EQ(sn.agent_name, "demo");
  EXPECT_EQ(sn.agent_version, "2.1");
  EXPECT_TRUE(sn.can_load_session && sn.can_image);
  EXPECT_EQ(sn.session_id, "S1");
  EXPECT_FALSE(sn.error);
}

TEST_F(Detached, resume_loads_and_falls_back_to_new_once) {
  // Must be set before the initialize reply is fed, because that reply decides between
  // session/load and session/new.
  s->resume_session_id = "OLD";
  {
    // The request is sent by hand because open() would answer id 2 with a success. The scope ends
    // before line(), which takes the same lock through feed().
    std::lock_guard g(s->lock);
    ASSERT_TRUE(Acp_client::send_request_locked(*s, {Acp_client::Req_kind::Initialize, {}, {}}, "initialize",
                                                Json::Object{}));
  }
  line(R"({"jsonrpc":"2.0","id":1,"result":{"agentCapabilities":{"loadSession":true}}})");
  EXPECT_EQ(str_at(last(), "method"), "session/load");
  EXPECT_EQ(str_at(last(), "params/sessionId"), "OLD");
  line(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"no such session"}})");
  EXPECT_EQ(str_at(last(), "method"), "session/new");
  const std::string cwd = str_at(last(), "params/cwd");
  // Index 1 is the session/load request, so this checks that the fallback keeps the same working
  // directory.
  EXPECT_EQ(cwd, str_at(sent()[1], "params/cwd"));
  // The failure of the fallback is final: the count of three below is initialize, load and new,
  // with no further try.
  line(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"boom"}})");
  auto sn = snap();
  EXPECT_FALSE(sn.ready);
  EXPECT_EQ(sn.error, "ACP session/new error: boom (code -32000)");
  EXPECT_EQ(sent().size(), 3u);
}

// An error without a code gets no code suffix, and a sessionId of blanks counts as missing. The
// last case answers id 1 with the string "1"; were that not matched to the request, session/new
// would never go out and no error would be set.
TEST_F(Detached, handshake_failures_name_their_cause) {
  struct Case {
    std::string init_reply, new_reply, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"bad version"}})", "", "ACP initialize error: bad version"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"   "}})",
       "ACP session/new reply missing sessionId"},
      {R"({"jsonrpc":"2.0","id":"1","result":{}})", R"({"jsonrpc":"2.0","id":2,"result":{}})",
       "ACP session/new reply missing sessionId"},
  };
  for (const auto& c : cases) {
    // A new session numbers its requests from 1 again, which the fixed ids in the replies rely on.
    // The wire is shared and keeps growing, but this test reads only the error.
    reset(true);
    {
      std::lock_guard g(s->lock);
      ASSERT_TRUE(Acp_client::send_request_locked(*s, {Acp_client::Req_kind::Initialize, {}, {}}, "initialize",
                                                  Json::Object{}));
    }
    line(c.init_reply);
    if (!c.new_reply.empty()) line(c.new_reply);
    EXPECT_EQ(snap().error.value_or("<none>"), c.want) << c.init_reply;
  }
}

// open() uses ids 1 and 2, so the first set_mode is request 3 and the second is 4. The mode
// changes when the matching reply comes, not when the request is sent. The second reply with id 3
// finds no waiting request, so the mode stays "fast" instead of becoming "slow".
TEST_F(Detached, unknown_and_repeated_response_ids_are_ignored) {
  open();
  ASSERT_TRUE(Acp_client::set_mode(*s, "fast"));
  line(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  EXPECT_FALSE(snap().current_mode);
  line(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(snap().current_mode, "fast");
  ASSERT_TRUE(Acp_client::set_mode(*s, "slow"));
  line(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(snap().current_mode, "fast");
}

// An agent may block on a request until it is answered, so even unreadable ones get an error under
// their own id. The id keeps its type: "7" comes back as a string and 7 as a number. For broken or
// over-long lines it has to be recovered from the raw text. In the last case each of the two
// invalid bytes becomes U+FFFD, which is EF BF BD in UTF-8, so that the reply is itself valid
// JSON.
TEST_F(Detached, every_agent_request_gets_an_answer) {
  open();
  // Ten bytes over the limit in the content alone, so the whole line is too long whatever
  // surrounds it.
  const std::string big(Acp_client::line_limit + 10, 'x');
  struct Case {
    std::string line;
    Json::Value id;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"7","method":"terminal/create","params":{}})", Json::Value("7"), -32601,
       "unsupported client method: terminal/create"},
      {R"({"jsonrpc":"2.0","id":7,"method":"terminal/create"})", Json::Value(7), -32601,
       "unsupported client method: terminal/create"},
      {R"({"jsonrpc":"2.0","id":8,"method":"fs/read_text_file","params":{"path": })", Json::Value(8), -32000,
       "invalid JSON-RPC message"},
      {R"({"jsonrpc":"2.0","id":9,"method":"fs/write_text_file","params":{"path":"a","content":")" + big + "\"}}",
       Json::Value(9), -32000, "message exceeds the 4194304-byte line limit"},
      {"{\"id\":\xDE\xC8,\"method\":\"x\",broken", Json::Value("\xEF\xBF\xBD\xEF\xBF\xBD"), -32000,
       "invalid JSON-RPC message"},
  };
  for (const auto& c : cases) {
    const std::size_t before = sent().size();  // every reply must read back as JSON (UTF-8 included)
    line(c.line);
    auto m = sent();
    // Exactly one reply per request, neither none nor two. The failure text is cut to 80 bytes
    // because one of the lines is over 4 MiB.
    ASSERT_EQ(m.size(), before + 1) << c.line.substr(0, 80);
    EXPECT_EQ(*member(m.back(), "id"), c.id);
    EXPECT_EQ(*member(m.back(), "error/code"), Json::Value(c.code));
    EXPECT_EQ(str_at(m.back(), "error/message"), c.message);
  }
  // The over-long line was dropped whole; the next one reads normally.
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"after"}})");
  EXPECT_EQ(snap().text_delta, "after");
}

TEST_F(Detached, a_reply_the_input_cannot_take_waits_and_goes_out_first) {
  open();
  // With the limit at the bytes already written, any further write is refused, as by a full input
  // queue.
  wire->refuse_above = wire->bytes.size();
  line(R"({"jsonrpc":"2.0","id":41,"method":"nope/one"})");
  line(R"({"jsonrpc":"2.0","id":42,"method":"nope/two"})");
  // Still only the two handshake messages on the wire; both refused replies are kept in the
  // outbox.
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(s->outbox.size(), 2u);
  wire->refuse_above = SIZE_MAX;
  // Called for its side effect: it drains the session, which sends the waiting replies in the
  // order they were queued, 41 before 42.
  snap();
  auto m = sent();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(*member(m[2], "id"), Json::Value(41));
  EXPECT_EQ(*member(m[3], "id"), Json::Value(42));
}

TEST_F(Detached, an_over_long_response_ends_what_waits_for_it) {
  open();
  ASSERT_TRUE(Acp_client::prompt(*s, "hi"));
  ASSERT_TRUE(snap().busy);
  // Id 3 is the prompt, after the two handshake requests. The line is too long to be parsed, yet
  // merely dropping it would leave the turn busy for good, so the turn has to end as an error.
  line(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":")" + std::string(Acp_client::line_limit, 'y') + "\"}}");
  auto sn = snap();
  EXPECT_FALSE(sn.busy);
  ASSERT_TRUE(sn.turn_done);
  EXPECT_TRUE(sn.turn_done->is_error);
}

// Real agent processes, as multiplexer jobs.
class Acp_process : public mux_test::Mux_fixture {
 protected:
  // The -u switch keeps Python's output unbuffered, so a reply does not sit in the agent while the
  // client waits for it.
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = tmp / name;
    srv_test::write_file(p, body);
    return "python3 -u " + p;
  }
  // EXPECT does not end the test, so a failed start is recorded and comes back as null; callers
  // must check the pointer before using it.
  Acp_client::Session_ptr start(const std::string& cmd, Acp_client::Start_options o = {}) {
    auto s = Acp_client::start(o, *mux, cmd);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }
  // A poll hands out only the text that came since the one before, so the pieces are joined here.
  // The snapshot returned is the last one polled, with its delta replaced by the whole text.
  Acp_client::AcpSnapshot until(Acp_client::AcpSession& s, const std::function<bool(const Acp_client::AcpSnapshot&)>& f) {
    Acp_client::AcpSnapshot last;
    std::string text;
    srv_test::eventually([&] {
      last = Acp_client::poll_snapshot(s);
      text += last.text_delta;
      return f(last);
    });
    last.text_delta = text;
    return last;
  }
};

// The agent writes 3,000,000 bytes to standard error and flushes them before it answers the
// prompt, so the log has had its load by the time the turn is seen to end. Its loop ends when its
// input is closed.
constexpr const char* echo_agent = R"(
import json, sys
for raw in sys.stdin:
    m = json.loads(raw)
    if m.get("method") == "initialize":
        print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"agentInfo": {"name": "py"}}}))
    elif m.get("method") == "session/new":
        print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"sessionId": "P1"}}))
    elif m.get("method") == "session/prompt":
        sys.stderr.write("x" * 3000000)
        sys.stderr.flush()
        print(json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "P1",
              "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong\n"}}}}))
        print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"stopReason": "end_turn"}}))
    sys.stdout.flush()
)";

// What the agent wrote to standard error is folded into one line behind the exit code. With
// nothing written, the message says instead that the exit came during the handshake.
TEST_F(Acp_process, an_agent_exiting_during_the_handshake_fails_with_its_stderr) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"import sys\nsys.stderr.write('\\n  bad flag:\\n --nope\\nmore\\n')\nsys.exit(2)\n",
       "ACP agent exited (2): bad flag: --nope more"},
      {"import sys\nsys.exit(2)\n", "ACP agent exited (2) during handshake"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto s = start(script("a" + std::to_string(n++) + ".py", c.body));
    ASSERT_TRUE(s);
    auto r = Acp_client::wait_ready(*s, 30000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // A session whose handshake failed can still be polled, and still has to be stopped.
    auto sn = Acp_client::poll_snapshot(*s);
    EXPECT_FALSE(sn.running);
    EXPECT_EQ(sn.exit_code, 2);
    Acp_client::stop(*s);
  }
}

TEST_F(Acp_process, a_turn_runs_and_the_stderr_log_stays_bounded_and_goes_with_the_session) {
  auto s = start(script("echo.py", echo_agent));
  ASSERT_TRUE(s);
  auto ready = Acp_client::wait_ready(*s, 30000);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->agent_name, "py");
  EXPECT_FALSE(Acp_client::step(*s, false)) << "a silent running agent has nothing to report";
  ASSERT_TRUE(Acp_client::prompt(*s, "ping"));
  auto sn = until(*s, [](const auto& x) { return x.turn_done.has_value(); });
  EXPECT_EQ(sn.text_delta, "pong\n");
  EXPECT_EQ(sn.turn_done->stop_reason, "end_turn");
  const std::string log = s->stderr_log;
  ASSERT_FALSE(log.empty());
  ASSERT_TRUE(std::filesystem::exists(log));
  struct stat st {};
  // stat follows the log's /proc/self/fd link to the file behind it, where lstat would describe
  // the link.
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_LE(static_cast<std::size_t>(st.st_size), Acp_client::stderr_log_kept);
  // st_blocks counts units of 512 bytes, so the space on disk may exceed the file's size by 64 KiB
  // at most.
  EXPECT_EQ(st.st_blocks * 512 <= st.st_size + 65536, true) << "no hole left where the head was cut";
  Acp_client::stop(*s);
  EXPECT_FALSE(s->stderr_log_fd) << "the log outlived its session";
  // A second stop of the same session must do no harm.
  Acp_client::stop(*s);
}

// The prompt's id is kept in turn and answered only after the reply to the write request "w" has
// come. The stop reason carries the outcome: end_turn if that reply held a result, refusal if not.
constexpr const char* big_writer_agent = R"(
import json, sys
for raw in sys.stdin:
    m = json.loads(raw)
    meth, i = m.get("method"), m.get("id")
    if meth == "initialize":
        print(json.dumps({"jsonrpc": "2.0", "id": i, "result": {}}))
    elif meth == "session/new":
        print(json.dumps({"jsonrpc": "2.0", "id": i, "result": {"sessionId": "B"}}))
    elif meth == "session/prompt":
        turn = i
        print(json.dumps({"jsonrpc": "2.0", "id": "w", "method": "fs/write_text_file",
                          "params": {"sessionId": "B", "path": "big.txt", "content": "z" * 3000000}}))
    elif i == "w":
        ok = "result" in m
        print(json.dumps({"jsonrpc": "2.0", "id": turn, "result": {"stopReason": "end_turn" if ok else "refusal"}}))
    sys.stdout.flush()
)";

// The 3,000,000 bytes of content and their envelope stay under the 4194304-byte line limit, so the
// message must be accepted. The exact file size then shows that nothing was lost on the way.
TEST_F(Acp_process, a_message_larger_than_the_usual_output_ring_is_read_whole) {
  auto s = start(script("big.py", big_writer_agent));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Acp_client::wait_ready(*s, 30000));
  ASSERT_TRUE(Acp_client::prompt(*s, "write"));
  auto sn = until(*s, [](const auto& x) { return x.turn_done.has_value(); });
  ASSERT_TRUE(sn.turn_done);
  EXPECT_EQ(sn.turn_done->stop_reason, "end_turn");
  EXPECT_EQ(std::filesystem::file_size(tmp / "big.txt"), 3000000u);
  Acp_client::stop(*s);
}

TEST_F(Acp_process, stop_before_the_handshake_closes_input_and_sends_no_cancel) {
  // The agent outlives the stop's SIGTERM, so that what it was sent is all read before it ends on
  // its closed input (killed at once, it may never have read it).
  auto s = start("trap '' TERM; exec cat > " + (tmp / "seen.txt"));
  ASSERT_TRUE(s);
  // The log is reached only through the session's own descriptor, which the stop lets go.
  EXPECT_TRUE(s->stderr_log.starts_with("/proc/self/fd/")) << s->stderr_log;
  Acp_client::stop(*s);
  // The file is read only after the job has ended, when cat has copied its whole input.
  ASSERT_TRUE(wait_exit(s->job_id));
  std::ifstream in(tmp / "seen.txt");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Finding initialize shows that the capture worked; without it the missing cancel would prove
  // nothing.
  EXPECT_NE(all.find("\"method\":\"initialize\""), std::string::npos);
  EXPECT_EQ(all.find("session/cancel"), std::string::npos);
  EXPECT_FALSE(s->stderr_log_fd);
  EXPECT_TRUE(s->stderr_log.empty());
}

TEST_F(Acp_process, a_working_directory_that_does_not_exist_is_refused) {
  Acp_client::Start_options o;
  o.cwd = "no/such/dir";
  // Calls the client directly, since the fixture's start() would record the expected refusal as a
  // failure.
  auto s = Acp_client::start(o, *mux, "cat");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "not found: no/such/dir");
}

}  // namespace
