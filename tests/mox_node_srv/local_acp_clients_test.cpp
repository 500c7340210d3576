// `mox local-acp` driven by real ACP clients: the system's own client running it as a
// multiplexer job, and a client written on the reference SDK in node; both over the scripted
// chat server. Then turns against the real llama-server on a tiny generated model, and a SIGTERM
// in the middle of one.

#include <gtest/gtest.h>

#include <cstdio>

#include "local_acp_fixture.hpp"
#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mux_fixture.hpp"
#include "test_paths.hpp"

namespace {

using namespace lacp_test;
using Json::Array;
using Json::Object;
using Json::Value;

// The SDK test skips when the package is not found under this folder, and otherwise links the
// folder beside its script as node_modules.
constexpr const char* sdk_modules = "/opt/mox-npm/node_modules";
using Mox_test_paths::mox_bin;

// The same conversation for every client: per turn the model reads a file, writes one (which
// needs permission), runs a command and answers.
void script_turns(Chat_server& chat, int turns) {
  // Replies are chosen by request number, which runs on across turns: turn 1 takes 1 to 4, turn 2
  // takes 5 to 8. Each tool result sends the model one more request, so a full turn needs four
  // replies.
  int n = 0;
  for (int t = 0; t < turns; ++t) {
    chat.reply(++n, call_reply({{"fs_read", Object{{"path", "notes.txt"}}}}));
    chat.reply(++n, call_reply({{"fs_write", Object{{"path", "out.txt"}, {"content", "from the model\n"}}}}));
    chat.reply(++n, call_reply({{"mox_command", Object{{"args", Array{"remote", "status"}}}}}));
    // Three pieces make three separate deltas, so a client can be seen to receive the last one, "
    // done", by itself.
    chat.reply(++n, text_reply({"turn ", std::to_string(t + 1), " done"}));
  }
}

// Gives each test a work folder with notes.txt, an empty models folder and its own chat server, so
// that request numbers start afresh.
class LocalAcpClients : public mux_test::Mux_fixture {
 protected:
  void SetUp() override {
    work = tmp / "work";
    fs::create_directories(work);
    fs::create_directories(tmp / "models");
    srv_test::write_file(work + "/notes.txt", "first\nsecond\n");
    chat = std::make_unique<Chat_server>(tmp / "chat");
    // The server counts as started once its port file appears; without that the test is skipped,
    // not failed.
    if (!chat->ok()) GTEST_SKIP() << "python3 could not start the chat server";
  }
  // The endpoint makes the agent use the scripted server instead of starting a model server.
  // Callers put each argument in single quotes, so none may contain one.
  std::vector<std::string> agent_args() const {
    return {"local-acp", "--endpoint", chat->url(), "--models-dir", tmp / "models"};
  }
  std::string work;
  std::unique_ptr<Chat_server> chat;
};

TEST_F(LocalAcpClients, TheSystemsOwnClientRunsTurnsWithPermissionsAndCancel) {
  script_turns(*chat, 3);
  Acp_client::Start_options o;
  o.cwd = work;
  std::string cmd = mox_bin;
  for (const auto& a : agent_args()) cmd += " '" + a + "'";
  auto s = Acp_client::start(o, *mux, cmd);
  ASSERT_TRUE(s) << s.error();
  auto ready = Acp_client::wait_ready(**s, 30000);
  ASSERT_TRUE(ready) << ready.error();
  auto sn = Acp_client::poll_snapshot(**s);
  EXPECT_EQ(sn.agent_name, "mox-local");
  EXPECT_EQ(sn.agent_version, "0.1.0");
  EXPECT_EQ(sn.current_mode, "code");
  EXPECT_EQ(sn.config_options.size(), 2u);

  // Polls until the predicate holds, adding up the text of every snapshot on the way, since those
  // that fail the predicate can carry text too. After a timeout it returns the last snapshot, so
  // callers must check the awaited field themselves.
  auto until = [&](const std::function<bool(const Acp_client::AcpSnapshot&)>& f, std::string* text) {
    Acp_client::AcpSnapshot last;
    srv_test::eventually([&] {
      last = Acp_client::poll_snapshot(**s);
      if (text) *text += last.text_delta;
      return f(last);
    });
    return last;
  };
  // One case per scripted turn, in the order of script_turns: "turn 2 done" can only end the
  // second. A rejected write does not end its turn, the model still runs its command and answers;
  // a cancel does.
  struct Case {
    std::string option;  // "" cancels the turn while the permission waits
    bool written;
    std::string stop_reason, text_end;
  } cases[] = {{"allow_once", true, "end_turn", "turn 1 done"},
               {"reject", false, "end_turn", "turn 2 done"},
               {"", false, "cancelled", ""}};
  for (const auto& c : cases) {
    // Without this the file written in the first turn would make the rejected and the cancelled
    // write look as if they had run.
    fs::remove(work + "/out.txt");
    ASSERT_TRUE(Acp_client::prompt(**s, "go"));
    std::string text;
    // The read asks for no permission, so the first one pending is the write's. The text gathered
    // here already holds the read, and the second wait adds to the same string.
    sn = until([](const auto& x) { return x.pending_permission.has_value(); }, &text);
    ASSERT_TRUE(sn.pending_permission) << c.option;
    EXPECT_EQ(sn.pending_permission->title, "write out.txt");
    EXPECT_EQ(sn.pending_permission->raw_input, R"({"path":"out.txt","content":"from the model\n"})");
    ASSERT_TRUE(c.option.empty() ? Acp_client::cancel(**s)
                                 : Acp_client::respond_permission(**s, sn.pending_permission->req_id, c.option));
    sn = until([](const auto& x) { return x.turn_done.has_value(); }, &text);
    ASSERT_TRUE(sn.turn_done) << c.option;
    EXPECT_EQ(sn.turn_done->stop_reason, c.stop_reason) << c.option;
    EXPECT_EQ(fs::exists(work + "/out.txt"), c.written) << c.option;
    EXPECT_NE(text.find("fs_read notes.txt:1"), std::string::npos) << text;
    if (!c.text_end.empty()) {
      EXPECT_NE(text.find("mox remote status"), std::string::npos) << text;
      EXPECT_TRUE(text.find(c.text_end) != std::string::npos) << text;
    }
  }
  if (fs::exists(work + "/out.txt")) ADD_FAILURE() << "the cancelled write ran";
  // The client answers the parked permission before it sends session/cancel, so the agent may
  // already have asked the model once more when the cancel lands; it never goes on after it.
  EXPECT_GE(chat->bodies().size(), 10u);
  // Two full turns make 4 requests each and the cancelled one makes 2, for the read and the write:
  // 8 + 2 = 10, or 11 with the one that may still slip out. Its two remaining scripted replies
  // would bring it to 12.
  EXPECT_LE(chat->bodies().size(), 11u) << "the cancelled turn ends without asking the model again";
  Acp_client::stop(**s);
}

TEST_F(LocalAcpClients, AClientOnTheReferenceSdkRunsTurnsWithPermissionsAndCancel) {
  if (!fs::exists(fs::path(sdk_modules) / "@agentclientprotocol/sdk/package.json"))
    GTEST_SKIP() << "the ACP SDK is not installed under " << sdk_modules;
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  script_turns(*chat, 3);
  // The script's imports resolve from its own folder, so it sits beside the modules.
  const fs::path dir = fs::path(tmp.path()) / "client";
  fs::create_directories(dir);
  // Copied, not linked: node follows a linked script to its real path and would then look for
  // node_modules from the source tree.
  fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/local_acp_sdk_client.mjs", dir / "client.mjs");
  fs::copy_file(fs::path(MOX_SOURCE_DIR) / "tests/mox_node_srv/acp_schema_check.mjs", dir / "acp_schema_check.mjs");
  fs::create_directory_symlink(sdk_modules, dir / "node_modules");
  // The three words are the answers to the three turns' permissions, in order; the agent's own
  // command line follows the "--".
  std::string cmd = "node '" + (dir / "client.mjs").string() + "' '" + work + "' allow_once reject cancel -- " + mox_bin;
  for (const auto& a : agent_args()) cmd += " '" + a + "'";
  // Kept out of standard output, which must hold the JSON report alone, and shown if the client
  // fails.
  cmd += " 2>" + (tmp / "client.err");
  std::string out;
  {
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output is read to its end first, because pclose closes the pipe and would cut off a
    // client still writing. It returns the wait status, so 0 means a normal exit with code 0.
    ASSERT_EQ(::pclose(p), 0) << out << srv_test::slurp(tmp / "client.err");
  }
  const auto v = Json::parse(out);
  ASSERT_TRUE(v) << out;
  EXPECT_EQ(str_at(*v, {"agent"}), "mox-local");
  // Every message the agent sent, and every one the SDK's client sent it, as the schema has it.
  EXPECT_EQ(Json::to_string(*at(*v, {"schema", "problems"})), "[]");
  EXPECT_EQ(Json::to_string(*at(*v, {"schema", "extensions"})), "[]");
  EXPECT_EQ(Json::to_string(*at(*v, {"stops"})), R"(["end_turn","end_turn","cancelled"])");
  // Each step tells how full the context is; the turn's token counts come with its end.
  const auto& usage = std::get<Array>(at(*v, {"usage"})->v);
  ASSERT_FALSE(usage.empty()) << "the SDK's client got no usage update";
  // One scripted reply reports 10 prompt and 5 completion tokens, hence 15 used after the first
  // step.
  EXPECT_EQ(Json::to_string(usage.front()), R"({"used":15,"size":4096})");
  // The turn adds up its four requests: 4 x 10 = 40 in, 4 x 5 = 20 out, 60 together.
  EXPECT_EQ(Json::to_string(std::get<Array>(at(*v, {"results"})->v).front()),
            R"({"stopReason":"end_turn","usage":{"totalTokens":60,"inputTokens":40,"outputTokens":20,"cachedReadTokens":0}})");
  const auto& perms = std::get<Array>(at(*v, {"permissions"})->v);
  // One for each turn's write; neither the read nor the "remote status" command asks.
  ASSERT_EQ(perms.size(), 3u);
  EXPECT_EQ(Json::to_string(perms[0]),
            R"({"title":"write out.txt","kind":"edit","rawInput":{"path":"out.txt","content":"from the model\n"},"options":["allow_once","allow_always","reject"]})");
  std::vector<std::string> events;
  for (const auto& e : std::get<Array>(at(*v, {"events"})->v)) events.push_back(*e.string());
  // The head stops at the write because that call is announced before its permission is answered;
  // the update that follows in the rest is the allowed write completing.
  const std::vector<std::string> one_turn_head = {"call fs_read notes.txt:1 read in_progress", "update completed",
                                                  "call write out.txt edit in_progress"};
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), one_turn_head);
  const std::vector<std::string> first_turn_rest = {"update completed", "call mox remote status read in_progress"};
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.begin() + 5), first_turn_rest);
  // Two spaces: one after the label, one that opens the scripted piece " done". A match shows that
  // the pieces were not merged on the way.
  EXPECT_NE(std::find(events.begin(), events.end(), "text  done"), events.end()) << out;
  EXPECT_EQ(events.back(), "update failed") << "the cancelled turn ends with the refused write";
  EXPECT_TRUE(fs::exists(work + "/out.txt")) << "the first turn's write was allowed";
  EXPECT_EQ(srv_test::slurp(work + "/out.txt"), "from the model\n");
}

// Generates a tiny model and points TMPDIR at an empty folder before any agent is started, so that
// the agent inherits it and a log left behind shows up there.
class LocalAcpLlama : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Srv_common::find_executable("llama-server")) GTEST_SKIP() << "llama-server is not installed";
    logs_ = tmp_ / "tmp";
    fs::create_directories(logs_);
    env_.set("TMPDIR", logs_);
    model_ = tmp_ / "tiny.gguf";
    const std::string cmd = "python3 " + MOX_SOURCE_DIR + "/tests/mox_node_srv/tiny_llama_gguf.py '" + model_ + "' 2>&1";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(model_))
      GTEST_SKIP() << "the gguf Python package could not write the test model";
  }
  srv_test::Temp_dir tmp_;
  srv_test::Env_guard env_;
  std::string logs_, model_;
};

TEST_F(LocalAcpLlama, ATurnOnTheRealModelServerStreamsAndEnds) {
  fs::create_directories(tmp_ / "models");
  // With no endpoint given, the agent starts llama-server itself. Random weights give the model no
  // reason to stop, so the token limit keeps each turn short.
  Agent_process a({"--model", model_, "--models-dir", tmp_ / "models", "--ctx", "2048", "--threads", "2",
                   "--max-tokens", "128", "--no-auto-repair"},
                  tmp_.path());
  std::size_t from = 0;
  for (int t = 1; t <= 2; ++t) {
    // Taken before the prompt is sent, so that the counts below cover this turn's lines only.
    from = a.lines().size();
    a.send(prompt(t, "hello"));
    std::optional<Value> r;
    // reply_to already waits, but only for the usual time; repeating it allows up to 180 seconds
    // for loading the model and generating on the CPU.
    srv_test::eventually([&] { return (r = a.reply_to(t)).has_value(); }, std::chrono::seconds(180));
    ASSERT_TRUE(r) << "turn " << t;
    // An error reply carries the same id and also satisfies reply_to, so it has to be ruled out
    // here.
    ASSERT_FALSE(member(*r, "error")) << Json::to_string(*r);
    EXPECT_EQ(str_at(*r, {"result", "stopReason"}), "end_turn") << Json::to_string(*r);
    const auto* out_tokens = at(*r, {"result", "usage", "outputTokens"});
    ASSERT_TRUE(out_tokens) << Json::to_string(*r);
    EXPECT_GT(std::get<int64_t>(out_tokens->v), 0);
    int chunks = 0, loading = 0;
    const auto lines = a.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      chunks += is_update(lines[i], "agent_message_chunk");
      loading += is_update(lines[i], "agent_thought_chunk") &&
                 str_at(lines[i], {"params", "update", "content", "text"}).starts_with("loading tiny.gguf on CPU (port ");
    }
    EXPECT_GT(chunks, 0) << "turn " << t;
    EXPECT_EQ(loading, t == 1 ? 1 : 0) << "the second turn reuses the running server";
  }
  a.close_input();
  // End of input is the agent's signal to finish. An agent that hangs fails here as well, since
  // wait_exit then returns no value, which is not equal to 0.
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_TRUE(fs::is_empty(logs_)) << "the server's log goes with it";
}

// Whether a model server runs for this model file: a process with "-m" and the path as
// consecutive arguments.
bool model_server_for(const std::string& model) {
  // Arguments in /proc/<pid>/cmdline each end in a zero byte. The last one keeps a longer path
  // from matching, and the agent's own "--model" does not match because it does not end in "-m".
  const std::string text = std::string("-m") + '\0' + model + '\0';
  // Looks at all processes, not just this test's children: the server is the agent's child and
  // would get another parent if it outlived the agent.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmdline = srv_test::slurp(e.path() / "cmdline");
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LocalAcpLlama, SigtermInTheMiddleOfATurnStopsTheModelServerToo) {
  fs::create_directories(tmp_ / "models");
  Agent_process a({"--model", model_, "--models-dir", tmp_ / "models", "--ctx", "2048", "--threads", "2",
                   "--max-tokens", "1000000", "--no-auto-repair"},
                  tmp_.path());
  a.send(prompt(1, "go on for ever"));
  // A first chunk proves that the model is loaded and generating, so the signal lands inside the
  // turn; the huge token limit keeps the turn from ending before that.
  ASSERT_TRUE(a.wait_for([](const Value& v) { return is_update(v, "agent_message_chunk"); }, 0));
  // Shows that the search can find the server, without which not finding it later would prove
  // nothing.
  ASSERT_TRUE(model_server_for(model_)) << "the model server runs during the turn";
  ::kill(a.pid(), SIGTERM);
  // A process killed by the signal would be reported as 128 + 15 = 143, so 0 means that the agent
  // caught SIGTERM and shut down in order.
  EXPECT_EQ(a.wait_exit(), 0);
  // Checked once, without waiting: the server must be gone by the time the agent has exited.
  EXPECT_FALSE(model_server_for(model_)) << "the model server outlived the agent";
  EXPECT_TRUE(fs::is_empty(logs_)) << "the server's log outlived the agent";
}

}  // namespace
