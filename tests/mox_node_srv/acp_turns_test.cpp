// Prompt turns: the text, tool lines and sub-agents a session's updates give, the end of a turn,
// usage merged by maximum, attachments and cancelling.

#include <filesystem>

#include "acp_fixture.hpp"
#include "mox_node_srv/agent/acp_client.hpp"

namespace {

using acp_test::Detached;
using acp_test::member;
using acp_test::str_at;

// Builds an update with one piece of message text. The text goes into the JSON unescaped, so
// quotes, backslashes and newlines must not appear in it.
std::string message_chunk(std::string_view text) {
  return std::string(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") + std::string(text) +
         "\"}}";
}

// Every test on this fixture starts in the middle of a turn, with the prompt "go" sent and not yet
// answered.
class Turn : public Detached {
 protected:
  void SetUp() override {
    open();
    ASSERT_TRUE(Acp_client::prompt(*s, "go"));
    auto sn = snap();
    ASSERT_TRUE(sn.busy);
    ASSERT_EQ(sn.activity, "thinking...");
  }
  // Ends the turn by answering the prompt, which has id 3 as the first request after open(). A
  // test that sends another request first would still have to answer this id.
  void end(std::string_view result) { line(std::string(R"({"jsonrpc":"2.0","id":3,"result":)") + std::string(result) + "}"); }
};

TEST_F(Turn, text_and_tool_lines_interleave_on_their_own_lines) {
  update(message_chunk("Looking"));
  // The title holds two spaces and a JSON newline. Runs of white space become one space, so that a
  // tool takes a single panel line.
  update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read  file\nmain.c","kind":"read"})");
  update(message_chunk(" done"));
  // A known id adds no second tool line and is not counted again, but it still breaks the text: "
  // done" and "!" end up on separate lines.
  update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read again"})");
  update(message_chunk("!"));
  // A call without an id is shown and counted like any other, which brings the count to 2 with t1.
  update(R"({"sessionUpdate":"tool_call","title":"anon"})");
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"","status":"completed"})");
  auto sn = snap();
  EXPECT_EQ(sn.text_delta, "Looking\n  > Read file main.c\n done\n!\n  > anon\n");
  EXPECT_EQ(sn.tool_count, 2);
  EXPECT_EQ(sn.activity, "processing tool output...");
  // An empty result carries no stop reason, and the turn then counts as a normal "end_turn".
  end("{}");
  sn = snap();
  EXPECT_FALSE(sn.busy);
  ASSERT_TRUE(sn.turn_done);
  EXPECT_FALSE(sn.turn_done->is_error);
  EXPECT_EQ(sn.turn_done->stop_reason, "end_turn");
  EXPECT_FALSE(snap().turn_done) << "a turn end is reported once";
}

TEST_F(Turn, sub_agents_nest_their_tools_and_finish_with_the_turn) {
  // This call becomes a sub-agent although its kind is "other".
  update(R"({"sessionUpdate":"tool_call","toolCallId":"sa","title":"Task: survey the tree","kind":"other"})");
  // The parent id in _meta places the tool under "sa": it gets an indented panel line, raises that
  // sub-agent's count and goes into its transcript. With no kind given it is shown as [other].
  update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"grep","_meta":{"parentToolCallId":"sa"}})");
  // Tool output comes either wrapped in a content block, as here, or as a bare text block, as in
  // the last update. Both forms must reach the transcript of "sa", the child's output included.
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","content":[{"type":"content","content":{"type":"text","text":"3 hits"}}]})");
  // The kind "Agent" alone makes this a sub-agent, with a plain title and no child tools.
  update(R"({"sessionUpdate":"tool_call","toolCallId":"sb","title":"x","kind":"Agent"})");
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"sa","status":"completed","content":[{"type":"text","text":"all read"}]})");
  auto sn = snap();
  // Tool output appears in the transcripts alone; the panel text holds just the three call lines.
  EXPECT_EQ(sn.text_delta, "  > Task: survey the tree\n    \xE2\x86\xB3 [other] grep\n  > x\n");
  ASSERT_EQ(sn.subagents.size(), 2u);
  const auto& a = sn.subagents[0];
  EXPECT_EQ(a.id, "sa");
  EXPECT_EQ(a.status, "done");
  EXPECT_EQ(a.tool_count, 1);
  EXPECT_EQ(a.last_tool, "grep");
  EXPECT_EQ(a.transcript, "[other] Task: survey the tree\n  > grep\n3 hits\nall read\n");
  EXPECT_EQ(sn.subagents[1].status, "running");
  // "sb" never reported its end, so the end of the turn settles its status, and a turn that failed
  // makes it "error".
  end(R"({"stopReason":"error"})");
  sn = snap();
  EXPECT_EQ(sn.subagents[1].status, "error");
  EXPECT_TRUE(sn.turn_done->is_error);
}

TEST_F(Turn, plan_commands_title_thoughts_and_usage) {
  update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"weighing\n options"}})");
  const auto thinking = snap();
  EXPECT_EQ(thinking.activity, "thinking: weighing options");
  EXPECT_EQ(thinking.text_delta, "") << "thoughts show in the activity, never as panel text";
  // The blank entry is dropped. The first entry lacks a priority and a status and gets "medium"
  // and "pending".
  update(R"({"sessionUpdate":"plan","entries":[{"content":"step one"},{"content":"  "},{"content":"two","priority":"high","status":"done"}]})");
  update(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"set up"},{"name":" "}]})");
  update(R"({"sessionUpdate":"session_info_update","title":"  Fix the build "})");
  // Cost and context follow different rules. The cost keeps its maximum, so 0.5 survives the later
  // 0, while the context takes the newest pair, so 800 gives way to 500. The 900 has no size and
  // is ignored.
  update(R"({"sessionUpdate":"usage_update","used":800,"size":8192,"cost":{"amount":0.5,"currency":"USD"}})");
  update(R"({"sessionUpdate":"usage_update","used":500,"size":8192,"cost":{"amount":0,"currency":"USD"}})");
  update(R"({"sessionUpdate":"usage_update","used":900})");
  end(R"({"stopReason":"end_turn","usage":{"totalTokens":809,"inputTokens":800,"outputTokens":9}})");
  auto sn = snap();
  ASSERT_EQ(sn.plan.size(), 2u);
  EXPECT_EQ(sn.plan[0].priority, "medium");
  EXPECT_EQ(sn.plan[0].status, "pending");
  EXPECT_EQ(sn.plan[1].status, "done");
  ASSERT_EQ(sn.commands.size(), 1u);
  EXPECT_EQ(sn.commands[0].description, "set up");
  EXPECT_EQ(sn.session_title, "Fix the build");
  ASSERT_TRUE(sn.usage);
  EXPECT_EQ(sn.usage->input_tokens, 800);
  EXPECT_EQ(sn.usage->output_tokens, 9);
  EXPECT_DOUBLE_EQ(sn.usage->cost_usd, 0.5) << "a cost of 0 leaves the total";
  EXPECT_EQ(sn.usage->context_used, 500) << "the latest context figures stand; one without a size is none";
  EXPECT_EQ(sn.usage->context_size, 8192);
  // Plans, commands, titles and usage fill their own fields and add nothing to the panel text.
  EXPECT_EQ(sn.text_delta, "");
}

TEST_F(Turn, an_error_reply_ends_the_turn_with_its_text) {
  update(message_chunk("partial"));
  line(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"model overloaded"}})");
  auto sn = snap();
  // The error text follows the partial message directly, without a line break, and the same text
  // with its code becomes the stop reason.
  EXPECT_EQ(sn.text_delta, "partial[error: model overloaded (code -32603)]\n");
  EXPECT_EQ(sn.turn_done->stop_reason, "model overloaded (code -32603)");
  EXPECT_TRUE(sn.turn_done->is_error);
}

TEST_F(Turn, a_second_prompt_while_busy_is_refused_and_cancel_notifies) {
  auto r = Acp_client::prompt(*s, "again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ACP prompt already in progress");
  ASSERT_TRUE(Acp_client::cancel(*s));
  EXPECT_EQ(str_at(last(), "method"), "session/cancel");
  EXPECT_EQ(str_at(last(), "params/sessionId"), "S1");
  // Cancel just notifies the agent. The session stays busy until the reply to the prompt comes, so
  // a new prompt would still be refused here.
  EXPECT_TRUE(snap().busy) << "the turn ends with the agent's answer";
}

TEST_F(Detached, prompt_before_a_session_is_refused) {
  auto r = Acp_client::prompt(*s, "hi");
  ASSERT_FALSE(r);
  // The wording differs from the "ACP session not ready" that mode and option changes return, so
  // the two strings are not interchangeable.
  EXPECT_EQ(r.error(), "ACP session not ready yet");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Detached, attachments_become_mentions_or_images) {
  srv_test::write_file(root / "pic.PNG", "\x89PNG....");
  srv_test::write_file(root / "small.gif", "GIF89a");
  // This size is accepted as an image but grows in base64 to 5,333,336 bytes, four for every
  // three, and the prompt is then refused. The 12 MiB file below is too large to be an image at
  // all and becomes a mention instead.
  srv_test::write_file(root / "big.png", std::string(4'000'000, 'p'));
  srv_test::write_file(root / "huge.png", std::string(12 * 1024 * 1024, 'h'));
  // An image block needs both the agent's capability and a readable file of modest size; otherwise
  // the attachment becomes a mention in the text. The kind "file" forces a mention, "auto" goes by
  // the extension without regard to case, and the path is trimmed.
  struct Case {
    bool can_image;
    Acp_client::Attachment a;
    std::string want;  // a text block's text, or "image:" and the mime type
  } cases[] = {
      {false, {"auto", "pic.PNG"}, "[Attached file: pic.PNG]"},
      {true, {"auto", "missing.png"}, "[Attached image: missing.png]"},
      {true, {"file", "small.gif"}, "[Attached file: small.gif]"},
      {true, {"image", " small.gif "}, "image:image/gif"},
      {true, {"auto", "pic.PNG"}, "image:image/png"},
      {true, {"auto", "huge.png"}, "[Attached image: huge.png]"},
  };
  for (const auto& c : cases) {
    // Each case needs a new session, because the capability is fixed at the handshake and the
    // previous prompt is still unanswered, which would refuse the next one.
    reset(true);
    open(c.can_image ? R"({"agentCapabilities":{"promptCapabilities":{"image":true}}})" : "{}");
    ASSERT_TRUE(Acp_client::prompt(*s, "see", {c.a})) << c.a.path;
    // The message is kept in a variable because blocks and b point into it.
    const Json::Value m = last();
    const auto* blocks = std::get_if<Json::Array>(&member(m, "params/prompt")->v);
    // The attachment comes first and the typed text last, which the indexes below rely on.
    ASSERT_TRUE(blocks && blocks->size() == 2u);
    const Json::Value& b = (*blocks)[0];
    const std::string got = str_at(b, "type") == "image" ? "image:" + str_at(b, "mimeType") : str_at(b, "text");
    EXPECT_EQ(got, c.want) << c.a.path;
    EXPECT_EQ(str_at((*blocks)[1], "text"), "see");
  }
  reset(true);
  open(R"({"agentCapabilities":{"promptCapabilities":{"image":true}}})");
  ASSERT_TRUE(Acp_client::prompt(*s, "b64", {{"image", "small.gif"}}));
  // The six bytes of the file make two full groups of three, so the base64 text has eight
  // characters and no padding.
  EXPECT_EQ(str_at(std::get<Json::Array>(member(last(), "params/prompt")->v)[0], "data"), "R0lGODlh");
  // An image the agent's input queue could not carry is refused before anything is sent.
  reset(true);
  open(R"({"agentCapabilities":{"promptCapabilities":{"image":true}}})");
  const std::size_t before = sent().size();
  auto r = Acp_client::prompt(*s, "too big", {{"auto", "big.png"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("image attachment too large for the agent's input: big.png (4000000 bytes"), std::string::npos)
      << r.error();
  EXPECT_EQ(sent().size(), before);
  // The refused prompt must not leave the session busy, or the user could not send another one.
  EXPECT_FALSE(snap().busy);
}

}  // namespace
