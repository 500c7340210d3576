// `mox local-acp` as a real process on pipes, its model server a scripted loopback chat server:
// the JSON-RPC framing and every method, turns with tool calls and permission round trips, the
// step budget and the repeated-call guard, the repair of an answer whose Janet does not compile,
// commands run against a real headless desktop, cancel while a permission is pending, and the end
// of input in the middle of a turn.

#include <gtest/gtest.h>

#include <set>

#include "headless_child.hpp"
#include "env_guard.hpp"
#include "local_acp_fixture.hpp"

namespace {

using namespace lacp_test;
using Json::Array;
using Json::Object;
using Json::Value;

// Each test gets a fresh temporary directory, with a work directory holding notes.txt and an empty
// models directory. The agent runs as a child process on its own pipes, so the tests judge it by
// the lines it writes, the files it leaves and the requests the chat server recorded. chat_ stays
// null until a chat server is asked for.
class LocalAcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = tmp_ / "work";
    models_ = tmp_ / "models";
    fs::create_directories(work_);
    fs::create_directories(models_);
    srv_test::write_file(work_ + "/notes.txt", "alpha\nbeta\ngamma\n");
  }
  // The agent on the scripted chat server (or on no model server at all).
  std::unique_ptr<Agent_process> start(bool with_endpoint = true, std::vector<std::string> extra = {}) {
    // The agent is pointed at the test's own models directory, so a test decides which models
    // count as installed by what it writes there.
    std::vector<std::string> args{"--models-dir", models_};
    if (with_endpoint) {
      // The new server is built before the assignment destroys an old one, and both would use the
      // same directory. A test that calls this in a loop therefore resets chat_ and removes the
      // directory first.
      chat_ = std::make_unique<Chat_server>(tmp_ / "chat");
      // A null result means the chat server did not come up, so callers have to check the pointer
      // before they use the agent.
      if (!chat_->ok()) return nullptr;
      args.insert(args.end(), {"--endpoint", chat_->url()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Agent_process>(args, work_);
  }
  // Runs one prompt to its reply; the lines it produced are from *from on.
  Value turn(Agent_process& a, int64_t id, const std::string& text, std::size_t* from = nullptr) {
    // The mark is taken before the prompt is sent. Taken afterwards, it could skip lines the agent
    // had already written for this turn.
    if (from) *from = a.lines().size();
    a.send(prompt(id, text));
    auto r = a.reply_to(id);
    EXPECT_TRUE(r) << "no reply to the prompt " << text;
    return r.value_or(Value());
  }

  // Members are destroyed in reverse order, so chat_ goes before tmp_ and the server never
  // outlives the object that owns its directory.
  srv_test::Temp_dir tmp_;
  std::string work_, models_;
  std::unique_ptr<Chat_server> chat_;
};

TEST_F(LocalAcpServer, FramingIdsAndMethods) {
  auto a = start(false);
  ASSERT_TRUE(a);
  a->send(request(7, "initialize"));
  auto r = a->reply_to(7);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::to_string(*r),
            R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":1,"agentInfo":{"name":"mox-local","title":"MOX Local Offline Agent","version":"0.1.0"},"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false}}}})");
  // An id may be a string as well as a whole number, and the reply carries it back in the same
  // form.
  a->send(request("abc", "initialize"));
  ASSERT_TRUE(a->reply_to("abc"));
  // None of these gets an answer, and none stops the reader.
  a->send(request(7.5, "initialize"));
  // Without an id this is a notification, so even a method the agent knows gets no reply.
  a->send(Object{{"jsonrpc", "2.0"}, {"method", "initialize"}});
  a->send_line("{not json");
  // This parses as JSON but is an array, not a request object, so it is dropped just like the
  // broken line before it.
  a->send_line("[1,2,3]");
  a->send_line("   ");
  // The same unknown method is sent twice: here without an id, which stays silent, and below with
  // id 9, which gets the error.
  a->send(Object{{"jsonrpc", "2.0"}, {"method", "foo/bar"}});
  a->send(Object{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", Object{}}});
  a->send(Object{{"jsonrpc", "2.0"}, {"id", 99}, {"result", Object{}}});  // a reply nobody waits for
  // This request also acts as a barrier: once its reply is in, the silent messages sent before it
  // have been read, which gives the line count below its meaning.
  a->send(request(9, "foo/bar"));
  r = a->reply_to(9);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::to_string(*r), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"unsupported method: foo/bar"}})");
  // The three lines are the replies to 7, "abc" and 9. A fourth would mean that one of the
  // messages in between was answered.
  EXPECT_EQ(a->lines().size(), 3u);

  // The directory is padded with blanks here and left out of the next request. Both forms must
  // open a session.
  a->send(request(10, "session/new", {{"cwd", "  " + work_ + "  "}}));
  a->send(request(11, "session/new"));
  const auto n1 = a->reply_to(10), n2 = a->reply_to(11);
  ASSERT_TRUE(n1 && n2);
  // The session id is derived from the process id, so a second session/new in the same process
  // returns the same id.
  const std::string sid = std::format("local-{}", a->pid());
  EXPECT_EQ(str_at(*n1, {"result", "sessionId"}), sid);
  EXPECT_EQ(str_at(*n2, {"result", "sessionId"}), sid);
  EXPECT_EQ(Json::to_string(*at(*n1, {"result", "modes"})),
            R"j({"currentModeId":"code","availableModes":[{"id":"code","name":"code (Read + Write)"},{"id":"ask","name":"ask (Read-only)"}]})j");
  // With an empty models directory the model option still offers one entry, whose value is empty,
  // so the current value "" matches an offered value.
  EXPECT_EQ(Json::to_string(*at(*n1, {"result", "configOptions"})),
            R"j([{"id":"model","name":"Local Model","category":"model","type":"select","currentValue":"","options":[{"value":"","name":"(no .gguf installed — add URL in Local Models)"}]},)j"
            R"j({"id":"reasoning","name":"Reasoning","category":"thought_level","type":"select","currentValue":"off","options":[{"value":"off","name":"Off (Fast CPU)"},{"value":"low","name":"Low (Short)"},{"value":"medium","name":"Medium"}]}])j");

  // A mode, option or value it does not offer, or another session, is refused as invalid params
  // and changes nothing.
  auto refused = [](const Value& reply, std::string_view message) {
    // Comparing the serialized text pins the code, the message and the order of the fields, and
    // also rules out extra fields. It is called once a result is known to be absent, so the error
    // member is expected to exist.
    return Json::to_string(*at(reply, {"error"})) ==
           Json::to_string(Value(Object{{"code", -32602}, {"message", "Invalid params: " + std::string(message)}}));
  };
  // Mode ids are case sensitive: "ask" is taken and "ASK" is refused. A missing modeId is reported
  // like an empty one, so its message ends right after the colon. The last row switches back to
  // code after three refusals.
  struct Mode_case {
    std::optional<std::string> mode;
    std::string session, want;  // the mode taken, or the error's message
  } modes[] = {{"ask", sid, "ask"},
               {"ASK", sid, "unknown modeId: ASK"},
               {"code", "local-0", "unknown sessionId: local-0"},
               {std::nullopt, sid, "unknown modeId: "},
               {"code", sid, "code"}};
  // Ids are incremented before use, so the modes take 21 to 25, the options 26 to 29 and the last
  // prompt 30, clear of the ids used above.
  int64_t id = 20;
  for (const auto& c : modes) {
    Object p{{"sessionId", c.session}};
    if (c.mode) p.emplace_back("modeId", *c.mode);
    const std::size_t from = a->lines().size();
    a->send(request(++id, "session/set_mode", p));
    r = a->reply_to(id);
    ASSERT_TRUE(r);
    // The table has no flag for the expected outcome, yet a wrong one still fails: a mode refused
    // by mistake would have to carry its own name as the message, and one accepted by mistake
    // would have to report the error text as its mode.
    if (!at(*r, {"result"})) {
      EXPECT_TRUE(refused(*r, c.want)) << Json::to_string(*r);
      continue;
    }
    EXPECT_EQ(Json::to_string(*at(*r, {"result"})), "{}");
    // The update is a notification separate from the reply and may come before or after it, so the
    // search starts at the mark taken before the request. A search from the beginning could find
    // the update of an earlier row.
    const auto update = a->wait_for([](const Value& v) { return is_update(v, "current_mode_update"); }, from);
    ASSERT_TRUE(update);
    EXPECT_EQ(str_at(*update, {"params", "update", "currentModeId"}), c.want) << c.mode.value_or("(none)");
  }
  struct Option_case {
    std::string config_id, value, want;  // the reasoning level after it, or the error's message
  } options[] = {{"reasoning", "medium", "medium"},
                 {"reasoning", "high", "unknown value for reasoning: high"},
                 {"reasoning", "low", "low"},
                 {"colour", "red", "unknown configId: colour"}};
  for (const auto& c : options) {
    a->send(request(++id, "session/set_config_option", {{"sessionId", sid}, {"configId", c.config_id}, {"value", c.value}}));
    r = a->reply_to(id);
    ASSERT_TRUE(r);
    if (!at(*r, {"result"})) {
      EXPECT_TRUE(refused(*r, c.want)) << Json::to_string(*r);
      continue;
    }
    // A successful change returns the complete option list, in the same order as session/new: the
    // model first, then reasoning at index 1.
    const auto* opts = std::get_if<Array>(&at(*r, {"result", "configOptions"})->v);
    ASSERT_TRUE(opts);
    ASSERT_EQ(opts->size(), 2u);
    EXPECT_EQ(str_at((*opts)[1], {"currentValue"}), c.want) << c.config_id << "=" << c.value;
  }
  // The prompt is empty too, but the refusal is about the session.
  a->send(request(++id, "session/prompt", {{"sessionId", "other"}, {"prompt", Array{}}}));
  r = a->reply_to(id);
  ASSERT_TRUE(r);
  EXPECT_TRUE(refused(*r, "unknown sessionId: other")) << Json::to_string(*r);
  // Closing the input is the normal way to stop the agent, and with no turn running it must exit
  // with status 0.
  a->close_input();
  EXPECT_EQ(a->wait_exit(), 0);
}

// A model asked for that cannot be served ends the turn as an error that names the model and
// what is wrong with it, before any model server is started.
TEST_F(LocalAcpServer, AModelThatIsMissingOrNoModelEndsTheTurnWithAnErrorThatSaysSo) {
  srv_test::write_file(tmp_ / "notes.gguf", "these are notes, not a model\n");
  srv_test::write_file(tmp_ / "short.gguf", "GG");
  srv_test::write_file(models_ + "/tiny.gguf", "GGUF\3\0\0\0");
  // Three cases name a path and one a bare name; a bare name is looked up among the installed
  // models, and its error lists them. In the table / binds tighter than +, so each path is joined
  // before the message is put together.
  struct Case {
    std::string model, error;
  } cases[] = {
      {tmp_ / "gone.gguf", "model file " + tmp_ / "gone.gguf" + " does not exist"},
      {tmp_ / "notes.gguf", tmp_ / "notes.gguf" + " is not a valid GGUF model"},
      {tmp_ / "short.gguf", tmp_ / "short.gguf" + " is not a valid GGUF model"},
      {"nosuch", "no local model named 'nosuch' (installed: tiny)"},
  };
  for (const auto& c : cases) {
    // The model is a start-up argument, so each case needs a new process. There is no endpoint, so
    // the agent has to resolve the model itself.
    auto a = start(false, {"--model", c.model});
    ASSERT_TRUE(a);
    std::size_t from = 0;
    const Value r = turn(*a, 1, "hello", &from);
    EXPECT_EQ(Json::to_string(*at(r, {"error"})),
              Json::to_string(Value(Object{{"code", -32000}, {"message", c.error}})))
        << c.model;
    // The failure travels in the error reply alone; no message text may be shown for the turn as
    // well.
    EXPECT_EQ(message_text(a->lines(), from), "") << c.model;
  }
}

// However the model was named, the model option's current value is one of the values it offers.
TEST_F(LocalAcpServer, TheModelOptionsCurrentValueIsOneOfItsValues) {
  srv_test::write_file(models_ + "/tiny.gguf", "GGUF");
  fs::create_directories(tmp_ / "outside");
  srv_test::write_file(tmp_ / "outside/ext.gguf", "GGUF");
  // With no argument the one installed model is current. A path to a file inside the models
  // directory is reduced to the model's short name, while a file outside keeps its full path and
  // is added after the installed ones.
  struct Case {
    std::vector<std::string> args;
    std::string current, values;
  } cases[] = {
      {{}, "tiny", R"(["tiny"])"},
      {{"--model", "tiny"}, "tiny", R"(["tiny"])"},
      {{"--model", models_ + "/tiny.gguf"}, "tiny", R"(["tiny"])"},
      {{"--model", tmp_ / "outside/ext.gguf"}, tmp_ / "outside/ext.gguf", R"(["tiny",")" + tmp_ / "outside/ext.gguf" + "\"]"},
  };
  for (const auto& c : cases) {
    auto a = start(false, c.args);
    ASSERT_TRUE(a);
    a->send(request(1, "session/new", {{"cwd", work_}}));
    const auto r = a->reply_to(1);
    ASSERT_TRUE(r);
    const auto& model = std::get<Array>(at(*r, {"result", "configOptions"})->v).front();
    Array values;
    // Just the values are collected, so a change to the display names does not break the
    // comparison.
    for (const auto& o : std::get<Array>(at(model, {"options"})->v)) values.push_back(*at(o, {"value"}));
    const std::string named = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(str_at(model, {"currentValue"}), c.current) << named;
    EXPECT_EQ(Json::to_string(values), c.values) << named;
  }
}

// No model was asked for here, so the turn ends normally with instructions as its text, unlike a
// named model that cannot be served, which is an error. The exact comparison also shows that no
// usage is reported.
TEST_F(LocalAcpServer, WithoutAModelTheTurnSaysHowToGetOne) {
  auto a = start(false);
  ASSERT_TRUE(a);
  std::size_t from = 0;
  const Value r = turn(*a, 1, "hello", &from);
  EXPECT_EQ(Json::to_string(r), R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
  EXPECT_TRUE(message_text(a->lines(), from).starts_with("No local GGUF model installed yet.\n\nOpen Controls -> Local Models"));
}

// Three turns run in one process and differ only in how the write permission is answered. Each
// turn uses four model requests: a read, a write, a command and the closing text. The conversation
// carries over, so the last request holds the results of all three turns.
TEST_F(LocalAcpServer, ATurnReadsAsksBeforeWritingRunsACommandAndEnds) {
  auto a = start();
  ASSERT_TRUE(a) << "python3 could not start the chat server";
  struct Case {
    std::string answer;  // the permission answer; "" is a cancelled outcome
    bool written;
  } cases[] = {{"allow_once", true}, {"reject", false}, {"", false}};
  // request_no runs on across the turns, because the chat server counts requests over its whole
  // life: turn 1 uses 1 to 4, turn 2 uses 5 to 8 and turn 3 uses 9 to 12.
  int64_t id = 0, request_no = 0;
  std::size_t from = 0;
  for (const auto& c : cases) {
    // The first turn really writes this file. Left in place, it would make the refused turns look
    // as if they had written it.
    fs::remove(work_ + "/out.txt");
    chat_->reply(++request_no, call_reply({{"fs_read", Object{{"path", "notes.txt"}, {"start_line", 2}}}}, 100, 7));
    chat_->reply(++request_no, call_reply({{"fs_write", Object{{"path", "out.txt"}, {"content", "written\n"}}}}));
    // The number 3 among the arguments is not a string and is dropped: the title and the output
    // source below both read "mox remote status".
    chat_->reply(++request_no, call_reply({{"mox_command", Object{{"args", Array{"remote", 3, "status"}}}}}));
    chat_->reply(++request_no, text_reply({"al", "l done"}, 300, 20));
    from = a->lines().size();
    a->send(prompt(++id, "edit things"));
    auto perm = a->wait_for(is_permission_request, from);
    ASSERT_TRUE(perm);
    // Call ids keep counting across turns. With three calls a turn and the write as the second,
    // the write gets 2, 5 and 8, which is 3 * id - 1.
    EXPECT_EQ(Json::to_string(*at(*perm, {"params", "toolCall"})),
              R"({"toolCallId":")" + std::format("local_tc_{}", 3 * id - 1) +
                  R"(","title":"write out.txt","kind":"edit","rawInput":{"path":"out.txt","content":"written\n"}})");
    a->send(permission_answer(*member(*perm, "id"), c.answer));
    const auto r = a->reply_to(id);
    ASSERT_TRUE(r);
    // Usage is summed over the four requests of the turn. Input is 100 + 10 + 10 + 300 = 420,
    // output is 7 + 5 + 5 + 20 = 37, and the total is 457; the 10 and 5 are what call_reply
    // reports when given no figures.
    EXPECT_EQ(Json::to_string(*at(*r, {"result"})),
              R"({"stopReason":"end_turn","usage":{"totalTokens":457,"inputTokens":420,"outputTokens":37,"cachedReadTokens":0}})");
    EXPECT_EQ(fs::exists(work_ + "/out.txt"), c.written) << c.answer;
  }
  // What the client saw of the last turn, in order.
  const auto lines = a->lines();
  // Each line is reduced to a short text so that one comparison covers both content and order.
  // Kinds of line not named in the loop are left out. The mark still belongs to the third turn,
  // whose permission outcome was cancelled.
  std::vector<std::string> seen;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (is_update(l, "tool_call"))
      seen.push_back("call " + str_at(l, {"params", "update", "title"}) + " " + str_at(l, {"params", "update", "kind"}) +
                     " " + str_at(l, {"params", "update", "status"}));
    else if (is_update(l, "tool_call_update"))
      seen.push_back("update " + str_at(l, {"params", "update", "status"}));
    else if (is_permission_request(l))
      seen.push_back("permission");
    else if (is_update(l, "agent_message_chunk"))
      seen.push_back("text " + str_at(l, {"params", "update", "content", "text"}));
    else if (is_update(l, "usage_update"))
      seen.push_back("context " + Json::to_string(*at(l, {"params", "update", "used"})) + "/" +
                     Json::to_string(*at(l, {"params", "update", "size"})));
  }
  // The context figures of each step: what the model read and wrote, of the context's size.
  const std::vector<std::string> want = {"context 107/4096",
                                         "call fs_read notes.txt:2 read in_progress",
                                         "update completed",
                                         "context 15/4096",
                                         "call write out.txt edit in_progress",
                                         "permission",
                                         "update failed",
                                         "context 15/4096",
                                         "call mox remote status read in_progress",
                                         "update failed",
                                         "text al",
                                         "text l done",
                                         "context 320/4096"};
  // The order matters: a step's context figure precedes its call, and the write is announced
  // before permission is asked. The command counts as a read, so it runs unasked, and its failure
  // does not stop the turn. The last figure is 300 + 20 = 320.
  EXPECT_EQ(seen, want);

  // What the model got back: the file slice wrapped as untrusted data, the refusal, the command's
  // output; every tool result under an id of its own.
  const auto bodies = chat_->bodies();
  // Three turns of four requests make 12, and the last body carries the conversation so far.
  ASSERT_EQ(bodies.size(), 12u);
  const auto* messages = std::get_if<Array>(&at(bodies.back(), {"messages"})->v);
  ASSERT_TRUE(messages);
  std::set<std::string> ids;
  std::vector<std::string> tool_texts;
  for (const auto& m : *messages)
    if (str_at(m, {"role"}) == "tool") {
      EXPECT_TRUE(ids.insert(str_at(m, {"tool_call_id"})).second) << "repeated id " << str_at(m, {"tool_call_id"});
      tool_texts.push_back(str_at(m, {"content"}));
    }
  // Three turns of three calls give nine results, so indexes 6, 7 and 8 are the read, the write
  // and the command of the last turn.
  ASSERT_EQ(tool_texts.size(), 9u);
  EXPECT_TRUE(tool_texts[6].starts_with("<tool_output source=\"notes.txt\" untrusted=\"true\">\n")) << tool_texts[6];
  EXPECT_NE(tool_texts[6].find("beta"), std::string::npos) << tool_texts[6];
  // The last turn's permission was cancelled rather than rejected, and the model is told the same
  // thing as for a refusal.
  EXPECT_EQ(tool_texts[7], "permission denied by user for: write out.txt");
  // A failed command still returns its output, wrapped like the file slice. The exit code itself
  // is left open.
  EXPECT_TRUE(tool_texts[8].starts_with("<tool_output source=\"mox remote status\" untrusted=\"true\">\nexit_code="))
      << tool_texts[8];
  EXPECT_EQ(str_at((*messages)[0], {"role"}), "system");
  const auto& first = bodies.front();
  // A streaming server of this kind reports token counts when asked to, and the usage and context
  // figures above depend on them.
  EXPECT_EQ(Json::to_string(*at(first, {"stream_options"})), R"({"include_usage":true})");
  EXPECT_EQ(Json::to_string(*at(first, {"max_tokens"})), "1536");
  EXPECT_EQ(std::get<Array>(at(first, {"tools"})->v).size(), 5u);
}

TEST_F(LocalAcpServer, AllowForSessionLastsUntilTheNextSession) {
  auto a = start();
  ASSERT_TRUE(a) << "python3 could not start the chat server";
  const auto write_call = call_reply({{"fs_write", Object{{"path", "a.txt"}, {"content", "x"}}}});
  // Requests 1, 3 and 5 open the three prompts. The even ones, which follow the tool results, fall
  // to the server's default reply, and the turn ends there.
  for (int n : {1, 3, 5}) chat_->reply(n, write_call);
  a->send(prompt(1, "one"));
  auto perm = a->wait_for(is_permission_request);
  ASSERT_TRUE(perm);
  // The agent numbers its own requests from 1000. The next one seen below is 1001, which confirms
  // that the second turn sent none.
  EXPECT_EQ(Json::to_string(*member(*perm, "id")), "1000");
  a->send(permission_answer(*member(*perm, "id"), "allow_always"));
  ASSERT_TRUE(a->reply_to(1));
  std::size_t from = 0;
  turn(*a, 2, "two", &from);
  const auto lines = a->lines();
  int asked = 0, written = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    asked += is_permission_request(lines[i]);
    written += is_update(lines[i], "tool_call_update") && str_at(lines[i], {"params", "update", "status"}) == "completed";
  }
  EXPECT_EQ(asked, 0) << "the session's allowance holds";
  EXPECT_EQ(written, 1);
  // The new session has the same id as before, since that comes from the process, so the allowance
  // has to be dropped by session/new itself.
  a->send(request(3, "session/new"));
  ASSERT_TRUE(a->reply_to(3));
  // Marking the place here keeps the wait below from matching the first permission request, 1000.
  from = a->lines().size();
  a->send(prompt(4, "three"));
  perm = a->wait_for(is_permission_request, from);
  ASSERT_TRUE(perm) << "a new session asks again";
  EXPECT_EQ(Json::to_string(*member(*perm, "id")), "1001");
  a->send(permission_answer(Value(std::string("1001")), "allow_once"));  // the id sent back as a string
  const auto r = a->reply_to(4);
  ASSERT_TRUE(r);
  EXPECT_EQ(str_at(*r, {"result", "stopReason"}), "end_turn");
  // The stop reason alone proves little, because a refused write also ends in end_turn. A
  // completed call shows that the string id was matched to the pending request.
  const auto done = a->wait_for(
      [](const Value& v) {
        return is_update(v, "tool_call_update") && str_at(v, {"params", "update", "status"}) == "completed";
      },
      from);
  EXPECT_TRUE(done);
}

TEST_F(LocalAcpServer, ARepeatingModelIsStoppedByTheStepBudget) {
  auto a = start();
  ASSERT_TRUE(a) << "python3 could not start the chat server";
  // Every answer calls the same tool with the same arguments, save for their blanks.
  chat_->reply_default(call_reply({{"janet_doc", Object{{"symbol", "array/push"}}}}));
  // The second answer is built by hand to put blanks around the JSON arguments. It must still
  // count as the same call as the first, or two calls would be shown.
  chat_->reply(2, sse_head() +
                      sse_delta(Object{{"tool_calls", Array{Object{{"index", 0},
                                                                   {"function", Object{{"name", "janet_doc"},
                                                                                       {"arguments", R"( {"symbol":"array/push"} )"}}}}}}}) +
                      sse_done());
  std::size_t from = 0;
  const Value r = turn(*a, 1, "loop", &from);
  EXPECT_EQ(str_at(r, {"result", "stopReason"}), "end_turn");
  EXPECT_EQ(message_text(a->lines(), from), "\n[local harness reached tool step budget; stopping turn]");
  const auto bodies = chat_->bodies();
  // The budget is ten model requests in one turn, after which the harness adds its own closing
  // text.
  ASSERT_EQ(bodies.size(), 10u);
  int tool_calls_shown = 0;
  for (std::size_t i = from; i < a->lines().size(); ++i) tool_calls_shown += is_update(a->lines()[i], "tool_call");
  EXPECT_EQ(tool_calls_shown, 1) << "the same call runs once";
  const auto& messages = std::get<Array>(at(bodies.back(), {"messages"})->v);
  std::set<std::string> ids;
  int already = 0;
  for (const auto& m : messages)
    if (str_at(m, {"role"}) == "tool") {
      EXPECT_TRUE(ids.insert(str_at(m, {"tool_call_id"})).second) << str_at(m, {"tool_call_id"});
      already += str_at(m, {"content"}).starts_with("Already executed this exact tool call");
    }
  // The last body was sent before the tenth answer came, so it holds the results of nine calls:
  // the one that ran and eight notes that it had already been executed. A repeated call still gets
  // a result under an id of its own.
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(already, 8);
}

TEST_F(LocalAcpServer, TheReplyLimitFollowsTheThoughtLevel) {
  // The thought level sets a lower bound on the limit and the option can raise it. For medium,
  // 1536 becomes 3072 but 4000 stays; low lifts 1536 to 2048; with reasoning off, 50 becomes 128.
  struct Case {
    std::string level;
    std::string max_tokens_option;
    std::string want;
  } cases[] = {{"medium", "4000", "4000"}, {"medium", "1536", "3072"}, {"low", "1536", "2048"},
               {"off", "1536", "1536"}, {"off", "50", "128"}};
  for (const auto& c : cases) {
    auto a = start(true, {"--max-tokens", c.max_tokens_option});
    ASSERT_TRUE(a);
    // The option is set without a session id and its reply is not awaited. The test relies on the
    // agent handling its input in order, so the level is in force when the prompt is read.
    a->send(request(1, "session/set_config_option", {{"configId", "reasoning"}, {"value", c.level}}));
    turn(*a, 2, "hi");
    const auto bodies = chat_->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Json::to_string(*at(bodies[0], {"max_tokens"})), c.want) << c.level << " " << c.max_tokens_option;
    // The agent goes first, then its server, then the directory, so the next case starts a server
    // on an empty directory and again counts one request.
    a.reset();
    chat_.reset();
    fs::remove_all(tmp_ / "chat");
  }
}

// The permission request is never answered, so the cancel alone has to release the waiting turn.
TEST_F(LocalAcpServer, CancelWhileAPermissionIsPendingDeniesItAndEndsTheTurn) {
  auto a = start();
  ASSERT_TRUE(a) << "python3 could not start the chat server";
  chat_->reply(1, call_reply({{"fs_write", Object{{"path", "b.txt"}, {"content", "x"}}}}));
  a->send(prompt(1, "write"));
  auto perm = a->wait_for(is_permission_request);
  ASSERT_TRUE(perm);
  a->send(Object{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", Object{{"sessionId", "s"}}}});
  const auto r = a->reply_to(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(str_at(*r, {"result", "stopReason"}), "cancelled");
  const auto denied = a->wait_for([](const Value& v) { return is_update(v, "tool_call_update"); });
  ASSERT_TRUE(denied);
  EXPECT_EQ(str_at(*denied, {"params", "update", "status"}), "failed");
  const auto& content = std::get<Array>(at(*denied, {"params", "update", "content"})->v);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(str_at(content[0], {"content", "text"}), "permission denied by user for: write b.txt");
  EXPECT_FALSE(fs::exists(work_ + "/b.txt"));
  // The denial is shown to the client but not sent to the model: after a cancel no second request
  // is made.
  EXPECT_EQ(chat_->bodies().size(), 1u);
  // The next turn starts afresh: the cancel was for the turn that is over.
  const Value next = turn(*a, 2, "again");
  EXPECT_EQ(str_at(next, {"result", "stopReason"}), "end_turn");
}

// A model server that never finishes loading stands in for a slow load: a cancel while it loads
// ends the prompt as cancelled, as a cancel at any other point of the turn does.
TEST_F(LocalAcpServer, CancelWhileAStandInModelServerLoadsEndsThePromptAsCancelled) {
  srv_test::write_file(models_ + "/tiny.gguf", "GGUF\3\0\0\0");
  const std::string server = tmp_ / "llama-server";
  // With exec, sleep replaces the shell, so stopping the server process stops the sleep itself and
  // leaves no child behind.
  srv_test::write_file(server, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(server, fs::perms::owner_all);
  // The variable has to be set before the agent starts, because a child process takes its
  // environment at that moment.
  Env stand_in("MOX_LLAMA_SERVER", server);
  auto a = start(false, {"--model", "tiny"});
  ASSERT_TRUE(a);
  a->send(prompt(1, "hello"));
  // Waiting for the note makes sure the turn has reached the loading stage, so the cancel arrives
  // during the load and not before it.
  ASSERT_TRUE(a->wait_for([](const Value& v) { return is_update(v, "agent_thought_chunk"); })) << "no loading note";
  a->send(Object{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", Object{{"sessionId", std::format("local-{}", a->pid())}}}});
  const auto r = a->reply_to(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::to_string(*r), R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"cancelled"}})");
}

TEST_F(LocalAcpServer, TheEndOfInputCancelsTheTurnAnswersTheQueueAndEnds) {
  auto a = start();
  ASSERT_TRUE(a) << "python3 could not start the chat server";
  // The model server starts an answer and then says nothing more.
  chat_->reply(1, sse_head() + sse_delta(Object{{"content", "thinking"}}) + "HOLD");
  a->send(prompt(1, "long"));
  // The first chunk proves that the answer is streaming, so the input ends in the middle of a
  // turn.
  ASSERT_TRUE(a->wait_for([](const Value& v) { return is_update(v, "agent_message_chunk"); }));
  // This request arrives behind the running turn, and the input closes at once, so its reply can
  // come only after the turn has been cancelled.
  a->send(request(2, "initialize"));
  a->close_input();
  const auto r = a->reply_to(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(str_at(*r, {"result", "stopReason"}), "cancelled");
  EXPECT_TRUE(a->reply_to(2)) << "a request queued before the end is still answered";
  EXPECT_EQ(a->wait_exit(), 0);
}

TEST_F(LocalAcpServer, AnAnswerWhoseJanetFailsIsSentBackForRepairAtMostTwice) {
  // The parenthesis that opens defn is never closed, so the block fails as a syntax error.
  const std::string broken = text_reply({"Here:\n```janet\n(defn f [x]\n  (+ x 1)\n```\n"});
  // With repair on there are three requests: the prompt and two repairs. The third broken answer
  // is left as it is, and the turn still ends normally.
  struct Case {
    bool auto_repair;
    std::size_t requests;
  } cases[] = {{true, 3}, {false, 1}};
  for (const auto& c : cases) {
    auto a = start(true, c.auto_repair ? std::vector<std::string>{} : std::vector<std::string>{"--no-auto-repair"});
    ASSERT_TRUE(a);
    // As the default reply, the same broken block answers the repair requests too, so the limit is
    // what ends the loop.
    chat_->reply_default(broken);
    std::size_t from = 0;
    const Value r = turn(*a, 1, "write janet", &from);
    EXPECT_EQ(str_at(r, {"result", "stopReason"}), "end_turn");
    const auto bodies = chat_->bodies();
    EXPECT_EQ(bodies.size(), c.requests) << c.auto_repair;
    std::vector<std::string> repairs;
    const auto lines = a->lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (is_update(lines[i], "tool_call"))
        repairs.push_back(str_at(lines[i], {"params", "update", "toolCallId"}) + " " +
                          str_at(lines[i], {"params", "update", "title"}) + " " +
                          str_at(lines[i], {"params", "update", "status"}));
    if (c.auto_repair) {
      EXPECT_EQ(repairs, (std::vector<std::string>{"local_repair_1 Auto-repair Janet 1.43 check failed",
                                                   "local_repair_2 Auto-repair Janet 1.43 check failed"}));
      EXPECT_NE(message_text(lines, from).find("\n\n*[Auto-repairing Janet 1.43 check: Janet syntax error: "),
                std::string::npos)
          << message_text(lines, from);
      const auto& messages = std::get<Array>(at(bodies.back(), {"messages"})->v);
      // The compiler's complaint goes to the model as the newest message of the conversation,
      // after the answer it is about.
      EXPECT_TRUE(str_at(messages.back(), {"content"})
                      .starts_with("The automatic Janet 1.43 syntax/compile check on your code block failed:\n"))
          << Json::to_string(messages.back());
    } else {
      EXPECT_TRUE(repairs.empty());
    }
    a.reset();
    chat_.reset();
    fs::remove_all(tmp_ / "chat");
  }
}

TEST_F(LocalAcpServer, CommandsReachARealDesktopAndWritingOnesAskFirst) {
  Headless_child desktop;
  // A desktop that does not start skips the test, while a chat server that does not start fails
  // it.
  if (!desktop.start()) GTEST_SKIP() << "the headless desktop did not start";
  chat_ = std::make_unique<Chat_server>(tmp_ / "chat");
  ASSERT_TRUE(chat_->ok()) << "python3 could not start the chat server";
  // The agent is built directly because start() runs it in work_, and here it has to run in the
  // desktop's directory.
  Agent_process a({"--models-dir", models_, "--endpoint", chat_->url()}, desktop.dir.path());
  chat_->reply(1, call_reply({{"mox_command", Object{{"args", Array{"panel", "open", "--title", "from-agent", "--body", "hello desk"}}}}}));
  chat_->reply(2, call_reply({{"mox_command", Object{{"args", Array{"panel", "list"}}}}}));
  chat_->reply(3, text_reply({"opened"}));
  a.send(prompt(1, "open a panel"));
  // One permission is answered in this test, the one for opening the panel. If the listing asked
  // as well, the turn would wait and no reply would come.
  const auto perm = a.wait_for(is_permission_request);
  ASSERT_TRUE(perm);
  // The title joins the arguments with blanks and adds no quotes, so "hello desk" can't be told
  // from two arguments.
  EXPECT_EQ(str_at(*perm, {"params", "toolCall", "title"}), "mox panel open --title from-agent --body hello desk");
  EXPECT_EQ(str_at(*perm, {"params", "toolCall", "kind"}), "execute");
  a.send(permission_answer(*member(*perm, "id"), "allow_once"));
  const auto r = a.reply_to(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(str_at(*r, {"result", "stopReason"}), "end_turn");
  std::vector<std::string> statuses;
  for (const auto& l : a.lines())
    if (is_update(l, "tool_call_update")) statuses.push_back(str_at(l, {"params", "update", "status"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "completed"}));
  // The model saw the writing command's output as it came, and the listing as untrusted data
  // that names the new panel.
  const auto bodies = chat_->bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const auto& messages = std::get<Array>(at(bodies.back(), {"messages"})->v);
  // The conversation ends with call, result, call, result, so the first result is third from the
  // end and the listing is last.
  const std::string opened = str_at(messages[messages.size() - 3], {"content"});
  const std::string listed = str_at(messages.back(), {"content"});
  EXPECT_TRUE(opened.starts_with("exit_code=0\nstdout:\n")) << opened;
  EXPECT_TRUE(listed.starts_with("<tool_output source=\"mox panel list\" untrusted=\"true\">\nexit_code=0\n")) << listed;
  EXPECT_NE(listed.find("from-agent"), std::string::npos) << listed;
}

}  // namespace
