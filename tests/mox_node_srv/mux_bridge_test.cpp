// The UI bridge with real programs' connections: offline answers, relaying to a polling desktop,
// the fall-back to the mirror, canvas frames and input through a real Shm_chan, pushes, and a
// desktop polling through a node link.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "mox_node_srv/mux/bridge.hpp"
#include "mox_node_srv/mux/mirror.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mux_fixture.hpp"

namespace {

using namespace Mux;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
namespace Shm = Mox_native_core::Shm_chan;
using mux_test::eventually;

// A program speaking panel IPC to the bridge, as one run with MOX_SOCK would.
struct Program {
  Ipc::Conn conn;
  explicit Program(const std::string& addr) : conn(Ipc::connect(addr).value_or(Ipc::Conn{})) {}
  void send(const Panel_ipc::PanelIpcRequest& r) { EXPECT_TRUE(Ipc::send(conn, Panel_ipc::encode_req(r))); }
  std::optional<Panel_ipc::PanelIpcMessage> reply(int timeout_ms = 20'000) {
    auto r = Ipc::recv(conn, timeout_ms);
    auto* m = std::get_if<Ipc::Message>(&r);
    if (!m) return std::nullopt;
    return Panel_ipc::decode_msg(m->bytes);
  }
};

class MuxBridge : public mux_test::Mux_fixture {
 protected:
  std::string addr_file;
  MuxBridge() {
    env.set("MOX_MUX_DIR", tmp.path());
    addr_file = tmp.path() + "/last-ui.addr";
  }
  // No desktop served from the start: the start grace is over before the thread begins.
  std::string offline_bridge() {
    mux->last_exchange.store(1.0);
    auto a = ensure_ui_bridge(*mux);
    EXPECT_TRUE(a);
    return a.value_or("");
  }
  // A desktop that polls until the frames it waits for arrive.
  std::vector<MuxUiUp> poll_until(const std::function<bool(const std::vector<MuxUiUp>&)>& done,
                                  std::vector<MuxUiDown> down = {}) {
    std::vector<MuxUiUp> got;
    eventually([&] {
      auto f = exchange_ui_bridge(*mux, std::exchange(down, {}));
      got.insert(got.end(), f.begin(), f.end());
      return done(got);
    });
    return got;
  }
  static bool has_request(const std::vector<MuxUiUp>& fs, std::size_t n = 1) {
    return static_cast<std::size_t>(std::ranges::count_if(
               fs, [](const MuxUiUp& f) { return std::holds_alternative<Ui_request>(f); })) >= n;
  }
  std::size_t unanswered(std::int64_t conn) {
    auto p = peer_lookup(*mux, conn);
    return p ? with_ui_lock(*mux, [&] { return p->unanswered.size(); }) : 0;
  }
  // What a program draws on the channel it was given goes up as its connection's frame.
  void expect_drawn_frame_goes_up(auto& chan, std::int64_t conn, int panel) {
    ASSERT_EQ(Shm::publish_frame(chan, 32, 16, "pixels"), Shm::Publish_result::Ok);
    auto is_frame = [](const MuxUiUp& f) { return std::holds_alternative<Ui_frame>(f); };
    auto frames = poll_until([&](const auto& fs) { return std::ranges::any_of(fs, is_frame); });
    auto it = std::ranges::find_if(frames, is_frame);
    ASSERT_NE(it, frames.end());
    EXPECT_EQ(std::get<Ui_frame>(*it), (Ui_frame{conn, panel, 32, 16, "pixels"}));
  }
};

TEST_F(MuxBridge, ListenerAddressFileAndRestart) {
  auto a = ensure_ui_bridge(*mux);
  ASSERT_TRUE(a) << "no local IPC listener";
  EXPECT_EQ(ensure_ui_bridge(*mux), a);
  EXPECT_EQ(Srv_common::read_file_full(addr_file), *a + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(addr_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close_ui_bridge(*mux);
  EXPECT_FALSE(Srv_common::read_file_full(addr_file));

  auto b = ensure_ui_bridge(*mux);
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  // The file names another bridge now: closing this one leaves it alone.
  ASSERT_TRUE(Srv_common::write_file_atomic(addr_file, "/elsewhere.sock\n"));
  close_ui_bridge(*mux);
  EXPECT_EQ(Srv_common::read_file_full(addr_file), "/elsewhere.sock\n");
}

TEST_F(MuxBridge, JobsGetTheBridgeAsMoxSock) {
  auto s = run("printf '%s\\n' \"$MOX_SOCK\"");
  ASSERT_EQ(wait_exit(s.summary.id), 0);
  auto a = ensure_ui_bridge(*mux);
  ASSERT_TRUE(a);
  auto j = job(s.summary.id);
  EXPECT_EQ(locked([&] { return std::string(j->raw_ring.view()); }), *a + "\n");
}

TEST_F(MuxBridge, OfflineProgramIsAnsweredFromTheMirror) {
  Program p(offline_bridge());
  ASSERT_TRUE(p.conn);
  p.send(req::Open_panel{PanelPlace::Right, mox_workspace::Layout::Half{}, "", PanelAccent::Neutral, PanelMode::Mono,
                         "/off.txt", "hi", true});
  auto r = p.reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Opened>(*r));
  EXPECT_EQ(std::get<msg::Opened>(*r).panel_id, 1000);
  p.send(req::Get_panel{1000});
  r = p.reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Panel>(*r));
  EXPECT_EQ(std::get<msg::Panel>(*r).panel.body, "hi");
  EXPECT_TRUE(with_ui_lock(*mux, [&] { return mux->ui_frames.empty(); }));
}

TEST_F(MuxBridge, PollingDesktopGetsRequestsAndAnswersThem) {
  auto addr = offline_bridge();
  locked([&] { return apply_ui_req_locked(*mux, true, req::Open_panel{PanelPlace::Right, mox_workspace::Layout::Half{}, "",
                                                                       PanelAccent::Neutral, PanelMode::Mono, "/d.txt", "", false}); });
  (void)exchange_ui_bridge(*mux, {});
  Program p(addr);
  ASSERT_TRUE(p.conn);
  auto frames = poll_until([](const auto& fs) {
    return std::ranges::any_of(fs, [](const MuxUiUp& f) { return std::holds_alternative<Ui_connected>(f); });
  });
  ASSERT_FALSE(frames.empty());
  auto conn = std::get<Ui_connected>(frames.back()).conn_id;

  p.send(req::Set_body{1000, "relayed body", false, 0});
  frames = poll_until([](const auto& fs) { return has_request(fs); });
  ASSERT_TRUE(has_request(frames));
  EXPECT_EQ(std::get<Ui_request>(frames.back()).conn_id, conn);
  // Mirrored as it passed, and still waiting for the desktop's answer.
  EXPECT_EQ(locked([&] { return mux->panels.at(0).body; }), "relayed body");
  EXPECT_EQ(unanswered(conn), 1u);
  msg::Panel answer{Panel_ipc::PanelSnapshot{77, "/d.txt", "", PanelAccent::Neutral, PanelMode::Mono, "/d.txt", "", false, 0, 0, 0}};
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(answer)}});
  auto r = p.reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Panel>(*r));
  EXPECT_EQ(unanswered(conn), 0u);
  EXPECT_EQ(locked([&] { return mux->panel_titles.at(77); }), "/d.txt");
}

TEST_F(MuxBridge, EventsNeverTakeAWaitingRequestsReply) {
  auto addr = offline_bridge();
  (void)exchange_ui_bridge(*mux, {});
  Program p(addr);
  p.send(req::Get_clipboard{});
  auto frames = poll_until([](const auto& fs) { return has_request(fs); });
  ASSERT_TRUE(has_request(frames));
  auto conn = std::get<Ui_request>(frames.back()).conn_id;
  msg::Exec_event ev{std::nullopt, "Run", "", "", 0, 0};
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(ev)}});
  EXPECT_EQ(unanswered(conn), 1u);
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(msg::Clipboard{"text/x", "c"})}});
  auto first = p.reply();
  auto second = p.reply();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<msg::Exec_event>(*first));
  ASSERT_TRUE(std::holds_alternative<msg::Clipboard>(*second));
  EXPECT_EQ(std::get<msg::Clipboard>(*second).mime, "text/x");
  EXPECT_EQ(unanswered(conn), 0u);
}

TEST_F(MuxBridge, SilentDesktopFallsBackToTheMirrorAndItsLateReplyIsDropped) {
  auto addr = offline_bridge();
  locked([&] { return apply_ui_req_locked(*mux, true, req::Open_panel{PanelPlace::Right, mox_workspace::Layout::Half{}, "",
                                                                       PanelAccent::Neutral, PanelMode::Mono, "/f.txt", "old", false}); });
  (void)exchange_ui_bridge(*mux, {});
  Program p(addr);
  p.send(req::Append_body{1000, "+once", false});
  auto frames = poll_until([](const auto& fs) { return has_request(fs); });
  ASSERT_TRUE(has_request(frames));
  auto conn = std::get<Ui_request>(frames.back()).conn_id;
  // The desktop stops polling: after 0.9 s the mirror answers, without appending a second time.
  auto r = p.reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Ok>(*r));
  EXPECT_EQ(locked([&] {
              flush_panel_bufs_locked(*mux);
              return mux->panels.at(0).body;
            }),
            "old+once");
  // The desktop comes back with its answer to that request: the program already has one.
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(msg::Ok{})}});
  p.send(req::Get_clipboard{});
  frames = poll_until([](const auto& fs) { return has_request(fs); });
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(msg::Clipboard{"m", "d"})}});
  r = p.reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<msg::Clipboard>(*r)) << "the late reply was forwarded as a second answer";
}

TEST_F(MuxBridge, AtMostSixteenRequestsPerPeerPerPass) {
  auto srv = Ipc::listen();
  ASSERT_TRUE(srv);
  Program p(srv->second);
  auto peer = std::make_shared<Bridge_peer>();
  peer->id = 9;
  ASSERT_TRUE(eventually([&] {
    if (auto c = Ipc::accept(srv->first)) peer->conn = std::move(*c);
    return static_cast<bool>(peer->conn);
  }));
  for (int i = 0; i < 20; ++i) p.send(req::Set_status{std::to_string(i)});
  std::vector<MuxUiUp> collected;
  auto first = drain_reqs(*mux, peer, Serving::live, collected);
  EXPECT_EQ(first.read, reqs_per_peer_pass);
  std::size_t rest = 0;
  ASSERT_TRUE(eventually([&] {
    rest += drain_reqs(*mux, peer, Serving::live, collected).read;
    return rest >= 4;
  }));
  EXPECT_EQ(rest, 4u);
  ASSERT_EQ(collected.size(), 20u);
  EXPECT_EQ(peer->unanswered.size(), 20u);
  auto last = Panel_ipc::decode_req(std::get<Ui_request>(collected.back()).bytes);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<req::Set_status>(*last).text, "19");
}

TEST_F(MuxBridge, FramesAreDeliveredAtMost256AtATime) {
  (void)ensure_ui_bridge(*mux);
  with_ui_lock(*mux, [&] {
    for (int i = 0; i < 300; ++i) queue_ui_frame_locked(*mux, Ui_connected{i});
    return 0;
  });
  auto a = exchange_ui_bridge(*mux, {});
  auto b = exchange_ui_bridge(*mux, {});
  ASSERT_EQ(a.size(), ui_frames_per_delivery);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(std::get<Ui_connected>(a.front()).conn_id, 0);
  EXPECT_EQ(std::get<Ui_connected>(b.back()).conn_id, 299);
  // Canvas frames are refused once 256 frames wait.
  auto sizes = with_ui_lock(*mux, [&] {
    for (int i = 0; i < 256; ++i) queue_ui_frame_locked(*mux, Ui_connected{i});
    queue_ui_frame_locked(*mux, Ui_frame{1, 2, 3, 4, "x"});
    auto canvas_refused = mux->ui_frames.size();
    queue_ui_frame_locked(*mux, Ui_connected{1});
    return std::pair{canvas_refused, mux->ui_frames.size()};
  });
  EXPECT_EQ(sizes, std::pair(std::size_t{256}, std::size_t{257}));
}

TEST_F(MuxBridge, CanvasFramesGoUpAndInputComesDown) {
  auto addr = offline_bridge();
  (void)exchange_ui_bridge(*mux, {});
  Program p(addr);
  p.send(req::Attach_shm{5});
  auto frames = poll_until([](const auto& fs) { return has_request(fs); });
  ASSERT_TRUE(has_request(frames));
  auto conn = std::get<Ui_request>(frames.back()).conn_id;
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(msg::Shm_attached{5, "desktop-side"})}});
  auto r = p.reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Shm_attached>(*r));
  const auto& att = std::get<msg::Shm_attached>(*r);
  if (att.shm_name == "desktop-side") GTEST_SKIP() << "no shared memory here: the desktop's reply was passed on";
  EXPECT_EQ(att.panel_id, 5);
  auto chan = Shm::open(att.shm_name);
  ASSERT_TRUE(chan);
  expect_drawn_frame_goes_up(*chan, conn, 5);
  if (HasFatalFailure()) return;

  Mox_native_core::ShmInputEvent ev{1, 2, 3, 4, 5, 6, 7, 8};
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_input{conn, ev}, Ui_input{conn + 100, ev}});
  std::optional<Mox_native_core::ShmInputEvent> got;
  ASSERT_TRUE(eventually([&] { return (got = Shm::poll_input(*chan)).has_value(); }));
  EXPECT_EQ(*got, ev);
}

TEST_F(MuxBridge, PushSinkReceivesFramesAndARefusingSinkKeepsThem) {
  // The bridge thread may still be inside a sink when the test ends, so what the sinks touch is
  // shared with them rather than left on this stack.
  struct Seen {
    std::mutex lock;
    std::vector<std::string> pushed;
    std::atomic<bool> accept{false};
  };
  auto seen = std::make_shared<Seen>();
  bind_push_sink(*mux, true, 1, [seen](std::string_view f) {
    if (!seen->accept.load()) return false;
    std::lock_guard g(seen->lock);
    seen->pushed.emplace_back(f);
    return true;
  });
  auto addr = ensure_ui_bridge(*mux);
  ASSERT_TRUE(addr);
  Program p(*addr);
  // The refusing sink is unbound and the frame waits for the next delivery.
  ASSERT_TRUE(eventually([&] { return mux->push_sink.load() == nullptr; }));
  EXPECT_FALSE(with_ui_lock(*mux, [&] { return mux->ui_frames.empty(); }));
  seen->accept.store(true);
  bind_push_sink(*mux, true, 2, [seen](std::string_view f) {
    std::lock_guard g(seen->lock);
    seen->pushed.emplace_back(f);
    return true;
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(seen->lock);
    return !seen->pushed.empty();
  }));
  std::string f;
  {
    std::lock_guard g(seen->lock);
    f = seen->pushed.front();
  }
  unbind_push_sink(*mux, 2);
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(static_cast<std::uint8_t>(f[0]), op_ui_push);
  auto first = rd_ui_up(f, 3);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Ui_connected>(first->value));
}

// A desktop that polls through a node link without pushes (TCP) and misses its polls for a while
// (a loaded machine, a long call on its host's worker) is quiet, not gone, while the link is open:
// the mirror answers the programs, so that none waits on it, and what changes its panels still
// reaches it, its replies then dropped. Once the link ends, the mirror alone answers.
TEST_F(MuxBridge, AQuietDesktopOnAnOpenLinkStillGetsThePanelChangesTheMirrorAnswered) {
  auto addr = offline_bridge();
  locked([&] { return apply_ui_req_locked(*mux, true, req::Open_panel{PanelPlace::Right, mox_workspace::Layout::Half{}, "",
                                                                       PanelAccent::Neutral, PanelMode::Mono, "/f.txt", "old", false}); });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Node_rpc::Link_config cfg;
  cfg.root = tmp.path();
  cfg.writable = true;
  cfg.mux = mux.get();
  std::jthread link([cfg, fd = fds[1]] {
    Node_rpc::serve_connection(cfg, fd);
    ::close(fd);
  });
  int desktop = fds[0];
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{desktop};
  ASSERT_TRUE(Srv_common::read_frame_fd(20'000, desktop)) << "no welcome";
  std::string exchange = Node_rpc::byte_str(Node_rpc::op_byte(Node_rpc::NodeOpcode::mux_exchange_ui_bridge));
  Mox_proto::add_u16(exchange, 0);
  ASSERT_TRUE(Srv_common::write_frame_fd(20'000, desktop, Node_rpc::pack_rpc(1, exchange)));
  auto reply = Srv_common::read_frame_fd(20'000, desktop);
  ASSERT_TRUE(reply);
  auto env = Node_rpc::unpack_rpc(*reply);
  ASSERT_TRUE(env && !env->payload.empty());
  EXPECT_EQ(static_cast<std::uint8_t>(env->payload[0]), Node_rpc::reply_byte(Node_rpc::NodeOpcode::mux_exchange_ui_bridge));

  Program p(addr);
  p.send(req::Append_body{1000, "+sent", false});
  auto frames = poll_until([](const auto& fs) { return has_request(fs); });
  ASSERT_TRUE(has_request(frames));
  auto conn = std::get<Ui_request>(frames.back()).conn_id;
  // From here the desktop's last poll is always a little longer ago than a live desktop's.
  const auto quiet = [&] { mux->last_exchange.store(Srv_common::wall_now() - served_after_exchange_s - 0.1); };
  std::optional<Panel_ipc::PanelIpcMessage> r;
  ASSERT_TRUE(eventually([&] {
    quiet();
    return (r = p.reply(0)).has_value();
  })) << "the program waited on the quiet desktop";
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(*r));
  p.send(req::Append_body{1000, "+while quiet", false});
  ASSERT_TRUE(eventually([&] {
    quiet();
    return (r = p.reply(0)).has_value();
  }));
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(*r));
  EXPECT_EQ(locked([&] {
              flush_panel_bufs_locked(*mux);
              return mux->panels.at(0).body;
            }),
            "old+sent+while quiet")
      << "the mirror applied each change once";

  // The desktop polls again: the change made while it was quiet is there for it, and its replies
  // to both changes reach nobody; the next request's reply is that request's.
  frames = poll_until([](const auto& fs) { return has_request(fs); },
                      {Ui_message{conn, Panel_ipc::encode_msg(msg::Ok{})}});
  ASSERT_TRUE(has_request(frames)) << "the change made while the desktop was quiet never reached it";
  auto relayed = Panel_ipc::decode_req(std::get<Ui_request>(frames.back()).bytes);
  ASSERT_TRUE(relayed && std::holds_alternative<req::Append_body>(*relayed));
  EXPECT_EQ(std::get<req::Append_body>(*relayed).text, "+while quiet");
  p.send(req::Get_clipboard{});
  poll_until([&](const auto& fs) { return has_request(fs); },
             {Ui_message{conn, Panel_ipc::encode_msg(msg::Ok{})}});
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(msg::Clipboard{"m", "d"})}});
  r = p.reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<msg::Clipboard>(*r)) << "a reply to a change the mirror answered reached the program";

  // Without its link the desktop is gone once quiet: the mirror answers and nothing is relayed.
  ::close(std::exchange(desktop, -1));
  ASSERT_TRUE(eventually([&] { return mux->ui_link.load() == 0; })) << "the ended link still holds the desktop";
  quiet();
  p.send(req::Append_body{1000, "+gone", false});
  r = p.reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<msg::Ok>(*r));
  EXPECT_EQ(unanswered(conn), 0u);
}

}  // namespace

// A program that attached its channel while no desktop was served (a desktop busy with a long
// call, say) is made known once one is, with that channel: its frames are not dropped for ever as
// coming from a connection the desktop never heard of.
TEST_F(MuxBridge, AProgramThatStartedUnservedIsAnnouncedWithItsChannelOnceServed) {
  Program p(offline_bridge());
  ASSERT_TRUE(p.conn);
  p.send(req::Attach_shm{5});
  auto r = p.reply();
  ASSERT_TRUE(r && std::holds_alternative<msg::Shm_attached>(*r)) << "no shared memory here";
  const auto att = std::get<msg::Shm_attached>(*r);

  auto frames = poll_until([](const auto& fs) {
    return has_request(fs) && std::ranges::any_of(fs, [](const MuxUiUp& f) { return std::holds_alternative<Ui_connected>(f); });
  });
  auto connected = std::ranges::find_if(frames, [](const MuxUiUp& f) { return std::holds_alternative<Ui_connected>(f); });
  auto asked = std::ranges::find_if(frames, [](const MuxUiUp& f) { return std::holds_alternative<Ui_request>(f); });
  ASSERT_TRUE(connected != frames.end() && asked != frames.end()) << "the desktop never heard of the program";
  EXPECT_LT(connected, asked);
  auto conn = std::get<Ui_connected>(*connected).conn_id;
  EXPECT_EQ(std::get<Ui_request>(*asked).conn_id, conn);
  auto q = Panel_ipc::decode_req(std::get<Ui_request>(*asked).bytes);
  ASSERT_TRUE(q && std::holds_alternative<req::Attach_shm>(*q));
  EXPECT_EQ(std::get<req::Attach_shm>(*q).panel_id, 5);

  // The desktop's answer is the bridge's: the program's next reply is its own.
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(msg::Shm_attached{5, "desktop-side"})}});
  EXPECT_EQ(unanswered(conn), 0u);
  p.send(req::Get_clipboard{});
  ASSERT_TRUE(has_request(poll_until([](const auto& fs) { return has_request(fs); })));
  (void)exchange_ui_bridge(*mux, std::vector<MuxUiDown>{Ui_message{conn, Panel_ipc::encode_msg(msg::Clipboard{"m", "d"})}});
  r = p.reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<msg::Clipboard>(*r)) << "the program was handed the bridge's answer";

  // What the program draws on the channel it kept goes up as that connection's.
  auto chan = Shm::open(att.shm_name);
  ASSERT_TRUE(chan);
  expect_drawn_frame_goes_up(*chan, conn, 5);
}
