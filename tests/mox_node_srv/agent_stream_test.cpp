// Agent tool output streams: recorded-format transcripts of every tool come out the same
// whether read whole or cut anywhere, the line framing keeps its limits, bad lines among good
// ones are shown as text, and each tool's events give their texts, activities and turn ends.

#include <gtest/gtest.h>

#include <format>
#include <fstream>
#include <iterator>
#include <random>

#include "mox_node_srv/agent/agent_stream.hpp"
#include "test_paths.hpp"

namespace {

using namespace Agent_stream;

// Argument paths below this directory come out relative in tool lines: /work/proj/src/a.c is shown
// as src/a.c, while /elsewhere/b stays whole.
constexpr std::string_view root = "/work/proj";

// Binary mode hands the parser the recorded bytes unchanged, line ends included. A file that can't
// be opened gives an empty string and no error, so a caller has to check for that.
std::string fixture(std::string_view name) {
  std::ifstream f(std::string(MOX_SOURCE_DIR + "/tests/fixtures/agent_stream/") + std::string(name),
                  std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace; the default-made second
  // iterator marks the end of the file.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string render(const SubagentEntry& e) {
  // Doubled braces print one literal brace, so each entry is enclosed and entries that follow one
  // another stay distinguishable in a rendered update.
  return std::format("{{{}|{}|{}|{}|{}|{}|{}}}", e.id, e.kind, e.description, e.status, e.last_tool, e.tool_count,
                     e.transcript);
}

// Every field of an update, for comparing runs.
std::string render(const AgentStreamUpdate& u) {
  // An absent optional prints as "-" and a present but empty one as nothing, so the comparison
  // tells the two apart. A turn_done that holds true means the turn failed.
  std::string r = std::format("sid={} model={} act={} text={} turn={} tools={} usage=", u.session_id.value_or("-"),
                              u.model.value_or("-"), u.activity.value_or("-"), u.text,
                              u.turn_done ? (*u.turn_done ? "failed" : "ok") : "-", u.tool_count);
  // An absent usage leaves nothing after "usage=", which differs from a usage whose numbers are
  // zero, printed as 0/0/0/0/0.
  if (u.usage)
    r += std::format("{}/{}/{}/{}/{}", u.usage->input_tokens, u.usage->output_tokens, u.usage->cache_read_tokens,
                     u.usage->cost_usd, u.usage->num_turns);
  for (const auto& e : u.subagents()) r += render(e);
  return r;
}

// Keeps one string per update, so comparing two runs also checks where one update ends and the
// next begins, not just the joined text.
std::vector<std::string> render_all(const std::vector<AgentStreamUpdate>& ups) {
  std::vector<std::string> out;
  for (const auto& u : ups) out.push_back(render(u));
  return out;
}

// What the control server makes of a run: the texts joined, the last values that are given.
struct Outcome {
  std::string text;
  std::optional<std::string> session_id, activity, model;
  std::vector<bool> turn_ends;
  // Stays -1 when no update ended a turn, which is what the opencode transcript expects although
  // its text shows three tool lines.
  int64_t tools_at_turn_end = -1;
  std::vector<SubagentEntry> subagents;
  std::optional<AgentUsage> usage;
};

// Reduces a run to one Outcome. Text accumulates, a later optional value replaces an earlier one,
// and each turn end adds its failure flag, so two turns of which the second failed give {false,
// true}.
Outcome fold(const std::vector<AgentStreamUpdate>& ups) {
  Outcome o;
  for (const auto& u : ups) {
    o.text += u.text;
    // An update without a value must leave the earlier one standing; copying unconditionally would
    // wipe a session id as soon as an update came without one. The same holds for the next three
    // fields.
    if (u.session_id) o.session_id = u.session_id;
    if (u.activity) o.activity = u.activity;
    if (u.model) o.model = u.model;
    if (u.usage) o.usage = u.usage;
    // Unlike the optional fields this is replaced by each update, even by an empty list. After a
    // turn end the list may therefore be empty again, so the transcript test takes it from the
    // update that ended the turn.
    o.subagents = u.subagents();
    if (u.turn_done) {
      o.turn_ends.push_back(*u.turn_done);
      // The count is taken only here, from the update that ends the turn, because the parser
      // starts counting from zero again afterwards.
      o.tools_at_turn_end = u.tool_count;
    }
  }
  return o;
}

// Runs a fresh parser over the text in one chunk. The empty chunk with the flush flag then
// releases a last line that has no line feed; without it that line would stay in the parser.
std::vector<AgentStreamUpdate> feed_whole(int mode, std::string_view text) {
  AgentStream s = create(mode);
  auto ups = feed_chunk(s, root, text);
  for (auto& u : feed_chunk(s, root, "", true)) ups.push_back(std::move(u));
  return ups;
}

// Feeds the same text in random pieces and flushes in the same way as feed_whole, so both runs
// must give equal updates. The generator comes by reference so that each call goes on in its
// sequence and cuts elsewhere.
std::vector<AgentStreamUpdate> feed_split(int mode, std::string_view text, std::mt19937& rng) {
  AgentStream s = create(mode);
  std::vector<AgentStreamUpdate> ups;
  std::size_t pos = 0;
  // One mean size from 1 to 200 is drawn per run, so some runs cut nearly every byte apart and
  // others make large pieces.
  const std::size_t mean = 1 + rng() % 200;
  while (pos < text.size()) {
    // Sizes run from 0 to twice the mean: a mean of 1 gives 0, 1 or 2 bytes, a mean of 200 up to
    // 400. A zero size feeds an empty chunk without a flush, which must not add an update. The
    // minimum keeps the last piece inside the text.
    const std::size_t n = std::min(text.size() - pos, std::size_t(rng() % (2 * mean + 1)));
    for (auto& u : feed_chunk(s, root, text.substr(pos, n))) ups.push_back(std::move(u));
    pos += n;
  }
  for (auto& u : feed_chunk(s, root, "", true)) ups.push_back(std::move(u));
  return ups;
}

// The expected part of a SubagentEntry. The last tool and the transcript are left out here; the
// next test checks them for Claude.
struct Sub {
  std::string id, kind, description, status;
  int64_t tool_count = 0;
};

// Each recording is read whole and its folded outcome compared with values written out by hand.
// The whole run then becomes the reference for the randomly cut runs, so a fault in both ways of
// reading still shows up against the written values.
TEST(AgentStream, FixtureTranscriptsGiveThePanelAndReadTheSameWholeOrCut) {
  struct Case {
    std::string file;
    int mode;
    std::string text, session, model;
    std::vector<bool> turn_ends;
    // Expected count at the turn end, with -1 for a recording that ends no turn. Calls made by a
    // sub-agent count too: Claude's 3 are Read, Task and the explorer's Grep.
    int64_t tools;
    AgentUsage usage;
    std::vector<Sub> subs;
  };
  // Usage values stand in the order input, output, cache read, cost, turns. In the gemini case the
  // delegate line appears twice and both count, giving 3 tools with read_file, yet there is one
  // sub-agent entry because entries go by id.
  const std::vector<Case> cases = {
      {"claude.ndjson", Claude,
       "Let me look at the code.\n  > Read src/main.c\n  > Task: Find callers of main\n"
       "    \xE2\x86\xB3 [explorer] Grep \"main\\\\(\" in src\nOnly the runtime calls `main`.\n",
       "c-sess-1", "claude-sonnet-4", {false}, 3, {480, 42, 100, 0.0123, 3},
       {{"toolu_02", "explorer", "Find callers of main", "done", 1}}},
      {"codex.ndjson", Codex,
       "Reading prompt from stdin...\n  > Bash: bash -lc 'ls tests'\n  > reviewer: Review the fix in src/app.py\n"
       "  > Edited src/app.py, /elsewhere/x.txt\n  > docs.search\nHello, the test passes now.\n",
       "th-42", "", {false}, 4, {2400, 310, 1200, 0, 0}, {{"item_2", "reviewer", "Review the fix in src/app.py", "done", 0}}},
      {"opencode.ndjson", Opencode,
       "I'll check the config first.\n  > read\n  > task: Audit dependencies\n  > bash: npm outdated\n"
       "All dependencies are current.\n[error: rate limited]\n",
       "ses_oc1", "big-pickle", {}, -1, {900, 75, 300, 0.002, 0},
       {{"call_b", "general", "task: Audit dependencies", "done", 0}}},
      {"gemini.ndjson", Gemini,
       "Checking the makefile.\n  > read_file Makefile\n  > delegate find the linker flags\n"
       "  > delegate find the linker flags\nAdded it.\n",
       "gm-7", "gemini-2.5-pro", {false}, 3, {420, 80, 64, 0, 0},
       {{"dg-1", "delegate", "delegate find the linker flags", "error", 0}}},
      {"pi.ndjson", Pi,
       "Summary: two files changed.\n[error: partial output]\n  > bash: git diff --stat\n  > subagent check tests\n"
       "[error: busy]\n",
       "pi-sess-9", "qwen3-coder", {false}, 2, {1500, 60, 20, 0, 0},
       {{"tc-2", "subagent", "subagent check tests", "done", 0}}},
  };
  // The fixed seed gives the same cuts on every run, so a failing round can be repeated. The cases
  // share the generator; adding or reordering cases changes the cuts of those that follow.
  std::mt19937 rng(20261216);
  for (const auto& c : cases) {
    const std::string text = fixture(c.file);
    // Stops at a missing or empty recording, which would otherwise fail below with misleading
    // differences.
    ASSERT_FALSE(text.empty()) << c.file;
    const auto whole = feed_whole(c.mode, text);
    const Outcome o = fold(whole);
    EXPECT_EQ(o.text, c.text) << c.file;
    EXPECT_EQ(o.session_id.value_or(""), c.session) << c.file;
    // An absent model counts as empty here, as in the codex case, which expects no model name.
    EXPECT_EQ(o.model.value_or(""), c.model) << c.file;
    EXPECT_EQ(o.turn_ends, c.turn_ends) << c.file;
    EXPECT_EQ(o.tools_at_turn_end, c.tools) << c.file;
    ASSERT_TRUE(o.usage) << c.file;
    EXPECT_EQ(*o.usage, c.usage) << c.file;
    // The turn end reports the turn's sub-agents; the parser then starts the next turn afresh.
    std::vector<SubagentEntry> subs = o.subagents;
    // Takes the list from the last update that ended a turn. Opencode ends none, so its list stays
    // the folded one, from the last update.
    if (!c.turn_ends.empty())
      for (const auto& u : whole)
        if (u.turn_done) subs = u.subagents();
    // Must be an ASSERT: the loop below indexes both lists by the same position and would read
    // past the shorter one.
    ASSERT_EQ(subs.size(), c.subs.size()) << c.file;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      EXPECT_EQ(subs[i].id, c.subs[i].id) << c.file;
      EXPECT_EQ(subs[i].kind, c.subs[i].kind) << c.file;
      EXPECT_EQ(subs[i].description, c.subs[i].description) << c.file;
      EXPECT_EQ(subs[i].status, c.subs[i].status) << c.file;
      EXPECT_EQ(subs[i].tool_count, c.subs[i].tool_count) << c.file;
    }
    // Rendered once before the rounds, as the reference does not change between them.
    const auto want = render_all(whole);
    for (int round = 0; round < 1000; ++round) {
      const auto got = render_all(feed_split(c.mode, text, rng));
      // Stops at the first differing round, since further rounds would mostly repeat the same
      // failure.
      ASSERT_EQ(got, want) << c.file << " round " << round;
    }
  }
}

TEST(AgentStream, ClaudeSubagentTranscriptKeepsItsCallsAndResult) {
  const auto ups = feed_whole(Claude, fixture("claude.ndjson"));
  // Points into ups, so that vector must stay alive and unchanged while the pointer is used. With
  // several turn ends the last one wins.
  const AgentStreamUpdate* end = nullptr;
  for (const auto& u : ups)
    if (u.turn_done) end = &u;
  ASSERT_TRUE(end);
  ASSERT_EQ(end->subagents().size(), 1u);
  const auto& sa = end->subagents()[0];
  // The transcript holds the sub-agent's own text and its result, whereas the panel text expected
  // for this recording shows only its Grep line. The header, the calls and the result stand in the
  // order in which they happened.
  EXPECT_EQ(sa.transcript,
            "[explorer] Find callers of main\nSearching.\n  > Grep \"main\\\\(\" in src\n"
            "\n[result]\nmain is called only by the C runtime.\n");
  // The summary is stored without the "  > " that marks a tool line in the transcript.
  EXPECT_EQ(sa.last_tool, "Grep \"main\\\\(\" in src");
  // After the turn, the parser holds no sub-agents or counts of the finished turn.
  AgentStream s = create(Claude);
  // No flush follows, so whatever is empty below was cleared by the events themselves and not by
  // the end of the input.
  feed_chunk(s, root, fixture("claude.ndjson"));
  EXPECT_TRUE(s.subagents.empty());
  EXPECT_EQ(s.tool_count, 0);
  // The model outlives the turn, in contrast to the sub-agents and the tool count.
  EXPECT_EQ(s.model, "claude-sonnet-4");
}

// --- line framing and element scanning ---

std::string text_of(const std::vector<AgentStreamUpdate>& ups) { return fold(ups).text; }

// Builds one complete Claude text event with its line feed. The text goes in unescaped, so callers
// must pass only characters that may stand as they are in a JSON string: no quotes, backslashes or
// control characters.
std::string claude_delta(std::string_view t) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         std::string(t) + "\"}}}\n";
}

// Each case feeds its steps to one parser and checks the text after every step, so it shows when a
// line is released and not just that it is.
TEST(AgentStream, FramingHoldsSplitObjectsFlushesTailsAndCapsLines) {
  struct Step {
    std::string bytes;
    bool flush = false;
  };
  struct Case {
    std::string name;
    int mode;
    std::vector<Step> steps;
    std::vector<std::string> texts;  // the text of each step's updates, joined
  };
  const std::string half = claude_delta("Hello");
  // Nine bytes before the filler and three after it make 3145740 bytes, line feed included, which
  // is over the cap.
  const std::string big_line = "{\"junk\":\"" + std::string(3u << 20, 'x') + "\"}\n";
  // Text events whose lines are exactly the cap long and one byte longer.
  const std::string at_cap_text(line_cap - (claude_delta("").size() - 1), 'p');
  // The cap does not count the line feed, hence one byte more here. The check guards the size sum
  // above; if the event's wrapping changed, the boundary case would no longer test the boundary.
  ASSERT_EQ(claude_delta(at_cap_text).size(), line_cap + 1);
  const std::string over_cap = claude_delta(at_cap_text + "q");
  // 1572864 bytes: long for one event, but within the cap, so it must be decoded like any short
  // one.
  const std::string big_text(1536u << 10, 'y');
  // In the first case the pieces are 30 bytes, then all up to the line feed, then the line feed
  // alone. The 3 MiB line is cut at 1 MiB and, 1.5 MiB later, at 2.5 MiB (5 << 19), so the pieces
  // meet without a gap. Valid JSON that isn't an object, such as 42 or [1,2], still counts as
  // text. Such text is joined straight to an open line: "a" and then 42 give "a42".
  const std::vector<Case> cases = {
      {"an object split across chunks is decoded once, after its LF", Claude,
       {{half.substr(0, 30)}, {half.substr(30, half.size() - 31)}, {"\n"}}, {"", "", "Hello"}},
      {"a last line without LF waits for the flush", Claude,
       {{half.substr(0, half.size() - 1)}, {"", true}}, {"", "Hello"}},
      {"a 3 MiB line yields nothing and the next line decodes", Claude,
       {{big_line.substr(0, 1u << 20)}, {big_line.substr(1u << 20, 3u << 19)}, {big_line.substr(5u << 19) + claude_delta("after")}},
       {"", "", "after"}},
      {"a line over the cap at its LF is dropped", Claude, {{big_line + claude_delta("after")}}, {"after"}},
      {"a line of exactly the cap is kept, one byte more is dropped", Claude,
       {{claude_delta(at_cap_text) + over_cap + claude_delta("ok")}}, {at_cap_text + "ok"}},
      {"a 1.5 MiB event is decoded, not shown as raw JSON", Claude,
       {{claude_delta(big_text) + claude_delta("!")}}, {big_text + "!"}},
      {"plain mode drops indentation and blank lines", Plain, {{"  indented\n\n\t\nnext\r\n"}}, {"indented\nnext\n"}},
      {"a non-JSON line is text wherever it stands", Claude,
       {{"warming up\n" + claude_delta("a") + "42\n" + claude_delta("b")}, {"[1,2]\n"}},
       {"warming up\na42\nb", "[1,2]\n"}},
      {"a line holding an object and more is text", Claude, {{claude_delta("a") + "{\"a\":1} tail\n"}},
       {"a{\"a\":1} tail\n"}},
  };
  for (const auto& c : cases) {
    // One parser serves all steps of a case, because the unfinished line is carried from one step
    // to the next.
    AgentStream s = create(c.mode);
    std::vector<std::string> texts;
    for (const auto& st : c.steps) texts.push_back(text_of(feed_chunk(s, root, st.bytes, st.flush)));
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

// A bad line must neither swallow its neighbours nor vanish. Each case puts one between two good
// events and checks the text before it, after it and the bad line itself.
TEST(AgentStream, MalformedLinesAmongGoodOnesAreShownAsText) {
  const std::string before = claude_delta("one ");
  const std::string after = claude_delta("two");
  struct Case {
    // The bad text carries no line feed; the loop adds it, so an unclosed string or object ends at
    // the line and can't run on into the next event.
    std::string name, bad;
  };
  const std::vector<Case> cases = {
      {"broken object", "{bad"},
      {"unclosed string", R"({"type":"stream_event","event":{"type":"x","text":"never closed)"},
      {"missing value", R"({"type":"assistant",)"},
      {"one brace too many", R"({"a":1}})"},
      {"unquoted key", R"({type:"result"})"},
  };
  for (const auto& c : cases) {
    const auto ups = feed_whole(Claude, before + c.bad + "\n" + after);
    const std::string text = text_of(ups);
    // The good lines decode on both sides; the bad one appears, in its place, as text.
    EXPECT_TRUE(text.starts_with("one ")) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with("two")) << c.name << ": " << text;
    // The searched piece opens a good event's raw form. The unclosed-string case uses event type
    // "x", so its own raw text can't match by accident.
    EXPECT_EQ(text.find("stream_event\",\"event\":{\"type\":\"content_block_delta"), std::string::npos)
        << c.name << ": a good line was shown raw: " << text;
    // Looks for the last three bytes only, for example "bad" from "{bad", so the check shows that
    // the line is kept to its end without fixing the exact form of the rest.
    EXPECT_NE(text.find(c.bad.substr(c.bad.size() - 3)), std::string::npos) << c.name << ": " << text;
  }
  // Many bad lines in a row stay linear and every good line still decodes.
  std::string many;
  // Every third line is bad, starting with the first: i = 0, 3, ... 1998 makes 667 bad and 1333
  // good lines.
  for (int i = 0; i < 2000; ++i) many += (i % 3 ? claude_delta("g") : std::string("{nope\n"));
  const std::string text = text_of(feed_whole(Claude, many));
  // "{nope" contains no g, so each g counted comes from one decoded event.
  EXPECT_EQ(std::count(text.begin(), text.end(), 'g'), 1333);
  // The good events add no line feed, so the count is one for each bad line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 667);
}

// The bytes a reader lost: the partial line goes, one notice stands in the panel, the turn is
// not left open, and the stream goes on at the next whole line.
TEST(AgentStream, GapDropsThePartialLineAndEndsTheTurn) {
  AgentStream s = create(Claude);
  const std::string line = claude_delta("before");
  // The second event stops in the middle of a type name and waits in the parser as a partial line;
  // only the finished first one may give text.
  auto first = feed_chunk(s, root, line + R"({"type":"stream_event","event":{"type":"content_bl)");
  EXPECT_EQ(text_of(first), "before");
  const AgentStreamUpdate gap = skip_gap(s, 4096);
  // The notice starts with a line feed because "before" left the panel in the middle of a line.
  EXPECT_EQ(gap.text, "\n[output skipped: 4096 bytes were lost before they could be read]\n");
  ASSERT_TRUE(gap.turn_done);
  // True means failed: with bytes lost, the turn's real end may have been among them, so it isn't
  // reported as a success.
  EXPECT_TRUE(*gap.turn_done);
  // What follows the gap starts inside some line: up to its LF it is not joined to anything.
  auto rest = feed_chunk(s, root, "text\":\"lost\"}}}\n" + claude_delta("after"), true);
  EXPECT_EQ(text_of(rest), "after");
}

// --- helpers ---

TEST(AgentStream, ToolCallSummaries) {
  struct Case {
    std::string name;
    Tool_args args;
    // False passes a null pointer in place of the arguments, and the summary is then the bare tool
    // name.
    bool has_args;
    std::string want;
  };
  // The chosen argument doesn't depend on the order given: Task takes the description although the
  // prompt comes first, and fetch prefers query to url. An empty value is passed over, so Bash
  // falls back from command to cmd. Runs of whitespace become one space, and quotes and
  // backslashes in a pattern are escaped. A path equal to the root stays whole, since its relative
  // form would be empty.
  const std::vector<Case> cases = {
      {"Read", {{"file_path", "/work/proj/src/a.c"}}, true, "Read src/a.c"},
      {"write_file", {{"path", "/elsewhere/b"}}, true, "write_file /elsewhere/b"},
      {"Bash", {{"command", "ls   -la \n  /tmp\n"}}, true, "Bash: ls -la /tmp"},
      {"Grep", {{"pattern", "say \"hi\"\\"}, {"path", "/work/proj/lib"}}, true, "Grep \"say \\\"hi\\\"\\\\\" in lib"},
      {"glob", {{"query", "*.c"}}, true, "glob \"*.c\""},
      {"Task", {{"prompt", "p"}, {"description", "d"}}, true, "Task: d"},
      {"fetch", {{"url", "x"}, {"query", "weather   today"}}, true, "fetch weather today"},
      {"Bash", {{"command", ""}, {"cmd", "make"}}, true, "Bash: make"},
      {"Bash", {}, false, "Bash"},
      {"Edit", {{"file_path", "/work/proj"}}, true, "Edit /work/proj"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summarize_tool_call(root, c.name, c.has_args ? &c.args : nullptr), c.want) << c.want;
  // A trailing slash on the root must not change the result.
  EXPECT_EQ(summarize_tool_call("/work/proj/", "Read", &cases[0].args), "Read src/a.c");
  // The limit includes the dots: 7 letters and 3 dots make 10.
  EXPECT_EQ(collapse_one_line(std::string(100, 'a'), 10), "aaaaaaa...");
  // With this small limit four letters are still kept, so the result is 7 characters long and
  // exceeds the limit of 5.
  EXPECT_EQ(collapse_one_line("abcdefgh", 5), "abcd...");
  EXPECT_EQ(collapse_one_line("  a \t b  "), "a b");
  // A blank root makes nothing relative, but the path is still trimmed.
  EXPECT_EQ(relativize_to_root("  ", " /x/y "), "/x/y");
  // Backslash paths are made relative as well, with the root's trailing backslash ignored.
  EXPECT_EQ(relativize_to_root("C:\\w\\", "C:\\w\\f"), "f");
}

TEST(AgentStream, SubagentBookkeepingAndUsage) {
  AgentStream s = create(Claude);
  // A blank id gets a made-up one from the entry's position, so the fourth is sub-4, and an empty
  // kind becomes "subagent". Both must be filled in, as entries are found by id and the header
  // shows the kind.
  for (int i = 0; i < 4; ++i) upsert_subagent(s, " ", "", "job " + std::to_string(i), "");
  EXPECT_EQ(s.subagents[3].id, "sub-4");
  EXPECT_EQ(s.subagents[3].kind, "subagent");
  EXPECT_EQ(s.subagents[3].transcript, "[subagent] job 3\n");
  // For an id that already exists only the status is taken over; the kind and description given
  // first stay. The next call shows that an empty status does not reset "done".
  upsert_subagent(s, "sub-2", "other", "ignored", "done");
  upsert_subagent(s, "sub-2", "other", "ignored", "");
  EXPECT_EQ(s.subagents[1].status, "done");
  EXPECT_EQ(s.subagents[1].description, "job 1");
  // The id is trimmed before the search, and a failure replaces even a status that was already
  // "done".
  finish_subagent_by_id(s, " sub-2 ", true);
  EXPECT_EQ(s.subagents[1].status, "error");
  // Only entries still running are finished, so the error set on sub-2 survives.
  finish_all_running_subagents(s, false);
  EXPECT_EQ(s.subagents[0].status, "done");
  EXPECT_EQ(s.subagents[1].status, "error");
  // The entry already holds its header line, so this goes past the cap. The log must come out
  // exactly as long as the cap and still end in a line feed, so later lines start cleanly.
  append_subagent_log(s.subagents[0], std::string(transcript_cap, 'z'));
  EXPECT_EQ(s.subagents[0].transcript.size(), transcript_cap);
  EXPECT_EQ(s.subagents[0].transcript.back(), '\n');
  EXPECT_FALSE(find_subagent_opt(s, std::nullopt));
  EXPECT_FALSE(find_subagent_opt(s, "  "));
  // Names are compared trimmed and without regard to case, but as a whole: "agents" is no match.
  EXPECT_TRUE(is_subagent_tool_name(" Dispatch_Agent "));
  EXPECT_FALSE(is_subagent_tool_name("agents"));

  // Without a single value no usage object may be created, or a turn would show zeros that no tool
  // reported.
  merge_usage(s, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(s.usage);
  merge_usage(s, 100, 7, std::nullopt, 0.5, 2);
  // Each field keeps its larger value: 50 does not lower 100, -1 does not replace 7, and 3 fills
  // the field that was absent. Repeated or partial reports therefore never reduce a total.
  merge_usage(s, 50, -1, 3, 0.25, 0);
  EXPECT_EQ(*s.usage, (AgentUsage{100, 7, 3, 0.5, 2}));
  reset_for_next_turn(s);
  // Usage survives the reset between turns, unlike the sub-agents and the tool count.
  EXPECT_EQ(*s.usage, (AgentUsage{100, 7, 3, 0.5, 2}));
}

TEST(AgentStream, InputLineEncoders) {
  EXPECT_EQ(encode_claude_user_ndjson("hi"), R"({"type":"user","message":{"role":"user","content":"hi"}})"
                                             "\n");
  EXPECT_EQ(encode_pi_prompt_ndjson("a\"b\\c\nd\x01"), R"({"type":"prompt","message":"a\"b\\c\nd\u0001"})"
                                                       "\n");
}

// --- per-tool event rules ---

TEST(AgentStream, EventRules) {
  struct Case {
    std::string name;
    int mode;
    std::vector<std::string> lines;
    std::string text;
    std::optional<std::string> activity;
    std::vector<bool> turn_ends;
    int64_t tools = -1;  // the last update's count, when checked
  };
  // Opens sub-agent T1 of kind scout. Later events name T1 as their parent, which links them to
  // this entry.
  const std::string sa_call =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"T1","name":"Task","input":{"subagent_type":"scout","description":"look around"}}]}})";
  // Text and tool lines share one panel, so the expected line feeds matter: a tool line starts on
  // a new line and so does text after it. Repeated ids differ by tool: Claude counts a repeated id
  // once, gemini twice. In the sub-agent case "quiet" goes only to the transcript, while the Read
  // call shows in the panel and counts, making 2 with the Task.
  const std::vector<Case> cases = {
      {"claude: result after streamed text adds nothing", Claude,
       {claude_delta("streamed"), R"({"type":"result","result":"streamed"})"}, "streamed", "streaming response...",
       {false}},
      {"claude: result in a turn without text shows it with one newline", Claude,
       {R"({"type":"result","result":"done"})"}, "done\n", std::nullopt, {false}},
      {"claude: failed result joins its errors", Claude,
       {R"({"type":"result","is_error":true,"result":"","errors":["a",3,"","b"]})"}, "[error: a; b]\n", std::nullopt,
       {true}},
      {"claude: failed result without usable errors still ends the turn", Claude,
       {R"({"type":"result","is_error":true,"errors":[""]})"}, "", std::nullopt, {true}},
      {"claude: a repeated tool id gives one line and one count", Claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"X","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"X","name":"Bash","input":{"command":"ls"}}]}})"},
       "  > Bash: ls\n", "Bash: ls", {}, 1},
      {"claude: text after a tool call in one event, the next text on a new line", Claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"A","name":"Bash","input":{"command":"ls"}},{"type":"text","text":"ok"}]}})",
        claude_delta("late")},
       "  > Bash: ls\nok\nlate", "streaming response...", {}},
      {"claude: text before the tool call puts the tool line on a new line", Claude,
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"A","name":"Bash","input":{"command":"ls"}}]}})",
        claude_delta("next")},
       "ok\n  > Bash: ls\nnext", "streaming response..."},
      {"claude: sub-agent events feed its transcript and show with its prefix", Claude,
       {sa_call,
        R"({"type":"stream_event","parent_tool_use_id":"T1","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"quiet"}}})",
        R"({"type":"assistant","parent_tool_use_id":"T1","message":{"content":[{"type":"tool_use","id":"T2","name":"Read","input":{"path":"/work/proj/a"}}]}})",
        R"({"type":"stream_event","parent_tool_use_id":"T1","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Read"}}})"},
       "  > Task: look around\n    \xE2\x86\xB3 [scout] Read a\n", "[scout] calling Read...", {}, 2},
      {"claude: init with and without a model", Claude,
       {R"({"type":"system","subtype":"init","model":"m1"})"}, "", "connected (m1) \xC2\xB7 thinking...", {}},
      {"claude: thinking preview", Claude,
       {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"  weigh\n options  "}}})"},
       "", "thinking: weigh options", {}},
      {"codex: deltas of one item are joined and the completion ends the line", Codex,
       {R"({"type":"item.updated","item":{"id":"m","type":"agent_message","text":"Hel"}})",
        R"({"type":"item.updated","item":{"id":"m","type":"agent_message","text":"Hello"}})",
        R"({"type":"item.updated","item":{"id":"m","type":"agent_message","text":"Hello"}})",
        R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"Hello"}})"},
       "Hello\n", "streaming response...", {}},
      {"codex: a command started twice shows once; its completion only sets the activity", Codex,
       {R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":"make"}})",
        R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":"make"}})",
        R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"make"}})"},
       "  > Bash: make\n", "Bash: make", {}, 1},
      {"codex: turn.failed without a message", Codex, {R"({"type":"turn.failed","error":{}})"}, "[error: turn failed]\n",
       std::nullopt, {true}},
      {"codex: an error event and an empty file change", Codex,
       {R"({"type":"error"})", R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[]}})"},
       "[error: agent error]\n", std::nullopt, {}, 0},
      {"opencode: a task part running then completed gives one line", Opencode,
       {R"({"type":"tool_use","part":{"callID":"k","tool":"task","state":{"status":"running","input":{"description":"d"}}}})",
        R"({"type":"tool_use","part":{"callID":"k","tool":"task","state":{"status":"completed","input":{"description":"d"}}}})"},
       "  > task: d\n", "task: d", {}, 1},
      {"opencode: error falls back to its message", Opencode, {R"({"type":"error","message":"boom"})"}, "[error: boom]\n",
       std::nullopt, {}},
      {"gemini: a non-delta message after deltas is not shown; repeated tool ids count twice", Gemini,
       {R"({"type":"message","role":"assistant","content":"A","delta":true})",
        R"({"type":"message","role":"assistant","content":"A"})",
        R"({"type":"tool_use","tool_id":"t","tool_name":"ls","parameters":{"path":"/work/proj/x"}})",
        R"({"type":"tool_use","tool_id":"t","tool_name":"ls","parameters":{"path":"/work/proj/x"}})"},
       "A\n  > ls /work/proj/x\n  > ls /work/proj/x\n", "ls /work/proj/x", {}, 2},
      {"gemini: a non-delta message alone is shown", Gemini, {R"({"type":"message","role":"assistant","content":"B"})"},
       "B", std::nullopt, {}},
      {"pi: streamed text is not repeated at message_end; errorMessage is trimmed", Pi,
       {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"S\n"}})",
        R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"S\n"}],"errorMessage":"  why  "}})"},
       "S\n[error: why]\n", "streaming response...", {}},
      {"pi: a failed prompt response ends the turn", Pi,
       {R"({"type":"response","command":"prompt","success":false})"}, "[error: pi rpc command failed]\n", std::nullopt,
       {true}},
      {"pi: a failed other command only notes; a response without success changes nothing", Pi,
       {R"({"type":"response","command":"abort","success":false,"error":"no"})", R"({"type":"response","command":"prompt"})"},
       "[error: no]\n", std::nullopt, {}},
      {"an event of no known type changes nothing", Codex, {R"({"kind":"other","session_id":" s1 "})"}, "", std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    std::string input;
    // Lines from claude_delta already end in a line feed; the others get theirs here.
    for (const auto& l : c.lines) input += l.ends_with('\n') ? l : l + "\n";
    const auto ups = feed_whole(c.mode, input);
    const Outcome o = fold(ups);
    EXPECT_EQ(o.text, c.text) << c.name;
    // Compares optionals, so an expected nullopt means that no update gave any activity, not that
    // it was empty.
    EXPECT_EQ(o.activity, c.activity) << c.name;
    EXPECT_EQ(o.turn_ends, c.turn_ends) << c.name;
    if (c.tools >= 0) {
      ASSERT_FALSE(ups.empty()) << c.name;
      // Read from the last update, as the folded count exists only where a turn ended and several
      // of these cases end none.
      EXPECT_EQ(ups.back().tool_count, c.tools) << c.name;
    }
  }
  // Session ids: the first non-blank of the four members, trimmed; pi also takes a session's id.
  EXPECT_EQ(feed_whole(Codex, "{\"thread_id\":\" \",\"sessionID\":\" s2 \"}\n")[0].session_id, "s2");
  EXPECT_EQ(feed_whole(Pi, "{\"type\":\"session\",\"id\":\"p1\"}\n")[0].session_id, "p1");
  // For Claude a session's id member is ignored, yet the event must still give an update, or
  // taking the first element would be invalid.
  EXPECT_FALSE(feed_whole(Claude, "{\"type\":\"session\",\"id\":\"p1\"}\n")[0].session_id);
}

}  // namespace
