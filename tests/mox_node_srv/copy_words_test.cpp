// CopyTo and Push against a scripted desktop, the real local host and a real `mox-node serve
// --stdio` mounted as the host "node": tree entries go over as copy jobs, panel text as a file
// that is then opened on the node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mox_node_srv/commands/copy_words.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "node_child.hpp"
#include "scripted_desktop.hpp"
#include "srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
using namespace Daemon_events;
using Panel_ipc::PanelSnapshot;
using Scripted::Scripted_desktop;
using srv_test::eventually;

using Mox_test_paths::node_bin;

using Mox_test::slurp;

// Runs the CopyTo command against a scripted desktop that records requests, a local tree under
// root/local and a spawned node serving root/node. SetUp builds the mux, core and apps in that
// order and then mounts the node's pipe pair as the host "node". A test builds a panel snapshot,
// passes it to copy_to, and then waits with status_seen or drain_until. The test's thread plays
// the daemon loop, so closures queued on the core take effect while one of those helpers is
// draining them.
struct CopyWords : testing::Test {
  fs::path root = fs::path(MOX_BINARY_DIR) / "test_artifacts/copy_words" /
                  testing::UnitTest::GetInstance()->current_test_info()->name();
  Scripted_desktop desk;
  Mux::State_ptr mux;
  Daemon_core::DaemonState st;
  std::optional<Daemon_core::DaemonCore> core;
  std::optional<Daemon_apps::DaemonApps> apps;
  std::unique_ptr<Stdio_node> node;
  std::shared_ptr<Node_client_link::Link> link;
  std::vector<std::string> errors;

  void SetUp() override {
    if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
    fs::remove_all(root);
    fs::create_directories(root / "local/src/sub");
    fs::create_directories(root / "node");
    std::ofstream(root / "local/src/top.txt") << "top";
    std::ofstream(root / "local/src/sub/a.txt") << "alpha";
    std::ofstream(root / "local/src/sub/b.txt") << "bravo!";
    mux = Mux::create((root / "local").string(), true);
    st.conn = desk.wire.daemon_end;
    st.root = (root / "local").string();
    st.mux = mux.get();
    core.emplace(st);
    apps.emplace(st, *core);
    // Takes the place of the core's error reporting for the test: each report is kept as "source:
    // message", which is the form the failed-copy test compares.
    core->report_error_hook = [this](auto&, std::string_view source, auto&, std::string_view message) {
      errors.push_back(std::string(source) + ": " + std::string(message));
    };
    node = std::make_unique<Stdio_node>(node_bin, (root / "node").string());
    // Takes both descriptors out of the node object and leaves -1 there, so the closer passed to
    // the client below is what closes them.
    const int r = std::exchange(node->from, -1), w = std::exchange(node->to, -1);
    auto client = Node_rpc::of_fds("stdio", r, w, [r, w] {
      ::close(r);
      ::close(w);
    });
    ASSERT_TRUE(client) << client.error();
    link = std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(std::move(*client)));
    core->mount_remote_host(nullptr, "node", link->endpoint(), false, link);
    core->sync_host_snapshot();
  }
  void TearDown() override {
    // The apps were built on the core and st holds a bare pointer to the mux, so they go in
    // reverse order of construction. TearDown also runs after a skipped SetUp, when link is still
    // null.
    apps.reset();
    core.reset();
    if (link) link->client().close();
    mux.reset();
  }
  bool drain_until(const std::function<bool()>& cond) {
    return eventually([&] {
      // Empties the queue before each look at the condition. Run events are executed; events of
      // another kind are popped and dropped.
      while (auto e = core->pop_int())
        if (auto* r = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) r->fn();
      return cond();
    });
  }
  bool status_seen(std::string_view part) {
    return drain_until([&] {
      // Searches all statuses recorded so far, not just new ones, so a text must differ from
      // earlier ones to prove anything; the job numbers #1 and #2 do that.
      for (auto& s : desk.of<req::Set_status>())
        if (s.text.find(part) != std::string::npos) return true;
      return false;
    });
  }
  PanelSnapshot tree_panel(const std::string& dir, const std::vector<std::string>& expanded) {
    PanelSnapshot p;
    p.panel_id = 41;
    p.mode = Panel_ipc::PanelMode::Dir;
    p.badge = "TREE";
    p.tag = dir + "  Get";
    p.title = dir;
    // The body is rendered from what is on disk now. Directory iteration has no fixed order, so
    // tests locate an entry by searching the text instead of assuming its row.
    p.body = mox_workspace::Dir_tree::render(dir, std::nullopt, expanded, [&](const std::string& rel) {
                 std::vector<mox_workspace::Dir_tree::DirEntry> out;
                 for (auto& e : fs::directory_iterator(root / "local" / dir / rel))
                   out.push_back({e.path().filename().string(), e.is_directory(),
                                  e.is_directory() ? 0 : std::int64_t(e.file_size())});
                 return out;
               }).text;
    return p;
  }
  void copy_to(const std::optional<PanelSnapshot>& panel, std::string rest, std::string sel = "") {
    // The destination may come from rest, the words after the command, or from sel, the selected
    // text. The context is the local host at its root in both cases.
    Exec_frame f;
    f.panel = panel;
    f.context = Daemon_core::Panel_context{"local", ".", st.root};
    f.word = "CopyTo";
    f.rest = std::move(rest);
    f.sel_text = std::move(sel);
    Copy_words::run(*core, *apps, f);
  }
};

TEST_F(CopyWords, TreeEntryAndWholeTreeGoToTheNode) {
  auto tree = tree_panel("src", {});
  const auto at = tree.body.find("sub");
  ASSERT_NE(at, std::string::npos) << tree.body;
  tree.caret = std::int64_t(at);
  copy_to(tree, "@node");
  ASSERT_TRUE(status_seen("CopyTo #1: local:src/sub \u2192 node:. ..."));
  // The two files in sub hold "alpha" and "bravo!", 5 + 6 = 11 bytes. With no path after @node the
  // target is ".", and the directory keeps its own name there.
  ASSERT_TRUE(status_seen("CopyTo #1 \u2192 @node:. (2 file(s), 11 B)"));
  EXPECT_EQ(slurp(root / "node/sub/a.txt"), "alpha");
  EXPECT_EQ(slurp(root / "node/sub/b.txt"), "bravo!");

  // The caret on no entry: the tree's own directory, into the path given.
  tree.caret = 0;
  // Here rest is empty and the destination comes from the selection, whose surrounding blanks must
  // be dropped.
  copy_to(tree, "", "  @node:backup/  ");
  ASSERT_TRUE(status_seen("CopyTo #2: local:src \u2192 node:backup/ ..."));
  // The whole tree adds top.txt to the two files of sub: 3 + 5 + 6 = 14 bytes.
  ASSERT_TRUE(status_seen("CopyTo #2 \u2192 @node:backup/ (3 file(s), 14 B)"));
  EXPECT_EQ(slurp(root / "node/backup/src/top.txt"), "top");

  // A failed copy is an entry of +Errors.
  fs::remove_all(root / "local/src/sub");
  // The snapshot's body is unchanged, so the old offset still points at "sub" although the
  // directory has just been deleted.
  tree.caret = std::int64_t(at);
  copy_to(tree, "@node");
  ASSERT_TRUE(drain_until([&] { return !errors.empty(); }));
  EXPECT_TRUE(errors.front().starts_with("CopyTo src/sub: CopyTo failed: source not found: ")) << errors.front();
  EXPECT_TRUE(errors.front().ends_with("src/sub")) << errors.front();
}

TEST_F(CopyWords, PanelTextIsWrittenOnTheNodeAndOpenedThere) {
  PanelSnapshot p;
  p.panel_id = 42;
  p.tag = "notes/today.md  Put";
  p.title = "notes/today.md";
  p.body = "unsaved words\n";
  p.dirty = true;
  copy_to(p, "@node");
  // The text comes from the panel's body, since no such local file exists: 13 characters and the
  // newline make 14 bytes. The panel's title supplies the name that "@node" leaves out.
  ASSERT_TRUE(status_seen("CopyTo \u2192 @node:notes/today.md (14 B on @node)"));
  EXPECT_EQ(slurp(root / "node/notes/today.md"), "unsaved words\n");
  EXPECT_FALSE(fs::exists(root / "local/notes/today.md"));
  auto opened = desk.of<req::Open_panel>();
  ASSERT_FALSE(opened.empty());
  EXPECT_NE(opened.back().tag.find("@node:notes/today.md"), std::string::npos) << opened.back().tag;

  copy_to(p, "@node:other.md");
  ASSERT_TRUE(status_seen("CopyTo \u2192 @node:other.md (14 B on @node)"));
  EXPECT_EQ(slurp(root / "node/other.md"), "unsaved words\n");
}

TEST_F(CopyWords, RefusalsSayWhatIsMissing) {
  struct Case {
    std::string name;
    std::optional<PanelSnapshot> panel;
    std::string rest;
    std::string_view status;
  };
  PanelSnapshot errors_panel;
  errors_panel.panel_id = 7;
  errors_panel.tag = "+Errors  Clear";
  errors_panel.body = "e";
  PanelSnapshot file;
  file.panel_id = 8;
  file.tag = "a.txt  Put";
  const std::vector<Case> cases = {
      {"no panel", std::nullopt, "@node", Copy_words::msg_no_panel},
      {"tree without destination", tree_panel("src", {}), "", Copy_words::msg_no_destination},
      {"special panel needs a name", errors_panel, "@node", Copy_words::msg_no_filename},
      {"directory as a file name", file, "@node:dir/", Copy_words::msg_no_filename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the statuses of the earlier cases, so that the count of one below belongs to this
    // case alone.
    desk.clear_seen();
    copy_to(c.panel, c.rest);
    // Nothing is drained here: a refusal has to be reported before the command returns.
    auto statuses = desk.of<req::Set_status>();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].text, c.status);
  }
  EXPECT_TRUE(Mux_calls::snapshot_transfer_jobs(*core).empty());
}

TEST_F(CopyWords, TreeSourcesFollowTheTreesRoot) {
  // Blanks and a trailing slash are dropped, but a lone "/" stays the root and an empty text
  // becomes ".".
  EXPECT_EQ(Copy_words::tree_path_of(" src/ "), "src");
  EXPECT_EQ(Copy_words::tree_path_of("/"), "/");
  EXPECT_EQ(Copy_words::tree_path_of(""), ".");
  const auto tree = tree_panel("src", {"sub"});
  const auto on_sub = std::int64_t(tree.body.find("sub"));
  const auto on_a = std::int64_t(tree.body.find("a.txt"));
  // A failed search gives npos, which turns into -1 in the signed offset, so this catches a tree
  // that did not show the expanded entry.
  ASSERT_GE(on_a, 0) << tree.body;
  struct Case {
    std::string tree;
    std::int64_t caret;
    std::string want;
  };
  // The same body is read under different roots: "." adds nothing, "/" gives "/sub" without a
  // doubled slash, and a nested entry brings its parent along. Offset 0 lies on no entry, so the
  // root itself is the source.
  const std::vector<Case> cases = {
      {".", on_sub, "sub"}, {"/", on_sub, "/sub"}, {"src", on_sub, "src/sub"}, {"src", on_a, "src/sub/a.txt"},
      {"src", 0, "src"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Copy_words::tree_source_of(c.tree, tree.body, c.caret), c.want) << c.tree << " @" << c.caret;
}

}  // namespace
