// A whole desktop session in a thread of the test, with clients speaking the panel IPC protocol over
// the real UI socket. The window is the recording stand-in: no GPU is needed to serve requests.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "reply_limit.hpp"
#include "mox_native/window_recorder.hpp"
#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_session/session_ipc.hpp"
#include "mox_session/session_render.hpp"
#include "mox_platform/fiber.hpp"
#include "mox_session/session_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = Panel_ipc::msg;
namespace req = Panel_ipc::req;
using namespace std::chrono_literals;

struct Temp_root {
  fs::path dir;
  Temp_root() {
    char tmpl[] = "/tmp/mox_session_XXXXXX";
    dir = mkdtemp(tmpl);
    // The desktop reads and writes its settings here, never the user's own file.
    setenv("MOX_SETTINGS_FILE", (dir / "settings.cfg").c_str(), 1);
  }
  ~Temp_root() { fs::remove_all(dir); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A session running until it is told to quit; its result is kept for the test to check.
struct Desktop {
  Mox_native::Recording_window win;
  Temp_root root;
  std::optional<std::expected<void, Mox_native::Open_error>> result;
  std::string address;
  std::atomic<bool> ended{false};
  std::thread thread;

  explicit Desktop(std::optional<int> max_frames = std::nullopt) {
    thread = std::thread([this, max_frames] {
      Session_run::Hooks hooks;
      hooks.ops = &win.ops();
      result = Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt,
                                root.dir.string(), true, max_frames, hooks);
      ended = true;
    });
    // The marker is written once the workspace daemon has seeded, which beside a full parallel run
    // can take a minute: the wait ends when the marker is whole (its line ended) or the session has
    // ended, and the bound is only for a session that hangs. A run limited to a few frames may end
    // before anyone looks.
    fs::path marker = root.dir / ".mox_sock";
    std::string m;
    for (auto limit = std::chrono::steady_clock::now() + 200s; std::chrono::steady_clock::now() < limit;
         std::this_thread::sleep_for(5ms)) {
      m = read_all(marker);
      if ((!m.empty() && m.back() == '\n') || ended) break;
    }
    if (!m.empty() && m.back() == '\n') m.pop_back();
    address = m;
  }
  ~Desktop() {
    if (thread.joinable()) {
      // Twice: the first Exit only warns when a panel holds unsaved changes.
      if (auto c = connect())
        for (int i = 0; i < 2; ++i) (void)Panel_ipc::call_sync(*c, req::Trigger_exec{std::nullopt, "Exit"}, Test_waits::reply_limit_ms);
      thread.join();
    }
  }
  std::optional<Mox_native_core::Ipc::Conn> connect() const { return Mox_native_core::Ipc::connect(address); }
};

template <class T>
T reply_as(const Panel_ipc::Call_result& r) {
  EXPECT_TRUE(r.has_value());
  if (!r) return T{};
  auto* v = std::get_if<T>(&*r);
  EXPECT_NE(v, nullptr) << "reply tag " << int(Panel_ipc::message_tag(*r));
  return v ? *v : T{};
}

req::Open_panel open_req(Panel_ipc::PanelMode mode, std::string tag, std::string body) {
  return req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{}, "FILE",
                         Panel_ipc::PanelAccent::Neutral, mode, std::move(tag), std::move(body), false};
}

TEST(Session_run, MarkerIsPrivateAndNamesThePrivateSocketUntilTeardown) {
  fs::path marker;
  {
    Desktop d;
    ASSERT_FALSE(d.address.empty());
    marker = d.root.dir / ".mox_sock";
    struct stat m{}, s{}, dir{};
    ASSERT_EQ(lstat(marker.c_str(), &m), 0);
    EXPECT_EQ(m.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(d.address.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(fs::path(d.address).parent_path().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_STREQ(getenv("MOX_SOCK"), d.address.c_str());
    auto c = d.connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(reply_as<msg::Ok>(Panel_ipc::call_sync(*c, req::Trigger_exec{std::nullopt, "Quit"}, Test_waits::reply_limit_ms)), msg::Ok{});
    d.thread.join();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_TRUE(d.result->has_value());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(d.address));
    EXPECT_TRUE(d.win.closed);
  }
}

TEST(Session_run, FrameLimitEndsTheLoopAndTearsDown) {
  for (int frames : {0, 5}) {
    Desktop d(frames);
    d.thread.join();
    ASSERT_TRUE(d.result.has_value());
    EXPECT_TRUE(d.result->has_value());
    EXPECT_FALSE(fs::exists(d.root.dir / ".mox_sock"));
    // The first pass draws (a new desktop needs a picture); idle passes after it draw nothing.
    EXPECT_EQ(d.win.all<Mox_native::Rec_present>().size(), frames == 0 ? 0u : 1u);
  }
}

TEST(Session_run, WindowThatCannotOpenIsReturnedAndNothingStarts) {
  Mox_native::Recording_window win;
  win.open_fails = true;
  Temp_root root;
  Session_run::Hooks hooks;
  hooks.ops = &win.ops();
  auto r = Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt,
                            root.dir.string(), true, 3, hooks);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(root.dir / ".mox_sock"));
}

TEST(Session_run, SettingsFileGivesTheThemeAndKeepsWhatTheDesktopDoesNotKnow) {
  Desktop d;  // settles the settings path under its own root
  std::string path = (d.root.dir / "settings.cfg").string();
  auto w = Workspace_cfg::defaults();
  w.theme = Srv_common::Theme::Light;
  w = Workspace_cfg::upsert_saved_host(w, "box", "tcp://box:4433");
  ASSERT_TRUE(Workspace_cfg::save_res(path, w));

  Mox_native::Recording_window win;
  std::optional<Panel_ipc::Theme> seen;
  fs::create_directories(d.root.dir / "second");
  std::thread t([&] {
    Session_run::Hooks hooks;
    hooks.ops = &win.ops();
    (void)Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt,
                           (d.root.dir / "second").string(), true, std::nullopt, hooks);
  });
  std::optional<Mox_native_core::Ipc::Conn> c;
  fs::path marker = d.root.dir / "second" / ".mox_sock";
  for (int i = 0; i < 2000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(1ms);
  std::string addr = read_all(marker);
  if (!addr.empty()) addr.pop_back();
  c = Mox_native_core::Ipc::connect(addr);
  ASSERT_TRUE(c);
  seen = reply_as<msg::Desktop_state>(Panel_ipc::call_sync(*c, req::Get_desktop_state{}, Test_waits::reply_limit_ms)).state.theme;
  (void)Panel_ipc::call_sync(*c, req::Trigger_exec{std::nullopt, "Theme dark"}, Test_waits::reply_limit_ms);
  (void)Panel_ipc::call_sync(*c, req::Trigger_exec{std::nullopt, "Exit"}, Test_waits::reply_limit_ms);
  t.join();
  EXPECT_EQ(seen, Panel_ipc::Theme::Light);
  auto after = Workspace_cfg::load(path);
  EXPECT_EQ(after.theme, Srv_common::Theme::Dark);
  ASSERT_EQ(after.saved_hosts.size(), 1u);
  EXPECT_EQ(after.saved_hosts[0].alias, "box");
}

TEST(Session_run, RemoteDesktopMarksItsEndpointAndLabelsItsPanels) {
  Mox_native::Recording_window win;
  Temp_root root;
  Session_run::Hooks hooks;
  hooks.ops = &win.ops();
  std::string marker;
  std::uint32_t node = 0;
  std::string label;
  hooks.render = [&](Session_state::SessionState& st, int, int, const Session_theme::FontScale&,
                     const Session_theme::Palette&, int) {
    marker = read_all(root.dir / ".mox_remote");
    node = st.node_id;
    label = st.host_label;
    st.needs_redraw = false;
  };
  auto r = Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt,
                            Session_run::Remote{"quic://box:4433", "[quic://box:4433 · box]"}, root.dir.string(), true,
                            2, hooks);
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(marker, "quic://box:4433\n");
  EXPECT_EQ(node, 2u);
  EXPECT_EQ(label, "[quic://box:4433 · box]");
  EXPECT_FALSE(fs::exists(root.dir / ".mox_remote"));
}

TEST(Session_run, ExceptionFromTheLoopStillTearsDownAndReachesTheCaller) {
  Mox_native::Recording_window win;
  Temp_root root;
  Session_run::Hooks hooks;
  hooks.ops = &win.ops();
  bool marker_seen = false;
  hooks.render = [&](Session_state::SessionState&, int, int, const Session_theme::FontScale&,
                     const Session_theme::Palette&, int) {
    marker_seen = fs::exists(root.dir / ".mox_sock");
    throw std::runtime_error("renderer failed");
  };
  EXPECT_THROW((void)Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt,
                                      root.dir.string(), true, 10, hooks),
               std::runtime_error);
  EXPECT_TRUE(marker_seen);
  EXPECT_FALSE(fs::exists(root.dir / ".mox_sock"));
  EXPECT_TRUE(win.closed);
}

TEST(Session_run, ClientOpensEditsMovesAndClosesPanelsOverTheSocket) {
  Desktop d;
  auto c = d.connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(reply_as<msg::Ok>(Panel_ipc::call_sync(*c, req::Subscribe{"test", true}, Test_waits::reply_limit_ms)), msg::Ok{});
  std::vector<std::int64_t> ids;
  for (auto mode : {Panel_ipc::PanelMode::Prose, Panel_ipc::PanelMode::Mono, Panel_ipc::PanelMode::Dir}) {
    auto o = reply_as<msg::Opened>(Panel_ipc::call_sync(*c, open_req(mode, (d.root.dir / ("p" + std::to_string(ids.size()))).string() + "  Put | ", "x"), Test_waits::reply_limit_ms));
    EXPECT_GT(o.panel_id, 0);
    ids.push_back(o.panel_id);
  }
  EXPECT_EQ(reply_as<msg::Ok>(Panel_ipc::call_sync(*c, req::Set_body{ids[1], "hello\nworld", true, 5}, Test_waits::reply_limit_ms)), msg::Ok{});
  auto snap = reply_as<msg::Panel>(Panel_ipc::call_sync(*c, req::Get_panel{ids[1]}, Test_waits::reply_limit_ms)).panel;
  EXPECT_EQ(snap.body, "hello\nworld");
  EXPECT_TRUE(snap.dirty);
  EXPECT_EQ(snap.caret, 5);
  EXPECT_EQ(snap.mode, Panel_ipc::PanelMode::Mono);
  EXPECT_EQ(snap.title, (d.root.dir / "p1").string());

  auto listed = reply_as<msg::Panels>(Panel_ipc::call_sync(*c, req::List_panels{}, Test_waits::reply_limit_ms)).panels;
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].panel_id, ids[0]);

  Panel_ipc::PanelIpcRequest move = req::Layout_panel{Panel_ipc::layout_op::Consume{ids[2]}};
  EXPECT_EQ(reply_as<msg::Ok>(Panel_ipc::call_sync(*c, move, Test_waits::reply_limit_ms)), msg::Ok{});
  auto ds = reply_as<msg::Desktop_state>(Panel_ipc::call_sync(*c, req::Get_desktop_state{}, Test_waits::reply_limit_ms)).state;
  ASSERT_EQ(ds.slots.size(), 3u);
  EXPECT_EQ(ds.sys_tag, "Apps  New  Exit | ");
  auto slot_of = [&](std::int64_t id) {
    return *std::ranges::find_if(ds.slots, [&](const auto& s) { return s.panel_id == id; });
  };
  EXPECT_EQ(slot_of(ids[2]).col, slot_of(ids[1]).col);
  EXPECT_EQ(slot_of(ids[2]).row, 1);

  std::vector<Panel_ipc::PanelIpcMessage> events;
  auto closed = Panel_ipc::call_with_events(*c, req::Close_panel{ids[0]}, 2000,
                                            [&](const Panel_ipc::PanelIpcMessage& m) { events.push_back(m); });
  EXPECT_EQ(reply_as<msg::Ok>(closed), msg::Ok{});
  // The closed event is broadcast while the request is handled, so it precedes the reply.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Panel_ipc::PanelIpcMessage(msg::Closed_event{ids[0]}));
  EXPECT_EQ(reply_as<msg::Error>(Panel_ipc::call_sync(*c, req::Get_panel{ids[0]}, Test_waits::reply_limit_ms)).message, "unknown panel_id");

  // A word the desktop does not handle reaches the subscriber as an exec event.
  events.clear();
  EXPECT_EQ(reply_as<msg::Ok>(Panel_ipc::call_with_events(*c, req::Trigger_exec{ids[1], "Put"}, 2000,
                                                          [&](const auto& m) { events.push_back(m); })),
            msg::Ok{});
  ASSERT_EQ(events.size(), 1u);
  auto* ex = std::get_if<msg::Exec_event>(&events[0]);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->cmd, "Put");
  EXPECT_EQ(ex->panel_id, ids[1]);
  EXPECT_EQ(ex->origin, Panel_ipc::WordOrigin::User);
  // A program's word leaves as a program's, for the subscriber to keep from the shell.
  events.clear();
  (void)Panel_ipc::call_with_events(*c, req::Trigger_exec{ids[1], "touch x", Panel_ipc::WordOrigin::Program}, 2000,
                                    [&](const auto& m) { events.push_back(m); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<msg::Exec_event>(events[0]).origin, Panel_ipc::WordOrigin::Program);
}

TEST(Session_run, EightClientsTenThousandRequestsAnsweredInOrder) {
  Desktop d;
  constexpr int clients = 8, rounds = 625, window = 25;  // 8 x 625 x 2 = 10,000 requests
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      auto c = d.connect();
      if (!c) return void(++failures);
      auto o = Panel_ipc::call_sync(*c, open_req(Panel_ipc::PanelMode::Mono, "c" + std::to_string(k) + " | ", ""), Test_waits::reply_limit_ms);
      auto* opened = o ? std::get_if<msg::Opened>(&*o) : nullptr;
      if (!opened) return void(++failures);
      std::int64_t id = opened->panel_id;
      // Pipelined: a window of appends and reads goes out before the replies are read back.
      for (int base = 0; base < rounds; base += window) {
        for (int i = base; i < base + window; ++i) {
          Mox_native_core::Ipc::send(*c, Panel_ipc::encode_req(req::Append_body{id, std::to_string(i) + ",", false}));
          Mox_native_core::Ipc::send(*c, Panel_ipc::encode_req(req::Get_panel{id}));
        }
        for (int i = base; i < base + window; ++i) {
          auto a = Mox_native_core::Ipc::recv(*c, 5000);
          auto b = Mox_native_core::Ipc::recv(*c, 5000);
          auto* am = std::get_if<Mox_native_core::Ipc::Message>(&a);
          auto* bm = std::get_if<Mox_native_core::Ipc::Message>(&b);
          if (!am || !bm) return void(++failures);
          auto ok = Panel_ipc::decode_msg(am->bytes);
          auto snap = Panel_ipc::decode_msg(bm->bytes);
          auto* p = snap ? std::get_if<msg::Panel>(&*snap) : nullptr;
          if (!ok || !std::holds_alternative<msg::Ok>(*ok) || !p ||
              !("," + p->panel.body).ends_with("," + std::to_string(i) + ","))
            ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

int raw_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Requests that change nothing leave the pass idle, so its sleep watches the sockets; those that
// one pass could not serve wait in the client's buffer, not in its socket, and must still be served
// although the socket has nothing more to read.
TEST(Session_run, ReadOnlyRequestsBeyondOnePassAreAllAnsweredOnAnIdleDesktop) {
  Desktop d;
  auto conn = d.connect();
  ASSERT_TRUE(conn);
  const int fd = mox_ipc_conn_fd(conn->raw());
  ASSERT_GE(fd, 0);
  constexpr int requests = 4 * Session_ipc::peer_budget + 3;
  std::string burst;
  for (int i = 0; i < requests; ++i) {
    std::string payload = Panel_ipc::encode_req(req::List_panels{});
    for (int b = 0; b < 4; ++b) burst.push_back(static_cast<char>(payload.size() >> (8 * b)));
    burst += payload;
  }
  ASSERT_EQ(write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  int answered = 0;
  for (; answered < requests; ++answered) {
    auto r = Mox_native_core::Ipc::recv(*conn, 10000);
    auto* m = std::get_if<Mox_native_core::Ipc::Message>(&r);
    if (!m) break;
    auto reply = Panel_ipc::decode_msg(m->bytes);
    if (!reply || !std::holds_alternative<msg::Panels>(*reply)) break;
  }
  EXPECT_EQ(answered, requests);
}

TEST(Session_run, MalformedAndOversizedFramesNeverHurtOtherClients) {
  Desktop d;
  auto good = d.connect();
  ASSERT_TRUE(good);
  auto o = reply_as<msg::Opened>(Panel_ipc::call_sync(*good, open_req(Panel_ipc::PanelMode::Prose, "a | ", "body"), Test_waits::reply_limit_ms));

  // Random bytes are answered with "bad request" and the connection stays usable.
  auto junk = d.connect();
  ASSERT_TRUE(junk);
  ASSERT_TRUE(Mox_native_core::Ipc::send(*junk, std::string("\xee\x01\x02\x03", 4)));
  auto r = Mox_native_core::Ipc::recv(*junk, 2000);
  auto* m = std::get_if<Mox_native_core::Ipc::Message>(&r);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Panel_ipc::decode_msg(m->bytes), Panel_ipc::PanelIpcMessage(msg::Error{"bad request"}));
  EXPECT_EQ(reply_as<msg::Panel>(Panel_ipc::call_sync(*junk, req::Get_panel{o.panel_id}, Test_waits::reply_limit_ms)).panel.body, "body");

  // A frame header announcing more than 16 MiB gets the client dropped.
  int fd = raw_connect(d.address);
  ASSERT_GE(fd, 0);
  std::uint32_t len = 16 * 1024 * 1024 + 1;
  unsigned char hdr[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                          static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
  ASSERT_EQ(send(fd, hdr, 4, MSG_NOSIGNAL), 4);
  // The desktop may have dropped the client already: the write then fails, and must not end the
  // test process with SIGPIPE.
  std::string filler(65536, 'x');
  (void)!send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
  char b;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(read(fd, &b, 1), 0);  // closed by the desktop, no reply
  close(fd);

  EXPECT_EQ(reply_as<msg::Panel>(Panel_ipc::call_sync(*good, req::Get_panel{o.panel_id}, Test_waits::reply_limit_ms)).panel.body, "body");
}

TEST(Session_run, HeaderDraggedOntoAnotherColumnInTheFrameLoopArrangesThePanels) {
  Mox_native::Recording_window win{Session_run::window_w, Session_run::window_h};
  Temp_root root;
  Session_run::Hooks hooks;
  hooks.ops = &win.ops();
  hooks.settings = {[] { return Session_state::Settings{}; },
                    [](const Session_state::Settings&) -> std::expected<void, std::string> { return {}; }};
  // The loop's own renderer, with a user's hand: each drawn frame is followed by the next gesture.
  int drawn = 0;
  std::vector<mox_workspace::Viewer_id> opened, order;
  std::string title, status;
  bool preview_label = false;
  hooks.render = [&](Session_state::SessionState& st, int w, int h, const Session_theme::FontScale& fs,
                     const Session_theme::Palette& pal, int busy) {
    ++drawn;
    if (drawn == 1) {
      for (const char* tag : {"/w/a.txt | ", "/w/b.txt | "})
        opened.push_back(Session_state::spawn_panel(st, Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{},
                                                    "FILE", Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Mono,
                                                    tag, "text", false)
                             ->first);
      st.ws.camera.x = st.ws.camera.target_x = 0;
    }
    win.calls.clear();
    Session_render::render_frame(st, w, h, fs, pal, busy);
    for (const auto& t : win.all<Mox_native::Rec_text>())
      preview_label |= !title.empty() && t.text == title + " \u2192 Insert Column Right";
    if (drawn == 1) {
      const Session_render::ClickBox* header = nullptr;
      for (const auto& b : st.frame.click_boxes)
        if (b.viewer_ref && b.viewer_ref->id == opened[0]) header = &b;
      const Session_render::VisiblePanel* target = nullptr;
      for (const auto& v : st.frame.visible_panels)
        if (v.id == opened[1]) target = &v;
      if (!header || !target) return;
      title = header->viewer_ref->title;
      const int sx = header->x + header->w / 2, sy = header->y + header->h / 2;
      const int tx = target->x + target->w * 9 / 10, ty = target->y + target->h / 2;
      win.events = {Mox_native::Mouse_down{sx, sy, 1, 1, 0}, Mox_native::Mouse_move{sx + 6, sy, 1, 0},
                    Mox_native::Mouse_move{tx, ty, 1, 0}};
    } else if (drawn == 2) {
      win.events.push_back(Mox_native::Mouse_up{st.mouse_x, st.mouse_y, 1, 0, 0});
    }
    order.clear();
    for (const auto& v : mox_workspace::Layout::strip_viewers(st.ws)) order.push_back(v.id);
    status = st.status;
  };
  auto r = Session_run::run(Session_run::Clock::system(), std::nullopt, std::nullopt, std::nullopt, root.dir.string(),
                            true, 8, hooks);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(preview_label);
  EXPECT_EQ(order, (std::vector<mox_workspace::Viewer_id>{opened[1], opened[0]}));
  EXPECT_EQ(status, "arranged " + title + " \u2192 Insert Column Right");
}

// A clock that records every wait of the desktop's thread (-1 for a yield) and lets the other
// fibers run instead of waiting. Only the frame loop may wait, so that an idle pass wakes the
// thread once: the workspace daemon is pumped by the passes themselves, not on a beat of its own.
struct Recording_clock {
  std::vector<int> waits;
  std::function<void(int)> on_sleep = [](int) {};
  Session_run::Clock clock() {
    return Session_run::Clock{[this](std::chrono::milliseconds d) -> Fiber::Task<void> {
                                waits.push_back(int(d.count()));
                                on_sleep(int(d.count()));
                                co_await Fiber::yield();
                              },
                              [this]() -> Fiber::Task<void> {
                                waits.push_back(-1);
                                co_await Fiber::yield();
                              }};
  }
};

TEST(Session_run, FramePassesArePacedByWhetherTheyDrewAndHowTheDesktopRuns) {
  // Each pass yields once to the other fibers before its tick, then paces: the first pass draws
  // (a new desktop needs a picture), the later idle ones do not.
  struct Case {
    bool headless;
    std::optional<int> max_frames;
    std::vector<int> waits;
  } cases[] = {
      {true, 4, {-1, 1, -1, 2, -1, 2, -1, 2}},
      {false, 3, {-1, -1, -1, 8, -1, 8}},
      // Without a frame limit the desktop runs until the window asks to quit (queued at the third sleep).
      {true, std::nullopt, {-1, 4, -1, 4, -1, 4, -1, 4}},
  };
  for (const auto& c : cases) {
    Mox_native::Recording_window win;
    Temp_root root;
    Recording_clock rc;
    int sleeps = 0;
    rc.on_sleep = [&](int) {
      if (++sleeps == 3) win.events.push_back(Mox_native::Quit{});
    };
    Session_run::Hooks hooks;
    hooks.ops = &win.ops();
    auto clock = rc.clock();
    auto r = Session_run::run(clock, std::nullopt, std::nullopt, std::nullopt, root.dir.string(), c.headless,
                              c.max_frames, hooks);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(rc.waits, c.waits) << c.headless << " " << c.max_frames.value_or(-1);
  }
}

TEST(Session_run, AHeadlessFrameWaitsWhileTheGpuStillDrawsTheOneBefore) {
  // A headless desktop has no display to pace it: while the window says the frame presented last
  // is still being drawn, passes go on (and answer requests) but draw nothing, however much
  // changed; once it is drawn, what changed meanwhile goes into one frame.
  Mox_native::Recording_window win;
  Temp_root root;
  Recording_clock rc;
  std::vector<std::size_t> presents;
  Session_state::SessionState* seen = nullptr;
  Session_run::Hooks hooks;
  hooks.ops = &win.ops();
  hooks.render = [&](Session_state::SessionState& st, int w, int h, const Session_theme::FontScale& fs,
                     const Session_theme::Palette& pal, int busy) {
    Session_render::render_frame(st, w, h, fs, pal, busy);
    if (!seen) win.frame_pending = true;  // the GPU is still at the first frame
    seen = &st;
  };
  rc.on_sleep = [&](int) {
    presents.push_back(win.all<Mox_native::Rec_present>().size());
    const std::size_t n = presents.size();
    if (seen && n <= 3) {
      seen->status = "change " + std::to_string(n);
      seen->needs_redraw = true;
    }
    if (n == 3) win.frame_pending = false;
    if (n == 6) win.events.push_back(Mox_native::Quit{});  // taken on the pass after
  };
  auto clock = rc.clock();
  auto r = Session_run::run(clock, std::nullopt, std::nullopt, std::nullopt, root.dir.string(), true, std::nullopt,
                            hooks);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(presents, (std::vector<std::size_t>{1, 1, 1, 2, 2, 2, 2}));
  std::vector<std::string> status_texts;
  for (const auto& t : win.all<Mox_native::Rec_text>())
    if (t.text.starts_with("change ")) status_texts.push_back(t.text);
  EXPECT_EQ(status_texts, (std::vector<std::string>{"change 3"}));
}

TEST(Session_run, TickRedrawsWhileAWidgetHoverOrDropdownAnimationRuns) {
  using Session_state::SessionState;
  auto widget = [](double Session_canvas::WidgetAnim::*field, double v, std::int64_t age) {
    return [=](SessionState& st) { st.frame.widget_anims.get(1, 0, "w", st.frame_no - age).*field = v; };
  };
  auto overlay = [](double t) {
    return [=](SessionState& st) {
      Session_render::register_overlay(st.frame.overlays, 1, 0, nullptr, {}, {}, st.frame_no);
      st.frame.overlays.begin()->second.t = t;
    };
  };
  struct Case {
    const char* what;
    std::function<void(SessionState&)> setup;
    bool redraw;
  } cases[] = {
      {"nothing", [](SessionState&) {}, false},
      {"pulse", widget(&Session_canvas::WidgetAnim::pulse, 0.5, 0), true},
      {"pulse of a widget drawn three frames ago", widget(&Session_canvas::WidgetAnim::pulse, 0.5, 3), false},
      {"hover rising", widget(&Session_canvas::WidgetAnim::hover, 0.5, 1), true},
      {"press done", widget(&Session_canvas::WidgetAnim::press, 1.0, 0), false},
      {"toggle sliding", widget(&Session_canvas::WidgetAnim::state, 0.3, 0), true},
      {"divider hover fading", [](SessionState& st) { st.frame.hover_anims["dc:1"] = 0.4; }, true},
      {"divider hovered", [](SessionState& st) { st.frame.hover_anims["dc:1"] = 1.0; }, false},
      {"dropdown fading in", overlay(0.5), true},
      {"dropdown open", overlay(1.0), false},
  };
  for (const auto& c : cases) {
    SessionState st;
    st.ws = *mox_workspace::Layout::create(1520.0, 832.0);
    st.frame_no = 10;
    c.setup(st);
    st.needs_redraw = false;
    Session_run::tick_panels_and_animations(st, 1520);
    EXPECT_EQ(st.needs_redraw, c.redraw) << c.what;
  }
}

TEST(Session_run, EveryHundredEightiethTickDropsWidgetsUnseenForMoreThan240Frames) {
  Session_state::SessionState st;
  st.ws = *mox_workspace::Layout::create(1520.0, 832.0);
  st.frame.widget_anims.get(1, 0, "recent", 0);
  st.frame.widget_anims.get(1, 0, "stale", -61);
  for (std::int64_t f : {179, 180}) {
    st.frame_no = f;
    Session_run::tick_panels_and_animations(st, 1520);
  }
  EXPECT_NE(st.frame.widget_anims.find(1, 0, "recent"), nullptr);
  EXPECT_EQ(st.frame.widget_anims.find(1, 0, "stale"), nullptr);
}

}  // namespace
