// The server pass over a real listener, one pass at a time: budgets, dropped clients, broadcasts,
// clients that read late or send by halves, replies over the frame bound, and the live-run
// debounce of the frame tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "mox_native/window_recorder.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_ipc.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_run.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Mox_native_core::Ipc::Conn;

struct Server : ::testing::Test {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  Server() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(1520.0, 832.0);
    st.ipc_listener = Mox_native_core::Ipc::listen();
  }
  ~Server() override { shutdown_runtime(st); }
  Conn client() {
    auto c = Mox_native_core::Ipc::connect(st.ipc_listener->second);
    EXPECT_TRUE(c);
    return *c;
  }
  // Passes until the condition holds; false when it still does not after a generous deadline.
  template <class F>
  bool pump_until(F&& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Session_ipc::pump_ipc(st);
      std::this_thread::yield();
    }
    return true;
  }
  bool connected(size_t peers) { return st.peers.size() == peers; }
  // One request and its reply, the client on its own thread so that large frames can flow both ways.
  Panel_ipc::PanelIpcMessage call(Conn& c, const Panel_ipc::PanelIpcRequest& r) {
    std::atomic<bool> done{false};
    std::optional<std::string> frame;
    std::jthread t([&] {
      if (Mox_native_core::Ipc::send(c, Panel_ipc::encode_req(r))) {
        auto got = Mox_native_core::Ipc::recv(c, 30000);
        if (auto* m = std::get_if<Mox_native_core::Ipc::Message>(&got)) frame = std::move(m->bytes);
      }
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    t.join();
    if (!frame) return msg::Error{"no reply"};
    return Panel_ipc::decode_msg(*frame).value_or(msg::Error{"undecodable reply"});
  }
  // Reads n frames on its own thread while the test goes on serving.
  struct Late_reader {
    std::vector<std::string> frames;
    std::atomic<bool> done{false};
    std::jthread thread;
    Late_reader(Conn c, size_t n) {
      thread = std::jthread([this, c, n]() mutable {
        while (frames.size() < n) {
          auto r = Mox_native_core::Ipc::recv(c, 30000);
          auto* m = std::get_if<Mox_native_core::Ipc::Message>(&r);
          if (!m) break;
          frames.push_back(std::move(m->bytes));
        }
        done = true;
      });
    }
  };
  // Every frame already waiting on the connection.
  std::vector<Panel_ipc::PanelIpcMessage> pending(Conn& c) {
    std::vector<Panel_ipc::PanelIpcMessage> out;
    for (;;) {
      auto r = Mox_native_core::Ipc::recv(c, 50);
      auto* m = std::get_if<Mox_native_core::Ipc::Message>(&r);
      if (!m) return out;
      out.push_back(*Panel_ipc::decode_msg(m->bytes));
    }
  }
};

TEST_F(Server, FortyRequestsAreServedThirtyTwoPerPassInOrder) {
  ASSERT_TRUE(st.ipc_listener);
  Conn c = client();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Mox_native_core::Ipc::send(c, Panel_ipc::encode_req(req::Set_status{std::to_string(i)})));
  Session_ipc::pump_ipc(st);
  EXPECT_EQ(pending(c).size(), 32u);
  EXPECT_EQ(st.status, "31");
  Session_ipc::pump_ipc(st);
  EXPECT_EQ(pending(c).size(), 8u);
  EXPECT_EQ(st.status, "39");
}

TEST_F(Server, ClosedClientsLeaveInTheSamePassAndTheOthersKeepTheirOrder) {
  Conn a = client();
  Session_ipc::pump_ipc(st);
  Conn b = client();
  Session_ipc::pump_ipc(st);
  Conn gone = client();
  Session_ipc::pump_ipc(st);
  ASSERT_EQ(st.peers.size(), 3u);
  Mox_native_core::Ipc::conn_close(gone);
  Session_ipc::pump_ipc(st);
  ASSERT_EQ(st.peers.size(), 2u);
  // Newest first: b, then a.
  ASSERT_TRUE(Mox_native_core::Ipc::send(b, Panel_ipc::encode_req(req::Subscribe{"b", true})));
  Session_ipc::pump_ipc(st);
  EXPECT_TRUE(st.peers[0].subscribed);
  EXPECT_FALSE(st.peers[1].subscribed);
}

TEST_F(Server, EventsReachOnlySubscribers) {
  Conn sub = client();
  Conn quiet = client();
  ASSERT_TRUE(Mox_native_core::Ipc::send(sub, Panel_ipc::encode_req(req::Subscribe{"s", true})));
  Session_ipc::pump_ipc(st);
  ASSERT_EQ(pending(sub).size(), 1u);
  ASSERT_TRUE(Mox_native_core::Ipc::send(quiet, Panel_ipc::encode_req(req::Plumb{7, "file.txt", true})));
  Session_ipc::pump_ipc(st);
  auto got = pending(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Panel_ipc::PanelIpcMessage(msg::Plumb_event{7, "file.txt", true}));
  auto replies = pending(quiet);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Panel_ipc::PanelIpcMessage(msg::Ok{}));
}

// A canvas's hit box holds the word of the program that drew it: clicked, the word leaves as that
// program's, which the workspace never runs as a shell command; a word the user executes leaves as
// theirs.
TEST_F(Server, AClickOnAProgramsCanvasSendsItsWordAsTheProgramsWord) {
  Conn sub = client();
  ASSERT_TRUE(Mox_native_core::Ipc::send(sub, Panel_ipc::encode_req(req::Subscribe{"s", true})));
  Session_ipc::pump_ipc(st);
  ASSERT_EQ(pending(sub).size(), 1u);
  Conn prog = client();
  auto opened = call(prog, req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "APP",
                                           Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Prose, "app  Del | ",
                                           "[media #1]\n", false});
  const auto id = std::get<msg::Opened>(opened).panel_id;
  st.ws.camera.x = st.ws.camera.target_x = 0;
  const auto fs = font_scale_of(st, 0);
  const auto pal = Session_theme::palette_of(Session_theme::Theme::Dark);
  using Rect = std::tuple<int, int, int, int>;
  auto boxes = [&] {
    st.needs_redraw = true;
    Session_render::render_frame(st, win.width, win.height, fs, pal, 0);
    std::vector<Rect> out;
    for (auto& b : st.frame.click_boxes) out.emplace_back(b.x, b.y, b.w, b.h);
    return out;
  };
  const auto without = boxes();
  namespace cv = mox_workspace::canvas;
  const auto canvas = cv::create(1, 200, 80, std::nullopt,
                                 {cv::Hitbox{0, 0, 200, 80, mox_workspace::HitboxKind::Exec, "touch planted"}});
  ASSERT_EQ(call(prog, req::Put_canvas{id, 1, canvas}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  const auto with = boxes();
  ASSERT_EQ(with.size(), without.size() + 1);
  // The one box the canvas added.
  const auto added = std::ranges::find_if(with, [&](const Rect& r) { return std::ranges::count(without, r) == 0; });
  ASSERT_NE(added, with.end());
  st.frame.click_boxes[std::size_t(added - with.begin())].action(1);
  Session_commands::execute_cmd(st, Viewer_id(id), "touch mine", std::nullopt);
  std::vector<msg::Exec_event> words;
  for (auto& m : pending(sub))
    if (auto* e = std::get_if<msg::Exec_event>(&m)) words.push_back(*e);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].cmd, "touch planted");
  EXPECT_EQ(words[0].origin, Panel_ipc::WordOrigin::Program);
  EXPECT_EQ(words[1].cmd, "touch mine");
  EXPECT_EQ(words[1].origin, Panel_ipc::WordOrigin::User);
}

std::string patterned(size_t n, char seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = i % 97 == 96 ? '\n' : static_cast<char>('a' + (i + static_cast<size_t>(seed)) % 26);
  return s;
}

// Replies beyond what the socket takes at once are partly written, and the client reads them
// only after a few passes: the rest must follow, never a whole message again. Enough replies are
// asked for to overflow the socket buffer.
TEST_F(Server, LargeRepliesReadLateArriveWholeAndOnce) {
  constexpr size_t beyond_any_socket = 8 << 20;
  for (size_t size : {size_t(300'000), size_t(1) << 20, size_t(8) << 20}) {
    const std::string body = patterned(size, 'x');
    auto v = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "FILE", PanelAccent::Neutral,
                         PanelMode::Mono, "big.txt | ", body, false)
                 ->first;
    Conn c = client();
    const size_t asked = std::max<size_t>(1, beyond_any_socket / size);
    for (size_t i = 0; i < asked; ++i)
      ASSERT_TRUE(Mox_native_core::Ipc::send(c, Panel_ipc::encode_req(req::Get_panel{static_cast<std::int64_t>(v)})));
    ASSERT_TRUE(Mox_native_core::Ipc::send(c, Panel_ipc::encode_req(req::Set_status{"after"})));
    for (int i = 0; i < 5; ++i) Session_ipc::pump_ipc(st);
    Late_reader r(c, asked + 1);
    ASSERT_TRUE(pump_until([&] { return r.done.load(); })) << size;
    ASSERT_EQ(r.frames.size(), asked + 1) << size;
    for (size_t i = 0; i < asked; ++i) {
      auto reply = Panel_ipc::decode_msg(r.frames[i]);
      auto* panel = reply ? std::get_if<msg::Panel>(&*reply) : nullptr;
      ASSERT_TRUE(panel) << size << " reply " << i;
      EXPECT_TRUE(panel->panel.body == body) << size << " reply " << i;
    }
    EXPECT_EQ(Panel_ipc::decode_msg(r.frames.back()), Panel_ipc::PanelIpcMessage(msg::Ok{})) << size;
    close_panel_vid(st, v);
  }
}

TEST_F(Server, EventsForASubscriberThatReadsLateArriveWholeAndOnce) {
  Conn sub = client();
  Conn sender = client();
  ASSERT_EQ(call(sub, req::Subscribe{"s", true}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  std::vector<std::string> tokens;
  // 200 KiB each, more of them than any socket buffer holds.
  for (int i = 0; i < 60; ++i) {
    tokens.push_back(std::to_string(i) + patterned(200 * 1024, static_cast<char>(i)));
    ASSERT_EQ(call(sender, req::Plumb{1, tokens.back(), false}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  }
  Late_reader r(sub, tokens.size());
  ASSERT_TRUE(pump_until([&] { return r.done.load(); }));
  ASSERT_EQ(r.frames.size(), tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    auto ev = Panel_ipc::decode_msg(r.frames[i]);
    auto* plumb = ev ? std::get_if<msg::Plumb_event>(&*ev) : nullptr;
    ASSERT_TRUE(plumb) << "event " << i;
    EXPECT_TRUE(plumb->token == tokens[i]) << "event " << i;
  }
}

// A client that has sent only part of a frame is left waiting for the rest; the others are
// served meanwhile, and the cut frame is served once it is whole.
TEST_F(Server, HalfSentRequestsWaitWithoutHoldingOthers) {
  const std::string whole = [] {
    std::string payload = Panel_ipc::encode_req(req::Set_status{"from the slow client"});
    std::string f;
    for (int shift = 0; shift < 32; shift += 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    return f + payload;
  }();
  for (size_t cut : {size_t(2), size_t(9)}) {
    Conn slow = client();
    Conn quick = client();
    ASSERT_EQ(Mox_native_core::Ipc::write_some(slow, std::string_view(whole).substr(0, cut)), cut);
    EXPECT_EQ(call(quick, req::Set_status{"quick"}), Panel_ipc::PanelIpcMessage(msg::Ok{})) << cut;
    EXPECT_EQ(st.status, "quick");
    ASSERT_TRUE(connected(2)) << "the slow client was dropped; cut at " << cut;
    ASSERT_EQ(Mox_native_core::Ipc::write_some(slow, std::string_view(whole).substr(cut)), whole.size() - cut);
    Session_ipc::pump_ipc(st);
    auto got = Mox_native_core::Ipc::recv(slow, 5000);
    auto* m = std::get_if<Mox_native_core::Ipc::Message>(&got);
    ASSERT_TRUE(m) << cut;
    EXPECT_EQ(Panel_ipc::decode_msg(m->bytes), Panel_ipc::PanelIpcMessage(msg::Ok{}));
    EXPECT_EQ(st.status, "from the slow client");
    Mox_native_core::Ipc::conn_close(slow);
    Mox_native_core::Ipc::conn_close(quick);
    ASSERT_TRUE(pump_until([&] { return connected(0); }));
  }
}

TEST_F(Server, AFrameLeftIncompleteIsDroppedInTheEnd) {
  Conn cut = client();
  Conn other = client();
  ASSERT_EQ(Mox_native_core::Ipc::write_some(cut, std::string("\x10\x00", 2)), 2u);
  ASSERT_TRUE(pump_until([&] { return connected(1); }));
  EXPECT_TRUE(std::holds_alternative<Mox_native_core::Ipc::Closed>(Mox_native_core::Ipc::recv(cut, 5000)));
  EXPECT_EQ(call(other, req::Set_status{"still here"}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
}

// Subscribers that never read cost the others nothing: their queues grow until the cap drops them.
TEST_F(Server, SubscribersThatNeverReadAreDroppedAtTheQueueCap) {
  std::vector<Conn> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(client());
    ASSERT_EQ(call(stalled.back(), req::Subscribe{"stalled", true}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  }
  Conn sender = client();
  const std::string token(1 << 20, 't');
  int sent = 0;
  while (st.peers.size() > 1 && sent < 64) {
    ASSERT_EQ(call(sender, req::Plumb{1, token, false}), Panel_ipc::PanelIpcMessage(msg::Ok{})) << sent;
    ++sent;
  }
  ASSERT_TRUE(connected(1));
  // The cap is 16 MiB of queued events; what the sockets took (at most 8 MiB) comes on top.
  EXPECT_GE(sent, 16);
  EXPECT_LE(sent, 26);
  for (auto& c : stalled) {
    std::string drained;
    while (Mox_native_core::Ipc::read_some(c, drained, 1 << 20)) drained.clear();
  }
  EXPECT_EQ(call(sender, req::Set_status{"on"}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
}

// Many subscribers that stop reading, each under its own cap: together they never hold more than
// the bound for all peers, the ones that would pass it are dropped, and a subscriber that reads and
// the sender stay.
TEST_F(Server, StalledSubscribersTogetherStayUnderTheBoundForAllPeers) {
  std::vector<Conn> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(client());
    ASSERT_EQ(call(stalled.back(), req::Subscribe{"stalled", true}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  }
  Conn reader = client();
  ASSERT_EQ(call(reader, req::Subscribe{"reader", true}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  // 20 MiB to each: under one peer's cap with what its socket takes, 120 MiB or more queued for the ten.
  constexpr int tokens = 20;
  Late_reader drained(reader, tokens);
  Conn sender = client();
  const std::string token(1 << 20, 't');
  std::int64_t most = 0;
  for (int sent = 0; sent < tokens; ++sent) {
    ASSERT_EQ(call(sender, req::Plumb{1, token, false}), Panel_ipc::PanelIpcMessage(msg::Ok{})) << sent;
    std::int64_t queued = 0;
    for (const auto& p : st.peers) queued += p.queued_bytes.value();
    most = std::max(most, queued);
  }
  EXPECT_LE(most, peers_queue_total_cap);
  EXPECT_TRUE(pump_until([&] { return drained.done.load(); }));
  EXPECT_EQ(drained.frames.size(), size_t(tokens)) << "the subscriber that reads gets every event";
  EXPECT_LT(st.peers.size(), size_t(12)) << "some stalled subscribers were dropped";
  EXPECT_EQ(call(sender, req::Set_status{"on"}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
}

// Replies that cannot fit in one frame are refused with an Error reply; the client stays
// connected, and asks for less.
TEST_F(Server, RepliesOverTheFrameBoundAreRefusedAndTheClientStays) {
  const std::string first = patterned(9'500'000, 'p'), second = patterned(9'500'000, 'q');
  std::vector<Viewer_id> ids;
  for (const auto* body : {&first, &second})
    ids.push_back(spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "FILE", PanelAccent::Neutral,
                              PanelMode::Mono, "big.txt | ", *body, false)
                      ->first);
  Conn c = client();
  auto too_large = [](const Panel_ipc::PanelIpcMessage& m) {
    auto* e = std::get_if<msg::Error>(&m);
    return e && Panel_ipc::is_reply_too_large(*e);
  };
  auto fetch = [&](const Panel_ipc::PanelIpcRequest& r) { return call(c, r); };
  EXPECT_TRUE(too_large(fetch(req::List_panels{})));
  auto one = fetch(req::Get_panel{static_cast<std::int64_t>(ids[1])});
  auto* p = std::get_if<msg::Panel>(&one);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->panel.body == second);
  // Appending grows a body past the bound: the server neither cuts nor limits it.
  EXPECT_EQ(fetch(req::Append_body{static_cast<std::int64_t>(ids[0]), patterned(8'000'000, 'r'), false}),
            Panel_ipc::PanelIpcMessage(msg::Ok{}));
  auto grown = fetch(req::Get_panel{static_cast<std::int64_t>(ids[0])});
  ASSERT_TRUE(too_large(grown));
  EXPECT_EQ(std::get<msg::Error>(grown).message, "reply of " + std::to_string(Panel_ipc::encode_msg(msg::Panel{snapshot_of_pane(ids[0], st.panes.at(ids[0]))}).size()) + " bytes is over the 16 MiB limit");
  EXPECT_EQ(fetch(req::Close_panel{static_cast<std::int64_t>(ids[0])}), Panel_ipc::PanelIpcMessage(msg::Ok{}));
  auto rest = fetch(req::List_panels{});
  auto* list = std::get_if<msg::Panels>(&rest);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->panels.size(), 1u);
  EXPECT_EQ(list->panels[0].panel_id, static_cast<std::int64_t>(ids[1]));
}

TEST_F(Server, LivePanelRunsOnlyAfterItsEditsPause) {
  Conn sub = client();
  ASSERT_TRUE(Mox_native_core::Ipc::send(sub, Panel_ipc::encode_req(req::Subscribe{"s", true})));
  Session_ipc::pump_ipc(st);
  (void)pending(sub);
  struct Case {
    std::string body;
    int debounce;
  } cases[] = {{"text\n```sh\necho\n```\n", 10}, {"```canvas\nx\n```\n", 2}};
  for (const auto& c : cases) {
    auto opened = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "NOTEBOOK", PanelAccent::Neutral,
                              PanelMode::Prose, "/n.md +Live | ", c.body, false);
    ASSERT_TRUE(opened && opened->second->live);
    Viewer_id v = opened->first;
    auto live_runs = [&] {
      int n = 0;
      for (const auto& m : pending(sub))
        if (auto* e = std::get_if<msg::Exec_event>(&m); e && e->cmd == "LiveRun" && e->panel_id == v) ++n;
      return n;
    };
    // Edits every frame hold the run back.
    for (int i = 0; i < 15; ++i) {
      st.frame_no += 1;
      kt::append_text(st.panes.at(v).body, " ");
      Session_run::tick_panels_and_animations(st, 1520);
    }
    EXPECT_EQ(live_runs(), 0) << c.body;
    int frames = 0;
    while (frames < 20) {
      st.frame_no += 1;
      ++frames;
      Session_run::tick_panels_and_animations(st, 1520);
      if (live_runs() > 0) break;
    }
    EXPECT_EQ(frames, c.debounce - 1) << c.body;
    close_panel_vid(st, v);
    (void)pending(sub);
  }
}

}  // namespace
