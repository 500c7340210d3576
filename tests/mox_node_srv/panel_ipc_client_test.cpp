// The client calls against a scripted fake desktop on a real Unix socket (the desktop itself is
// not part of this library), and find_panel.
#include "mox_node_srv/panel_ipc/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <variant>

#include "reply_limit.hpp"

using namespace Panel_ipc;
namespace Ipc = Mox_native_core::Ipc;
using namespace std::chrono_literals;

namespace {

// The fake desktop runs its script on its own thread against the one client it accepts.
class Fake_desktop {
 public:
  using Script = std::function<void(Ipc::Conn&)>;

  explicit Fake_desktop(Script script) {
    auto l = Ipc::listen();
    if (!l) throw std::runtime_error("listen failed");
    server_ = std::move(l->first);
    auto c = Ipc::connect(l->second);
    if (!c) throw std::runtime_error("connect failed");
    client = std::move(*c);
    thread_ = std::jthread([this, script = std::move(script)] {
      std::optional<Ipc::Conn> peer;
      for (int i = 0; i < 5000 && !(peer = Ipc::accept(server_)); ++i) std::this_thread::sleep_for(1ms);
      if (!peer) return;
      script(*peer);
      done = true;
      // Keep the peer open until the client has finished, unless the script closed it.
      while (!stop_) std::this_thread::sleep_for(1ms);
    });
  }
  ~Fake_desktop() {
    stop_ = true;
    thread_.join();
  }

  Ipc::Conn client;
  std::atomic<bool> done{false};

 private:
  Ipc::Server server_;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// Reads one request frame; true when it decodes as a request.
bool read_request(Ipc::Conn& c) {
  auto got = Ipc::recv(c, 5000);
  auto* m = std::get_if<Ipc::Message>(&got);
  return m && decode_req(m->bytes).has_value();
}

void send_msg(Ipc::Conn& c, const PanelIpcMessage& m) { Ipc::send(c, encode_msg(m)); }

const PanelIpcMessage exec_a = msg::Exec_event{3, "Put", "", "", 0, 0};
const PanelIpcMessage plumb_b = msg::Plumb_event{std::nullopt, "b.txt", false};
const PanelIpcMessage opened = msg::Opened{12};

}  // namespace

TEST(PanelIpcClientFakeDesktop, ReplyAfterTwoEvents) {
  auto script = [](Ipc::Conn& c) {
    if (!read_request(c)) return;
    send_msg(c, exec_a);
    send_msg(c, plumb_b);
    send_msg(c, opened);
  };
  {
    Fake_desktop d(script);
    std::vector<PanelIpcMessage> seen;
    auto r = call_with_events(d.client, req::List_panels{}, Test_waits::reply_limit_ms, [&](const PanelIpcMessage& m) { seen.push_back(m); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, opened);
    EXPECT_EQ(seen, (std::vector{exec_a, plumb_b}));
  }
  {
    Fake_desktop d(script);
    auto r = call_sync(d.client, req::List_panels{}, -1);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, opened);
  }
}

TEST(PanelIpcClientFakeDesktop, DesktopErrorIsAReplyNotATransportError) {
  Fake_desktop d([](Ipc::Conn& c) {
    if (read_request(c)) send_msg(c, msg::Error{"bad request"});
  });
  auto r = call_sync(d.client, req::Get_panel{99}, Test_waits::reply_limit_ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, PanelIpcMessage(msg::Error{"bad request"}));
}

// Events keep coming every 10 ms for up to 5 s but no reply: the call must end at its own
// deadline, long before the stream does.
TEST(PanelIpcClientFakeDesktop, EventsNeverExtendTheDeadline) {
  std::atomic<int> sent{0};
  Fake_desktop d([&](Ipc::Conn& c) {
    if (!read_request(c)) return;
    for (int i = 0; i < 500; ++i) {
      if (!Ipc::send(c, encode_msg(exec_a))) return;  // the client closed the connection
      ++sent;
      std::this_thread::sleep_for(10ms);
    }
  });
  int seen = 0;
  auto r = call_with_events(d.client, req::List_panels{}, 200, [&](const PanelIpcMessage&) { ++seen; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timeout waiting for reply");
  EXPECT_GT(seen, 0);
  // The call closes the connection when it gives up, which ends the stream early: a stream that
  // was sent whole means the call outlived it.
  EXPECT_LT(sent.load(), 500) << "the call outlived the whole event stream";
}

TEST(PanelIpcClientFakeDesktop, TransportFailures) {
  struct Case {
    const char* name;
    Fake_desktop::Script script;
    int timeout_ms;
    std::string want;
  };
  const Case cases[] = {
      {"peer closes", [](Ipc::Conn& c) { if (read_request(c)) Ipc::conn_close(c); }, -1, "connection closed"},
      {"empty frame", [](Ipc::Conn& c) { if (read_request(c)) Ipc::send(c, ""); }, 5000, "malformed IPC reply"},
      {"tag 0x8b", [](Ipc::Conn& c) { if (read_request(c)) Ipc::send(c, "\x8b"); }, 5000, "malformed IPC reply"},
      {"a request instead of a reply", [](Ipc::Conn& c) { if (read_request(c)) Ipc::send(c, "\x04"); }, 5000,
       "malformed IPC reply"},
      {"time-out of 0 ms", [](Ipc::Conn& c) { if (read_request(c)) send_msg(c, opened); }, 0,
       "timeout waiting for reply"},
      {"silence", [](Ipc::Conn& c) { read_request(c); }, 50, "timeout waiting for reply"},
  };
  for (const auto& c : cases) {
    Fake_desktop d(c.script);
    auto r = call_sync(d.client, req::List_panels{}, c.timeout_ms);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(PanelIpcClientFakeDesktop, SendFailsOnAClosedConnection) {
  Fake_desktop d([](Ipc::Conn&) {});
  Ipc::conn_close(d.client);
  auto r = call_sync(d.client, req::List_panels{}, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "send failed");
}

TEST(PanelIpcClientFakeDesktop, OversizedRequestIsRefusedNotMisframed) {
  const std::size_t n = 16 * 1024 * 1024;
  const std::string big(n, 'x');
  struct Case {
    PanelIpcRequest req;
    std::string error;
  } cases[] = {
      {req::Set_body{1, big, false, 0}, "body of 16777216 bytes is over the 16 MiB limit"},
      {req::Append_body{1, big, false}, "body of 16777216 bytes is over the 16 MiB limit"},
      {req::Set_tag{1, big}, "request of " + std::to_string(encode_req(req::Set_tag{1, big}).size()) +
                                 " bytes is over the 16 MiB limit"},
  };
  Fake_desktop d([](Ipc::Conn& c) {
    if (read_request(c)) send_msg(c, msg::Ok{});
  });
  for (const auto& c : cases) {
    auto r = call_sync(d.client, c.req, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // Nothing of them went out: the connection still carries the next call.
  auto ok = call_sync(d.client, req::List_panels{}, Test_waits::reply_limit_ms);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, PanelIpcMessage(msg::Ok{}));
}

// The desktop answers the first request only after the caller gave up. The next call on the same
// connection must never take that late reply as its own.
TEST(PanelIpcClientFakeDesktop, LateReplyIsNeverTakenForTheNextCall) {
  std::atomic<bool> gave_up{false}, late_sent{false};
  Fake_desktop d([&](Ipc::Conn& c) {
    if (!read_request(c)) return;
    gave_up.wait(false);
    send_msg(c, opened);
    late_sent = true;
    late_sent.notify_all();
    if (read_request(c)) send_msg(c, msg::Ok{});
  });
  auto first = call_sync(d.client, req::Open_panel{}, 50);
  gave_up = true;
  gave_up.notify_all();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "timeout waiting for reply");
  late_sent.wait(false);  // the late reply is on its way before the next call starts
  auto second = call_sync(d.client, req::List_panels{}, 1000);
  ASSERT_FALSE(second) << "the late reply was taken for the next call";
  EXPECT_EQ(second.error().message, "send failed");
}

TEST(PanelIpcClientFakeDesktop, HandlerFailurePassesOut) {
  Fake_desktop d([](Ipc::Conn& c) {
    if (!read_request(c)) return;
    send_msg(c, exec_a);
    send_msg(c, opened);
  });
  EXPECT_THROW((void)call_with_events(d.client, req::List_panels{}, Test_waits::reply_limit_ms,
                                [](const PanelIpcMessage&) { throw std::runtime_error("handler"); }),
               std::runtime_error);
  auto next = call_sync(d.client, req::List_panels{}, 1000);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "send failed");
}

namespace {

PanelSnapshot panel_snapshot(std::int64_t id, std::string title, std::string badge = "", std::string tag = "") {
  PanelSnapshot p;
  p.panel_id = id;
  p.title = std::move(title);
  p.badge = std::move(badge);
  p.tag = std::move(tag);
  return p;
}

}  // namespace

TEST(PanelIpcFindPanel, Queries) {
  const std::vector<PanelSnapshot> panels = {
      panel_snapshot(3, "12"),
      panel_snapshot(12, "notes"),
      panel_snapshot(20, "Readme.md.bak", "FILE"),
      panel_snapshot(21, "README", "TEXT"),
      panel_snapshot(22, "scratch", "NOTEBOOK", "scratch Put Get Undo"),
  };
  struct Case {
    const char* query;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"   ", 3},            // blank: the first panel
      {"12", 12},           // an integer is an id, never a title
      {" 0xc\n", 12},       {"+0b1_100", 12}, {"0o14", 12},
      {"7", std::nullopt},  // no panel 7, even though titles might match
      {"readme", 21},       // the exact pass comes before fragments
      {"read", 20},         {"file", 20},     {"notebook", 22},
      {"undo", 22},         // only the tag text holds it
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = find_panel(panels, c.query);
    if (c.want) {
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(got->panel_id, *c.want) << c.query;
    } else {
      EXPECT_FALSE(got) << c.query;
    }
  }
  const std::vector<PanelSnapshot> only_titled_12 = {panel_snapshot(3, "12")};
  EXPECT_FALSE(find_panel(only_titled_12, "12"));
  EXPECT_FALSE(find_panel({}, ""));
  EXPECT_FALSE(find_panel({}, "12"));
  EXPECT_FALSE(find_panel({}, "x"));
}
