// The whole UI bridge with real programs: a Janet panel program run as a job of a real
// `mox-node serve`, its MOX_SOCK the node multiplexer's bridge. Without a desktop the node's
// mirror answers it; a real `mox desktop --headless` whose workspace daemon connects the node
// relays its requests and its panels appear there, kept to the node's own panels and events. A
// desktop played by the test through the node RPC shows the pass limit, replies that events never
// take, and the fall-back to the mirror when it falls quiet.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <format>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mox_proto/wire.hpp"
#include "node_desktop_fixture.hpp"
#include "test_paths.hpp"

namespace {

using namespace node_desktop;

// The panel program: one command per line on its standard input, one answer line per command
// appended to prog.out ("<command> <answer>"), every answer the natives' own result or error.
constexpr std::string_view panel_program = R"((def c (mox/ipc-connect))
(defn say [line] (with [f (file/open "prog.out" :a)] (file/write f line "\n")))
(defn attempt [f] (try (string (f)) ([e] (string "error: " e))))
(defn titles [ps] (string/join (map |(string ($ :id) "=" ($ :title)) ps) ","))
(defn events []
  (def seen @[])
  (while true
    (def ev (mox/ipc-poll-event c 0))
    (unless ev (break))
    (array/push seen (string (ev :type) ":" (ev :cmd) "@" (ev :panel-id))))
  (string/join seen ","))
(loop [line :iterate (file/read stdin :line)]
  (def [cmd arg] (string/split " " (string/trim line) 0 2))
  (say (string cmd " "
    (case cmd
      "open" (attempt |(mox/ipc-panel-open c :right :half "NODE APP" :neutral :prose (string arg "  Del | ") (string arg " body\n") false))
      "panels" (attempt |(titles (mox/ipc-panels c)))
      "status" (attempt |(mox/ipc-set-status c arg))
      "clip" (attempt |((mox/ipc-get-clipboard c) :data))
      "subscribe" (attempt |(mox/ipc-subscribe c "node-program"))
      "events" (events)
      "unknown"))))
)";

// A program that writes all its requests at once and then reads as many replies.
constexpr std::string_view burst_program = R"(import os, socket, struct, sys
want = int(sys.argv[1])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["MOX_SOCK"])
s.sendall(open("burst.bin", "rb").read())
buf, n = b"", 0
while n < want:
    chunk = s.recv(4096)
    if not chunk: break
    buf += chunk
    while len(buf) >= 4 and len(buf) >= 4 + struct.unpack_from("<I", buf)[0]:
        buf = buf[4 + struct.unpack_from("<I", buf)[0]:]
        n += 1
open("burst.out", "w").write(str(n) + "\n")
)";

std::vector<std::string> split_on(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (auto next = text.find(sep); next != std::string::npos; at = next + 1, next = text.find(sep, at))
    out.push_back(text.substr(at, next - at));
  out.push_back(text.substr(at));
  return out;
}

std::string frame(const std::string& payload) {
  std::string out;
  Mox_proto::add_u32(out, static_cast<std::int64_t>(payload.size()));
  return out + payload;
}

// A desktop that polls the node's bridge on a link of its own, at the pace of a desktop's tick,
// until it goes; what it took is kept.
class Poller {
 public:
  explicit Poller(Node_rpc::NodeClient& link)
      : thread_([this, &link](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto got = Node_rpc::mux_exchange_ui_bridge(link, {});
            {
              std::lock_guard lock(mu_);
              ++exchanges_;
              if (got) ups_.insert(ups_.end(), got->begin(), got->end());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  int exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  std::vector<Mux::MuxUiUp> ups() {
    std::lock_guard lock(mu_);
    return ups_;
  }

 private:
  std::mutex mu_;
  int exchanges_ = 0;
  std::vector<Mux::MuxUiUp> ups_;
  std::jthread thread_;
};

class CommandsUiBridge : public Node_desktop {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Node_desktop::SetUp());
    if (IsSkipped()) return;
    std::ofstream(node_root() / "prog.janet") << panel_program;
    std::ofstream(node_root() / "burst.py") << burst_program;
  }

  void start_program() { program_ = spawn(std::format("'{}' janet run prog.janet 2> prog.err", mox_.string()), true); }
  void tell(const std::string& command) {
    ASSERT_TRUE(Node_rpc::mux_write_stdin(client(), static_cast<std::uint32_t>(program_), command + "\n", false));
    ++told_;
  }
  // The program's answer to the command told last, without the command's name.
  std::string answer() {
    std::vector<std::string> lines;
    eventually([&] { return (lines = lines_of(slurp(node_root() / "prog.out"))).size() >= told_; });
    if (lines.size() < told_) return "(no answer) " + slurp(node_root() / "prog.err");
    auto& l = lines[told_ - 1];
    return l.substr(std::min(l.find(' ') + 1, l.size()));
  }
  std::string ask(const std::string& command) {
    tell(command);
    return answer();
  }

  // The test as the desktop: the up frames the node pushes to this link, one list per push.
  void take_pushes() {
    client().set_push_handler([this](std::string_view p) {
      if (p.size() < 3 || static_cast<std::uint8_t>(p[0]) != 0x67) return;
      auto n = Mox_proto::rd_u16(p, 1);
      if (!n) return;
      std::vector<Mux::MuxUiUp> ups;
      std::size_t off = n->next;
      for (unsigned i = 0; i < n->value; ++i) {
        auto u = Mux::rd_ui_up(p, off);
        if (!u) return;
        ups.push_back(std::move(u->value));
        off = u->next;
      }
      pushes_.push_back(std::move(ups));
    });
  }
  using Relayed = std::optional<std::pair<std::int64_t, Panel_ipc::PanelIpcRequest>>;
  using Pick = std::function<bool(const Panel_ipc::PanelIpcRequest&)>;
  static Relayed find_request(const std::vector<Mux::MuxUiUp>& ups, const Pick& pick) {
    for (auto& u : ups)
      if (auto* r = std::get_if<Mux::Ui_request>(&u))
        if (auto q = Panel_ipc::decode_req(r->bytes); q && pick(*q)) return std::pair{r->conn_id, *q};
    return std::nullopt;
  }
  // Waits for a pushed request the predicate picks: (connection id, request).
  Relayed pushed(const Pick& pick) {
    Relayed got;
    eventually([&] {
      client().poll_pushes();
      for (auto& push : pushes_)
        if (auto r = find_request(push, pick)) got = r;
      return got.has_value();
    });
    return got;
  }
  // Polls the bridge by exchanges on a link until the predicate picks a request.
  static Relayed polled(Node_rpc::NodeClient& on, const Pick& pick) {
    Relayed got;
    eventually([&] {
      auto ups = Node_rpc::mux_exchange_ui_bridge(on, {});
      return ups && (got = find_request(*ups, pick)).has_value();
    });
    return got;
  }
  // The program's node is `mox-node serve --stdio`, whose link takes pushes.
  void use_stdio_node() {
    stdio_node_.emplace(MOX_BINARY_DIR + "/bin/mox-node", node_root().string());
    const int r = std::exchange(stdio_node_->from, -1), w = std::exchange(stdio_node_->to, -1);
    auto c = Node_rpc::of_fds("stdio", r, w, [r, w] {
      ::close(r);
      ::close(w);
    });
    ASSERT_TRUE(c) << c.error();
    stdio_client_ = std::move(*c);
  }
  Node_rpc::NodeClient& client() override { return stdio_client_ ? *stdio_client_ : Node_desktop::client(); }
  void TearDown() override {
    if (stdio_client_) stdio_client_->close();
    stdio_client_.reset();
    stdio_node_.reset();
    Node_desktop::TearDown();
  }
  std::string job_output(std::int64_t job) {
    auto out = Node_rpc::mux_read_job_output(client(), static_cast<std::uint32_t>(job), 4096);
    return out ? out->text : out.error().text;
  }
  void down(std::vector<Mux::MuxUiDown> frames) { ASSERT_TRUE(Node_rpc::mux_exchange_ui_bridge(client(), frames)); }
  static Mux::MuxUiDown deliver(std::int64_t conn, const Panel_ipc::PanelIpcMessage& m) {
    return Mux::Ui_message{conn, Panel_ipc::encode_msg(m)};
  }

  std::int64_t program_ = -1;
  std::size_t told_ = 0;
  std::vector<std::vector<Mux::MuxUiUp>> pushes_;
  std::optional<Stdio_node> stdio_node_;
  std::unique_ptr<Node_rpc::NodeClient> stdio_client_;
};

TEST_F(CommandsUiBridge, TheNodeMirrorAnswersUntilADesktopConnectsThenTheDesktopDoesAndShowsTheProgramsPanel) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  // No desktop: the node's mirror gives panel ids from 1000 and lists what it holds.
  auto offline = ask("open Offline");
  ASSERT_EQ(offline, "1000") << offline;
  EXPECT_EQ(ask("panels"), "1000=Offline");
  EXPECT_EQ(ask("status nobody reads this"), "true");

  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_NO_FATAL_FAILURE(connect_box());

  // Relayed now: the desktop gives the id, and the panel is on the desktop.
  std::optional<std::int64_t> online;
  ASSERT_TRUE(eventually([&] {
    auto a = ask("open Online");
    if (a.starts_with("error")) return false;
    online = std::stoll(a);
    return std::ranges::any_of(panels(), [&](auto& p) { return p.panel_id == *online && p.title == "Online"; });
  })) << "the program's panel did not reach the desktop: " << slurp(node_root() / "prog.out");
  EXPECT_EQ(std::get<msg::Panel>(call(req::Get_panel{*online})).panel.body, "Online body\n");
}

// A program on the node sees only its host's panels and their events: a panel of the desktop's own
// host is neither listed nor reported to it.
TEST_F(CommandsUiBridge, ANodeProgramListsAndHearsOnlyItsHostsPanels) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  const auto local = open_local("LocalNotes");
  ASSERT_NO_FATAL_FAILURE(connect_box());
  const auto tree = panel_with("hello.txt")->panel_id;

  std::int64_t own = -1;
  ASSERT_TRUE(eventually([&] {
    auto a = ask("open Mine");
    own = a.starts_with("error") ? -1 : std::stoll(a);
    return own >= 0 && std::ranges::any_of(panels(), [&](auto& p) { return p.panel_id == own; });
  })) << slurp(node_root() / "prog.out");

  auto listed = ask("panels");
  std::map<std::int64_t, std::string> by_id;
  for (auto& entry : split_on(listed, ',')) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) by_id[std::stoll(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  EXPECT_EQ(by_id[own], "Mine") << listed;
  EXPECT_TRUE(by_id.contains(tree)) << "the node's tree is its host's: " << listed;
  EXPECT_FALSE(by_id.contains(local)) << "a local panel was listed: " << listed;
  EXPECT_EQ(listed.find("LocalNotes"), std::string::npos) << listed;

  ASSERT_EQ(ask("subscribe"), "true");
  // Events reach a subscriber in order: the local panel's word goes first, so had it been passed
  // on it would be seen before the word on the program's own panel.
  exec(local, "false");
  exec(own, "true");
  std::string heard;
  ASSERT_TRUE(eventually([&] {
    heard += ask("events") + ",";
    return heard.find(std::format("exec:true@{}", own)) != std::string::npos;
  })) << heard;
  EXPECT_EQ(heard.find("exec:false"), std::string::npos) << "an event of a local panel reached the node: " << heard;

  // Closing: the program hears of its own panel, gone from the desktop by then, and not of the
  // local one closed before it.
  call(req::Close_panel{local});
  call(req::Close_panel{own});
  ASSERT_TRUE(eventually([&] {
    heard += ask("events") + ",";
    return heard.find(std::format("closed:@{}", own)) != std::string::npos;
  })) << heard;
  EXPECT_EQ(heard.find(std::format("closed:@{},", local)), std::string::npos) << heard;
}

// The test plays a desktop on a link that takes the node's pushes, so it sees each pass's frames:
// one pass relays at most 16 requests of a program; an event delivered while a request waits leaves
// that request its own reply.
TEST_F(CommandsUiBridge, APushedDesktopGetsSixteenRequestsAPassAndAnEventLeavesAWaitingRequestItsReply) {
  ASSERT_NO_FATAL_FAILURE(use_stdio_node());
  take_pushes();
  ASSERT_NO_FATAL_FAILURE(down({}));
  ASSERT_NO_FATAL_FAILURE(start_program());

  // Twenty requests written at once come up as 16 in one push and 4 in the next.
  {
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += frame(Panel_ipc::encode_req(req::Set_status{std::format("burst {}", i)}));
    std::ofstream(node_root() / "burst.bin", std::ios::binary) << burst;
  }
  const auto burst_job = spawn("python3 burst.py 20 2>&1", false);
  auto last = pushed([](auto& q) {
    auto* s = std::get_if<req::Set_status>(&q);
    return s && s->text == "burst 19";
  });
  ASSERT_TRUE(last) << "the burst was not relayed; pushes: " << pushes_.size() << "; the program said: " << job_output(burst_job);
  std::vector<std::size_t> per_push;
  for (auto& push : pushes_) {
    auto n = std::ranges::count_if(push, [&](auto& u) {
      auto* r = std::get_if<Mux::Ui_request>(&u);
      return r && r->conn_id == last->first;
    });
    if (n > 0) per_push.push_back(static_cast<std::size_t>(n));
  }
  EXPECT_EQ(per_push, (std::vector<std::size_t>{16, 4}));
  std::vector<Mux::MuxUiDown> oks(20, deliver(last->first, msg::Ok{}));
  ASSERT_NO_FATAL_FAILURE(down(oks));
  EXPECT_TRUE(eventually([&] { return slurp(node_root() / "burst.out") == "20\n"; })) << job_output(burst_job);

  // An exec event while the program waits for the clipboard: the event goes through, and the
  // clipboard reply still answers the request.
  tell("clip");
  auto clip = pushed([](auto& q) { return std::holds_alternative<req::Get_clipboard>(q); });
  ASSERT_TRUE(clip);
  ASSERT_NO_FATAL_FAILURE(down({deliver(clip->first, msg::Exec_event{std::nullopt, "Look", "", "", 0, 0})}));
  ASSERT_NO_FATAL_FAILURE(down({deliver(clip->first, msg::Clipboard{"text/plain", "pasted"})}));
  EXPECT_EQ(answer(), "pasted");
  EXPECT_EQ(ask("events"), "exec:Look@");
}

// The test plays a desktop that polls a TCP node and falls quiet with a request of the program's
// in hand: the mirror answers it, and the desktop's reply that comes late is dropped instead of
// answering the program's next request.
TEST_F(CommandsUiBridge, AQuietDesktopIsStoodInForByTheMirrorAndItsLateReplyIsDropped) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_EQ(ask("status before any desktop"), "true");
  auto desk = Node_client_link::connect(node_->endpoint());
  ASSERT_TRUE(desk) << desk.error();
  auto& desktop = (*desk)->client();
  const Pick waiting = [](auto& q) {
    auto* s = std::get_if<req::Set_status>(&q);
    return s && s->text == "waiting";
  };
  Relayed taken;
  {
    Poller poller(desktop);
    ASSERT_TRUE(eventually([&] { return poller.exchanges() > 0; }));
    tell("status waiting");
    ASSERT_TRUE(eventually([&] { return (taken = find_request(poller.ups(), waiting)).has_value(); }))
        << "the request never reached the polling desktop";
  }
  EXPECT_EQ(answer(), "true") << "the mirror did not answer for the quiet desktop";

  ASSERT_TRUE(Node_rpc::mux_exchange_ui_bridge(desktop, {deliver(taken->first, msg::Error{"late reply"})}));
  tell("status after");
  // Whether the desktop or, should it be slow, the mirror answers, the answer is this request's.
  auto after = polled(desktop, [](auto& q) {
    auto* s = std::get_if<req::Set_status>(&q);
    return s && s->text == "after";
  });
  if (after) {
    ASSERT_TRUE(Node_rpc::mux_exchange_ui_bridge(desktop, {deliver(after->first, msg::Ok{})}));
  }
  EXPECT_EQ(answer(), "true") << "the late reply answered the next request";
  desktop.close();
}

}  // namespace
