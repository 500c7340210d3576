// The daemon core against a scripted desktop on a real Unix socket (the desktop itself is a higher
// library), with its settings file in a temporary directory.
#include "mox_node_srv/daemon/daemon_core.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cctype>
#include <future>

#include "mox_node_srv/srv_common/host_path.hpp"
#include <thread>

#include "srv_common_fixture.hpp"

namespace {

using namespace Daemon_core;
namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Panel_ipc::PanelIpcMessage;
using Panel_ipc::PanelIpcRequest;

using srv_test::eventually;

// Exercises the daemon core's host table, job queues, panel shadow and reconnection without a real
// node or desktop. Remote hosts are mounted over a link that always reports itself disconnected,
// while the desktop is a server thread that records decoded requests and answers with a
// responder's reply. The fixture's state outlives the core built on it. Tests play the daemon
// thread: work queued on the core takes effect when they call drain, so they can check the state
// on both sides of that step.
class No_node final : public Daemon_types::Node_link {
 public:
  explicit No_node(std::string ep, std::string root = "") : ep_(std::move(ep)), root_(std::move(root)) {}
  std::string endpoint() const override { return ep_; }
  bool connected() const override { return false; }
  std::int64_t conn_gen() const override { return 0; }
  std::string announced_root() const override { return root_; }

 private:
  std::string ep_, root_;
};

// A desktop that answers every connection it accepts with the responder, recording the requests.
class Recording_desktop {
 public:
  using Responder = std::function<PanelIpcMessage(const PanelIpcRequest&)>;
  // Throws when no socket can be opened, as a constructor has no result to return. The path is set
  // before the thread starts, so a caller can connect as soon as construction ends.
  explicit Recording_desktop(Responder r) : respond_(std::move(r)) {
    auto l = Ipc::listen();
    if (!l) throw std::runtime_error("listen failed");
    server_ = std::move(l->first);
    path = l->second;
    thread_ = std::jthread([this](std::stop_token st) {
      // The connection threads belong to the accepting thread's own stack, so joining that thread
      // also waits for all of them.
      std::vector<std::jthread> peers;
      while (!st.stop_requested()) {
        auto peer = Ipc::accept(server_);
        // An attempt that yields no peer just goes round again, which is how a stop request gets
        // noticed while nobody connects.
        if (!peer) {
          std::this_thread::yield();
          continue;
        }
        ++accepted;
        // The connection gets the accepting thread's stop token, so one stop request ends the
        // accept loop and the connections together.
        peers.emplace_back([this, st, c = *peer]() mutable { serve(st, c); });
      }
    });
  }
  void serve(std::stop_token st, Ipc::Conn c) {
    while (!st.stop_requested()) {
      // The wait is bounded, so the loop returns to its stop check even when the peer sends
      // nothing. Results that are neither a message nor a close are passed over, and bytes that do
      // not decode get no reply.
      auto got = Ipc::recv(c, 50);
      if (std::holds_alternative<Ipc::Closed>(got)) return;
      auto* m = std::get_if<Ipc::Message>(&got);
      if (!m) continue;
      auto q = Panel_ipc::decode_req(m->bytes);
      if (!q) continue;
      {
        // Recorded before the reply is sent: a caller that has its answer is sure to find its
        // request in the list. The lock is not held while the responder runs.
        std::lock_guard lk(lock);
        seen.push_back(*q);
      }
      // The responder runs on the connection's thread, so with several connections open it can run
      // on more than one thread at once.
      Ipc::send(c, Panel_ipc::encode_msg(respond_(*q)));
    }
    Ipc::conn_close(c);
  }
  ~Recording_desktop() { close(); }
  void close() {
    // Makes a second close harmless, which matters because the destructor calls it again. The
    // server is closed after the join, since the accept loop uses it until then.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
      Ipc::srv_close(server_);
    }
  }
  std::vector<PanelIpcRequest> requests() {
    // Returns a copy made under the lock, so the test can read it while connections are still
    // adding requests.
    std::lock_guard lk(lock);
    return seen;
  }

  std::string path;
  // Counts connections, not requests; the reconnect test uses it to tell a second connection from
  // reuse of the first.
  std::atomic<int> accepted{0};
  std::mutex lock;
  std::vector<PanelIpcRequest> seen;

 private:
  Responder respond_;
  Ipc::Server server_;
  std::jthread thread_;
};

PanelIpcMessage ok_or_opened(const PanelIpcRequest& q) {
  // An open needs its own reply kind, because the panel id comes from it; 41 is the id the shadow
  // tests then look up. Other requests are content with Ok.
  if (std::holds_alternative<req::Open_panel>(q)) return msg::Opened{41};
  return msg::Ok{};
}

class CoreFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the directories of tests running side by side apart.
    dir_ = fs::temp_directory_path() / ("mox-core-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state.settings_path = (dir_ / "settings.cfg").string();
    state.root = dir_.string();
  }
  void TearDown() override {
    // The core goes first, as its root and settings path lie in the directory removed next.
    core.reset();
    fs::remove_all(dir_);
  }
  DaemonCore& make(std::optional<std::string> sock = std::nullopt) {
    if (sock) {
      state.ui_sock = *sock;
      // A failed connect leaves the state's connection as it was, while ui_sock is set either way.
      if (auto c = Ipc::connect(*sock)) state.conn = *c;
    }
    // The assignment destroys a previous core only after the new one is constructed on the same
    // state, so a test that builds several resets core in between.
    core = std::make_unique<DaemonCore>(state);
    return *core;
  }
  // A core connected to a desktop that has since ended, its socket gone.
  DaemonCore& make_with_desktop_gone() {
    // The order matters: the core connects while the desktop is alive, the path is copied before
    // the desktop object goes, and the socket file is removed last so that reconnecting finds
    // nothing.
    auto d = std::make_unique<Recording_desktop>(ok_or_opened);
    auto& c = make(d->path);
    const auto path = d->path;
    d->close();
    d.reset();
    fs::remove(path);
    return c;
  }
  void save_hosts(std::vector<Workspace_cfg::SavedHost> hs) {
    // Loads the settings first and replaces just the host list, so other settings in the file
    // survive.
    auto s = Workspace_cfg::load(state.settings_path);
    s.saved_hosts = std::move(hs);
    ASSERT_TRUE(Workspace_cfg::save_res(state.settings_path, s));
  }
  void drain() {
    // Runs until the queue is empty, including anything the executed closures add. Events of
    // another kind are discarded.
    while (auto e = core->pop_int())
      if (auto* r = std::get_if<InternalEvent::Run>(&*e)) r->fn();
  }
  fs::path dir_;
  DaemonState state;
  std::unique_ptr<DaemonCore> core;
};

TEST_F(CoreFixture, HostSpecsSplitByTheFirstRuleThatApplies) {
  auto& c = make();
  // With a single remote mounted, "remote" has exactly one meaning in the cases below.
  c.mount_remote_host(nullptr, "box", "box.test:1", true, std::make_shared<No_node>("box.test:1"));
  struct Case {
    std::string text;
    std::optional<std::string> host;
    std::string path;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {" @keys ", std::nullopt, "@keys"},
      {"@local", "local", "."},
      {"local:", "local", "."},
      {"@remote", "box", "."},
      {"remote:", "box", "."},
      {"@local:src/a.c", "local", "src/a.c"},
      {"local:/etc", "local", "/etc"},
      {"@remote:x", "box", "x"},
      {"remote:y/", "box", "y/"},
      {"@Nowhere:docs/x.md", "nowhere", "docs/x.md"},
      {"@nowhere:", "nowhere", "."},
      {"@box", "box", "."},
      {"@nowhere", std::nullopt, "@nowhere"},
      {"@:x", std::nullopt, "@:x"},
      {"+Errors", std::nullopt, "+Errors"},
      {"box:src/a.c", "box", "src/a.c"},
      {"nowhere:src", std::nullopt, "nowhere:src"},
      {"C:\\dir\\f", std::nullopt, "C:\\dir\\f"},
      {"https://x.test/a", std::nullopt, "https://x.test/a"},
      {"a/b:c", std::nullopt, "a/b:c"},
      {"box://c", std::nullopt, "box://c"},
  };
  for (auto& k : cases) {
    auto [h, p] = c.split_host_spec(k.text);
    EXPECT_EQ(h, k.host) << k.text;
    EXPECT_EQ(p, k.path) << k.text;
  }
}

TEST_F(CoreFixture, TheRemoteTokenFollowsTheRemotesThereAre) {
  // The host is saved before the core is built, so it is there however early the core reads the
  // file.
  save_hosts({{"saved1", "s.test:1"}});
  auto& c = make();
  EXPECT_EQ(c.resolve_alias_token(" Remote "), "saved1") << "the only saved host";
  EXPECT_TRUE(c.is_known_host_alias("saved1"));
  EXPECT_EQ(c.resolve_alias_token("Other"), "other");
  c.mount_remote_host(nullptr, "a", "a:1", true, std::make_shared<No_node>("a:1"));
  // One mounted remote wins over the saved host, which answered for the token until now.
  EXPECT_EQ(c.resolve_alias_token("remote"), "a");
  c.mount_remote_host(nullptr, "b", "b:1", true, std::make_shared<No_node>("b:1"));
  // With two remotes mounted and a local primary the token has no single meaning, so it comes back
  // unchanged; making b the primary settles it.
  EXPECT_EQ(c.resolve_alias_token("remote"), "remote") << "two remotes and a local primary";
  c.primary_alias = "b";
  EXPECT_EQ(c.resolve_alias_token("remote"), "b");
  // A path on the primary host needs no prefix, and the alias is compared without regard to case.
  // The local host is no longer primary here, so its path gets "@local:".
  EXPECT_EQ(c.format_host_path("B", "x/y"), "x/y");
  EXPECT_EQ(c.format_host_path("local", "x/y"), "@local:x/y");
  EXPECT_EQ(c.get_primary_ctx()->alias, "b");
  // An alias that names no mounted host falls back to the local context, so callers still get a
  // usable host.
  c.primary_alias = "gone";
  EXPECT_EQ(c.get_primary_ctx(), c.local_ctx);
}

TEST_F(CoreFixture, MountingLabelsRegistersAndSnapshotsRemotes) {
  auto& c = make();
  // A bridge passed in keeps its label, while a null one is replaced by a bridge labelled "@" and
  // the alias.
  auto given = std::make_shared<Remote_bridge>(Remote_bridge{"NODE"});
  auto a = c.mount_remote_host(given, "a", "a:1", false, std::make_shared<No_node>("a:1", "/srv//w/"));
  auto b = c.mount_remote_host(nullptr, "b", "b:1", true, std::make_shared<No_node>("b:1"));
  EXPECT_EQ(a->label, "NODE");
  EXPECT_EQ(b->label, "@b");
  // Mounting a known alias again keeps its single place in the order instead of adding a second
  // entry.
  c.mount_remote_host(nullptr, "a", "a:1", false, std::make_shared<No_node>("a:1"));
  EXPECT_EQ(c.host_order, (std::vector<std::string>{"local", "a", "b"}));
  // The snapshot is shared with other threads, so it is read under its lock.
  std::lock_guard lk(c.snapshot_lock);
  ASSERT_EQ(c.snap_hosts.size(), 3u);
  EXPECT_TRUE(c.snap_hosts[0].local);
  EXPECT_EQ(c.snap_hosts[0].abs_root, Srv_common::normalize_host_path(state.root));
  // The link of b announces an empty root, which the snapshot shows as ".".
  EXPECT_EQ(c.snap_hosts[2].abs_root, ".");
  EXPECT_EQ(c.snap_host_table.size(), 3u);
  std::lock_guard bl(state.bridges_lock);
  // Three mount calls leave three bridges registered, although there are only two remote aliases.
  EXPECT_EQ(state.bridges.size(), 3u);
}

TEST_F(CoreFixture, PanelIdMapsAndBridgeList) {
  auto& c = make();
  auto& l = *c.local_ctx;
  // Id 7 is kept and moves the counter to 8. Id 3 lies below the counter and is given 8 instead of
  // itself. Asking for 7 again returns the stored mapping.
  EXPECT_EQ(c.ensure_remote_id(l, 7), 7);
  EXPECT_EQ(l.next_remote_id, 8);
  EXPECT_EQ(c.ensure_remote_id(l, 3), 8);
  EXPECT_EQ(c.ensure_remote_id(l, 7), 7);
  // Binding local 5 to remote 20 pushes the counter past 20, so ids handed out later cannot
  // collide with it.
  c.bind_panel_ids(l, 5, 20);
  EXPECT_EQ(l.next_remote_id, 21);
  EXPECT_EQ(l.remote_to_local.at(20), 5);
  auto br = std::make_shared<Remote_bridge>();
  // Registering the same bridge twice keeps one entry, and unregistering goes by identity:
  // another, equal bridge removes nothing.
  c.register_bridge(br);
  c.register_bridge(br);
  c.unregister_bridge(std::make_shared<Remote_bridge>());
  EXPECT_EQ(state.bridges.size(), 1u);
  c.unregister_bridge(br);
  EXPECT_TRUE(state.bridges.empty());
}

TEST_F(CoreFixture, HostJobsComeBackOnTheDaemonThread) {
  auto& c = make();
  std::vector<std::string> log;
  // For the local host the job, its continuation and the final action have all run, in that order,
  // when the call returns; the log can therefore be a plain vector.
  c.run_host_hi<int>([&] { log.push_back("fin"); }, c.local_ctx, [] { return 4; },
                     [&](int v) { log.push_back("k" + std::to_string(v)); });
  EXPECT_EQ(log, (std::vector<std::string>{"k4", "fin"})) << "the local host runs both at once";

  auto remote = c.mount_remote_host(nullptr, "r", "r:1", true, std::make_shared<No_node>("r:1"));
  std::atomic<int> fin{0};
  std::atomic<bool> seen{false};
  c.run_host_lo<int>([&] { ++fin; }, remote, [] { return 5; }, [&](int v) { seen = v == 5; });
  // A filled queue shows that the worker is done with something while the final action still waits
  // for this thread.
  ASSERT_TRUE(eventually([&] { return !c.queues_empty(); }));
  EXPECT_EQ(fin.load(), 0) << "only the daemon thread runs the final action";
  // What the mount queued may come first: the result is drained once it is there.
  EXPECT_TRUE(eventually([&] {
    drain();
    return seen.load();
  }));
  EXPECT_EQ(fin.load(), 1);

  // After stop nobody drains the queue, so the result is dropped but the final action still runs.
  // The promise is how the test learns of it without draining.
  state.stop = true;
  std::promise<void> ran;
  c.run_host_lo<int>([&] { ++fin; ran.set_value(); }, remote, [] { return 1; }, [&](int) { seen = false; });
  ran.get_future().wait();
  EXPECT_TRUE(c.queues_empty()) << "a result after stop is dropped";
  EXPECT_EQ(fin.load(), 2);

  // A stopped worker takes no job: neither continuation nor final action runs and the count stays
  // at 2. The busy flag must be cleared all the same, since no job is left that would clear it
  // later.
  Daemon_types::stop_host_worker_opt(remote->worker);
  remote->worker->panel_sync_busy = true;
  c.run_host_lo<int>([&] { ++fin; }, remote, [] { return 1; }, [&](int) { seen = false; },
                     &remote->worker->panel_sync_busy);
  EXPECT_EQ(fin.load(), 2);
  EXPECT_FALSE(remote->worker->panel_sync_busy.load());
}

TEST_F(CoreFixture, ShadowFollowsAcceptedCalls) {
  Recording_desktop d(ok_or_opened);
  auto& c = make(d.path);
  using Panel_ipc::PanelPlace;
  using Panel_ipc::TrackWidth;
  // The tag is empty, so the shadow records the title as "(untitled)" beside the badge "B", under
  // the id 41 from the reply.
  ASSERT_TRUE(c.rpc(req::Open_panel{PanelPlace{}, TrackWidth{}, "B", {}, {}, "", "", false}));
  EXPECT_EQ(c.panel_meta.at(41), (std::pair<std::string, std::string>{"(untitled)", "B"}));
  EXPECT_TRUE(c.panel_layout.contains(41));

  Panel_ipc::CellOutput o1{0, 1, {"a"}, {}}, o2{0, 2, {"b"}, {}};
  // Both outputs use key 9, so the second replaces the first. The two canvases likewise share key
  // 3, and the 64 wide one remains. That leaves two entries.
  ASSERT_TRUE(c.rpc(req::Upsert_cell_output{41, 9, o1}));
  ASSERT_TRUE(c.rpc(req::Upsert_cell_output{41, 9, o2}));
  ASSERT_TRUE(c.rpc(req::Put_canvas{41, 3, mox_workspace::canvas::create(0, 32, 32, std::nullopt, {})}));
  ASSERT_TRUE(c.rpc(req::Put_canvas{41, 3, mox_workspace::canvas::create(0, 64, 64, std::nullopt, {})}));
  auto& outs = c.panel_outputs.at(41);
  ASSERT_EQ(outs.size(), 2u);
  // Entries are ordered by key, not by arrival: the canvas at 3 comes before the output at 9,
  // although it was sent later. The stored canvas also carries 3 as its id.
  EXPECT_EQ(outs[0].first, 3);
  EXPECT_EQ(outs[0].second.canvases.at(0).id, 3);
  EXPECT_EQ(outs[0].second.canvases.at(0).width, 64);
  EXPECT_EQ(outs[1].second, o2);
  EXPECT_TRUE(c.local_ctx->unsynced_outputs.contains(41));
  ASSERT_TRUE(c.rpc(req::Clear_outputs{41}));
  EXPECT_FALSE(c.panel_outputs.contains(41));
  EXPECT_FALSE(c.local_ctx->unsynced_outputs.contains(41));

  ASSERT_TRUE(c.rpc(req::Set_busy{41, true}));
  // A call from another thread reaches the shadow only through the daemon loop.
  std::jthread([&] { ASSERT_TRUE(c.rpc(req::Set_busy{41, false})); }).join();
  // The other thread has ended and its call was answered, yet the shadow still says busy until
  // this thread drains the queued update.
  EXPECT_TRUE(c.busy_panels.contains(41));
  drain();
  EXPECT_FALSE(c.busy_panels.contains(41));
}

// Every answered call moves the shadow, the desktop's error reply included; the list, the open
// and the panel read only on their own reply kind.
TEST_F(CoreFixture, ShadowFollowsEveryReplyTheErrorReplyIncluded) {
  Recording_desktop d([](const PanelIpcRequest&) -> PanelIpcMessage { return msg::Error{"unknown panel_id"}; });
  auto& c = make(d.path);
  using Panel_ipc::PanelPlace;
  using Panel_ipc::TrackWidth;
  using Meta = std::pair<std::string, std::string>;
  // A second host is needed to show that clearing outputs reaches hosts other than the local one.
  c.mount_remote_host(nullptr, "box", "box.test:1", true, std::make_shared<No_node>("box.test:1"));
  struct Case {
    std::string what;
    PanelIpcRequest q;
    std::function<bool()> holds;
  };
  // The cases share one core and build on each other, so their order counts: Set_tag must find the
  // badge left by Set_meta, and the canvas becomes the second entry beside the output stored
  // before it.
  const std::vector<Case> cases = {
      {"a list answered by an error changes nothing", req::List_panels{}, [&] { return c.panel_meta.empty(); }},
      {"an open answered by an error records no panel",
       req::Open_panel{PanelPlace{}, TrackWidth{}, "B", {}, {}, "a.txt Put", "", false},
       [&] { return c.panel_meta.empty() && c.panel_layout.empty(); }},
      {"a panel read answered by an error changes nothing", req::Get_panel{8}, [&] { return c.panel_meta.empty(); }},
      {"Set_meta takes the badge, no earlier title", req::Set_meta{8, "NEW", {}, {}},
       [&] { return c.panel_meta.at(8) == Meta{"", "NEW"}; }},
      {"Set_tag takes the title and keeps the badge", req::Set_tag{8, "notes.txt  Put"},
       [&] { return c.panel_meta.at(8) == Meta{"notes.txt", "NEW"}; }},
      {"Set_busy true", req::Set_busy{8, true}, [&] { return c.busy_panels.contains(8); }},
      {"Upsert_cell_output stores the output", req::Upsert_cell_output{8, 1, Panel_ipc::CellOutput{0, 1, {"a"}, {}}},
       [&] { return c.panel_outputs.at(8).size() == 1 && c.local_ctx->unsynced_outputs.contains(8); }},
      {"Put_canvas stores the canvas under its anchor",
       req::Put_canvas{8, 3, mox_workspace::canvas::create(0, 32, 32, std::nullopt, {})},
       [&] {
         auto& o = c.panel_outputs.at(8);
         return o.size() == 2 && o[0].first == 3 && o[0].second.canvases.at(0).id == 3;
       }},
      {"Set_busy false", req::Set_busy{8, false}, [&] { return !c.busy_panels.contains(8); }},
      {"Clear_outputs empties the panel's outputs on every host", req::Clear_outputs{8},
       [&] {
         return !c.panel_outputs.contains(8) && !c.local_ctx->unsynced_outputs.contains(8) &&
                !c.get_host_opt("box")->unsynced_outputs.contains(8);
       }},
  };
  for (const auto& k : cases) {
    // Indexing creates an entry on the remote host, so that its removal by Clear_outputs can be
    // seen.
    if (std::holds_alternative<req::Clear_outputs>(k.q)) c.get_host_opt("box")->unsynced_outputs[8];
    // An error reply is still a reply: the call itself succeeds and carries the error as its
    // message.
    auto r = c.rpc(k.q);
    ASSERT_TRUE(r) << k.what << ": " << r.error().message;
    EXPECT_TRUE(std::holds_alternative<msg::Error>(*r)) << k.what;
    EXPECT_TRUE(k.holds()) << k.what;
  }
}

TEST_F(CoreFixture, AFailedCallLeavesTheShadowAsItWas) {
  auto& c = make_with_desktop_gone();
  // With no reply at all the call fails, and the busy mark it asked for must not appear in the
  // shadow.
  auto r = c.rpc(req::Set_busy{8, true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(c.busy_panels.empty());
}

// Any reply to the Subscribe of a reconnect counts: an error reply as much as Ok. A desktop that
// is gone for good costs the twelve attempts and then false.
TEST_F(CoreFixture, ReconnectTakesAnyReplyToItsSubscribeAndFindsARestartedDesktop) {
  struct Case {
    std::string what;
    PanelIpcMessage subscribe_reply;
  };
  for (const auto& k : {Case{"Ok", msg::Ok{}}, Case{"an error reply", msg::Error{"busy"}}}) {
    Recording_desktop desk([&](const PanelIpcRequest& q) -> PanelIpcMessage {
      if (std::holds_alternative<req::Subscribe>(q)) return k.subscribe_reply;
      return msg::Ok{};
    });
    auto& c = make(desk.path);
    {
      // The connection lock is taken by the caller here, before the reconnect is asked for.
      std::lock_guard lk(c.conn_lock);
      EXPECT_TRUE(c.try_reconnect_ui_sock()) << k.what;
    }
    // One connection came from make and the other from the reconnect; a third would mean that the
    // reply to Subscribe had not been accepted.
    EXPECT_TRUE(eventually([&] { return desk.accepted.load() == 2; })) << k.what << ": one attempt is enough";
    EXPECT_NE(c.ui_conn.raw(), state.conn.raw()) << k.what << ": the new connection replaces the old";
    // The desktop ends with this turn of the loop, so the core connected to it is destroyed first.
    core.reset();
  }
  auto& c = make_with_desktop_gone();
  auto gone = c.rpc(req::Set_status{"x"});
  ASSERT_FALSE(gone);
  // Whether the request still went out before the desktop's end showed decides which.
  EXPECT_TRUE(gone.error().message == Panel_ipc::err_closed || gone.error().message == Panel_ipc::err_send_failed)
      << gone.error().message;

  // The same socket address served again: the next call reconnects and succeeds.
  auto l = Ipc::listen();
  ASSERT_TRUE(l);
  Ipc::srv_close(l->first);
  Recording_desktop again(ok_or_opened);
  // Pointing ui_sock at the new desktop is enough; the failed connection inside the core is
  // replaced by the next call.
  state.ui_sock = again.path;
  auto r = c.rpc(req::Set_status{"y"});
  ASSERT_TRUE(r) << r.error().message;
  auto seen = again.requests();
  // The new connection sees Subscribe first and then the status that caused the reconnect, so the
  // call is carried out on the new connection and not lost.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<req::Subscribe>(seen[0]));
  EXPECT_EQ(std::get<req::Subscribe>(seen[0]).name, subscribe_name);
}

TEST_F(CoreFixture, ErrorsEntriesAndPanels) {
  // What counts is the last path component, compared without regard to case after trimming. A
  // longer name, a prefix or a path below it does not match.
  for (const char* yes : {" +Errors ", "+errors", "a/b/+ERRORS", "/+Errors"}) EXPECT_TRUE(DaemonCore::is_errors_stripped(yes)) << yes;
  for (const char* no : {"+Errors2", "x+Errors", "+Errors/x"}) EXPECT_FALSE(DaemonCore::is_errors_stripped(no)) << no;
  auto e = DaemonCore::format_error_entry("Run", "  it failed \n");
  const std::string head = "── [", tail = " · Run] ──\nit failed\n\n";
  // Between head and tail stands a clock of eight characters such as 12:34:56. The message is
  // trimmed and followed by an empty line.
  ASSERT_EQ(e.size(), head.size() + 8 + tail.size()) << e;
  EXPECT_TRUE(e.starts_with(head) && e.ends_with(tail)) << e;
  auto clock = e.substr(head.size(), 8);
  // Positions 2 and 5 hold the colons, which are those with a remainder of 2 when divided by 3;
  // the other six are digits. The cast keeps isdigit defined for negative chars.
  for (std::size_t i = 0; i < clock.size(); ++i)
    EXPECT_TRUE(i % 3 == 2 ? clock[i] == ':' : std::isdigit(static_cast<unsigned char>(clock[i]))) << clock;
}

TEST_F(CoreFixture, StatusReportsAndAsyncWork) {
  Recording_desktop d(ok_or_opened);
  auto& c = make(d.path);
  // With neither a panel nor a host given, the message reaches the desktop as a status.
  c.report_error(std::nullopt, "Run", std::nullopt, "boom");
  c.mark_panel_host(6, "LOCAL");
  c.rpc_set_body(6, "héllo");
  auto seen = d.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<req::Set_status>(seen[0]).text, "boom");
  EXPECT_EQ(std::get<req::Mark_panel_host>(seen[1]), (req::Mark_panel_host{6, "local", state.root, false}));
  EXPECT_EQ(std::get<req::Set_body>(seen[2]), (req::Set_body{6, "héllo", false, 6}));
  EXPECT_EQ(c.panel_hosts.at(6), "local");
  // A snapshot holding nothing but the panel id is enough, because the host recorded by
  // mark_panel_host is looked up by that id.
  EXPECT_EQ(c.resolve_snapshot_host(Panel_ipc::PanelSnapshot{.panel_id = 6}).first, "local");

  std::atomic<int> runs{0};
  // An exception leaving a thread would end the process, so reaching five shows that it is caught.
  // The increment and the comparison are separate steps, so which jobs throw depends on timing.
  for (int i = 0; i < 5; ++i) c.spawn_async([&] { ++runs; if (runs == 2) throw std::runtime_error("x"); });
  ASSERT_TRUE(eventually([&] { return runs.load() == 5; }));
  state.stop = true;
  c.spawn_async([&] { ++runs; });
  // Joining before the count is read makes it final: no job can still be on its way.
  c.join_async_threads();
  EXPECT_EQ(runs.load(), 5) << "work started while stopping does nothing";
}

}  // namespace
