// The daemon core's file operations on the local host against real files, and the editor and
// directory panels they open on a real `mox desktop --headless`.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <format>
#include <fstream>
#include <mutex>
#include <thread>

#include "reply_limit.hpp"
#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/daemon/workspace_daemon.hpp"
#include "mox_node_srv/node_rpc/remote_bridge.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_buffer.hpp"
#include "headless_child.hpp"
#include "node_child.hpp"
#include "owner_only_link.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

using namespace Daemon_core;
namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
namespace Ipc = Mox_native_core::Ipc;
using srv_test::eventually;
using srv_test::Temp_dir;
using srv_test::write_file;

using srv_test::slurp;

// Gives -1 when stat fails, so a missing file never compares equal to a wanted mode. The mask
// keeps the setuid, setgid and sticky bits along with the nine permission bits, and a link is
// judged by its target.
int perm_bits(const fs::path& p) {
  struct stat sb{};
  return ::stat(p.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
}

// Root passes every permission check through one capability; a test that needs a read-only
// directory to hold takes it away from this thread and the threads started after it.
class Without_dac_override {
 public:
  // An ordinary user has nothing to drop, so ok_ becomes true while dropped_ stays false and the
  // destructor leaves the thread alone. For root, ok_ tells whether the drop worked. When it is
  // false the tests skip, because root would write straight through the mode bits they rely on.
  Without_dac_override() {
    if (::geteuid() != 0) {
      ok_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // The reduced set is a copy, so saved_ still holds what the destructor puts back. All three
    // capabilities have numbers below 32 and so sit in the first of the two 32-bit halves. Only
    // the effective set loses them: they stay permitted, which is what allows raising them again
    // later.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    dropped_ = ok_;
  }
  ~Without_dac_override() {
    // Capabilities belong to a thread, so the guard has to be destroyed on the thread that made
    // it. Threads started in between keep the reduced set.
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  // Pid 0 stands for the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false, dropped_ = false;
};

// A core with no desktop: the file operations make no panel calls.
struct Files_core {
  // Members are destroyed in reverse order, so the core goes first, then the state it was built
  // from, and last the directory its root names.
  Temp_dir dir;
  DaemonState st;
  std::unique_ptr<DaemonCore> core;
  Files_core() {
    st.root = dir.path();
    core = std::make_unique<DaemonCore>(st);
  }
  const HostContext& local() const { return *core->local_ctx; }
};

TEST(HostFiles, EditorPanelLooksFollowTheFileKind) {
  using enum Panel_ipc::PanelAccent;
  using Panel_ipc::PanelMode;
  struct Case {
    bool canvas, new_panel;
    std::string name;
    Editor_look want;
  };
  // Rows three and four differ only in new_panel, which turns Get into Run for main.c. The last
  // row shows that canvas outranks the .janet ending that gives row two its badge, its accent and
  // the Format word.
  const Case cases[] = {
      {false, false, "notes.md", {"NOTEBOOK", Neutral, PanelMode::Prose, "t  Put  Run  Del | "}},
      {false, false, "app.janet", {"JANET", Cyan, PanelMode::Mono, "t  Put  Run  Format  Del | "}},
      {false, false, "main.c", {"FILE", Neutral, PanelMode::Mono, "t  Put  Get  Del | "}},
      {false, true, "main.c", {"FILE", Neutral, PanelMode::Mono, "t  Put  Run  Del | "}},
      {true, false, "app.janet", {"CANVAS", Neutral, PanelMode::Prose, "t  Put  Run  Del | "}},
  };
  for (auto& c : cases) EXPECT_EQ(DaemonCore::editor_panel_spec(c.canvas, c.new_panel, "t", c.name), c.want) << c.name;
}

TEST(HostFiles, ProbeTellsDirectoriesFilesAndMissingPaths) {
  Files_core f;
  write_file(f.dir / "sub/a.txt", "alpha");
  // One byte past the cap is the smallest size that has to be refused.
  write_file(f.dir / "big.bin", std::string(probe_read_cap + 1, 'x'));
  fs::create_symlink("sub/a.txt", f.dir / "link.txt");

  // The returned path is the normalized one: the dots are folded and the trailing slash dropped,
  // leaving "sub". The 5 in the entry is the byte length of "alpha".
  auto dir = f.core->probe_kind_on(f.local(), "sub/../sub/");
  ASSERT_TRUE(std::holds_alternative<Daemon_core::Probe::Dir>(dir));
  EXPECT_EQ(std::get<Daemon_core::Probe::Dir>(dir).path, "sub");
  EXPECT_EQ(std::get<Daemon_core::Probe::Dir>(dir).entries, (std::vector<Srv_common::Dir_entry>{{"a.txt", false, 5}}));

  auto linked = f.core->probe_kind_on(f.local(), "link.txt");
  ASSERT_TRUE(std::holds_alternative<Daemon_core::Probe::File>(linked)) << "links are followed";
  // The path stays the link's own name although the content comes from its target, so a later save
  // goes through the link too.
  EXPECT_EQ(std::get<Daemon_core::Probe::File>(linked).path, "link.txt");
  EXPECT_EQ(std::get<Daemon_core::Probe::File>(linked).content, "alpha");
  auto missing = f.core->probe_kind_on(f.local(), "nope.txt");
  ASSERT_TRUE(std::holds_alternative<Daemon_core::Probe::Missing>(missing));
  EXPECT_FALSE(std::get<Daemon_core::Probe::Missing>(missing).error.empty());
  // Missing also covers paths that exist but cannot be shown, such as this file and the FIFO
  // below. The error text is what tells the reasons apart.
  auto big = f.core->probe_kind_on(f.local(), "big.bin");
  ASSERT_TRUE(std::holds_alternative<Daemon_core::Probe::Missing>(big)) << "more than 8 MiB is not read into a panel";
  EXPECT_NE(std::get<Daemon_core::Probe::Missing>(big).error.find("limit"), std::string::npos) << std::get<Daemon_core::Probe::Missing>(big).error;

  ASSERT_EQ(::mkfifo((f.dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(f.core->probe_kind_on(f.local(), "pipe"),
            ProbeResult(Daemon_core::Probe::Missing{"pipe", std::string(msg_not_a_regular_file), true}))
      << "a FIFO is not opened: that would wait for a writer";

  // Where the probe would return the file's content, this call accepts directories alone and
  // reports a file as an error.
  EXPECT_EQ(f.core->list_dir_only_on(f.local(), "sub/a.txt"), std::unexpected(std::string(msg_not_a_directory)));
  EXPECT_TRUE(f.core->list_dir_only_on(f.local(), "sub"));
}

TEST(HostFiles, ALocalSaveReplacesTheFileWholeAndKeepsItsMode) {
  Files_core f;
  struct Case {
    std::string path;
    std::optional<int> existing_mode;  // none: the file does not exist yet
  };
  // The modes differ so that one fixed mode for all saves could not pass. The last row has neither
  // the file nor its parent directories, so the save has to create new/dir and use the default
  // mode for new files.
  const Case cases[] = {{"private.txt", 0600}, {"script.sh", 0755}, {"shared.txt", 0640},
                        {"new/dir/fresh.txt", std::nullopt}};
  for (auto& c : cases) {
    auto p = fs::path(f.dir.path()) / c.path;
    if (c.existing_mode) {
      // The old text is longer than "new", so a write over it without truncation would leave a
      // tail that the content check sees.
      write_file(p.string(), "old content that is longer than the new one");
      // Set explicitly because the mode of a freshly created file depends on the umask.
      fs::permissions(p, static_cast<fs::perms>(*c.existing_mode));
    }
    // The "./" prefix must be gone from the returned path, and the number beside it is the count
    // of bytes written, 3 for "new".
    auto r = f.core->save_file_on(f.local(), "./" + c.path, "new");
    ASSERT_TRUE(r) << c.path << ": " << r.error().message;
    EXPECT_EQ(*r, (std::pair<std::string, std::int64_t>{c.path, 3}));
    EXPECT_EQ(slurp(p), "new") << c.path;
    EXPECT_EQ(perm_bits(p), c.existing_mode.value_or(new_file_mode())) << c.path;
  }
  // No temporary file is left beside the saved ones.
  for (auto& e : fs::directory_iterator(f.dir.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(HostFiles, ASaveThroughALinkKeepsTheLink) {
  Files_core f;
  write_file(f.dir / "real.txt", "old");
  fs::create_symlink("real.txt", f.dir / "alias.txt");
  ASSERT_TRUE(f.core->save_file_on(f.local(), "alias.txt", "new"));
  EXPECT_TRUE(fs::is_symlink(f.dir / "alias.txt"));
  EXPECT_EQ(slurp(f.dir / "real.txt"), "new");
}

TEST(HostFiles, AFailedSaveLosesNothing) {
  // Declared first so that the capabilities are gone before the core exists and come back only
  // after it has been destroyed.
  Without_dac_override no_override;
  if (!no_override.ok()) GTEST_SKIP() << "running as root without the means to drop CAP_DAC_OVERRIDE";
  Files_core f;
  write_file(f.dir / "ro/keep.txt", "precious");
  // A writable file in a read-only directory is written in place: only a file that may not be
  // written is refused.
  fs::permissions(f.dir / "ro/keep.txt", fs::perms::owner_read);
  // Taking write permission from the directory rules out creating a temporary file there or
  // renaming one into place. Search permission stays, so the save can still reach the file and
  // find it read-only.
  fs::permissions(f.dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = f.core->save_file_on(f.local(), "ro/keep.txt", "overwritten");
  // Restored before the first assertion that can leave the test, since the temporary directory
  // cannot be emptied while ro forbids writing.
  fs::permissions(f.dir / "ro", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ro/keep.txt is read-only");
  EXPECT_EQ(slurp(f.dir / "ro/keep.txt"), "precious");
}

TEST(HostFiles, ATruncatedMirrorBodyIsNeverSaved) {
  Files_core f;
  write_file(f.dir / "log.txt", "the whole text");
  // The flag is kept per panel id. Panel 7 has it and panel 8 does not, and both save to the same
  // file, so the flag alone explains why the first save is refused and the second goes through.
  f.core->truncated_bodies[7] = true;
  auto r = f.core->save_panel_file_on(f.local(), 7, "log.txt", "only the tail");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, msg_truncated_body);
  EXPECT_EQ(slurp(f.dir / "log.txt"), "the whole text");
  EXPECT_TRUE(f.core->save_panel_file_on(f.local(), 8, "log.txt", "edited"));
  EXPECT_EQ(slurp(f.dir / "log.txt"), "edited");
}

// A link that reports itself as not connected and has no node client behind it, so file operations
// on its host have nothing to send their calls through.
class Unreachable_node final : public Daemon_types::Node_link {
 public:
  std::string endpoint() const override { return "tcp://secret@node:4433"; }
  bool connected() const override { return false; }
  std::int64_t conn_gen() const override { return 0; }
  std::string announced_root() const override { return "/srv"; }
};

TEST(HostFiles, ARemoteHostWithoutANodeClientSaysSo) {
  Files_core f;
  auto ctx = f.core->mount_remote_host(nullptr, "far", "/srv", false, std::make_shared<Unreachable_node>());
  // The same failure takes two shapes: a probe returns it as Missing with the asked path kept,
  // while a save and a listing return it as an error. No call may fall back to the local disk.
  auto probe = f.core->probe_kind_on(*ctx, "x.txt");
  EXPECT_EQ(probe, ProbeResult(Daemon_core::Probe::Missing{"x.txt", std::string(Daemon_types::msg_remote_unavailable), true}));
  auto save = f.core->save_file_on(*ctx, "d/x.txt", "y");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message, Daemon_types::msg_remote_unavailable);
  EXPECT_FALSE(f.core->list_dir_only_on(*ctx, "."));
}

// A node link only its owner's thread may use (this test's, which pumps the host's bridge): a
// probe and a save made on a host worker reach the node from there, the save's retry after
// making the directory included.
TEST(HostFiles, ARemoteProbeAndSaveRunWhereTheBridgeIsPumped) {
  const std::string node_bin = MOX_BINARY_DIR + "/bin/mox-node";
  if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
  Files_core f;
  // The node's tree lies apart from f.dir, the local host's root, so text read from it or saved
  // into it must have passed through the node.
  srv_test::Temp_dir dir;
  fs::create_directories(dir / "root/docs");
  write_file(dir / "root/docs/a.txt", "on the node\n");
  Tcp_node node(node_bin, dir / "root", "files-node-tok", {"MOX_HOME=" + dir / "home", "MOX_SYS_DIR=" + dir / "home/sys"});
  ASSERT_EQ(node.wait_listening(), "") << "mox-node did not listen";
  auto real = Node_client_link::connect(node.endpoint());
  ASSERT_TRUE(real) << real.error();
  // Collects the ids of the threads that use the wrapped link, for the check at the end of the
  // test.
  auto seen = std::make_shared<Asking_threads>();
  auto link = thread_noting_link(**real, node.endpoint(), seen);
  auto ctx = f.core->mount_remote_host(nullptr, "box", dir / "root", false, link);
  auto loop = std::get<Daemon_types::Remote_transport>(ctx->transport).bridge->loop;
  ASSERT_TRUE(loop);

  // Plain variables are enough here: the worker writes them and this thread reads them only after
  // the join. The atomic flag is needed because the pumping loop reads it while the worker still
  // runs.
  std::optional<ProbeResult> dir_probe, file_probe;
  std::optional<Save_result> saved;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    dir_probe = f.core->probe_kind_on(*ctx, "docs");
    file_probe = f.core->probe_kind_on(*ctx, "docs/a.txt");
    saved = f.core->save_file_on(*ctx, "new/deep/b.txt", "saved\n");
    done = true;
  });
  // The pumping happens inside the polled condition, so each poll runs the node calls the worker
  // has queued. This is an EXPECT and not an ASSERT because leaving the test with the thread still
  // joinable would terminate the process.
  EXPECT_TRUE(eventually([&] {
    Node_rpc::Remote_bridge::pump(*loop);
    return done.load();
  })) << "the worker's calls were never run";
  // After a timeout the worker may still be waiting for a call that nobody will pump. Closing the
  // loop releases it, so that the join below can return.
  if (!done) Node_rpc::Remote_bridge::close(*loop);
  worker.join();
  ASSERT_TRUE(dir_probe && file_probe && saved);
  EXPECT_TRUE(std::holds_alternative<Daemon_core::Probe::Dir>(*dir_probe));
  ASSERT_TRUE(std::holds_alternative<Daemon_core::Probe::File>(*file_probe));
  EXPECT_EQ(std::get<Daemon_core::Probe::File>(*file_probe).path, "docs/a.txt");
  EXPECT_EQ(std::get<Daemon_core::Probe::File>(*file_probe).content, "on the node\n");
  ASSERT_TRUE(*saved) << saved->error().message;
  EXPECT_EQ(slurp(dir / "root/new/deep/b.txt"), "saved\n");
  EXPECT_TRUE(seen->only(std::this_thread::get_id())) << "a node call ran on the host worker";
}

// A real desktop with the daemon attached: plumbed tokens open files and directories, "Put"
// saves. The loop's components route the two words as the commands component will.
struct Desktop_with_daemon : Headless_child {
  Workspace_daemon::Handle_ptr h;
  // Guards errors and missing, which the daemon's callbacks fill while the test thread polls them.
  std::mutex lock;
  std::vector<std::string> errors;
  std::vector<std::string> missing;

  // Returns false when the desktop or the daemon does not come up, and the tests then skip. The
  // wait for the seeded state matters because a token plumbed earlier could arrive before the
  // daemon is attached to receive it.
  bool start() {
    if (!Headless_child::start()) return false;
    auto comp = Workspace_daemon::default_components();
    // Only the event handler is replaced and the other components stay at their defaults. It
    // captures this, so the fixture must stay where it is until the daemon has stopped.
    comp.handle_event = [this](DaemonCore& core, const Panel_ipc::PanelIpcMessage& m) { route(core, m); };
    h = Workspace_daemon::start_workspace_daemon({.settings_path = dir / "settings.cfg",
                                                  .ui_addr = addr,
                                                  .root = dir.path(),
                                                  .components = std::move(comp)});
    return eventually([&] { return Workspace_daemon::is_daemon_seeded(*h); }, srv_test::start_limit);
  }

  void route(DaemonCore& core, const Panel_ipc::PanelIpcMessage& m) {
    // Installed at each event, before the open or save below that may report an error. The entry
    // joins source and message, as in "Put ro/keep.txt: Put failed: ...".
    core.report_error_hook = [this](auto&, std::string_view source, auto&, std::string_view message) {
      std::lock_guard lk(lock);
      errors.push_back(std::string(source) + ": " + std::string(message));
    };
    if (auto* p = std::get_if<msg::Plumb_event>(&m)) {
      Open_file_args a;
      auto pa = Kesti_text::parse_path_addr(p->token);
      // Line and column numbers go as such; any other address is evaluated over the text.
      if (pa.address && !std::isdigit(static_cast<unsigned char>(pa.address->front()))) {
        a.path = pa.path;
        a.address = pa.address;
      } else {
        auto loc = Kesti_text::parse_path_loc(p->token);
        a.path = loc.path;
        a.line = loc.line;
        a.col = loc.column;
      }
      // The handler owns a copy of the token, so it does not depend on the event still existing
      // when it runs.
      a.on_missing = [this, t = p->token] {
        std::lock_guard lk(lock);
        missing.push_back(t);
      };
      core.open_file_or_dir_on(core.local_ctx, std::move(a));
    } else if (auto* e = std::get_if<msg::Exec_event>(&m); e && e->cmd == "Put" && e->panel_id) {
      auto s = core.get_panel(*e->panel_id);
      // The panel may have been closed between the word being executed and this event being
      // handled.
      if (!s) return;
      auto [host, path] = core.resolve_snapshot_host(s);
      // What is saved is the body in the daemon's snapshot. The panel id goes along so that a
      // truncated body can be refused.
      auto r = core.save_panel_file_on(*core.get_host_opt(host), s->panel_id, path, s->body);
      // The digest is taken from the body that was written, not from whatever the panel may hold
      // by then.
      if (!r) core.report_error(host, "Put " + path, std::nullopt, "Put failed: " + r.error().message);
      else (void)core.rpc(req::Mark_saved{s->panel_id, Panel_ipc::body_digest(s->body)});
    }
  }

  // Returns the wait status from system, so 0 means that the command ran and exited with 0. The
  // arguments pass through a shell: callers quote spaces and newlines themselves.
  int mox(const std::string& args) {
    auto cmd = std::string("MOX_SOCK='") + addr + "' " + MOX_BINARY_DIR + "/bin/mox " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  // Each call opens a connection of its own. A failed connection or call gives an empty list, the
  // same as a desktop without panels, so callers poll rather than trust a single look.
  std::vector<Panel_ipc::PanelSnapshot> panels() {
    auto c = Ipc::connect(addr);
    if (!c) return {};
    auto r = Panel_ipc::call_sync(*c, req::List_panels{}, Test_waits::reply_limit_ms);
    Ipc::conn_close(*c);
    if (!r) return {};
    auto* p = std::get_if<msg::Panels>(&*r);
    return p ? p->panels : std::vector<Panel_ipc::PanelSnapshot>{};
  }

  // Compares only the path part of the tag, so the command words after it do not matter. The first
  // match wins.
  std::optional<Panel_ipc::PanelSnapshot> panel_titled(std::string_view title) {
    for (auto& p : panels())
      if (Kesti_text::parse_tag_path(p.tag) == title) return p;
    return std::nullopt;
  }

  // The daemon stops before the desktop under it is killed.
  ~Desktop_with_daemon() {
    // The handle is null when start gave up before the daemon was launched. Stopping here, in the
    // destructor's body, also means the lock and both lists still exist while callbacks can run.
    if (h) Workspace_daemon::stop_workspace_daemon(*h);
  }
};

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + " here\n";
  return s;
}

TEST(HostFiles, ARealDesktopOpensEditsAndSavesFiles) {
  Desktop_with_daemon d;
  if (!d.start()) GTEST_SKIP() << "mox desktop --headless with its daemon could not start";
  const auto text = numbered_lines(20);
  write_file(d.dir / "src/notes.txt", text);
  fs::permissions(d.dir / "src/notes.txt", static_cast<fs::perms>(0640));

  // Line and column.
  ASSERT_EQ(d.mox("plumb src/notes.txt:12:3"), 0);
  std::optional<Panel_ipc::PanelSnapshot> p;
  // The panel can show up before its selection is set, so the title alone is not enough to wait
  // for. The listing of all panels is built only when the wait fails.
  ASSERT_TRUE(eventually([&] { return (p = d.panel_titled("src/notes.txt")) && p->sel_lo > 0; })) << [&] {
    std::string s;
    for (auto& q : d.panels()) s += std::format("{} [{}] sel {}..{} caret {}\n", q.panel_id, q.tag, q.sel_lo, q.sel_hi, q.caret);
    return s;
  }();
  EXPECT_EQ(p->badge, "FILE");
  EXPECT_EQ(p->body, text);
  auto at = Kesti_text::line_col_to_pos(text, 11, 2);
  EXPECT_EQ(std::pair(p->sel_lo, p->sel_hi), std::pair(at, at));

  // An address on the panel already open: focused, not opened twice, selection from its text.
  ASSERT_EQ(d.mox("plumb 'src/notes.txt:/line 7 here/'"), 0);
  auto lo = static_cast<std::int64_t>(text.find("line 7 here"));
  ASSERT_TRUE(eventually([&] { return (p = d.panel_titled("src/notes.txt")) && p->sel_lo == lo; }));
  EXPECT_EQ(p->sel_hi, lo + 11);
  EXPECT_EQ(d.panels().size(), 1u);

  // Edit through `mox panel`, then the tag word Put.
  ASSERT_EQ(d.mox("panel update " + std::to_string(p->panel_id) + " --body 'edited body\n'"), 0);
  ASSERT_EQ(d.mox("panel exec Put --panel " + std::to_string(p->panel_id)), 0);
  // The exec command returns without waiting for the daemon's save, so the file is polled.
  EXPECT_TRUE(eventually([&] { return slurp(d.dir / "src/notes.txt") == "edited body\n"; }));
  EXPECT_EQ(perm_bits(d.dir / "src/notes.txt"), 0640) << "the saved file keeps its mode";

  // A directory opens as a tree panel listing it.
  write_file(d.dir / "src/other.c", "int x;\n");
  ASSERT_EQ(d.mox("plumb src/"), 0);
  ASSERT_TRUE(eventually([&] { return (p = d.panel_titled("src/")).has_value(); }));
  EXPECT_EQ(p->mode, Panel_ipc::PanelMode::Dir);
  EXPECT_NE(p->body.find("other.c"), std::string::npos) << p->body;
  EXPECT_NE(p->body.find("notes.txt"), std::string::npos) << p->body;

  // Another directory of the same workspace reroots that tree panel at the workspace root, with
  // the directory opened, rather than opening a second.
  const auto tree_id = p->panel_id;
  write_file(d.dir / "other/z.txt", "z");
  // The panels are now the text file and one tree. An unchanged id and a count of 2 together show
  // that the tree was reused.
  ASSERT_EQ(d.mox("plumb other/"), 0);
  // The tree program retitles the panel before it sends the new body: wait for both.
  EXPECT_TRUE(eventually([&] {
    return (p = d.panel_titled("./")).has_value() && p->body.find("[-] other/") != std::string::npos &&
           p->body.find("z.txt") != std::string::npos;
  })) << (p ? p->body : std::string("no ./ panel"));
  // A failed EXPECT above lets the test go on, possibly with p empty, and the next line
  // dereferences it.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->panel_id, tree_id);
  EXPECT_EQ(d.panels().size(), 2u);

  // A missing path goes to the caller's on-missing handler only.
  ASSERT_EQ(d.mox("plumb no/such/file.txt"), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(d.lock);
    return !d.missing.empty();
  }));
}

TEST(HostFiles, ARealDesktopSaveIntoAReadOnlyDirectoryIsReportedAndLosesNothing) {
  // The daemon runs inside this process, so the capabilities must be dropped before start creates
  // its threads, which inherit the reduced set.
  Without_dac_override no_override;
  if (!no_override.ok()) GTEST_SKIP() << "running as root without the means to drop CAP_DAC_OVERRIDE";
  Desktop_with_daemon d;
  if (!d.start()) GTEST_SKIP() << "mox desktop --headless with its daemon could not start";
  write_file(d.dir / "ro/keep.txt", "precious\n");
  ASSERT_EQ(d.mox("plumb ro/keep.txt"), 0);
  std::optional<Panel_ipc::PanelSnapshot> p;
  // The file is opened while everything is still writable, so that only the save meets the changed
  // permissions.
  ASSERT_TRUE(eventually([&] { return (p = d.panel_titled("ro/keep.txt")).has_value(); }));
  fs::permissions(d.dir / "ro/keep.txt", fs::perms::owner_read);
  fs::permissions(d.dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_EQ(d.mox("panel update " + std::to_string(p->panel_id) + " --body 'lost?'"), 0);
  ASSERT_EQ(d.mox("panel exec Put --panel " + std::to_string(p->panel_id)), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(d.lock);
    return !d.errors.empty();
  }));
  // Put back before the assertions below, which can leave the test, so that the temporary
  // directory can be removed.
  fs::permissions(d.dir / "ro", fs::perms::owner_all);
  // Declared after d and therefore released before d's destructor stops the daemon, whose
  // callbacks may want the same lock.
  std::lock_guard lk(d.lock);
  ASSERT_FALSE(d.errors.empty());
  EXPECT_TRUE(d.errors[0].starts_with("Put ro/keep.txt: Put failed: ")) << d.errors[0];
  EXPECT_EQ(slurp(d.dir / "ro/keep.txt"), "precious\n");
}

}  // namespace
