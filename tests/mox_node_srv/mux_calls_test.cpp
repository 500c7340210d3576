// The daemon's multiplexer calls on the local host (a real multiplexer running real /bin/sh jobs),
// the delta panel sync against a node link whose calls land in a real multiplexer, and
// cross-host copies on real trees (checked with diff -r).
#include "mox_node_srv/daemon/mux_calls.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/node_rpc/remote_bridge.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "node_child.hpp"
#include "owner_only_link.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

using namespace Mux_calls;
namespace fs = std::filesystem;
using srv_test::eventually;
using srv_test::Temp_dir;
using srv_test::write_file;

using srv_test::slurp;

// The members are declared in the order they depend on each other. The temporary directory comes
// first because the multiplexer is rooted in it, then the multiplexer, then the state that holds a
// raw pointer to it, and last the core built from that state. Implicit destruction runs the other
// way, so the directory is the last to go.
struct Core_fixture {
  Temp_dir t;
  Mux::State_ptr mux = Mux::create(t.path(), true, false);
  Daemon_core::DaemonState st;
  std::unique_ptr<DaemonCore> core;
  Core_fixture() {
    st.root = t.path();
    st.mux = mux.get();
    core = std::make_unique<DaemonCore>(st);
  }
  ~Core_fixture() {
    // The core goes first because its state points at the multiplexer without owning it. Left to
    // the implicit member destruction, the core would still be alive while the multiplexer is
    // being shut down.
    core.reset();
    Mux::request_shutdown(*mux);
  }
};

// Polls the job's output until an exit code appears. An error ends the wait too, so an unknown job
// comes back at once with its message instead of using up the time limit. If the time runs out,
// the last answer is returned without an exit code, which is why callers check that field
// themselves.
Result<Mux::Job_output_tail> wait_exit(HostContext& ctx, std::int64_t id) {
  Result<Mux::Job_output_tail> r;
  eventually([&] {
    r = mux_read_job(ctx, id);
    return !r || r->summary.exit_code.has_value();
  });
  return r;
}

// Walks one local host through the calls in sequence: a job that ends by itself, one that has to
// be signalled, ids that do not exist, and a panel that is synced and closed. Later checks build
// on the earlier jobs, since the running count covers the whole host.
TEST(MuxCalls, LocalHostJobsRunAndAreWatched) {
  Core_fixture f;
  auto& ctx = *f.core->local_ctx;
  auto spawned = mux_spawn_job(ctx, "greet", std::nullopt, Mux::Background{}, f.t.path(), "echo hello $MOX_EXTRA; exit 3",
                               "", {{"MOX_EXTRA", "given"}});
  ASSERT_TRUE(spawned) << spawned.error();
  auto out = wait_exit(ctx, spawned->summary.id);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->summary.exit_code, 3);
  EXPECT_EQ(out->text, "hello given\n");
  EXPECT_EQ(out->summary.label, "greet");

  // Revision 0 lies before the first event, so the poll hands back what has happened since the
  // multiplexer began. The revision it reports cannot be lower than the one the spawn returned.
  auto polled = mux_poll(ctx, 0);
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->events.empty());
  EXPECT_GE(polled->rev, spawned->rev);

  // The sleep far outlasts the next few calls, so it is sure to be running when the session is
  // fetched. The greet job has already exited and does not count, which leaves 1.
  auto sleeper = mux_spawn_job(ctx, std::nullopt, true, Mux::Background{}, f.t.path(), "sleep 30", "");
  ASSERT_TRUE(sleeper);
  auto session = mux_get_session(ctx);
  ASSERT_TRUE(session);
  EXPECT_EQ(ctx.mux_running_jobs, 1) << "the count follows the last session fetch";
  ASSERT_TRUE(mux_signal_job(ctx, sleeper->summary.id, mox_sysmon::SysmonSignal::TERM));
  auto ended = wait_exit(ctx, sleeper->summary.id);
  ASSERT_TRUE(ended && ended->summary.exit_code);
  // This fetch is made for its side effect on the context: without it mux_running_jobs would still
  // hold the 1 from before the signal.
  ASSERT_TRUE(mux_get_session(ctx));
  EXPECT_EQ(ctx.mux_running_jobs, 0);

  auto no_job = mux_read_job(ctx, 999);
  ASSERT_FALSE(no_job);
  EXPECT_EQ(no_job.error(), "no such mux job #999");
  auto no_signal = mux_signal_job(ctx, 999, mox_sysmon::SysmonSignal::TERM);
  EXPECT_FALSE(no_signal);
  // Unlike signalling a job, signalling a panel answers with a plain count, so an unknown panel
  // gives 0 rather than an error.
  EXPECT_EQ(mux_signal_panel(ctx, 4242, mox_sysmon::SysmonSignal::TERM), 0);

  Mux::MuxPersistedPanel p;
  p.id = 7;
  p.tag = "a.txt";
  auto rev = mux_sync_panels(ctx, true, false, {p});
  ASSERT_TRUE(rev);
  ASSERT_EQ(mux_get_session(ctx)->panels.size(), 1u);
  mux_close_panel(ctx, 7);
  EXPECT_TRUE(mux_get_session(ctx)->panels.empty());
}

// A node link whose multiplexer calls land in a real multiplexer, recording what each sync sent.
// Standing in for the node client, which this build does not have.
struct Loopback_node : Daemon_types::Node_link, Node_mux {
  Mux::State_ptr mux;
  // Returned by conn_gen. Raising it is how a test plays a reconnect, after which the daemon may
  // no longer rely on what it sent earlier and must send the full list.
  std::int64_t gen = 1;
  // Both switches work once: the delta call that acts on one also resets it, so the following sync
  // behaves normally again.
  bool fail_next_delta = false;
  bool demand_full = false;
  // One message to the node. A full sync leaves ids empty and lists all its panels in changed; a
  // delta carries the complete id list in ids and in changed just the panels whose contents
  // travel.
  struct Sent {
    std::string kind;
    std::vector<std::int64_t> ids, changed;
  };
  std::vector<Sent> sent;

  // The comma operator creates the directory before Mux::create is called with it, which a plain
  // member initializer could not do in one expression.
  explicit Loopback_node(const std::string& root) : mux((fs::create_directories(root), Mux::create(root, true, false))) {}
  ~Loopback_node() override { Mux::request_shutdown(*mux); }
  std::string endpoint() const override { return "tcp://loop:1"; }
  bool connected() const override { return true; }
  std::int64_t conn_gen() const override { return gen; }
  std::string announced_root() const override { return "/"; }

  Result<Mux::MuxSession> mux_get_session() override { return Mux::get_session(*mux); }
  Result<std::int64_t> mux_sync_panels(bool seed, bool merge, const std::vector<Mux::MuxPersistedPanel>& panels) override {
    Sent s{"full", {}, {}};
    for (auto& p : panels) s.changed.push_back(p.id);
    sent.push_back(s);
    return Mux::sync_panels(*mux, seed, merge, panels);
  }
  Result<Mux::Sync_answer> mux_sync_panels_delta(bool seed, bool merge, const std::vector<std::int64_t>& ids,
                                                 const std::vector<Mux::MuxPersistedPanel>& changed) override {
    Sent s{"delta", ids, {}};
    for (auto& p : changed) s.changed.push_back(p.id);
    // Recorded before the switches are looked at, so a delta that is lost or turned down still
    // shows up in the list the test compares.
    sent.push_back(s);
    // Returns before the multiplexer is reached, so the node's mirror keeps its previous contents,
    // as it would had the message been lost on the way.
    if (std::exchange(fail_next_delta, false)) return std::unexpected(std::string("link lost"));
    // The true asks for a full sync. The mirror is not touched here, and the caller is expected to
    // follow up with mux_sync_panels in the same sync.
    if (std::exchange(demand_full, false)) return Mux::Sync_answer{0, true};
    // The multiplexer takes the ids before the two flags, while this method takes them after.
    return Mux::sync_panels_with_delta(*mux, ids, seed, merge, changed);
  }
  Result<std::int64_t> mux_close_panel(std::int64_t id) override { return Mux::close_panel(*mux, id); }
  Result<Mux::Spawned> mux_spawn(const std::optional<std::string>& title, bool keep, const Mux::MuxOutputMode& mode,
                                 const std::string& cwd, const std::string& cmd, const std::string& in) override {
    Mux::Spawn_options o;
    o.title = title;
    o.keep_stdin = keep;
    return Mux::spawn(*mux, o, mode, cwd, cmd, in);
  }
  Result<Mux::Polled_events> mux_poll_events(std::int64_t rev) override { return Mux::poll_events(*mux, rev); }
  Result<void> mux_signal_job(std::int64_t id, mox_sysmon::SysmonSignal sig) override { return Mux::signal_job(*mux, id, sig); }
  Result<int> mux_signal_panel_jobs(std::int64_t id, mox_sysmon::SysmonSignal sig) override {
    return Mux::signal_panel_jobs(*mux, id, sig);
  }
  Result<Mux::Job_output_tail> mux_read_job_output(std::int64_t id, std::int64_t cap) override {
    return Mux::read_job_output(*mux, id, cap);
  }
};

// Builds a panel whose tag depends on the id alone, for instance "f2.txt  Put" for id 2. Two
// panels with the same id therefore differ in nothing but the body, and that is what makes the
// daemon treat one as changed.
Mux::MuxPersistedPanel persisted_panel(std::int64_t id, std::string body) {
  Mux::MuxPersistedPanel p;
  p.id = id;
  p.tag = "f" + std::to_string(id) + ".txt  Put";
  p.body = std::move(body);
  return p;
}

// Runs a chain of syncs against one node and compares the messages sent with what each change
// should cost. The steps cannot be reordered or run singly, because each starts from the base the
// previous one left behind.
TEST(MuxCalls, RemotePanelSyncSendsOnlyWhatChanged) {
  Core_fixture f;
  auto node = std::make_shared<Loopback_node>(f.t / "node");
  auto ctx = f.core->mount_remote_host(nullptr, "box", "/", false, node);
  using V = std::vector<std::int64_t>;
  struct Step {
    std::string label;
    std::function<void()> before;
    bool seed;
    std::vector<Mux::MuxPersistedPanel> panels;
    std::vector<std::string> kinds;  // what went to the node, in order
    V ids, changed;                  // of the last message
  };
  // Take the step where one body changes: panel 2 goes from "b" to "b2", so ids is {1, 2} and
  // changed is {2}. In the failed delta panel 2 moves from "b3" to "b4" but the base stays at
  // "b3", so sending the same list again must still name panel 2 as changed. Had the failure moved
  // the base, that last step would send nothing and the node would keep "b3".
  const std::vector<Step> steps = {
      {"first sync is full", [] {}, false, {persisted_panel(1, "a"), persisted_panel(2, "b")}, {"full"}, {}, {1, 2}},
      {"nothing changed", [] {}, false, {persisted_panel(1, "a"), persisted_panel(2, "b")}, {"delta"}, {1, 2}, {}},
      {"one body changed", [] {}, false, {persisted_panel(1, "a"), persisted_panel(2, "b2")}, {"delta"}, {1, 2}, {2}},
      {"a panel closed", [] {}, false, {persisted_panel(2, "b2")}, {"delta"}, {2}, {}},
      {"a panel opened", [] {}, false, {persisted_panel(2, "b2"), persisted_panel(3, "c")}, {"delta"}, {2, 3}, {3}},
      {"reconnect", [&] { node->gen = 2; }, false, {persisted_panel(2, "b2"), persisted_panel(3, "c")}, {"full"}, {}, {2, 3}},
      {"seeding", [] {}, true, {persisted_panel(2, "b2"), persisted_panel(3, "c")}, {"full"}, {}, {2, 3}},
      {"node asks for all", [&] { node->demand_full = true; }, false, {persisted_panel(2, "b3"), persisted_panel(3, "c")}, {"delta", "full"}, {}, {2, 3}},
      {"failed delta", [&] { node->fail_next_delta = true; }, false, {persisted_panel(2, "b4"), persisted_panel(3, "c")}, {"delta"}, {2, 3}, {2}},
      {"the old base again", [] {}, false, {persisted_panel(2, "b4"), persisted_panel(3, "c")}, {"delta"}, {2, 3}, {2}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.label);
    s.before();
    // Only the messages of the current step are to be counted; after "node asks for all" there are
    // two, the rejected delta and the full list that follows it.
    node->sent.clear();
    auto r = mux_sync_panels(*ctx, s.seed, false, s.panels);
    EXPECT_EQ(r.has_value(), s.label != "failed delta");
    ASSERT_EQ(node->sent.size(), s.kinds.size());
    for (std::size_t i = 0; i < s.kinds.size(); ++i) EXPECT_EQ(node->sent[i].kind, s.kinds[i]);
    EXPECT_EQ(node->sent.back().ids, s.ids);
    EXPECT_EQ(node->sent.back().changed, s.changed);
    // After the failed delta the mirror rightly still holds the older body, so comparing it with
    // this step's panels would be wrong.
    if (!r) continue;
    // The node's mirror holds exactly the desktop's panels after every successful sync.
    auto session = Mux::get_session(*node->mux);
    V mirrored;
    for (auto& p : session.panels) mirrored.push_back(p.id);
    V expected;
    for (auto& p : s.panels) expected.push_back(p.id);
    // Compares order as well as membership, so a mirror with the right panels in another order
    // fails too.
    EXPECT_EQ(mirrored, expected);
    EXPECT_EQ(session.panels.back().body, s.panels.back().body);
  }

  // The other calls reach the node's multiplexer too.
  auto job = mux_spawn_job(*ctx, "remote", std::nullopt, Mux::Background{}, (f.t / "node"), "echo there", "");
  ASSERT_TRUE(job) << job.error();
  auto out = wait_exit(*ctx, job->summary.id);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "there\n");
  ASSERT_TRUE(mux_get_session(*ctx));
  EXPECT_EQ(ctx->mux_running_jobs, 0);
}

// A node link without multiplexer calls: what every remote host is until the node client lands.
struct Plain_link : Daemon_types::Node_link {
  std::string endpoint() const override { return "tcp://plain:1"; }
  bool connected() const override { return true; }
  std::int64_t conn_gen() const override { return 1; }
  std::string announced_root() const override { return "/"; }
};

TEST(MuxCalls, ARemoteHostWithoutMultiplexerCallsSaysSo) {
  Core_fixture f;
  auto ctx = f.core->mount_remote_host(nullptr, "far", "/", false, std::make_shared<Plain_link>());
  auto s = mux_get_session(*ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), msg_remote_unavailable);
  EXPECT_FALSE(mux_sync_panels(*ctx, false, false, {persisted_panel(1, "x")}));
  // A base recorded here would make the next sync send a delta against panels the node never
  // received.
  EXPECT_TRUE(ctx->mirror_digests.empty()) << "a failed sync records no base";
  EXPECT_EQ(mux_signal_panel(*ctx, 1, mox_sysmon::SysmonSignal::TERM), 0);
  // Asking for the file operations works even for this host; the refusal arrives as the error of
  // the call made through them.
  auto ops = fs_ops_of_host(*f.core, *ctx);
  auto st = ops.list_dir("/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), msg_remote_files_unavailable);
}

// A real `mox-node serve --stdio` reached through the node client: the daemon's calls go to the
// node's multiplexer.
TEST(MuxCalls, ARealNodeAnswersThroughItsClient) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  Core_fixture f;
  fs::create_directories(f.t / "node");
  Stdio_node node(bin, f.t / "node");
  ASSERT_GT(node.pid, 0);
  // The client closes the pipes itself, before the node is ended.
  const int r = std::exchange(node.from, -1), w = std::exchange(node.to, -1);
  auto client = Node_rpc::of_fds("stdio", r, w, [r, w] {
    ::close(r);
    ::close(w);
  });
  ASSERT_TRUE(client) << client.error();
  auto link = std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(std::move(*client)));
  auto ctx = f.core->mount_remote_host(nullptr, "node", link->endpoint(), false, link);
  // The node reports its root with symbolic links resolved, and the temporary directory's own path
  // may contain some, so the expected side is made canonical as well.
  EXPECT_EQ(f.core->host_abs_root(*ctx), fs::canonical(f.t / "node").string());
  // The node has run no job yet, so the message has to come back from its multiplexer across the
  // pipes. A substring is enough, which leaves room for text added on the way.
  auto sig = mux_signal_job(*ctx, 5, mox_sysmon::SysmonSignal::TERM);
  ASSERT_FALSE(sig);
  EXPECT_NE(sig.error().find("no such mux job #5"), std::string::npos) << sig.error();
  auto job = mux_spawn_job(*ctx, "there", std::nullopt, Mux::Background{}, ".", "echo from the node; exit 4", "");
  ASSERT_TRUE(job) << job.error();
  auto ran = wait_exit(*ctx, job->summary.id);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->text, "from the node\n");
  EXPECT_EQ(ran->summary.exit_code, 4);
  auto s = mux_get_session(*ctx);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->jobs.size(), 1u);
  auto rev = mux_sync_panels(*ctx, true, false, {persisted_panel(1001, "mirrored")});
  ASSERT_TRUE(rev) << rev.error();
  auto after = mux_get_session(*ctx);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->panels.size(), 1u);
  EXPECT_EQ(after->panels[0].body, "mirrored");
  // The fixture was declared before the node and is destroyed after it, so whatever the core still
  // holds of this link would outlive the process. Closing here releases the pipes while the node
  // is still running.
  link->client().close();
}

// A tree of n files over a few directories, sizes and modes varied.
void make_tree(const fs::path& root, int n) {
  for (int i = 0; i < n; ++i) {
    // 20 and 3 share no factor, so the directory pair repeats only after 60 files: 60 or more
    // files fill all 60 leaf directories, while 40 files fill 40 of them.
    auto p = root / ("d" + std::to_string(i % 20)) / ("s" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt");
    // The size is 13 times i % 97 plus the digits of i. File 0 holds just "0", file 1 holds 13
    // times 'b' and a "1", 14 bytes, and file 96 comes to 1250. The trailing number makes each
    // file's content its own, so swapped files show up in a diff.
    write_file(p, std::string(std::size_t(i % 97) * 13, char('a' + i % 26)) + std::to_string(i));
    if (i % 50 == 0) ::chmod(p.c_str(), 0750);
  }
}

// Polls the job list until the job is there and no longer running. The id check matters because a
// view that was never filled in could otherwise pass for a finished job. A job that has dropped
// out of the list without being seen makes this wait the full 120 seconds.
Transfer_job::TransferJobView wait_done(DaemonCore& core, std::int64_t id) {
  Transfer_job::TransferJobView v;
  eventually([&] {
    for (auto& j : snapshot_transfer_jobs(core))
      if (j.id == id) v = j;
    return v.id == id && v.state != "running";
  }, std::chrono::seconds(120));
  return v;
}

// The directory must exist, since the iterator throws on a missing one; callers ask after at least
// one file has arrived there.
bool has_temp_files(const fs::path& dir) {
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".tmp") return true;
  return false;
}

TEST(HostCopies, ALocalTreeOfTwoThousandFilesArrivesWhole) {
  Core_fixture f;
  make_tree(f.t / "src", 2000);
  // The spaces around the destination are deliberate: the copy lands in out/, while the job's view
  // reports the text exactly as it was given. The trailing slash puts the tree below out/ under
  // its own name, as out/src.
  auto id = start_cross_host_copy(*f.core, f.core->local_ctx, {"src"}, f.core->local_ctx, " out/ ", {});
  auto v = wait_done(*f.core, id);
  ASSERT_EQ(v.state, "done") << v.error;
  EXPECT_EQ(v.phase, "done");
  EXPECT_EQ(v.done_files, 2000);
  EXPECT_EQ(v.total_files, 2000);
  EXPECT_EQ(v.done_bytes, v.total_bytes) << "progress reaches 100 %";
  EXPECT_GT(v.total_bytes, 0);
  // out/ itself is made with the first file below it; the tree's own directories are counted.
  EXPECT_EQ(v.dirs_created, 1 + 20 + 60);
  EXPECT_EQ(v.src_paths, (std::vector<std::string>{"src"}));
  EXPECT_EQ(v.dst_dir, " out/ ");
  EXPECT_GE(v.elapsed, 0.0);
  auto cmd = "diff -r '" + (f.t / "src") + "' '" + (f.t / "out/src") + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "the copy differs from its source";
  // diff -r compares contents and not modes, so the mode needs its own check. File 0 is among
  // those make_tree sets to 0750.
  EXPECT_EQ(fs::status(f.t / "out/src/d0/s0/f0.txt").permissions() & fs::perms::all,
            fs::perms(0750)) << "the file's mode comes along";
  EXPECT_FALSE(has_temp_files(f.t / "out"));
}

TEST(HostCopies, DestinationsAndFailures) {
  Core_fixture f;
  write_file(f.t / "a.txt", "alpha");
  struct Case {
    std::string dst;
    std::string lands_at;  // empty: the copy fails
  };
  // Without a trailing slash the destination is the new file's name; with one it is a directory
  // that receives the file under its old name. An absolute path follows the same rule.
  const std::vector<Case> cases = {
      {"copy.txt", "copy.txt"},
      {"into/", "into/a.txt"},
      {f.t / "abs/", "abs/a.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dst);
    auto v = wait_done(*f.core, start_cross_host_copy(*f.core, f.core->local_ctx, {"a.txt"}, f.core->local_ctx, c.dst, {}));
    ASSERT_EQ(v.state, "done") << v.error;
    EXPECT_EQ(slurp(f.t / c.lands_at), "alpha");
  }
  auto missing = wait_done(*f.core, start_cross_host_copy(*f.core, f.core->local_ctx, {"nope"}, f.core->local_ctx, "x/", {}));
  EXPECT_EQ(missing.state, "error");
  EXPECT_EQ(missing.phase, "error");
  EXPECT_NE(missing.error.find("nope"), std::string::npos);

  write_file(f.t / "keep/a.txt", "old");
  // With overwriting off, an existing target is not an error: the job ends as done, counts the
  // file as skipped and leaves the old content in place.
  auto kept = wait_done(*f.core, start_cross_host_copy(*f.core, f.core->local_ctx, {"a.txt"}, f.core->local_ctx, "keep/",
                                                        {.overwrite = false}));
  EXPECT_EQ(kept.state, "done");
  EXPECT_EQ(kept.skipped_files, 1);
  EXPECT_EQ(slurp(f.t / "keep/a.txt"), "old");

  auto far = f.core->mount_remote_host(nullptr, "far", "/", false, std::make_shared<Plain_link>());
  bool called = false;
  auto remote = wait_done(*f.core, start_cross_host_copy(*f.core, f.core->local_ctx, {"a.txt"}, far, "x/", {},
                                                         [&](auto&, auto& r) { called = !r.has_value(); }));
  EXPECT_EQ(remote.state, "error");
  EXPECT_TRUE(remote.error.ends_with(msg_remote_files_unavailable)) << remote.error;
  EXPECT_TRUE(eventually([&] { return called; }));
}

// A copy to a node over a link that only its owner's thread may use (the desktop's, which pumps
// the host's bridge; this test's thread here) makes every node call there. Once the host's bridge
// is closed, a copy to it fails with the bridge's reason and nothing reaches the node.
TEST(HostCopies, ACopyToANodeAsksItOnlyWhereItsBridgeIsPumped) {
  const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(bin)) GTEST_SKIP() << "mox-node is not built";
  Core_fixture f;
  fs::create_directories(f.t / "node");
  Tcp_node node(bin, f.t / "node", "copy-node-tok", {"MOX_HOME=" + f.t / "home", "MOX_SYS_DIR=" + f.t / "home/sys"});
  ASSERT_EQ(node.wait_listening(), "") << "mox-node did not listen";
  auto real = Node_client_link::connect(node.endpoint());
  ASSERT_TRUE(real) << real.error();
  auto seen = std::make_shared<Asking_threads>();
  auto link = thread_noting_link(**real, node.endpoint(), seen);
  auto box = f.core->mount_remote_host(nullptr, "box", node.endpoint(), false, link);
  auto loop = std::get<Daemon_types::Remote_transport>(box->transport).bridge->loop;
  ASSERT_TRUE(loop);
  // An ASSERT that fails returns from the test early, and this still closes the bridge then. It is
  // declared after the fixture, so it runs before the core is torn down. On the normal path the
  // bridge has already been closed further down, so close is called twice.
  struct Close_on_exit {
    Node_rpc::Remote_bridge::RemoteBridge& b;
    ~Close_on_exit() { Node_rpc::Remote_bridge::close(b); }
  } closer{*loop};
  make_tree(f.t / "src", 40);

  auto id = start_cross_host_copy(*f.core, f.core->local_ctx, {"src"}, box, "out/", {});
  Transfer_job::TransferJobView v;
  // wait_done would not do here: the copy's calls to the node wait until this thread pumps the
  // bridge, so a loop that only looked at the job list would never see it finish.
  EXPECT_TRUE(eventually([&] {
    Node_rpc::Remote_bridge::pump(*loop);
    for (auto& j : snapshot_transfer_jobs(*f.core))
      if (j.id == id) v = j;
    return v.id == id && v.state != "running";
  })) << "the copy never ended";
  ASSERT_EQ(v.state, "done") << v.error;
  EXPECT_EQ(v.done_files, 40);
  auto cmd = "diff -r '" + (f.t / "src") + "' '" + (f.t / "node/out/src") + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "the copy on the node differs from its source";
  EXPECT_TRUE(seen->only(std::this_thread::get_id())) << "the node was asked from the copying thread";

  Node_rpc::Remote_bridge::close(*loop);
  const std::size_t asked = seen->count();
  // Plain waiting is enough this time, because a closed bridge turns the call down instead of
  // queueing it for a pump.
  auto refused = wait_done(*f.core, start_cross_host_copy(*f.core, f.core->local_ctx, {"src"}, box, "again/", {}));
  EXPECT_EQ(refused.state, "error");
  EXPECT_NE(refused.error.find(Node_rpc::Remote_bridge::msg_closed), std::string::npos) << refused.error;
  EXPECT_FALSE(fs::exists(f.t / "node/again"));
  EXPECT_EQ(seen->count(), asked) << "a host whose bridge is closed was asked";
  link->client().close();
  (*real)->client().close();
}

TEST(HostCopies, CancellingMidFileLeavesNoPartialTarget) {
  Temp_dir t;
  write_file(t / "src/a-small.txt", "small");
  // Four full chunks and 17 bytes more, so there is still plenty to copy when the cancel takes
  // effect after the first chunk.
  write_file(t / "src/b-big.bin", std::string(std::size_t(File_transfer::default_copy_options.chunk_size) * 4 + 17, 'z'));
  write_file(t / "src/c-after.txt", "after");
  auto ops = File_transfer::local_ops(t.path());
  // Atomic because the progress callback sets it while the copy is reading it through the pointer.
  std::atomic<bool> cancel{false};
  std::vector<File_transfer::CopyProgress> seen;
  auto on = [&](const File_transfer::CopyProgress& p) {
    seen.push_back(p);
    // Once the first chunk of the big file is in, the user cancels.
    if (p.current_path.ends_with("b-big.bin") && p.done_bytes > 5) cancel = true;
  };
  auto r = File_transfer::copy_many(&cancel, on, {}, ops, {"src"}, ops, "dst/");
  ops.close();
  // Cancelling is an outcome and not an error: the result holds a value, and the phase and status
  // in it tell what happened.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->phase, "cancelled");
  EXPECT_EQ(r->status, File_transfer::CopyStatus(File_transfer::Status::Cancelled{}));
  // Files travel side by side: the small ones may both be in by the time the big one is stopped,
  // each whole; the big one never is.
  EXPECT_GE(r->done_files, 1);
  EXPECT_LE(r->done_files, 2);
  for (const char* small : {"dst/src/a-small.txt", "dst/src/c-after.txt"}) {
    if (fs::exists(t / small)) {
      EXPECT_TRUE(slurp(t / small) == "small" || slurp(t / small) == "after") << small;
    }
  }
  EXPECT_FALSE(fs::exists(t / "dst/src/b-big.bin")) << "no partial target file";
  EXPECT_FALSE(has_temp_files(t / "dst"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().phase, "scanning");
}

TEST(HostCopies, TheRegistryKeepsTwentyFourJobs) {
  Core_fixture f;
  write_file(f.t / "a.txt", "x");
  std::vector<std::int64_t> ids;
  // Each copy gets a directory of its own, o0/ to o24/, so jobs running at the same time never
  // write to the same target.
  for (int i = 0; i < 25; ++i) ids.push_back(start_cross_host_copy(*f.core, f.core->local_ctx, {"a.txt"}, f.core->local_ctx, "o" + std::to_string(i) + "/", {}));
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 25);
  // Job 1 is left out because the 25th start has pushed it off the list of 24, and wait_done could
  // no longer find it.
  for (auto id : ids)
    if (id > 1) {
      EXPECT_EQ(wait_done(*f.core, id).state, "done");
    }
  auto jobs = snapshot_transfer_jobs(*f.core);
  ASSERT_EQ(jobs.size(), 24u);
  EXPECT_EQ(jobs.front().id, 25) << "newest first";
  EXPECT_EQ(jobs.back().id, 2) << "the oldest was pushed out";
  EXPECT_TRUE(eventually([&] { return fs::exists(f.t / "o0/a.txt"); })) << "a job pushed out still finishes";

  EXPECT_FALSE(cancel_transfer_job(*f.core, 1));
  EXPECT_FALSE(cancel_transfer_job(*f.core, 99));
  // Job 25 has already finished, so true means that the job is still listed, not that anything was
  // stopped. Job 1 was pushed out and 99 never existed, hence the two false answers before.
  EXPECT_TRUE(cancel_transfer_job(*f.core, 25));

  {
    // A running job, and one whose clock went backwards.
    std::lock_guard lk(f.core->transfer_lock);
    auto running = std::make_shared<Transfer_job::TransferJob>();
    running->id = 100;
    // Starting an hour in the future would make the elapsed time about -3600 seconds; the view has
    // to show 0 instead.
    running->started_at = Srv_common::wall_now() + 3600;
    f.core->transfer_jobs.insert(f.core->transfer_jobs.begin(), running);
    // After the insertion index 1 is job 25, the former front. Finishing 5 seconds before it
    // started would give -5, which must also be shown as 0.
    f.core->transfer_jobs[1]->finished_at = f.core->transfer_jobs[1]->started_at - 5;
  }
  jobs = snapshot_transfer_jobs(*f.core);
  EXPECT_EQ(jobs[0].elapsed, 0.0);
  EXPECT_EQ(jobs[1].elapsed, 0.0);
  // Clearing removes the 23 finished jobs that are left beside job 25 as well as job 25 itself,
  // and keeps job 100, which was never given an end.
  clear_finished_transfer_jobs(*f.core);
  jobs = snapshot_transfer_jobs(*f.core);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, 100);
  EXPECT_EQ(jobs[0].state, "running");
}

}  // namespace
