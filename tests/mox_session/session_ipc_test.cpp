// The server pass over a real listener, one pass at a time: budgets, dropped clients, broadcasts
// and the live-run debounce of the frame tick.

#include <gtest/gtest.h>

#include "mox_native/window_recorder.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_session/session_ipc.hpp"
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
