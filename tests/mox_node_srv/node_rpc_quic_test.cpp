// Node RPC over QUIC: in-process listeners serving real connections, a real `mox-node serve
// --quic` process, and the fast lane from a real `mox-node serve --stdio` link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/node_rpc/quic_server.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "mox_proto/vfs9p.hpp"
#include "mox_quic/mox_quic.hpp"
#include "env_guard.hpp"
#include "node_child.hpp"
#include "quic_node_support.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;
using namespace Node_rpc;

namespace {

using Mox_test_paths::node_bin;
using quic_test::generous;
using quic_test::poll_until;
using quic_test::preamble;

// Gives a test its own directory under the build tree, emptied first, so files, FIFOs or
// certificates from an earlier run cannot affect it. Two tests must not share a name: the later
// call deletes what the earlier one made.
fs::path artifacts(const std::string& name) {
  const fs::path p = fs::path(MOX_BINARY_DIR) / "test_artifacts/node_rpc_quic" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The temporary stream is destroyed at the end of the statement, so the text has been flushed and
// the file closed before a node is asked to read it.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A node served in this process: one listener, one multiplexer, the token "tok-123".
struct In_process_node {
  fs::path root;
  // Link_config holds only a raw pointer to this multiplexer, so it has to outlive the listener.
  // Declared before h, it is also destroyed after it.
  Mux::State_ptr mux;
  std::unique_ptr<Mox_quic::QuicServerHandle> h;
  std::string token = "tok-123";
  // Shared with the connection handler, which keeps its own pointer, so the admission state lasts
  // as long as a handler can still use it.
  std::shared_ptr<Quic_admission> admission = std::make_shared<Quic_admission>();

  explicit In_process_node(const std::string& name) : root(artifacts(name)) {
    write_text(root / "f.txt", "hello over quic");
    mux = Mux::create(root.string(), true);
    Link_config cfg;
    cfg.root = root.string();
    cfg.writable = true;
    cfg.mux = mux.get();
    Mox_quic::Listen_options o;
    o.host = "127.0.0.1";
    o.admission = quic_admission_limits();
    // The handler copies the configuration and the token and shares the admission state. It does
    // not capture this, so only the multiplexer behind cfg.mux ties it to the node's lifetime.
    o.handler = [cfg, tok = token, adm = admission](Mox_quic::Connection c) {
      serve_quic_connection(cfg, nullptr, tok, c, *adm);
    };
    auto r = Mox_quic::start(std::move(o));
    EXPECT_TRUE(r) << r.error();
    // If the listener fails to start, h stays null. Tests therefore assert node.h before they call
    // opts(), link() or raw(), which reach through it for the port and certificate.
    if (r) h = std::move(*r);
  }
  // The listener stops first, while the multiplexer its connections point to still exists; only
  // then is the multiplexer told to shut down.
  ~In_process_node() {
    if (h) h->stop();
    Mux::request_shutdown(*mux);
  }
  // Pins the certificate the listener reports, so verification can succeed for this node without a
  // CA. A null token means the client offers none, which differs from offering a wrong one.
  Quic_conn_opts opts(std::optional<std::string> tok) const {
    Quic_conn_opts o;
    o.token = std::move(tok);
    o.pinned_pem = h->cert_pem();
    o.host = "127.0.0.1";
    o.port = h->port();
    return o;
  }
  // Goes through the full client handshake with the right token. A failure is recorded here and
  // gives a null link, so callers still assert the result before using it.
  Link_ptr link() const {
    auto l = connect_quic_conn(opts(token));
    EXPECT_TRUE(l) << (l ? "" : connect_error_text(l.error()));
    return l ? *l : nullptr;
  }
  // Stops once the QUIC connection is up: no preamble or token has been sent. The caller writes
  // those bytes itself, which is how the tests send broken handshakes or leave a push stream
  // unread.
  std::unique_ptr<Mox_quic::Client> raw() const {
    Mox_quic::Connect_options o;
    o.host = "127.0.0.1";
    o.port = h->port();
    o.pinned_pem = h->cert_pem();
    auto c = Mox_quic::connect_with_timeout(o);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }
};

// What the node does with a raw control stream: its close code and reason, and the frame it sent.
struct Raw_outcome {
  // These defaults also remain when no connection was made or it left no close information, so a
  // case that expects 0 and an empty reason matches them as well.
  std::uint64_t code = 0;
  std::string reason;
  std::string frame;
};
// Sends the bytes as the whole control stream and finishes it, so a node that wants more sees the
// end of the stream instead of waiting. Then it collects the answer, if there is one, and the way
// the connection closed.
Raw_outcome raw_handshake(const In_process_node& node, const std::string& bytes) {
  auto cl = node.raw();
  Raw_outcome out;
  if (!cl) return out;
  auto& c = cl->connection();
  auto s = c.open_bidi();
  s.write(bytes);
  s.finish();
  try {
    // Throws when the node closes without answering. The frame then stays empty, which is what the
    // bad magic and short preamble cases expect.
    out.frame = Mox_quic::read_frame(s, Mox_quic::max_frame_length, Mox_quic::Clock::now() + generous);
  } catch (const std::exception&) {
  }
  // Close details are read only once the connection is no longer open, so the code and reason are
  // not looked up too early.
  EXPECT_TRUE(poll_until([&] { return !c.is_open(); }));
  if (auto info = c.close_info()) {
    out.code = info->code;
    out.reason = info->reason;
  }
  return out;
}

TEST(NodeRpcQuic, AdmissionOnTheControlStream) {
  In_process_node node("admission");
  ASSERT_TRUE(node.h);
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::string error;  // empty: admitted
  };
  // The wrong token and the missing one must give the same text, so a refusal does not tell the
  // client which of the two it was.
  for (const Case& c : {Case{"right token", "tok-123", ""},
                        Case{"wrong token", "tok-999", std::string(msg_auth_required)},
                        Case{"no token", std::nullopt, std::string(msg_auth_required)}}) {
    SCOPED_TRACE(c.name);
    auto l = connect_quic_conn(node.opts(c.token));
    if (c.error.empty()) {
      ASSERT_TRUE(l) << connect_error_text(l.error());
      EXPECT_EQ((*l)->transport, "quic");
      EXPECT_TRUE((*l)->thread_safe);
      EXPECT_TRUE((*l)->supports_push);
      EXPECT_EQ((*l)->remote_root, node.root.string());
      EXPECT_EQ((*l)->endpoint, "quic://127.0.0.1:" + std::to_string(node.h->port()));
      (*l)->close();
    } else {
      ASSERT_FALSE(l);
      // The error kind matters as well as its text: a refused token is reported as a failed
      // handshake, not as some other connection error.
      EXPECT_TRUE(std::holds_alternative<Connect_error::Handshake_failed>(l.error()));
      EXPECT_EQ(connect_error_text(l.error()), c.error);
    }
  }
  // Each case pairs raw control-stream bytes with the close they must cause. Failures after a
  // well-formed preamble get an error frame and code 1; a bad or cut-off preamble gets no frame.
  struct Raw_case {
    std::string name;
    std::string bytes;
    std::uint64_t code;
    std::string reason;
    bool error_frame;
  };
  const std::string wrong = preamble(true) + Mox_quic::encode_frame(encode_auth_frame("nope"));
  for (const Raw_case& c : {Raw_case{"wrong token", wrong, 1, "unauthorized", true},
                            Raw_case{"no auth frame", preamble(false), 1, "unauthorized", true},
                            // Refused on its length alone, though the stream ends long before it.
                            Raw_case{"oversize auth frame", preamble(true) + Mox_quic::encode_frame_header(16 * 1024 * 1024 - 1) + "\x02",
                                     1, "unauthorized", true},
                            Raw_case{"bad magic", std::string(16, 'x'), 1, "bad preamble", false},
                            Raw_case{"short preamble", preamble(true).substr(0, 9), 0, "", false}}) {
    SCOPED_TRACE(c.name);
    auto r = raw_handshake(node, c.bytes);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(!r.frame.empty(), c.error_frame);
    if (c.error_frame) {
      // The refusal travels in the place of the welcome, so the welcome decoder is what yields the
      // error text.
      EXPECT_EQ(decode_welcome_wire(r.frame).error(), msg_auth_required);
    }
  }
}

TEST(NodeRpcQuic, RequestsRunOnTheirOwnStreams) {
  In_process_node node("streams");
  ASSERT_TRUE(node.h);
  auto link = node.link();
  ASSERT_TRUE(link);
  // Opening a FIFO for reading blocks until some writer opens it. The shell commands below
  // therefore hang for as long as the test wants, with no sleeps or guessed timings.
  for (const char* g : {"gate1", "gate2"}) ASSERT_EQ(::mkfifo((node.root / g).c_str(), 0600), 0);
  // Blocks until the gate opens: it cannot answer within its time-out.
  const std::string blocked = Exec_req{".", "read x < gate1; echo $x", ""}.encode();
  // After 300 ms the call gives up with Lost_link, yet the next line shows that only this request
  // was lost and the link itself stays open.
  EXPECT_THROW(link->send_and_recv(nullptr, 300, blocked), Lost_link);
  EXPECT_FALSE(link->is_closed());
  // Ten callers at once, each answered on its own stream while the first stays blocked.
  auto client = make_client(link);
  // The launch::async policy forces real threads. Without it the calls could be deferred until
  // get() and run one after another, proving nothing about concurrent streams.
  std::vector<std::future<Call_result<std::string>>> reads;
  for (int i = 0; i < 10; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return read_file(*client, "f.txt"); }));
  for (auto& r : reads) {
    auto got = r.get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "hello over quic");
  }
  auto slow = std::async(std::launch::async, [&] {
    return exec_command(*client, ".", "read x < gate2; echo got $x", "");
  });
  // A gate opens for writing once a reader waits on it: the request is running by then. The
  // timed-out request still waits at its own gate.
  for (const char* g : {"gate2", "gate1"}) {
    int fd = -1;
    const fs::path fifo = node.root / g;
    // With O_NONBLOCK, opening a FIFO for writing fails while no reader has it open, so the open
    // is retried until the command has reached its read. For gate1 this also shows that the
    // command outlived its caller's time-out.
    ASSERT_TRUE(poll_until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    // The newline completes the shell's read, so the command on gate2 prints "got in". Writing to
    // gate1 lets the abandoned command finish too, instead of leaving it blocked.
    ASSERT_EQ(::write(fd, "in\n", 3), 3);
    ::close(fd);
  }
  auto done = slow.get();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->output, "got in\n");
  client->close();
  // Without a time-out, a request on a closed link must still fail at once rather than wait for an
  // answer that cannot come.
  EXPECT_THROW(link->send_and_recv(nullptr, std::nullopt, Read_file_req{"f.txt"}.encode()), Lost_link);
}

// A batch is one sending on one stream, answered in its order: a request may use the fid an
// earlier one of the same batch made. A batch nobody waits on still gives its stream back.
TEST(NodeRpcQuic, ABatchIsAnsweredInItsOrderOnOneStream) {
  using namespace Vfs9p;
  In_process_node node("batch");
  ASSERT_TRUE(node.h);
  auto link = node.link();
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->batch_in_order);
  auto client = make_client(link);
  // Shared by every call to frames, so tags keep rising across batches and no two requests in this
  // test carry the same one.
  std::uint16_t tag = 1;
  const auto frames = [&](const std::vector<Vfs9pRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(encode_req(tag++, r));
    return out;
  };
  // Fids far above those the client hands out itself.
  constexpr std::uint32_t base = 1'000'000;
  // Each step depends on the one before: attach makes base, walk derives base + 1 from it, and
  // open, read and clunk use that fid. Run out of order, the later requests would name fids that
  // do not exist yet.
  auto replies = vfs_rpc_batch(*client,
                               frames({Tattach{base, 0, ""}, Twalk{base, base + 1, {"f.txt"}}, Topen{base + 1, mode_read},
                                       Tread{base + 1, 0, 100}, Tclunk{base + 1}, Tclunk{base}}),
                               true);
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 6u);
  for (const auto& r : *replies) ASSERT_TRUE(r) << r.error().text;
  // Index 3 is the read, after attach, walk and open. It asked for 100 bytes of a 15-byte file, so
  // the reply is short and holds the whole text.
  auto read = decode_resp(*(*replies)[3]);
  ASSERT_TRUE(read);
  const auto* data = std::get_if<Rread>(&read->msg);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, "hello over quic");
  // Many replies, some larger than one bulk read of the stream, come back whole and each in its
  // place: reads of a 700 KB file in pieces of many sizes, one after another on one fid.
  std::string big;
  // Each entry is a seven-digit counter and a bar, eight bytes in all, so the file ends at exactly
  // 700,000 bytes. As the counter never repeats, a piece from the wrong offset differs from the
  // expected one.
  for (std::size_t i = 0; big.size() < 700'000; ++i) big += std::format("{:07d}|", i);
  write_text(node.root / "big.bin", big);
  std::vector<Vfs9pRequest> reads{Tattach{base + 2, 0, ""}, Twalk{base + 2, base + 3, {"big.bin"}},
                                  Topen{base + 3, mode_read}};
  std::vector<std::pair<std::uint64_t, std::uint32_t>> asked;
  for (std::uint64_t off = 0, k = 0; off < big.size(); ++k) {
    // The first sizes are 1, 38, 75 and 112, then 300,000 for k = 4, and every fifth read after
    // that is large again. The fifteenth read starts at offset 602,898 and also asks for 300,000,
    // but only 97,102 bytes are left.
    const std::uint32_t n = k % 5 == 4 ? 300'000 : std::uint32_t(1 + k * 37 % 2'000);
    asked.emplace_back(off, n);
    reads.push_back(Tread{base + 3, std::int64_t(off), n});
    off += n;
  }
  reads.push_back(Tclunk{base + 3});
  reads.push_back(Tclunk{base + 2});
  auto got = vfs_rpc_batch(*client, frames(reads), true);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), reads.size());
  for (std::size_t k = 0; k < asked.size(); ++k) {
    // Skips the replies to attach, walk and open, so reply 3 + k belongs to the read in asked[k].
    const auto& r = (*got)[3 + k];
    ASSERT_TRUE(r) << r.error().text;
    auto d = decode_resp(*r);
    ASSERT_TRUE(d);
    const auto* piece = std::get_if<Rread>(&d->msg);
    ASSERT_TRUE(piece) << k;
    // substr stops at the end of the string just as the last read stops at the end of the file, so
    // that short piece needs no special case. Comparing inside EXPECT_TRUE keeps a failure from
    // printing up to 300,000 bytes.
    EXPECT_TRUE(piece->data == big.substr(asked[k].first, asked[k].second)) << "read " << k;
  }
  // More unwaited batches than the streams the node lets a link have open: each must be read to
  // its end for its stream to make room for the next.
  for (std::uint32_t i = 0; i < 300; ++i) {
    // Every batch has its own fid and clunks it again, so an earlier batch still in progress
    // cannot clash with this one.
    const std::uint32_t fid = base + 10 + i;
    auto sent = vfs_rpc_batch(*client, frames({Tattach{fid, 0, ""}, Tclunk{fid}}), false);
    ASSERT_TRUE(sent);
  }
  // An ordinary request needs a stream of its own, so it succeeds only if the unwaited batches
  // have given theirs back.
  auto after = read_file(*client, "f.txt");
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(*after, "hello over quic");
  client->close();
}

// Varies only the revision and the text. Callers pass the same number here and to
// notify_push_event, and a different text each time where they need to tell pushes apart.
Mux::MuxEvent output_event(std::int64_t rev, std::string text) {
  return Mux::Job_output{rev, 1, Mux::Background{}, std::move(text), std::nullopt};
}

TEST(NodeRpcQuic, PushesArriveOnceOnTheUniStream) {
  In_process_node node("pushes");
  ASSERT_TRUE(node.h);
  auto link = node.link();
  ASSERT_TRUE(link);
  // Guards seen, because the handler may run on a thread of the link while the test waits in
  // poll_until.
  std::mutex mu;
  std::vector<std::string> seen;
  Push_fn handler = [&](std::string_view p) {
    std::lock_guard lk(mu);
    seen.emplace_back(p);
  };
  // Before any handler: queued for the next poll.
  ASSERT_NO_THROW(link->send_and_recv(nullptr, 5000, std::string(1, '\x70')));  // binds the push sink
  // The request above has bound the sink but brought no handler, so this push has to wait in the
  // link until poll_pushes collects it.
  Mux::notify_push_event(*node.mux, 1, output_event(1, "first"));
  std::vector<std::string> polled;
  ASSERT_TRUE(poll_until([&] {
    link->poll_pushes([&](std::string_view p) { polled.emplace_back(p); });
    return !polled.empty();
  }));
  // A call with a handler installs it; a push after that goes to the handler, and a poll with the
  // same handler does not hand it over a second time.
  ASSERT_NO_THROW(link->send_and_recv(&handler, 5000, std::string(1, '\x70')));
  for (int i = 2; i <= 4; ++i) Mux::notify_push_event(*node.mux, i, output_event(i, "n" + std::to_string(i)));
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard lk(mu);
    return seen.size() >= 3;
  }));
  // The three pushes have already reached the handler. If the link had also queued them, these
  // polls would deliver them again and seen would grow past three.
  link->poll_pushes(handler);
  link->poll_pushes(handler);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), 3u);
  // The first push went to the poll alone: it was collected once and not repeated to the handler
  // installed later.
  EXPECT_EQ(polled.size(), 1u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
  link->close();
}

TEST(NodeRpcQuic, PushBacklogCutsOnlyPushes) {
  In_process_node node("backlog");
  ASSERT_TRUE(node.h);
  // A client that never reads its push stream.
  auto cl = node.raw();
  ASSERT_TRUE(cl);
  auto& c = cl->connection();
  auto ctl = c.open_bidi();
  ctl.write(preamble(true) + Mox_quic::encode_frame(encode_auth_frame(node.token)));
  ctl.finish();
  ASSERT_TRUE(decode_welcome_wire(Mox_quic::read_frame(ctl)));
  // Sends one framed request on a new stream and reads its reply there. The control stream was
  // finished after the handshake, and a fresh stream per request lets the test talk to the node
  // while pushes pile up elsewhere.
  auto ask = [&](std::string payload) {
    auto s = c.open_bidi(Mox_quic::Clock::now() + generous);
    Mox_quic::write_frame(s, pack_rpc(7, payload));
    s.finish();
    return unpack_rpc(Mox_quic::read_frame(s, Mox_quic::max_frame_length, Mox_quic::Clock::now() + generous));
  };
  ASSERT_TRUE(ask(std::string(1, '\x70')));  // binds the push sink
  const std::string chunk(256 * 1024, 'p');
  int sent = 0;
  // The node drops its sink when it stops pushing, which ends the loop. The cap of 200 chunks of
  // 256 KiB, 50 MiB in total, turns a node that never stops into a failed check instead of an
  // endless loop.
  while (node.mux->push_sink.load() != nullptr && sent < 200) {
    ++sent;
    Mux::notify_push_event(*node.mux, sent, output_event(sent, chunk));
  }
  EXPECT_FALSE((node.mux->push_sink.load() != nullptr)) << "the node kept queueing pushes nobody reads";
  // The cut must not come early: at least push_backlog_limit bytes were handed over before the
  // sink went away.
  EXPECT_GE(sent * std::int64_t(chunk.size()), push_backlog_limit);
  // Losing the push stream must leave the rest alone: the same connection still answers a file
  // read and stays open.
  auto reply = ask(Read_file_req{"f.txt"}.encode());
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->payload.find("hello over quic"), std::string::npos);
  EXPECT_TRUE(c.is_open());
}

TEST(NodeRpcQuic, DatagramEchoAndRoundTrip) {
  In_process_node node("datagrams");
  ASSERT_TRUE(node.h);
  auto link = node.link();
  ASSERT_TRUE(link);
  auto m = link->datagram_max();
  ASSERT_TRUE(m);
  EXPECT_GT(*m, 1);
  // The reported maximum is not all payload: a payload of exactly that size is refused, while an
  // empty one with the same leading value is sent.
  EXPECT_FALSE(link->send_datagram(7, std::string(std::size_t(*m), 'x')));
  EXPECT_TRUE(link->send_datagram(7, ""));
  std::optional<double> rtt;
  // A datagram may be lost; one of a few probes comes back on loopback.
  for (int i = 0; i < 5 && !rtt; ++i) rtt = link->ping();
  ASSERT_TRUE(rtt);
  EXPECT_GE(*rtt, 0.0);
  link->close();
  // After close, both datagram calls report failure through their return value rather than by
  // throwing, unlike send_and_recv on a closed link.
  EXPECT_FALSE(link->ping());
  EXPECT_FALSE(link->send_datagram(7, ""));
  EXPECT_TRUE(link->is_closed());
}

// The cases fix an order of precedence. An explicit verify setting wins; failing that, a CA or a
// pin keeps verification on; only then can the environment variable turn it off, and only with the
// value "1", as "yes" shows.
TEST(NodeRpcQuic, VerificationDecision) {
  struct Case {
    std::optional<bool> verify;
    bool ca, pin;
    const char* env;
    bool want;
  };
  for (const Case& c : {Case{std::nullopt, false, false, nullptr, true}, Case{std::nullopt, false, false, "1", false},
                        Case{std::nullopt, false, false, "yes", true}, Case{std::nullopt, true, false, "1", true},
                        Case{std::nullopt, false, true, "1", true}, Case{false, true, true, nullptr, false},
                        Case{true, false, false, "1", true}}) {
    Env g("MOX_QUIC_INSECURE", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    EXPECT_EQ(quic_verify_decision(c.verify, c.ca, c.pin), c.want);
  }
}

TEST(NodeRpcQuic, FastLaneReplyDecoder) {
  // Builds the reply by hand, so the decoder is checked against the bytes and not just against its
  // own encoder. The port is little-endian, 4433 becoming 0x51 0x11, and the token and certificate
  // each follow a four-byte little-endian length.
  auto reply = [](std::uint16_t port, std::string tok, std::string pem) {
    std::string r = "\x6b";
    r.push_back(static_cast<char>(port & 0xFF));
    r.push_back(static_cast<char>(port >> 8));
    for (auto* s : {&tok, &pem}) {
      const auto n = static_cast<std::uint32_t>(s->size());
      for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      r += *s;
    }
    return r;
  };
  EXPECT_EQ(decode_fast_lane_reply(reply(4433, "t", "PEM")), (QuicFastLaneOffer{4433, "t", "PEM"}));
  EXPECT_EQ(decode_fast_lane_reply(encode_fast_lane_reply(QuicFastLaneOffer{9, "tok", "pem"})),
            (QuicFastLaneOffer{9, "tok", "pem"}));
  // A usable offer needs a nonzero port, a token and a certificate. The ten-byte cut ends halfway
  // through the certificate's length field, and an error reply must not be taken for an offer
  // either.
  for (const std::string& bad : {reply(0, "t", "PEM"), reply(1, "", "PEM"), reply(1, "t", ""),
                                 reply(1, "t", "PEM").substr(0, 10), std::string("\x6b\x01"), encode_err("no")})
    EXPECT_FALSE(decode_fast_lane_reply(bad));
  EXPECT_EQ(ssh_host_of_target("user@[fe80::1]"), "fe80::1");
  // The host begins after the last @, so a user name may itself contain one.
  EXPECT_EQ(ssh_host_of_target("a@b@box"), "box");
  EXPECT_FALSE(host_is_udp_resolvable(""));
  EXPECT_TRUE(host_is_udp_resolvable("::1"));
}

TEST(NodeRpcQuic, FastLaneMovesAStdioLinkAndClosesIt) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const fs::path root = artifacts("fast_lane");
  write_text(root / "f.txt", "beneath");
  const std::string home = "HOME=" + root.string();
  auto child = std::make_unique<Child>(
      std::vector<std::string>{node_bin, "serve", "--stdio", "--ephemeral", "--root", root.string()},
      std::vector<std::string>{home});
  ASSERT_GT(child->pid, 0);
  // Kept for the descriptors and for the exit check at the end; child still owns the process.
  Child* raw = child.get();
  auto client = of_fds("ssh://box", raw->from, raw->to, [] {});
  ASSERT_TRUE(client) << client.error();
  Link_ptr stdio = (*client)->link();
  // Offers are reused: the same port, token and certificate.
  const std::string first = stdio->send_and_recv(nullptr, 5000, std::string(1, '\x6a'));
  const std::string second = stdio->send_and_recv(nullptr, 5000, std::string(1, '\x6a'));
  ASSERT_TRUE(decode_fast_lane_reply(first)) << first;
  EXPECT_EQ(first, second);
  {
    // The override lasts only for this block. With it in place the upgrade hands back the very
    // link it was given, so the real upgrade below starts from an untouched stdio link.
    Env g("MOX_NO_QUIC", std::string("1"));
    EXPECT_EQ(try_upgrade_to_quic("127.0.0.1", stdio), stdio);
  }
  bool beneath_closed = false;
  // As an ssh process does when it ends: the node's standard input closes and the node ends.
  stdio->close = [&beneath_closed, raw] {
    beneath_closed = true;
    ::close(raw->to);
    raw->to = -1;
  };
  // The stdio link's close was replaced before this call, because the upgraded link takes over
  // closing the link beneath it.
  Link_ptr quic = try_upgrade_to_quic("127.0.0.1", stdio);
  ASSERT_NE(quic, stdio);
  EXPECT_EQ(quic->transport, "quic");
  EXPECT_EQ(quic->endpoint, stdio->endpoint);
  auto qc = make_client(quic);
  auto got = read_file(*qc, "f.txt");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "beneath");
  // Closing the client closes the QUIC link, which runs the replaced close above. That shuts the
  // node's standard input, and the node is then expected to exit by itself.
  qc->close();
  EXPECT_TRUE(beneath_closed);
  EXPECT_TRUE(poll_until([&] { return raw->exited(); })) << "the node under the fast lane did not end";
}

TEST(NodeRpcQuic, ASignalledStdioNodeLeavesNoStagedCertificate) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  for (const int sig : {SIGTERM, SIGINT}) {
    const fs::path root = artifacts("signalled_" + std::to_string(sig));
    const fs::path tmp = root / "tmp";
    fs::create_directories(tmp);
    // Counts staged certificate directories by their name prefix. TMPDIR points the node at this
    // private directory, so other processes' temporary files are not counted.
    auto staged = [&tmp] {
      int n = 0;
      for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().starts_with("mox-tls-")) ++n;
      return n;
    };
    Child node({node_bin, "serve", "--stdio", "--ephemeral", "--root", root.string()},
               {"HOME=" + root.string(), "TMPDIR=" + tmp.string()});
    ASSERT_GT(node.pid, 0);
    auto client = of_fds("ssh://box", node.from, node.to, [] {});
    ASSERT_TRUE(client) << client.error();
    // Asking for an offer makes the node set up its fast lane, key and certificate included.
    // Without this request there would be nothing staged to leave behind.
    const std::string offer = (*client)->link()->send_and_recv(nullptr, 5000, std::string(1, '\x6a'));
    ASSERT_TRUE(decode_fast_lane_reply(offer)) << offer;
    EXPECT_EQ(staged(), 0) << "the fast lane's key and certificate stay on disk once its TLS context has them";
    ::kill(node.pid, sig);
    ASSERT_TRUE(poll_until([&] { return node.exited(); }));
    // The node must die of the signal itself, not exit with a code of its own, so that its parent
    // sees the true cause.
    EXPECT_TRUE(WIFSIGNALED(node.status) && WTERMSIG(node.status) == sig) << "status " << node.status;
    EXPECT_EQ(staged(), 0) << "signal " << sig << " left the staged certificate directory";
  }
}

TEST(NodeRpcQuic, FastLaneAfterStopRefuses) {
  auto mux = Mux::create(artifacts("fast_lane_stop").string(), false);
  Link_config cfg;
  cfg.mux = mux.get();
  // A port setting that is not a number must not stop the lane: the offer below still succeeds
  // with a real port.
  Env g("MOX_QUIC_PORT", std::string("not-a-port"));
  Quic_fast_lane lane(cfg, nullptr);
  auto a = lane.offer();
  ASSERT_TRUE(a) << a.error();
  EXPECT_GT(a->port, 0);
  // A second offer repeats the token, so the running lane is reused and clients holding the first
  // offer stay valid.
  EXPECT_EQ(lane.offer()->token, a->token);
  lane.stop();
  // Once stopped, the lane answers with the shutdown error instead of starting again for a late
  // request.
  EXPECT_EQ(lane.offer().error(), msg_server_shutting_down);
  Mux::request_shutdown(*mux);
}

TEST(NodeRpcQuic, ServeCommandOverQuic) {
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  const fs::path root = artifacts("serve_cmd");
  write_text(root / "f.txt", "served");
  auto id = Mox_quic::generate_self_signed_cert();
  ASSERT_TRUE(id);
  write_text(root / "cert.pem", id->cert_pem);
  write_text(root / "key.pem", id->key_pem);
  const std::string home = "HOME=" + root.string();
  {
    // A certificate without its key is a usage error: the process ends with status 2 rather than
    // serving.
    Child half({node_bin, "serve", "--quic", "--cert", (root / "cert.pem").string(), "--root", root.string()}, {home});
    ASSERT_TRUE(poll_until([&] { return half.exited(); }));
    EXPECT_TRUE(WIFEXITED(half.status) && WEXITSTATUS(half.status) == 2);
  }
  Child node({node_bin, "serve", "--quic", "--listen", "127.0.0.1:0", "--token", "secret-tok", "--cert",
              (root / "cert.pem").string(), "--key", (root / "key.pem").string(), "--root", root.string()},
             {home});
  // The node prints its address first and the certificate fingerprint second, so the two reads
  // must stay in this order.
  const std::string banner = node.read_line();
  const std::string fp = node.read_line();
  const auto at = banner.find("over QUIC/UDP on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  // 27 is the length of the text searched for above, so the number starts right behind it; stoi
  // stops at the first character that is not a digit.
  const int port = std::stoi(banner.substr(at + 27));
  EXPECT_EQ(fp, "mox-node QUIC cert BLAKE3: " + Mox_quic::cert_fingerprint_hex(id->cert_pem));
  const std::string ep = "quic://secret-tok@127.0.0.1:" + std::to_string(port);
  // A value of "1" inherited from the environment would switch verification off, and the
  // connection that has to fail below could then succeed.
  Env g("MOX_QUIC_INSECURE", std::nullopt);
  auto untrusted = connect_endpoint_direct({}, ep);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(connect_error_text(untrusted.error()).starts_with("QUIC handshake failed")) << connect_error_text(untrusted.error());
  Endpoint_opts opts;
  // The certificate is self-signed, so handing it over as the CA is enough for the same endpoint
  // to verify.
  opts.quic_ca_pem = id->cert_pem;
  auto c = connect_endpoint_direct(opts, ep);
  ASSERT_TRUE(c) << connect_error_text(c.error());
  EXPECT_TRUE(std::holds_alternative<Connect_report::Quic>(c->second));
  auto got = read_file(*c->first, "f.txt");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "served");
  // A file of several chunks, whose reads the node serves side by side, comes back in order.
  std::string big(2 * Vfs9p::iounit + 3, '\0');
  // The fixed seed makes a failure repeatable, and random bytes make swapped chunks show up. The
  // size gives two full chunks and a last one of three bytes.
  std::mt19937 rng(3);
  for (auto& ch : big) ch = static_cast<char>(rng());
  write_text(root / "big.bin", big);
  c->first->vfs()->read_ahead_after = {};
  auto whole = read_file(*c->first, "big.bin");
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_TRUE(*whole == big);
  c->first->close();
}

}  // namespace
