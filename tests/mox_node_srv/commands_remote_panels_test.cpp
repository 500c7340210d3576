// The built-in panels of a remote node as a user meets them: a real `mox desktop --headless` whose
// workspace daemon connects a real `mox-node serve`, then a tree of the node's root (expanded, a
// file opened from it), the node's +Atop (its frames list a program started on the node) and the
// +Apps catalogue with a program dropped into the node's apps directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <format>
#include <fstream>
#include <optional>
#include <string>

#include "mox_native_core/shm_chan.hpp"
#include "node_desktop_fixture.hpp"

namespace {

using namespace node_desktop;

std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class CommandsRemotePanels : public Node_desktop {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Node_desktop::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_desktop());
    ASSERT_NO_FATAL_FAILURE(connect_box());
  }
  Panel_ipc::PanelSnapshot panel(std::int64_t id) { return std::get<msg::Panel>(call(req::Get_panel{id})).panel; }
  std::string body_when(std::int64_t id, const std::function<bool(const std::string&)>& want) {
    std::string body;
    eventually([&] { return want(body = panel(id).body); });
    return body;
  }
  void plumb(std::int64_t id, const std::string& token) {
    auto line = std::format("{} plumb -p {} {} --sock {} >/dev/null", quote(mox_.string()), id, quote(token), quote(desktop_->addr));
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  std::optional<Panel_ipc::PanelSnapshot> wait_panel(const std::function<bool(const Panel_ipc::PanelSnapshot&)>& want) {
    std::optional<Panel_ipc::PanelSnapshot> got;
    eventually([&] {
      for (auto& p : panels())
        if (want(p)) got = p;
      return got.has_value();
    });
    return got;
  }
};

TEST_F(CommandsRemotePanels, ATreeOfTheNodesRootExpandsAndOpensTheNodesFile) {
  const auto before = panels().size();
  exec(std::nullopt, "NewDir @box:.");
  std::optional<Panel_ipc::PanelSnapshot> tree;
  ASSERT_TRUE(eventually([&] {
    auto ps = panels();
    if (ps.size() <= before) return false;
    for (auto& p : ps)
      if (p.mode == Panel_ipc::PanelMode::Dir && p.body.find("[+] sub/") != std::string::npos) tree = p;
    return tree.has_value() && ps.size() > before;
  })) << titles() << statuses();
  const auto id = tree->panel_id;
  EXPECT_EQ(tree->badge, "TREE");
  EXPECT_NE(tree->body.find("hello.txt"), std::string::npos) << tree->body;

  plumb(id, "@tree_toggle:" + std::to_string(tree->body.find("[+] sub/")));
  auto expanded = body_when(id, [](auto& b) { return b.find("[-] sub/") != std::string::npos && b.find("inner.txt") != std::string::npos; });
  ASSERT_NE(expanded.find("inner.txt"), std::string::npos) << expanded << statuses();

  plumb(id, "@tree_toggle:" + std::to_string(expanded.find("inner.txt")));
  auto file = wait_panel([](auto& p) { return p.body == "inside the node's sub\n"; });
  ASSERT_TRUE(file) << "the file row opened no panel: " << titles() << statuses();
  EXPECT_NE(file->title.find("sub/inner.txt"), std::string::npos) << file->title;
  EXPECT_NE(file->tag.find("@box:"), std::string::npos) << "the file is the node's: " << file->tag;
}

// The monitor runs here and draws the node's report: a program started on the node, under a name of
// its own, shows in the frames of the panel filtered for it.
// A node's file too big for an editor is reported; a blank editor in its place would overwrite it
// on the first Put.
TEST_F(CommandsRemotePanels, OpeningANodesFileTooBigToShowReportsItAndOpensNoEditor) {
  const std::string big(8'388'609, 'x');
  std::ofstream(node_root() / "big.log", std::ios::binary) << big;
  exec(std::nullopt, "Open @box:big.log");
  auto errors = wait_panel([](auto& p) { return p.body.find("Open: cannot open @box:big.log: ") != std::string::npos; });
  ASSERT_TRUE(errors) << titles() << statuses();
  EXPECT_NE(errors->body.find("limit"), std::string::npos) << errors->body;
  EXPECT_FALSE(titled("@box:big.log")) << "a blank editor stands in for the node's file";
  EXPECT_EQ(fs::file_size(node_root() / "big.log"), big.size());
}

TEST_F(CommandsRemotePanels, TheNodesAtopShowsAProgramRunningOnTheNode) {
  fs::copy_file("/bin/sleep", node_root() / "nodesleeper");
  ::chmod((node_root() / "nodesleeper").c_str(), 0755);
  spawn("exec ./nodesleeper 300", false);
  exec(std::nullopt, "+Atop @box:nodesleeper");
  auto atop = wait_panel([](auto& p) { return p.badge == "ATOP"; });
  ASSERT_TRUE(atop) << titles() << statuses();
  EXPECT_EQ(atop->title, "@box:+Atop");

  // The desktop's end of the panel's canvas channel receives the monitor's frames.
  auto probe = Mox_native_core::Shm_chan::create();
  ASSERT_TRUE(probe);
  const auto runtime = fs::path(probe->second).parent_path();
  const auto prefix = std::format("m-{}-", desktop_->pid);
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(runtime, ec))
      if (e.path().filename().string().starts_with(prefix))
        if (auto ch = Mox_native_core::Shm_chan::open(e.path().string()))
          if (auto f = Mox_native_core::Shm_chan::acquire(*ch)) {
            seen = f->payload;
            if (seen.find("nodesleeper") != std::string::npos) return true;
          }
    return false;
  })) << "no frame of the node's +Atop lists the node's program" << statuses();
}

// The catalogue lists the node's programs from a background scan: a program added later appears
// once a refresh's scan has seen it, the cached list shown meanwhile.
TEST_F(CommandsRemotePanels, TheAppsCatalogueListsTheNodesProgramsFromItsScans) {
  fs::create_directories(node_root() / "apps");
  std::ofstream(node_root() / "apps" / "nodeapp.janet") << "(print \"hi\")\n";
  exec(std::nullopt, "+Apps");
  auto apps = wait_panel([](auto& p) { return p.badge == "APPS"; });
  ASSERT_TRUE(apps) << titles() << statuses();
  const auto id = apps->panel_id;
  const std::string shown = "@box:apps/nodeapp.janet";
  const std::string row = shown + std::string(28 - shown.size(), ' ') + "@open:@box:apps/nodeapp.janet   @run:@box:apps/nodeapp.janet\n";
  auto body = body_when(id, [&](auto& b) { return b.find(row) != std::string::npos; });
  ASSERT_NE(body.find(row), std::string::npos) << body;

  std::ofstream(node_root() / "apps" / "later.mox") << "# later\n";
  tap_->clear();
  exec(id, "Refresh");
  const std::string later = "@open:@box:apps/later.mox";
  ASSERT_TRUE(eventually([&] {
    auto sets = tap_->of<req::Set_body>();
    return std::ranges::any_of(sets, [&](auto& s) { return s.panel_id == id && s.body.find(later) != std::string::npos; });
  })) << "the new program never reached the catalogue: " << panel(id).body;
  auto sets = tap_->of<req::Set_body>();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front().body.find(later), std::string::npos) << "the refresh itself waited for the node";
  EXPECT_NE(sets.front().body.find(row), std::string::npos) << "the refresh showed the cached list";

  // Scans that find what the cache holds rewrite nothing.
  tap_->clear();
  exec(std::nullopt, "+Apps");
  exec(std::nullopt, "+Apps");
  std::ofstream(node_root() / "apps" / "last.md") << "# last\n";
  exec(std::nullopt, "+Apps");
  const std::string last = "@open:@box:apps/last.md";
  auto of_panel = [&] {
    auto all = tap_->of<req::Set_body>();
    std::erase_if(all, [&](auto& s) { return s.panel_id != id; });
    return all;
  };
  // Each opening rewrites and focuses the panel; the change is written once, by whichever scan saw it.
  ASSERT_TRUE(eventually([&] {
    auto focused = std::ranges::count_if(tap_->of<req::Focus_panel>(), [&](auto& f) { return f.panel_id == id; });
    return focused >= 3 && std::ranges::any_of(of_panel(), [&](auto& s) { return s.body.find(last) != std::string::npos; });
  }));
  EXPECT_EQ(of_panel().size(), 4u) << "three openings and the one change, nothing for the unchanged scans";
}

}  // namespace
