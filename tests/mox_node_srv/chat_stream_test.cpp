// The loopback HTTP client and the chat stream against a scripted Python server on 127.0.0.1:
// endpoint rules, the health probe (and a stranger on the port that answers everything), error
// answers, event streams cut at awkward places in both framings, tool-call deltas by index,
// usage, whole JSON answers, non-HTTP replies and a cancel while the server is silent (before or
// after its status line).

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <format>
#include <fstream>
#include <thread>

#include "mox_node_srv/agent/chat_stream.hpp"
#include "mox_node_srv/agent/local_http.hpp"

#include "srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Local_acp;
using srv_test::eventually;

using Mox_test::slurp;

// Put into a reply where its bytes should be split between reads. As a char it is added as one
// byte; the string literal "\0" would add nothing, since it ends at once.
constexpr char cut = '\0';

// Frames data as one HTTP chunk with its size in hex: 25 bytes begin with "19". A cut mark must be
// inserted afterwards, or the size would count it. Empty data would give the closing chunk and end
// the body early.
std::string http_chunk(std::string_view data) { return std::format("{:x}\r\n{}\r\n", data.size(), data); }

// The mixed case and the charset parameter make the client recognise the media type without an
// exact match. No length is given, so an unchunked reply lasts until the connection ends.
std::string sse_head(bool chunked) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n") +
         (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
}

TEST(LocalHttpEndpoint, OnlyLoopbackUrlsAreAccepted) {
  struct Case {
    std::string url;
    std::optional<LoopbackEndpoint> want;
    std::string error;
  };
  // A missing or non-numeric port becomes 8080, but a number out of range (0 or 65536) is an
  // error. A missing path, or just "/", becomes the completions path. The host is compared whole,
  // so a name that merely begins with localhost is refused, and localhost itself turns into
  // 127.0.0.1.
  const std::vector<Case> cases = {
      {"http://localhost:9000", LoopbackEndpoint{"127.0.0.1", 9000, "/v1/chat/completions"}, ""},
      {"  HTTP://LocalHost:8081/api/chat?x=1 ", LoopbackEndpoint{"127.0.0.1", 8081, "/api/chat?x=1"}, ""},
      {"http://127.0.0.1", LoopbackEndpoint{"127.0.0.1", 8080, "/v1/chat/completions"}, ""},
      {"http://127.0.0.1:abc/", LoopbackEndpoint{"127.0.0.1", 8080, "/v1/chat/completions"}, ""},
      {"http://127.0.0.1:0", std::nullopt, "invalid port"},
      {"http://127.0.0.1:65536/x", std::nullopt, "invalid port"},
      {"http://192.168.1.4:8080", std::nullopt, "only 127.0.0.1 / localhost endpoints are permitted"},
      {"http://localhost.evil.example:80", std::nullopt, "only 127.0.0.1 / localhost endpoints are permitted"},
      {"https://127.0.0.1:8080", std::nullopt, "local endpoint must start with http://127.0.0.1 or http://localhost"},
      {"", std::nullopt, "local endpoint must start with http://127.0.0.1 or http://localhost"},
  };
  for (const auto& c : cases) {
    const auto got = parse_loopback_endpoint(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.error) << c.url;
    }
  }
}

// Each test gets its own directory and server process. The two sides talk through files there: the
// server announces its port, the test puts the next answer in "reply", and received requests are
// read from requests.log. The chat helper sends one request and collects its result together with
// the pieces passed to the callbacks.
class ChatStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // An empty reply is in place before the server starts, so the file exists from the beginning.
    reply("");
    // Made before the fork: the child only execs.
    const std::string script = MOX_SOURCE_DIR + "/tests/mox_node_srv/chat_server.py";
    server_ = ::fork();
    if (server_ == 0) {
      ::execlp("python3", "python3", script.c_str(), dir_.c_str(), nullptr);
      ::_exit(127);
    }
    // The port file is the sign that the server is up. Without python3 the child exits, the file
    // never appears and the test is skipped instead of failing.
    if (!eventually([&] { return fs::exists(dir_ + "/port"); })) GTEST_SKIP() << "python3 could not start the test server";
    port_ = std::stoi(slurp(dir_ + "/port"));
  }
  void TearDown() override {
    // The guard matters because kill with -1 would signal every process the user may signal. It
    // also lets a test stop the server itself, set -1, and have this run again without effect.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }
  void reply(const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so all bytes are written before the
    // rename. Renaming replaces the old reply in one step, and a reader never sees half of one.
    std::ofstream(dir_ + "/reply.tmp", std::ios::binary) << bytes;
    fs::rename(dir_ + "/reply.tmp", dir_ + "/reply");
  }
  struct Outcome {
    std::expected<ChatResult, std::string> result;
    std::vector<std::string> content, reasoning;
  };
  Outcome chat(std::string_view api_key = {}) {
    // An expected needs a starting value; this empty error is replaced by the call that follows.
    Outcome o{std::unexpected(std::string()), {}, {}};
    // The body is 15 bytes long, which the request test checks as Content-Length. The callbacks
    // copy each piece, since a string view need not stay valid after the call.
    o.result = post_chat_stream(
        port_, "/v1/chat/completions", R"({"stream":true})", cancel_,
        [&](std::string_view t) { o.content.emplace_back(t); }, [&](std::string_view t) { o.reasoning.emplace_back(t); },
        api_key);
    return o;
  }

  srv_test::Temp_dir tmp_;
  std::string dir_;
  pid_t server_ = -1;
  int port_ = 0;
  // Atomic because a test sets it from a second thread while the request is running.
  std::atomic<bool> cancel_{false};
};

TEST_F(ChatStream, HealthIsAStatus200AndAKeyedServerMustKnowItsKey) {
  struct Case {
    std::string reply;
    std::string key;
    bool healthy;
  };
  // Any status 200 is healthy without a key, even from HTTP/1.0 with no body. With a key the same
  // kind of answer is not enough.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}", "", true},
      {"HTTP/1.0 200 OK\r\n\r\n", "", true},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "", false},
      {"", "", false},                    // accepts, then closes without a byte
      {"SSH-2.0-OpenSSH_9.9\r\n", "", false},
      // Another program on the port that says yes to everything cannot pass for the keyed server.
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "k3y", false},
  };
  for (const auto& c : cases) {
    reply(c.reply);
    EXPECT_EQ(get_health(port_, c.key), c.healthy) << c.reply;
  }
  const std::string log = slurp(dir_ + "/requests.log");
  // The log holds the requests of all cases, so a search finds the keyless and the keyed probe
  // alike.
  EXPECT_NE(log.find(std::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_)), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: Bearer k3y\r\n"), std::string::npos) << log;

  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 was left in the address, so the system picks a free port. Once the socket is closed
  // nothing listens there, and the probe must report false.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  EXPECT_FALSE(get_health(ntohs(a.sin_port)));
}

TEST_F(ChatStream, RequestCarriesTheBodyAndTheKey) {
  // A stream with nothing but the end mark is a success with empty content, no tool calls and zero
  // tokens, not an error.
  reply(sse_head(false) + "data: [DONE]\n\n");
  auto o = chat("s3cret");
  ASSERT_TRUE(o.result) << o.result.error();
  const std::string log = slurp(dir_ + "/requests.log");
  EXPECT_NE(log.find(std::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Content-Type: application/json\r\nAccept: text/event-stream, application/json\r\n"
                                 "Content-Length: 15\r\n",
                                 port_)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Authorization: Bearer s3cret\r\n"), std::string::npos) << log;
  // The blank line that ends the headers must come directly before the body.
  EXPECT_NE(log.find("\r\n\r\n{\"stream\":true}"), std::string::npos) << log;
  EXPECT_TRUE(o.result->content.empty());
  EXPECT_TRUE(o.result->tool_calls.empty());
  EXPECT_EQ(o.result->prompt_tokens, 0);
}

TEST_F(ChatStream, EventLinesCutAnywhereArriveWhole) {
  const std::string e1 = R"(data: {"choices":[{"delta":{"reasoning_content":"hmm"}}]})";
  const std::string e2 = R"(data:{"choices":[{"delta":{"content":"Hel"}}]})";
  const std::string e3 = R"(data: {"choices":[{"delta":{"content":"lo","reasoning":"ignored? no: used"}}]})";
  const std::string e4 =
      R"(data: {"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":35,"prompt_tokens_details":{"cached_tokens":7}}})";
  // Mixes what a reader has to accept: a comment, an event field, both kinds of line end, "data:"
  // without a space, and a data line that isn't JSON and is skipped.
  const std::string events = ": comment\r\nevent: delta\r\n" + e1 + "\r\n\r\n" + e2 + "\n\ndata: not json\n\n" + e3 +
                             "\n\n" + e4 + "\n\ndata: [DONE]";  // the last line has no line feed
  // Chunked, with chunk boundaries that cut a data line (and its CR LF) in two, and each chunk
  // also split across reads; then the same bytes without chunked framing, cut the same way.
  const std::size_t a = e1.size() + 30, b = a + 25;
  // The first chunk ends one byte into e2 and the second 25 bytes later, so e2 is spread over
  // three chunks. The second chunk starts with "19\r\n"; position 3 lies between its CR and LF, so
  // the mark splits the size line itself between reads.
  const std::string chunked = sse_head(true) + http_chunk(events.substr(0, a)) + cut +
                              http_chunk(events.substr(a, b - a)).insert(3, 1, cut) + http_chunk(events.substr(b)) + "0\r\n\r\n";
  std::string plain = sse_head(false) + events;
  // The head's length is added because the offset counts from the start of the events; the cut
  // again falls one byte into e2.
  plain.insert(sse_head(false).size() + a, 1, cut);
  for (const std::string& r : {chunked, plain}) {
    reply(r);
    auto o = chat();
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(o.result->content, "Hello");
    // One piece for each event, however the bytes arrived: a cut must not split "Hel" or join it
    // to "lo".
    EXPECT_EQ(o.content, (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_EQ(o.reasoning, (std::vector<std::string>{"hmm", "ignored? no: used"}));
    EXPECT_EQ(o.result->prompt_tokens, 120);
    EXPECT_EQ(o.result->completion_tokens, 35);
    EXPECT_EQ(o.result->cached_tokens, 7);
  }
}

TEST_F(ChatStream, ToolCallDeltasMergeByIndex) {
  auto ev = [](std::string_view delta) { return std::format("data: {{\"choices\":[{{\"delta\":{}}}]}}\n\n", delta); };
  // Names and arguments with the same index are appended, so "fs_" and "read" make fs_read. The
  // empty id does not overwrite "abc", and index 2, which never gets one, becomes call_2. The
  // result is ordered by index although 2 came first.
  const std::string events =
      ev(R"({"tool_calls":[{"index":2,"function":{"name":"mox_command","arguments":"{\"args\":"}}]})") +
      ev(R"({"tool_calls":[{"index":0,"id":"abc","function":{"name":"fs_","arguments":"{\"path\":"}}]})") +
      ev(R"({"tool_calls":[{"index":0,"id":"","function":{"name":"read","arguments":"\"a.txt\"}"}}]})") +
      ev(R"({"tool_calls":[{"index":2,"function":{"arguments":"[]}"}}]})") +
      ev(R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]})") +       // never named: dropped
      ev(R"({"tool_calls":[{"function":{"name":7,"arguments":5}}]})") + "data: [DONE]\n\n";  // odd types: absent
  reply(sse_head(true) + http_chunk(events) + "0\r\n\r\n");
  auto o = chat();
  ASSERT_TRUE(o.result) << o.result.error();
  EXPECT_EQ(o.result->tool_calls, (std::vector<ToolCall>{{"abc", "fs_read", R"({"path":"a.txt"})"},
                                                         {"call_2", "mox_command", R"({"args":[]})"}}));
}

TEST_F(ChatStream, WholeJsonAnswers) {
  // Arguments given as an object are turned into JSON text, and missing ones become "{}". A call
  // without an id is named by its position, call_0, and the last call has no name and is dropped.
  const std::string body =
      R"({"choices":[{"message":{"content":"done","tool_calls":[)"
      R"({"function":{"name":"fs_write","arguments":{"path":"x","content":"y"}}},)"
      R"({"id":"t2","function":{"name":"fs_read","arguments":"{\"path\":\"z\"}"}},)"
      R"({"id":"t3","function":{"name":"janet_doc"}},)"
      R"({"id":"t4","function":{"arguments":"{}"}}]}}],"usage":{"prompt_tokens":9,"completion_tokens":4}})";
  reply(std::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                    body));
  auto o = chat();
  ASSERT_TRUE(o.result) << o.result.error();
  EXPECT_EQ(o.result->content, "done");
  // The content callback also receives a whole answer, as one piece, so a caller need not know
  // which form the server chose.
  EXPECT_EQ(o.content, (std::vector<std::string>{"done"}));
  EXPECT_EQ(o.result->tool_calls, (std::vector<ToolCall>{{"call_0", "fs_write", R"({"path":"x","content":"y"})"},
                                                         {"t2", "fs_read", R"({"path":"z"})"},
                                                         {"t3", "janet_doc", "{}"}}));
  EXPECT_EQ(o.result->prompt_tokens, 9);
  EXPECT_EQ(o.result->completion_tokens, 4);
  EXPECT_EQ(o.result->cached_tokens, 0);
}

TEST_F(ChatStream, FailuresBecomeErrorTexts) {
  const std::string long_body(2000, 'e');
  struct Case {
    std::string reply;
    std::string error_prefix;
  };
  // Long error bodies keep their beginning and end: 266 + 102 bytes remain of 2000, hence 1632
  // truncated. A reply that isn't HTTP counts as status 0, with whatever follows the first blank
  // line as its body.
  const std::vector<Case> cases = {
      {"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n" + http_chunk(long_body) + "0\r\n\r\n",
       "llama-server HTTP 500: " + std::string(266, 'e') + "\n...[truncated 1632 bytes]...\n" + std::string(102, 'e')},
      {"SSH-2.0-OpenSSH_9.9\r\nwhatever\r\n\r\nbody", "llama-server HTTP 0: body"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n  {\"error\":\"Invalid API Key\"}  ", "llama-server HTTP 401: {\"error\":\"Invalid API Key\"}"},
      {"", "empty HTTP response from llama-server"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"choices\":", "invalid JSON from llama-server: "},
  };
  for (const auto& c : cases) {
    reply(c.reply);
    auto o = chat();
    ASSERT_FALSE(o.result) << c.reply;
    EXPECT_TRUE(o.result.error().starts_with(c.error_prefix)) << o.result.error();
    // Here the whole text is compared, as a prefix check would miss anything added after the kept
    // tail. The other cases may go on with details, such as the JSON parser's message.
    if (c.error_prefix.starts_with("llama-server HTTP 500")) {
      EXPECT_EQ(o.result.error(), c.error_prefix);
    }
  }
  // Nobody listening any more.
  TearDown();
  // Marks the server as already stopped, so the TearDown that the framework runs later does not
  // signal a process id that is no longer ours.
  server_ = -1;
  auto o = chat();
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(o.result.error().starts_with("failed connecting to local llama-server: ")) << o.result.error();
}

TEST_F(ChatStream, CancelEndsAStreamTheServerHoldsOpen) {
  reply(sse_head(false) + "data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\nHOLD");
  std::atomic<bool> got_first{false};
  std::jthread canceller([&] {
    // Cancels only after the first piece has arrived, so the request is certain to be in the
    // middle of its stream. The thread is joined before the flag it reads is destroyed.
    if (eventually([&] { return got_first.load(); })) cancel_ = true;
  });
  auto r = post_chat_stream(
      port_, "/v1/chat/completions", "{}", cancel_, [&](std::string_view) { got_first = true; }, nullptr);
  ASSERT_FALSE(r);
  // Content already delivered does not turn a cancelled request into a success.
  EXPECT_EQ(r.error(), "cancelled");
}

TEST_F(ChatStream, CancelBeforeTheServerAnswersIsACancelNotAnEmptyReply) {
  reply("HOLD");
  std::jthread canceller([&] {
    // The request log shows that the server has been reached, so the cancel comes while the client
    // waits for a status line and not before it connects.
    if (eventually([&] { return fs::exists(dir_ + "/requests.log"); })) cancel_ = true;
  });
  auto r = post_chat_stream(port_, "/v1/chat/completions", "{}", cancel_, nullptr, nullptr);
  ASSERT_FALSE(r);
  // No byte has arrived at this point, which would otherwise look like the "empty HTTP response"
  // failure; the cancel has to take precedence.
  EXPECT_EQ(r.error(), "cancelled");
}

}  // namespace
