// The node client's raw-descriptor link and typed calls against scripted peers on socket pairs,
// and against a real `mox-node serve --stdio --ephemeral`.
#include <gtest/gtest.h>

#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/client.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_proto/wire.hpp"
#include "frame_relay.hpp"
#include "node_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include "test_paths.hpp"

namespace fs = std::filesystem;
using namespace Node_rpc;

namespace {

// Limit in milliseconds, 20 s, for the raw reads and writes and the direct link calls. It is there
// to end a stuck test; tests that expect a time-out set a much shorter one through
// set_fast_timeout_ms.
constexpr int io_ms = 20'000;

// Owns both ends of a connected stream pair. The ends stay -1 if socketpair fails. Closers handed
// to the client must not close these descriptors, because the destructor does.
struct Sock_pair {
  int client = -1;
  int peer = -1;
  Sock_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client = fds[0];
      peer = fds[1];
    }
  }
  ~Sock_pair() {
    close_client();
    if (peer >= 0) ::close(peer);
  }
  void close_client() {
    if (client >= 0) ::close(client);
    // The reset makes a second call, such as the destructor's, do nothing. Without it a descriptor
    // number that had since been reused would be closed.
    client = -1;
  }
};

// Gives a frame's length prefix alone, so that a case can announce a length its body does not
// have.
std::string u32le(std::uint32_t v) {
  std::string s;
  Mox_proto::add_u32(s, v);
  return s;
}

// A welcome that ends after host and root. The client takes this form for a 1.0 node: legacy is
// set and pushes are not supported.
std::string legacy_welcome(std::string_view host, std::string_view root) {
  std::string s(1, char(byte_welcome));
  Mox_proto::add_str32(s, host);
  Mox_proto::add_str32(s, root);
  return s;
}

// Consumes the client's preamble (and nothing else) so the peer can answer.
void read_preamble(int fd) { ASSERT_TRUE(Srv_common::read_exact_fd(io_ms, fd, 16)); }

// One socket serves both directions. The closer only records that it was called, so the descriptor
// stays with the Sock_pair. The flag is held by pointer and must outlive the outcome, since a link
// in it may still hold the closer.
HandshakeOutcome handshake_on(Sock_pair& sp, bool* closed) {
  Fd_handshake_opts o;
  o.timeout_ms = io_ms;
  o.transport = "tcp";
  o.endpoint = "box:7000";
  o.in_fd = sp.client;
  o.out_fd = sp.client;
  o.closer = [closed] { *closed = true; };
  return handshake_fds_or_provision(std::move(o));
}

TEST(NodeRpcClientHandshake, PeerGreetingsGiveTheirOutcomes) {
  struct Case {
    const char* name;
    std::string peer_bytes;
    std::string expect;  // "provision os|arch|path", "check TEXT", "fail TEXT" or "link HOST"
  };
  // In a MOXP line a missing os or arch becomes "unknown" and a missing path stays empty; the path
  // is the rest of the line, so it may contain spaces, and a trailing CR LF is cut. The oversized
  // length is one more than 16 MiB: 16 * 1,048,576 + 1 = 16,777,217.
  const std::vector<Case> cases = {
      {"provision with os only", "MOXPlinux\n", "provision linux|unknown|"},
      {"provision full", "MOXP linux x86_64 /opt/mox node\r\n", "provision linux|x86_64|/opt/mox node"},
      {"provision empty", "MOXP\n", "provision unknown|unknown|"},
      {"exec check empty", "MOXF\n", "check mox-node --self-check failed"},
      {"exec check text", "MOXF bad ELF\n", "check bad ELF"},
      {"zero length", u32le(0), "fail invalid greeting frame length"},
      {"oversized length", u32le(16'777'217), "fail invalid greeting frame length"},
      {"server refusal", Srv_common::frame_bytes(encode_reject("authentication required: go away")),
       "fail authentication required: go away"},
      {"cut frame", u32le(40) + "abc", "fail connection closed during handshake"},
      {"nothing", "", "fail connection closed during handshake"},
      {"welcome 1.1", Srv_common::frame_bytes(encode_welcome(1, "nodehost", "/srv")), "link nodehost"},
      {"welcome 1.0", Srv_common::frame_bytes(legacy_welcome("oldhost", "/old")), "link oldhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock_pair sp;
    ASSERT_GE(sp.client, 0);
    // The whole greeting is put into the socket buffer before the handshake starts, which lets one
    // thread play both sides. Shutting down the write side afterwards turns a cut or empty
    // greeting into end of stream instead of a wait for the time-out.
    ASSERT_TRUE(Srv_common::write_all_fd(io_ms, sp.peer, c.peer_bytes));
    ::shutdown(sp.peer, SHUT_WR);
    bool closed = false;
    auto out = handshake_on(sp, &closed);
    std::string got;
    if (auto* p = std::get_if<Handshake::Need_provision>(&out)) got = "provision " + p->os + "|" + p->arch + "|" + p->path;
    if (auto* f = std::get_if<Handshake::Exec_check_failed>(&out)) got = "check " + f->text;
    if (auto* r = std::get_if<Handshake::Result>(&out)) {
      if (r->link) {
        // The badge starts with "[box:7000 · ", and the host follows. The prefix is measured from
        // the string because the dot takes two bytes in UTF-8. From "nodehost]" the pop_back then
        // leaves "nodehost".
        got = "link " + r->link.value()->badge.substr(std::string("[box:7000 \u00b7 ").size());
        got.pop_back();
        EXPECT_EQ(r->link.value()->legacy, std::string(c.name) == "welcome 1.0");
        EXPECT_EQ(r->link.value()->supports_push, std::string(c.name) == "welcome 1.1");
      } else {
        ASSERT_TRUE(std::holds_alternative<Connect_error::Handshake_failed>(r->link.error()));
        got = "fail " + connect_error_text(r->link.error());
      }
    }
    EXPECT_EQ(got, c.expect);
    // The handshake must call the closer on every outcome except a link, whose connection is still
    // in use. This is checked while out still holds that link.
    EXPECT_EQ(closed, !c.expect.starts_with("link"));
  }
}

TEST(NodeRpcClientIds, RequestIdsAndFidsWrapBeforeTheirLimits) {
  // Id 0 marks a push on the wire, so a counter that reaches the wrap value restarts at 1 and not
  // at 0.
  std::atomic<std::uint32_t> ids{req_id_wrap};
  EXPECT_EQ(alloc_req_id(ids), 1u);
  EXPECT_EQ(alloc_req_id(ids), 2u);
  EXPECT_EQ(alloc_req_id(ids), 3u);

  // Fids keep to 30 bits. The counter starts one below the largest such value, 0x3FFFFFFF, so that
  // the third call is the one that wraps.
  std::atomic<std::uint32_t> fids{0x3FFFFFFEu};
  EXPECT_EQ(alloc_vfs_fid(fids), 0x3FFFFFFEu);
  EXPECT_EQ(alloc_vfs_fid(fids), 0x3FFFFFFFu);
  EXPECT_EQ(alloc_vfs_fid(fids), 10u);  // 0x40000000 keeps 0 in 30 bits: below 10, so restart at 10
  // The floor of 10 also holds without a wrap: a counter standing at 3 gives 10.
  std::atomic<std::uint32_t> low{3};
  EXPECT_EQ(alloc_vfs_fid(low), 10u);
}

// A 1.1 peer that greets, then serves a script on the request frames it reads.
struct Scripted_peer {
  // The order of these members matters. They are destroyed in reverse: the client first, then the
  // thread, which joins the script, and last the socket pair. With sp destroyed earlier, a running
  // script could use a closed or reused descriptor.
  Sock_pair sp;
  std::jthread thread;
  std::unique_ptr<NodeClient> client;

  // The peer needs its own thread because of_fds waits for the welcome that the script's side
  // writes. The thread takes its own copies of script and welcome, as it outlives this call. A
  // failed ASSERT here only returns from start and leaves client null, so callers check p.client
  // before they go on.
  void start(std::function<void(int fd)> script, std::string welcome = encode_welcome(1, "peer", "/r")) {
    thread = std::jthread([fd = sp.peer, script = std::move(script), welcome] {
      read_preamble(fd);
      ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, welcome));
      script(fd);
    });
    // The closer shuts the socket down but does not close it. That wakes a peer blocked in a read
    // and leaves the descriptor to sp. It captures this, so the object must not move after start.
    auto c = of_fds("peer:1", sp.client, sp.client, [this] { ::shutdown(sp.client, SHUT_RDWR); });
    ASSERT_TRUE(c) << c.error();
    client = std::move(*c);
  }
};

// Returns the request's id, or 0 when no frame arrives or it cannot be unpacked. As 0 is the push
// id, a reply sent under it answers no call. A null payload means that the caller does not need
// the body.
std::uint32_t read_id(int fd, std::string* payload) {
  auto f = Srv_common::read_frame_fd(io_ms, fd);
  if (!f) return 0;
  auto env = unpack_rpc(*f);
  if (!env) return 0;
  if (payload) *payload = env->payload;
  return env->id;
}

TEST(NodeRpcClientLink, ConcurrentCallersEachGetTheirOwnReplyAndPushesReachTheHandler) {
  Scripted_peer p;
  p.start([](int fd) {
    std::string a, b;
    // The two callers race, so the first frame may be "one" or "two". Echoing each body under its
    // own id makes the checks below hold in either order.
    const auto ia = read_id(fd, &a);
    const auto ib = read_id(fd, &b);
    // A stale reply, a push, then the two replies in the opposite order.
    ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, pack_rpc(999, "stale")));
    ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, pack_rpc(0, "pushed")));
    ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, pack_rpc(ib, "re:" + b)));
    ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, pack_rpc(ia, "re:" + a)));
  });
  ASSERT_TRUE(p.client);
  std::mutex mu;
  std::vector<std::string> pushes;
  // Both calls pass this handler and either thread may be the one that reads the push, hence the
  // lock.
  Push_fn on_push = [&](std::string_view s) {
    std::lock_guard lk(mu);
    pushes.emplace_back(s);
  };
  auto link = p.client->link();
  std::string r1, r2;
  {
    // The end of this block joins both threads, so r1, r2 and pushes are complete when they are
    // compared.
    std::jthread t1([&] { r1 = link->send_and_recv(&on_push, io_ms, "one"); });
    std::jthread t2([&] { r2 = link->send_and_recv(&on_push, io_ms, "two"); });
  }
  EXPECT_EQ(r1, "re:one");
  EXPECT_EQ(r2, "re:two");
  EXPECT_EQ(pushes, std::vector<std::string>{"pushed"});
  EXPECT_FALSE(link->is_closed());
}

TEST(NodeRpcClientLink, PollingPushesKeepsAPartialFrameForTheNextPass) {
  const std::string push = Srv_common::frame_bytes(pack_rpc(0, "second half"));
  // Steps the two sides in turn: 1 says that the whole frame and the cut one are sent, 2 lets the
  // peer send the rest, and 3 lets its script end.
  std::atomic<int> stage{0};
  Scripted_peer p;
  p.start([&](int fd) {
    ASSERT_TRUE(Srv_common::write_all_fd(io_ms, fd, Srv_common::frame_bytes(pack_rpc(0, "whole"))));
    // Seven bytes are the four of the length prefix and three of the body, so the reader knows how
    // much is to come but does not have it.
    ASSERT_TRUE(Srv_common::write_all_fd(io_ms, fd, push.substr(0, 7)));
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    ASSERT_TRUE(Srv_common::write_all_fd(io_ms, fd, push.substr(7)));
    while (stage.load() != 3) std::this_thread::yield();
  });
  ASSERT_TRUE(p.client);
  std::vector<std::string> got;
  // got has no lock, so this relies on the handler running inside poll_pushes, on the test's own
  // thread.
  p.client->set_push_handler([&](std::string_view s) { got.emplace_back(s); });
  while (stage.load() != 1) std::this_thread::yield();
  // Polls until the whole frame was taken; the cut one must neither block nor break the link.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.empty() && std::chrono::steady_clock::now() < deadline) p.client->poll_pushes();
  // These passes find only the cut frame. Each must return without delivering it, and the bytes
  // already read must be kept for later.
  for (int i = 0; i < 3; ++i) p.client->poll_pushes();
  EXPECT_EQ(got, std::vector<std::string>{"whole"});
  EXPECT_FALSE(p.client->link()->is_closed());
  stage = 2;
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) p.client->poll_pushes();
  EXPECT_EQ(got, (std::vector<std::string>{"whole", "second half"}));
  EXPECT_FALSE(p.client->link()->is_closed());
  stage = 3;
}

TEST(NodeRpcClientLink, LostPeerFailsTheCallWithConnectionLost) {
  Scripted_peer p;
  p.start([](int fd) {
    (void)read_id(fd, nullptr);
    ::shutdown(fd, SHUT_RDWR);
  });
  ASSERT_TRUE(p.client);
  // The peer reads this request and then shuts the socket down without a reply, so the call ends
  // through end of stream and not through a time-out.
  auto r = exec_command(*p.client, ".", "true", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connection lost");
  EXPECT_TRUE(p.client->link()->is_closed());
  // The link is already closed here. A further call must report the same text and not wait for a
  // reply that cannot come.
  auto again = list_agents(*p.client);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "connection lost");
}

std::atomic<int> signals_taken{0};
// Does nothing but add to an atomic counter, because little else is allowed inside a signal
// handler.
void take_signal(int) { signals_taken.fetch_add(1); }

// Ctrl-C on a copy reaches a thread waiting for a reply; taken for the end of the wait, it failed
// the call and dropped the link while the node still carried out what it had been asked.
TEST(NodeRpcClientLink, ASignalWhileACallWaitsNeitherFailsItNorDropsTheLink) {
  // asked tells that the peer has the request, so the signals are aimed at a caller that has sent
  // it and has no reply yet. release keeps the reply back until the last signal was sent.
  std::atomic<bool> asked{false}, release{false};
  Scripted_peer p;
  p.start([&](int fd) {
    std::string ask;
    const auto id = read_id(fd, &ask);
    asked = true;
    while (!release) std::this_thread::yield();
    ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, pack_rpc(id, "re:" + ask)));
  });
  ASSERT_TRUE(p.client);
  struct sigaction sa{}, old{};
  sa.sa_handler = take_signal;
  sigemptyset(&sa.sa_mask);  // no SA_RESTART, as the copy's own handler
  // The handler is set for the whole process, so the old one is put back after the test. Without a
  // handler SIGUSR1 would end the process.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  auto link = p.client->link();
  std::string reply;
  std::atomic<bool> lost{false}, done{false};
  {
    // An exception that left the thread's function would terminate the process, so it is turned
    // into lost. done is set on both paths, which frees the sending loop below when the call ends
    // early.
    std::jthread caller([&] {
      try {
        reply = link->send_and_recv(nullptr, io_ms, "ask");
      } catch (const std::exception&) {
        lost = true;
      }
      done = true;
    });
    while (!asked) std::this_thread::yield();
    // Sends up to 50 signals one by one. Pending signals of the same number merge into one, so the
    // loop waits until the handler has counted signal i before it sends the next. It stops as soon
    // as the call has ended.
    for (int i = 1; i <= 50 && !done; ++i) {
      ::pthread_kill(caller.native_handle(), SIGUSR1);
      while (signals_taken.load() < i && !done) std::this_thread::yield();
    }
    // Set before the block ends, since the caller is joined there and would otherwise wait for its
    // reply until the time-out.
    release = true;
  }
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(lost);
  EXPECT_EQ(reply, "re:ask");
  EXPECT_FALSE(link->is_closed());
}

TEST(NodeRpcClientCalls, BadRepliesGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string reply;
    std::string expect;
  };
  // A reply that announces two entries, in the bytes 02 00 after the opcode, but carries only one.
  // The explicit length of 3 is needed because the literal contains a zero byte, at which a plain
  // C string would end.
  std::string one_entry = std::string("\x11\x02\x00", 3);
  Mox_proto::add_str32(one_entry, "a");
  Mox_proto::add_u8(one_entry, 0);
  Mox_proto::add_i64(one_entry, 5);
  const std::vector<Case> cases = {
      {"error without text", std::string(1, char(0xFF)), "remote error"},
      {"error with text", encode_err("path escapes root"), "path escapes root"},
      {"wrong opcode", std::string("\x21\x00\x00", 3), "bad list_dir reply"},
      {"too short", std::string("\x11\x00", 2), "bad list_dir reply"},
      {"entries missing", one_entry, "truncated list_dir reply"},
  };
  Scripted_peer p;
  // The peer answers request i with case i, so each list_dir_legacy call must send exactly one
  // frame or the cases would shift. All share one link, which also shows that a bad reply fails
  // its call without ending the connection.
  p.start([n = cases.size(), &cases](int fd) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto id = read_id(fd, nullptr);
      ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, pack_rpc(id, cases[i].reply)));
    }
  });
  ASSERT_TRUE(p.client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = list_dir_legacy(*p.client, ".");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.expect);
  }
}

// A Janet hook call carries its fields in order; its reply is read as a signed status and a text.
TEST(NodeRpcClientCalls, JanetCallSendsItsFieldsAndReadsItsReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::string expect;  // "status|text" or the error text
  };
  // The status 0xFFFFFFFF is -1 when its 32 bits are read as signed.
  std::string negative = std::string(1, '\x63');
  Mox_proto::add_u32(negative, 0xFFFFFFFFu);
  Mox_proto::add_str32(negative, "out");
  // The text's length says 10, but only the three bytes "abc" follow.
  std::string cut = std::string(1, '\x63');
  Mox_proto::add_u32(cut, 0);
  Mox_proto::add_u32(cut, 10);
  cut += "abc";
  // A reply needs at least nine bytes: the opcode, four of status and four of text length. The
  // five-byte case therefore fails as "bad", while one with a full header and too little text
  // fails as "truncated".
  const std::vector<Case> cases = {
      {"status and text", encode_exec_reply(NodeOpcode::janet_call, ExecResult{3, "printed"}), "3|printed"},
      {"status read as signed", negative, "-1|out"},
      {"exec's reply byte", encode_exec_reply(NodeOpcode::exec, ExecResult{0, ""}), "bad janet_call reply"},
      {"shorter than status and length", std::string("\x63\x00\x00\x00\x00", 5), "bad janet_call reply"},
      {"text cut short", cut, "truncated janet_call reply"},
      {"the node's error", encode_err("undefined Janet hook: h"), "undefined Janet hook: h"},
  };
  // Filled on the peer's thread without a lock, so it may be read only after that thread is
  // joined.
  std::vector<std::string> seen;
  Scripted_peer p;
  p.start([&](int fd) {
    for (const auto& c : cases) {
      std::string payload;
      const auto id = read_id(fd, &payload);
      seen.push_back(payload);
      ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, pack_rpc(id, c.reply)));
    }
  });
  ASSERT_TRUE(p.client);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Cases 0, 2 and 4 go out inline and the others do not, so both values of the flag are seen on
    // the wire.
    const bool inline_call = i % 2 == 0;
    // The second argument is empty on purpose: it must be sent as an element of its own and not be
    // dropped.
    auto r = janet_call(*p.client, "app:x.janet", "x.janet", "h", {"a", ""}, inline_call);
    EXPECT_EQ(r ? std::to_string(r->status) + "|" + r->output : r.error().text, cases[i].expect);
  }
  // The join makes seen complete and readable from this thread. The script ends by itself after
  // one reply for each case.
  p.thread.join();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], (Janet_call_req{i % 2 == 0, "app:x.janet", "x.janet", "h", {"a", ""}}.encode())) << i;
}

// An inline call is answered at once by a node, so a silent one fails it with the fast time-out.
TEST(NodeRpcClientCalls, AnInlineJanetCallGivesUpAfterTheFastTimeout) {
  Scripted_peer p;
  std::atomic<bool> release{false};
  // The peer takes the request and then keeps the socket open in silence, so only the time-out can
  // end the call.
  p.start([&](int fd) {
    (void)read_id(fd, nullptr);
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(p.client);
  // 50 ms is also the lowest value the client accepts; smaller ones are raised to it.
  p.client->set_fast_timeout_ms(50);
  auto r = janet_call(*p.client, "app:x.janet", "x.janet", "h", {}, true);
  // This must come before the assertions. One that failed earlier would return with the script
  // still spinning, and joining its thread would hang.
  release = true;
  ASSERT_FALSE(r);
  // The text is msg_lost and not msg_timed_out because nothing at all arrived during the wait,
  // which counts as a dead link.
  EXPECT_EQ(r.error().text, msg_lost);
}

TEST(NodeRpcClientCalls, LegacyNodeGetsBareFramesWithoutEnvelopes) {
  Scripted_peer p;
  p.start(
      [](int fd) {
        auto f = Srv_common::read_frame_fd(io_ms, fd);
        ASSERT_TRUE(f);
        // The frame must equal the encoded request byte for byte, so an id in front of it would
        // fail here.
        ASSERT_EQ(*f, Read_file_req{"notes.txt"}.encode());
        ASSERT_TRUE(Srv_common::write_frame_fd(io_ms, fd, encode_read_file_reply("old bytes")));
      },
      legacy_welcome("old", "/old"));
  ASSERT_TRUE(p.client);
  EXPECT_TRUE(p.client->is_legacy_v10());
  EXPECT_TRUE(p.client->legacy_vfs());
  // On such a node the whole read is one request and one reply, as the script serves just that and
  // then ends.
  auto r = read_file(*p.client, "notes.txt");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "old bytes");
}

TEST(NodeRpcClientRedial, DeadLinkIsRedialledAtMostOncePer2Seconds) {
  // A link made of callbacks alone, with no descriptor behind it, which reports itself closed from
  // the start.
  auto dead = std::make_shared<NodeLink>();
  dead->is_closed = [] { return true; };
  dead->close = [] {};
  int dials = 0;
  bool succeed = false;
  Redial_fn redial = [&]() -> std::expected<Link_ptr, std::string> {
    ++dials;
    if (!succeed) return std::unexpected(std::string("refused"));
    auto l = std::make_shared<NodeLink>();
    l->is_closed = [] { return false; };
    l->close = [] {};
    return l;
  };
  auto c = make_client(dead, redial);
  // The client reads this variable as its clock, in seconds, so the spacing of dials is tested
  // without waiting.
  double now = 100.0;
  c->set_clock([&] { return now; });
  // The first call dials and is refused, the second comes at the same moment and does not dial.
  // Both return the dead link, not null.
  EXPECT_EQ(c->ensure_live_primary(), dead);
  EXPECT_EQ(c->ensure_live_primary(), dead);
  EXPECT_EQ(dials, 1);
  // Only a successful dial raises the generation, so the refused one leaves it at 1.
  EXPECT_EQ(c->conn_gen(), 1);
  // 2.5 s is past the 2 s spacing, so the next call may dial again.
  now += 2.5;
  succeed = true;
  auto fresh = c->ensure_live_primary();
  EXPECT_NE(fresh, dead);
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(c->conn_gen(), 2);
  // With a live link the call returns it without a dial, and dials stays at 2.
  EXPECT_EQ(c->ensure_live_primary(), fresh);
  EXPECT_EQ(dials, 2);

  // The fast time-out has a floor: 10 ms is raised to 50.
  c->set_fast_timeout_ms(10);
  EXPECT_EQ(c->fast_timeout_ms(), 50);
}

// A real stdio node behind two pipes.
TEST(NodeRpcClientStdio, TypedCallsAgainstARealStdioNode) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  const fs::path root = fs::path(MOX_BINARY_DIR) / "test_artifacts/node_rpc_client/stdio";
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  std::ofstream(root / "a.txt") << "hello";
  Stdio_node node(bin, root.string());
  ASSERT_GT(node.pid, 0);
  auto c = of_fds("stdio", node.from, node.to);
  ASSERT_TRUE(c) << c.error();
  auto& client = **c;
  // The node announces its root in resolved form, so the path is made canonical before comparing;
  // a symlink in the build path would otherwise fail the test.
  EXPECT_EQ(client.remote_root(), fs::canonical(root).string());

  auto entries = list_dir(client, ".");
  ASSERT_TRUE(entries) << entries.error().text;
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // The order of a listing is not part of what is tested, so the names are sorted first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub/"}));

  auto put = put_file(client, "b.txt", "written");
  ASSERT_TRUE(put) << put.error().text;
  // The result is the number of bytes written, and "written" has seven.
  EXPECT_EQ(*put, 7);
  auto back = read_file(client, "b.txt");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, "written");

  // A command that exits with 4 is still a successful call. The error side of the result is for
  // calls that gave no result, and the exit code is found in status.
  auto ex = exec_command(client, "sub", "pwd; echo err >&2; exit 4", "");
  ASSERT_TRUE(ex) << ex.error().text;
  EXPECT_EQ(ex->status, 4);
  EXPECT_NE(ex->output.find("/sub"), std::string::npos);

  auto missing = read_file(client, "../outside");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text.empty());
  EXPECT_TRUE(poll_telemetry(client));

  // A request over the frame bound is refused by the client and the link goes on.
  const std::string input(17u << 20, 'x');
  // The input is 17 * 1,048,576 = 17,825,792 bytes, which is over the bound even before the other
  // fields are added.
  auto huge = exec_command(client, ".", "wc -c", input);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text.find("bytes is over the 16 MiB limit"), std::string::npos) << huge.error().text;
  // This call answers over the same connection, which shows that no part of the refused request
  // was left in the stream.
  auto after = exec_command(client, ".", "echo still", "");
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->output, "still\n");
}

// Runs a real node on a port and token chosen by the caller, so that a second one can take the
// place of the first at the same endpoint.
struct Tcp_server {
  pid_t pid = -1;
  Tcp_server(const std::string& bin, const std::string& root, int port, const char* token) {
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    pid = ::fork();
    // In the child, output is silenced and the process becomes the node. If exec fails, _exit ends
    // it at once, without running the exit handlers and buffered output inherited from the test
    // process.
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execl(bin.c_str(), bin.c_str(), "serve", "--listen", listen.c_str(), "--token", token, "--root", root.c_str(),
              nullptr);
      ::_exit(127);
    }
  }
  ~Tcp_server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // Waiting for the child reaps it, and ensures that it no longer holds the port when the
      // destructor returns.
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

TEST(NodeRpcClientConnect, RedialAfterTheNodeRestartsUsesTheSameToken) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  const fs::path root = fs::path(MOX_BINARY_DIR) / "test_artifacts/node_rpc_client/redial";
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "f.txt") << "same";
  // The test picks the port itself because the restarted node has to come back on the same one.
  const int port = Tcp_node::free_port();
  const char* token = "feedfacefeedfacefeedfacefeedface";
  const std::string endpoint = "tcp://" + std::string(token) + "@127.0.0.1:" + std::to_string(port);
  // The node needs a moment before it listens, so refused attempts are repeated for up to 30 s.
  // After that the last error is returned for the caller to report.
  auto wait_connect = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto c = connect_endpoint_direct({}, endpoint);
      if (c || std::chrono::steady_clock::now() > deadline) return c;
      std::this_thread::yield();
    }
  };
  auto server = std::make_unique<Tcp_server>(bin, root.string(), port, token);
  auto connected = wait_connect();
  ASSERT_TRUE(connected) << connect_error_text(connected.error());
  auto& client = *connected->first;
  ASSERT_TRUE(read_file(client, "f.txt"));

  // The old node must be gone before the new one starts. Assigning the new server directly would
  // construct it first, while the old one still held the port.
  server.reset();
  server = std::make_unique<Tcp_server>(bin, root.string(), port, token);
  // The first call meets the dead link; later ones redial (spaced 2 s apart) until the new
  // node answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Starts as an error, so the check after the loop also fails properly if no attempt was made.
  Call_result<std::string> r = std::unexpected(Remote_error{"not tried"});
  while (std::chrono::steady_clock::now() < deadline) {
    r = read_file(client, "f.txt");
    if (r) break;
    // Whether the link is dead or a redial was refused, the caller sees this one text.
    EXPECT_EQ(r.error().text, "connection lost");
    std::this_thread::yield();
  }
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "same");
  // At least 2, not exactly: the generation starts at 1, and the test does not fix how many
  // connections are made while the node comes back.
  EXPECT_GE(client.conn_gen(), 2);
}

// A reply that is only slow fails its own call; the link stays for the calls answered meanwhile
// and after, and the late reply is dropped. A link on which nothing at all arrives within the
// time-out is dead: it is closed, and the next call dials again by itself.
TEST(NodeRpcClientConnect, SlowReplyFailsOnlyItsCallAndADeadLinkIsRedialled) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  const fs::path root = fs::path(MOX_BINARY_DIR) / "test_artifacts/node_rpc_client/slow";
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "f.txt") << "here";
  const int port = Tcp_node::free_port();
  const char* token = "feedfacefeedfacefeedfacefeedface";
  Tcp_server server(bin, root.string(), port, token);
  // The client dials the relay's port and not the node's, so replies can be held or stopped while
  // both sides stay connected.
  Frame_relay relay(port);
  ASSERT_GT(relay.port(), 0);
  const std::string endpoint = "tcp://" + std::string(token) + "@127.0.0.1:" + std::to_string(relay.port());
  auto connected = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto c = connect_endpoint_direct({}, endpoint);
      if (c || std::chrono::steady_clock::now() > deadline) return c;
      std::this_thread::yield();
    }
  }();
  ASSERT_TRUE(connected) << connect_error_text(connected.error());
  auto& client = *connected->first;
  // Set only after connecting. Two seconds keep the two time-outs below short and still leave
  // ordinary calls room to finish.
  client.set_fast_timeout_ms(2000);
  ASSERT_TRUE(read_file(client, "f.txt"));

  // Holds back only frames with the telemetry reply's opcode; replies to file calls still pass.
  relay.hold_replies(reply_byte(NodeOpcode::telemetry));
  std::optional<Call_result<Telemetry_reply>> slow;
  std::jthread asking([&] { slow = poll_telemetry(client); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (relay.held() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Going on only once the reply is held proves that the node has answered and that the delay lies
  // in the relay.
  ASSERT_EQ(relay.held(), 1);
  // The replies to this read are what arrives on the link while the telemetry call waits. Without
  // them the silence would be taken for a dead link.
  auto meanwhile = read_file(client, "f.txt");
  // slow is written by the other thread, so it may be read only after this join, which lasts until
  // the call's time-out.
  asking.join();
  ASSERT_TRUE(meanwhile) << meanwhile.error().text;
  EXPECT_EQ(*meanwhile, "here");
  ASSERT_TRUE(slow && !*slow);
  EXPECT_EQ(slow->error().text, msg_timed_out);
  EXPECT_FALSE(client.link()->is_closed());
  // The late reply now arrives under an id for which no call waits. The reads after it must still
  // get their own answers.
  relay.release_held();
  for (int i = 0; i < 3; ++i) {
    auto after = read_file(client, "f.txt");
    ASSERT_TRUE(after) << after.error().text;
  }
  EXPECT_EQ(client.conn_gen(), 1) << "the slow reply took the link down";

  // Now nothing passes at all, so the same time-out gives msg_lost and closes the link, where the
  // held reply gave msg_timed_out and kept it.
  relay.stall(true);
  auto dead = read_file(client, "f.txt");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().text, msg_lost);
  EXPECT_TRUE(client.link()->is_closed());
  relay.stall(false);
  // The first call dials again; a file call that went out as the link changed under it is
  // refused (its fids named the old session), and the one after it is answered.
  Call_result<std::string> redialled = std::unexpected(Remote_error{"not tried"});
  for (int i = 0; i < 2 && !redialled; ++i) redialled = read_file(client, "f.txt");
  ASSERT_TRUE(redialled) << redialled.error().text;
  EXPECT_EQ(*redialled, "here");
  // Exactly one new connection was made, so the refused file call did not cause another dial.
  EXPECT_EQ(client.conn_gen(), 2);
}

// Relays a TCP link to a node; with "bit31" every frame from the node after its welcome goes on
// with bit 31 of its length word set. Prints "ready" once it listens.
constexpr std::string_view bit31_relay = R"(import socket, struct, sys, threading
mode, port, node_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(8)
print("ready", flush=True)
def exact(s, n):
    b = b""
    while len(b) < n:
        x = s.recv(n - len(b))
        if not x:
            return None
        b += x
    return b
def up(c, n):
    try:
        while True:
            b = c.recv(65536)
            if not b:
                break
            n.sendall(b)
    except OSError:
        pass
def down(n, c):
    first = True
    try:
        while True:
            h = exact(n, 4)
            body = exact(n, struct.unpack("<I", h)[0]) if h else None
            if body is None:
                break
            if not first and mode == "bit31":
                h = struct.pack("<I", len(body) | 0x80000000)
            first = False
            c.sendall(h + body)
    except OSError:
        pass
    c.close()
while True:
    c, _ = ls.accept()
    n = socket.create_connection(("127.0.0.1", node_port))
    threading.Thread(target=up, args=(c, n), daemon=True).start()
    threading.Thread(target=down, args=(n, c), daemon=True).start()
)";

// No writer sets bit 31 of a frame's length: a reply whose length word has it is refused, where
// the client used to cut the bit off and take the frame.
TEST(NodeRpcClientConnect, AReplyLengthWithBit31IsRefusedNotCut) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node", mox = MOX_BINARY_DIR + "/bin/mox";
  if (!fs::exists(bin) || !fs::exists(mox)) GTEST_SKIP() << "mox and mox-node are not built";
  // Without python3 the relay cannot run, so the test is skipped and does not fail.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const fs::path dir = fs::path(MOX_BINARY_DIR) / "test_artifacts/node_rpc_client/bit31";
  fs::remove_all(dir);
  fs::create_directories(dir / "root");
  std::ofstream(dir / "root/f.txt") << "through the relay";
  std::ofstream(dir / "relay.py") << bit31_relay;
  const char* token = "0123456789abcdef0123456789abcdef";
  Tcp_node node(bin, (dir / "root").string(), token);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the node accepts connections, and stops early if its process has exited, as the
  // port would then stay closed.
  while (!Tcp_node::port_open(node.port) && !node.child.exited() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(Tcp_node::port_open(node.port));
  struct Case {
    std::string mode;
    int status;
    std::string out;
  };
  // "pass" is the control: it shows that the relay itself carries the file, so a failure under
  // "bit31" comes from the changed length. There a 20-byte frame is announced as 0x80000014.
  for (const Case& k : {Case{"pass", 0, "through the relay"}, Case{"bit31", 1, ""}}) {
    SCOPED_TRACE(k.mode);
    const int port = Tcp_node::free_port();
    Child relay({"python3", (dir / "relay.py").string(), k.mode, std::to_string(port), std::to_string(node.port)}, {});
    // The relay prints this line after it has begun to listen, so the command below cannot connect
    // too early.
    ASSERT_EQ(relay.read_line(), "ready");
    const fs::path out = dir / ("out-" + k.mode);
    // The variable is removed so that a token in the caller's environment has no part in the
    // result. Both output streams go to the file, which lets the check below look through error
    // texts too.
    const std::string cmd = "env -u MOX_NODE_TOKEN " + mox + " remote cat f.txt -c tcp://" + token +
                            "@127.0.0.1:" + std::to_string(port) + " >" + out.string() + " 2>&1 </dev/null";
    const int st = std::system(cmd.c_str());
    // A process killed by a signal has no exit status, so a crash must not be taken for the
    // expected status 1.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), k.status);
    std::ifstream in(out);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    // For the refused reply only the absence of the file's text is required; the wording of the
    // error is left open.
    if (k.status == 0) EXPECT_EQ(got, k.out);
    else EXPECT_EQ(got.find("through the relay"), std::string::npos) << got;
  }
}

TEST(NodeRpcClientConnect, EndpointDispatchAndUnresolvableHosts) {
  struct Case {
    const char* endpoint;
    std::string expect;
  };
  // Names under .invalid are reserved and do not resolve, so these cases need no network. A quic
  // endpoint without a port gets 4433, and the tcp error names host and port without the token.
  const std::vector<Case> cases = {
      {"quic://no-such-host.invalid", "cannot resolve QUIC UDP host no-such-host.invalid:4433"},
      // SSH endpoints reach the SSH connector, which first looks for the client program.
      {"user@box", "OpenSSH client not found on PATH: /nonexistent/ssh"},
      {"ssh://user@box:22/x", "OpenSSH client not found on PATH: /nonexistent/ssh"},
      {"tcp://tok@no-such-host.invalid:7000", "cannot resolve no-such-host.invalid:7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Endpoint_opts opts;
    // A path that does not exist keeps the test from starting a real ssh, whatever is installed on
    // the machine.
    opts.ssh_program = "/nonexistent/ssh";
    auto r = connect_endpoint_direct(opts, c.endpoint);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Connect_error::Connect_failed>(r.error()));
    EXPECT_EQ(connect_error_text(r.error()), c.expect);
  }
  EXPECT_EQ(endpoint_without_token("tcp://secret@h:1"), "tcp://h:1");
  EXPECT_EQ(endpoint_without_token("quic://secret@h:1"), "quic://h:1");
  EXPECT_EQ(endpoint_without_token("secret@h:1"), "secret@h:1");  // an SSH target keeps its user
}

}  // namespace
