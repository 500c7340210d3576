// Streaming process output: lines and NDJSON documents split across arbitrary chunks come out
// as one whole read gives them, and the poll table keeps its fixed layout.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "mox_node_srv/janet_ctl/acp_poll.hpp"
#include "mox_node_srv/janet_ctl/json_mjval.hpp"
#include "mox_node_srv/janet_ctl/proc_stream.hpp"
#include "mox_proto/janet_ctl/wire.hpp"

namespace {

using namespace Janet_ctl;
namespace W = Janet_ctl_wire;

// Each case is one stream. The tail that one step returns is handed to the next step as its carry,
// so a case shows how a line cut between two chunks is put together again.
TEST(JanetCtlProcStream, SplitCompleteLines) {
  struct Step {
    bool flush;
    std::string chunk;
    std::vector<std::string> lines;
    std::string pending;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the first case "a\nb" gives "a" and carries "b", and "c\n" then completes "bc". In the
  // flush case the carry "q" and the chunk "\n\nr" make "q", "" and "r"; the flush drops the blank
  // and hands out "r" although no LF ended it. Without flush the blank after "p" is kept.
  const std::vector<Case> cases = {
      {"a line waits for its end", {{false, "a\nb", {"a"}, "b"}, {false, "c\n", {"bc"}, ""}}},
      {"CR LF and blank lines", {{false, "x\r\n\r\ny\n", {"x", "", "y"}, ""}}},
      {"no LF at all", {{false, "abc", {}, "abc"}}},
      {"flush keeps the tail and drops empty lines", {{false, "p\n\nq", {"p", ""}, "q"}, {true, "\n\nr", {"q", "r"}, ""}}},
      {"nothing in, nothing out", {{false, "", {}, ""}, {true, "", {}, ""}}},
  };
  for (const auto& c : cases) {
    std::string pending;
    for (const auto& s : c.steps) {
      auto r = split_complete_lines(s.flush, pending, s.chunk);
      EXPECT_EQ(r.lines, s.lines) << c.name;
      EXPECT_EQ(r.pending, s.pending) << c.name;
      // The carry is the returned tail, not the expected one, so a wrong tail also shows up in the
      // steps after it.
      pending = r.pending;
    }
  }
}

// Every document of the whole text, decoded at once and flushed.
std::vector<std::string> whole(std::string_view text, bool keywords) {
  StreamingProc p(2);
  return decode_ndjson_chunk(p, true, keywords, text);
}

std::vector<std::string> chunked(std::string_view text, bool keywords, std::mt19937& rng, std::size_t max_chunk) {
  StreamingProc p(2);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The size lies between 1 and max_chunk, 1 to 7 for the small objects, and is capped at what
    // is left. It is never zero, so the loop moves forward on every pass.
    const std::size_t n = std::min(text.size() - pos, std::size_t(1 + rng() % max_chunk));
    for (auto& v : decode_ndjson_chunk(p, false, keywords, text.substr(pos, n))) out.push_back(std::move(v));
    pos += n;
  }
  // The empty flushed chunk brings out a last document that has no LF. Without it "1\n2" would
  // give one document here and two from whole().
  for (auto& v : decode_ndjson_chunk(p, true, keywords, "")) out.push_back(std::move(v));
  return out;
}

TEST(JanetCtlProcStream, NdjsonChunksDecodeAsOneWholeRead) {
  // The line is longer than 3 MiB and a chunk is at most 1 MiB, so it has to be carried over at
  // least three chunk borders.
  const std::string big(3u << 20, 'z');
  struct Case {
    std::string name, text;
    std::size_t want, max_chunk;
  };
  const std::vector<Case> cases = {
      {"small objects", "{\"a\":1}\n{\"b\":[1,2,{\"c\":null}]}\n\"s\"\n", 3, 7},
      {"a 3 MiB line between small ones", "{\"k\":1}\n{\"big\":\"" + big + "\"}\n[true]\n", 3, 1u << 20},
      {"a line that ends the stream without LF", "1\n2", 2, 2},
  };
  // The fixed seed repeats the same cuts on every run, while sharing one generator gives the five
  // rounds of a case different ones. The count is asserted first, because two equally empty
  // results would also compare equal.
  std::mt19937 rng(1234);
  for (const auto& c : cases) {
    const auto all = whole(c.text, true);
    ASSERT_EQ(all.size(), c.want) << c.name;
    for (int round = 0; round < 5; ++round) EXPECT_EQ(chunked(c.text, true, rng, c.max_chunk), all) << c.name;
  }
  // A bad line ends the chunk it is in: whatever follows it in that chunk is dropped, the
  // documents before it stay, and later chunks decode again.
  StreamingProc p(2);
  EXPECT_EQ(decode_ndjson_chunk(p, false, false, "1\n{bad\n2\n").size(), 1u);
  EXPECT_EQ(decode_ndjson_chunk(p, false, false, "3\n").size(), 1u);
  // Keyword keys only decide the keys inside events.
  StreamingProc q(2);
  auto ev = decode_ndjson_chunk(q, false, false, "{\"a\":1}\n");
  ASSERT_EQ(ev.size(), 1u);
  // A one-entry table starts with a tag byte and a four-byte count, so offset 5 holds the tag of
  // the first key. With keywords off that key is a plain string.
  EXPECT_EQ(std::uint8_t(ev[0][5]), W::Mj_str);
  // A document cut without its LF waits for the rest.
  StreamingProc r(2);
  EXPECT_TRUE(decode_ndjson_chunk(r, false, false, "{\"a\":").empty());
  EXPECT_EQ(decode_ndjson_chunk(r, false, false, "2}\n").size(), 1u);
}

// The output of a real child, read in the chunks its pipe delivers.
TEST(JanetCtlProcStream, ChildOutputDecodesAsOneWholeRead) {
  // The script goes to the shell inside double quotes, so it uses single quotes throughout, and
  // "\\n" reaches Python as an escape. Each of the 300 documents is written in two flushed pieces
  // cut at a random place. A bad line goes before documents 7, 57, 107, 157, 207 and 257, six in
  // all.
  const char* script =
      "import json,sys,random\n"
      "random.seed(7)\n"
      "out=sys.stdout\n"
      "for i in range(300):\n"
      "  s=json.dumps({'i':i,'pad':'x'*random.randint(0,5000),'l':[i,1.5,None]})+'\\n'\n"
      "  if i%50==7: s='not json\\n'+s\n"
      "  k=random.randint(0,len(s))\n"
      "  out.write(s[:k]); out.flush(); out.write(s[k:]); out.flush()\n";
  FILE* f = ::popen(("python3 -c \"" + std::string(script) + "\"").c_str(), "r");
  // popen reports only whether the shell could be started. A missing python3 shows up later as a
  // non-zero status from pclose, which skips the test as well.
  if (!f) GTEST_SKIP() << "python3 cannot run";
  StreamingProc p(2);
  std::string all;
  std::vector<std::string> got;
  char buf[4096];
  std::mt19937 rng(99);
  while (true) {
    // fread waits until the request is filled or the stream ends, so the cuts fall after 1 to 4096
    // bytes as rng picks them. A count of 0 means there is nothing more to read.
    const std::size_t n = std::fread(buf, 1, 1 + rng() % sizeof buf, f);
    if (n == 0) break;
    all.append(buf, n);
    for (auto& v : decode_ndjson_chunk(p, false, true, std::string_view(buf, n))) got.push_back(std::move(v));
  }
  for (auto& v : decode_ndjson_chunk(p, true, true, "")) got.push_back(std::move(v));
  if (::pclose(f) != 0) GTEST_SKIP() << "python3 failed";
  // Line by line, every good document is there, in order; a chunk with a bad line may lose
  // the good ones after it, never reorder or corrupt them.
  std::vector<std::string> want;
  // The reference is built from the collected bytes one line at a time, so a bad line costs
  // nothing but itself. The loop needs the output to end in LF, as the script's lines do: npos + 1
  // would be 0 and start over.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t lf = all.find('\n', start);
    auto one = json_decode_mjval(std::string_view(all).substr(start, lf - start), true);
    if (one) want.push_back(*one);
    start = lf + 1;
  }
  ASSERT_EQ(want.size(), 300u);
  // This checks for a subsequence. w skips wanted documents that were lost, and every decoded one
  // must match at or after the place behind the last match. The documents differ in "i", so a
  // repeated or swapped one runs w to the end.
  std::size_t w = 0;
  for (const auto& g : got) {
    while (w < want.size() && want[w] != g) ++w;
    ASSERT_LT(w, want.size()) << "a decoded document that the stream does not hold in this order";
    ++w;
  }
  // Three lost documents are allowed for each of the six bad lines, so at least 282 must arrive.
  EXPECT_GE(got.size(), 300u - 6u * 3u);
}

TEST(JanetCtlProcStream, PollTableLayout) {
  Proc_poll_fields f;
  f.job_id = 3;
  f.os_pid = 77;
  f.running = true;
  f.lines = {"a"};
  // Events are handed over already encoded: the single Mj_true byte comes back as true in the JSON
  // text.
  f.events = {std::string(1, char(W::Mj_true))};
  f.usage = AgentUsage{1, 2, 3, 0.5, 4};
  f.turn_done = Turn_end{true, 1};
  const std::string t = build_proc_poll_mjval(f);
  auto v = rd_mjval_to_json(t, 0);
  ASSERT_TRUE(v);
  // The second member is the offset behind the decoded value. Its equality with the size shows
  // that no bytes trail the table.
  EXPECT_EQ(v->second, t.size());
  EXPECT_EQ(json_text(v->first),
            "{\"job-id\":3,\"os-pid\":77,\"running\":true,\"exit-code\":null,\"raw-delta\":\"\",\"text-delta\":\"\","
            "\"activity\":null,\"session-id\":null,\"model\":null,\"tool-count\":0,\"subagents\":[],"
            "\"usage\":{\"input-tokens\":1,\"output-tokens\":2,\"cache-read-tokens\":3,\"cost-usd\":0.5,"
            "\"num-turns\":4},\"turn-done\":{\"is-error\":true,\"exit-code\":1},\"lines\":[\"a\"],\"events\":[true]}");
  // Keys are keywords, and the count is 15.
  EXPECT_EQ(std::uint8_t(t[0]), W::Mj_tbl);
  // The JSON text cannot tell a keyword key from a string key, so the raw bytes are checked as
  // well. The tag and the four-byte count put the first key's tag at offset 5.
  EXPECT_EQ(std::uint8_t(t[1]), 15);
  EXPECT_EQ(std::uint8_t(t[5]), W::Mj_kw);
}

// The ACP table: 28 entries in order, nil for what is absent, nested tables in their order.
TEST(JanetCtlProcStream, AcpPollTableLayout) {
  // With just two fields set, the expected text shows what the rest default to: absent values
  // become null, while the agent version and the text delta stay empty strings.
  AcpSnapshot fresh;
  fresh.acp_id = 1;
  fresh.agent_name = "a";
  auto v = rd_mjval_to_json(build_acp_poll_mjval(fresh), 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(json_text(v->first),
            "{\"acp-id\":1,\"job-id\":0,\"os-pid\":0,\"running\":false,\"ready\":false,\"busy\":false,"
            "\"exit-code\":null,\"session-id\":null,\"session-title\":null,\"agent-name\":\"a\","
            "\"agent-version\":\"\",\"model\":null,\"current-mode\":null,\"modes\":[],\"config-options\":[],"
            "\"commands\":[],\"plan\":[],\"pending-permission\":null,\"auto-approve\":false,"
            "\"can-load-session\":false,\"can-image\":false,\"text-delta\":\"\",\"activity\":null,"
            "\"tool-count\":0,\"subagents\":[],\"usage\":null,\"turn-done\":null,\"error\":null}");
  AcpSnapshot busy = fresh;
  busy.config_options = {{"o", "n", "d", "c", "select", "x", {}}};
  busy.pending_permission = Acp_permission{"1", "t", "ti", "k", "{}", {{"allow", "Allow", "allow_once"}}};
  busy.subagents = {{"s", "k", "d", "run", "ls", 2, "tr", true}};
  busy.turn_done = Acp_turn_done{false, "end_turn"};
  busy.error = "bad";
  auto w = rd_mjval_to_json(build_acp_poll_mjval(busy), 0);
  ASSERT_TRUE(w);
  const std::string text = json_text(w->first);
  // Each part is searched for as a substring, which pins the member order inside the nested
  // tables. The last part ends in the closing brace, so "error" must also be the final entry.
  for (const char* part : {"\"config-options\":[{\"id\":\"o\",\"name\":\"n\",\"description\":\"d\",\"category\":\"c\","
                           "\"type\":\"select\",\"current-value\":\"x\",\"options\":[]}]",
                           "\"pending-permission\":{\"req-id\":\"1\",\"tool-call-id\":\"t\",\"title\":\"ti\",\"kind\":\"k\","
                           "\"raw-input\":\"{}\",\"options\":[{\"option-id\":\"allow\",\"name\":\"Allow\",\"kind\":\"allow_once\"}]}",
                           "\"subagents\":[{\"id\":\"s\",\"kind\":\"k\",\"description\":\"d\",\"status\":\"run\",\"last-tool\":\"ls\","
                           "\"tool-count\":2,\"transcript\":\"tr\",\"can-prompt\":true}]",
                           "\"turn-done\":{\"is-error\":false,\"stop-reason\":\"end_turn\"},\"error\":\"bad\"}"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n in " << text;
}

TEST(JanetCtlProcStream, StreamKinds) {
  struct Case {
    // An int, because a uint8_t would be printed as a character in the failure message.
    int byte;
    Stream_kind kind;
    int mode;
  };
  // Bytes 3 and 7 are agent kinds whose mode is the byte less 2, giving 1 and 5. Bytes 9 and 255
  // name no kind and fall back to Raw with mode 0.
  for (const auto& c : std::vector<Case>{{0, Stream_kind::Raw, 0},
                                         {1, Stream_kind::Lines, 0},
                                         {2, Stream_kind::Ndjson, 0},
                                         {3, Stream_kind::Agent, 1},
                                         {7, Stream_kind::Agent, 5},
                                         {9, Stream_kind::Raw, 0},
                                         {255, Stream_kind::Raw, 0}}) {
    EXPECT_EQ(stream_kind_of_byte(std::uint8_t(c.byte)), std::pair(c.kind, c.mode)) << c.byte;
  }
}

}  // namespace
