#include "mox_node_srv/commands/bundled_docs.hpp"

#include <filesystem>

#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_workspace/markdown.hpp"

namespace Daemon_apps {

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;

std::string join_parts(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) out += (out.empty() ? "" : "/") + std::string(p);
  return out;
}

std::string exe_dir() {
  auto exe = Srv_common::resolve_self_executable().first;
  return exe.empty() ? std::string() : fs::path(exe).parent_path().string();
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::vector<std::string> bundled_asset_candidates(std::string_view root, std::string_view exe_dir,
                                                  const std::vector<std::string_view>& parts) {
  auto rel = join_parts(parts);
  std::vector<std::string> out;
  if (!root.empty()) out.push_back((fs::path(root) / rel).string());
  if (exe_dir.empty()) return out;
  auto dir = fs::path(exe_dir);
  for (int i = 0; i < bundled_search_depth; ++i) {
    out.push_back((dir / rel).string());
    out.push_back((dir / "share" / "mox" / rel).string());
    if (dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return out;
}

std::optional<std::string> locate_bundled_asset_in(std::string_view root, std::string_view exe_dir,
                                                   const std::vector<std::string_view>& parts) {
  for (auto& c : bundled_asset_candidates(root, exe_dir, parts))
    if (exists(c)) return c;
  return std::nullopt;
}

std::optional<std::string> locate_bundled_asset(DaemonApps& apps, const std::vector<std::string_view>& parts) {
  return locate_bundled_asset_in(apps.core.host_abs_root(*apps.core.local_ctx), exe_dir(), parts);
}

std::optional<std::string> locate_shipped_copy(const std::vector<std::string_view>& parts) {
  return locate_bundled_asset_in("", exe_dir(), parts);
}

bool is_workspace_variant(DaemonApps& apps, const std::string& found, const std::vector<std::string_view>& parts,
                          std::string_view text) {
  auto root = apps.core.host_abs_root(*apps.core.local_ctx);
  auto candidates = bundled_asset_candidates(root, "", parts);
  if (candidates.empty() || candidates.front() != found) return false;
  auto shipped = locate_shipped_copy(parts);
  auto shipped_text = shipped ? Srv_common::read_file_full(*shipped) : std::nullopt;
  return !shipped_text || *shipped_text != text;
}

void open_bundled_doc(DaemonApps& apps, Bundled_doc_options opts, std::string_view description,
                      const std::vector<std::string_view>& parts) {
  auto& core = apps.core;
  auto rel = join_parts(parts);
  auto found = locate_bundled_asset(apps, parts);
  if (!found) {
    core.report_error(std::nullopt, "Learn", std::nullopt, "Learn error: " + rel + " not found");
    return;
  }
  auto& local = *core.local_ctx;
  // A shipped file opens as the workspace's copy of it, not yet written: Put writes that copy,
  // which the search finds first from then on, and the installed file stays as it shipped.
  auto own = bundled_asset_candidates(core.host_abs_root(local), "", parts);
  const bool shipped = own.empty() || own.front() != *found;
  auto p = core.normalize_rel_for_host(local, shipped ? rel : *found);
  if (auto open = core.find_panel_by_host_path("local", p)) {
    (void)core.rpc(req::Focus_panel{open->panel_id});
    core.set_status("focused " + std::string(description));
    return;
  }
  auto text = Srv_common::read_file_full(*found);
  if (!text) {
    core.report_error(std::nullopt, "Learn", std::nullopt, "Learn error: cannot read " + *found);
    return;
  }
  // A document found in the workspace that differs from the shipped copy is the workspace's
  // code, not ours: it opens, but nothing in it runs until the user runs it — nor does it open
  // live, where the desktop would run its cells as soon as it shows them.
  const bool foreign = is_workspace_variant(apps, *found, parts, *text);
  bool run_all = opts.run_all && !foreign;
  auto title = core.format_host_path("local", p);
  auto look = Daemon_core::DaemonCore::editor_panel_spec(false, false, title, p);
  auto badge = opts.live && !foreign ? std::string("LIVE") : look.badge;
  auto r = core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, opts.width, badge, look.accent, look.mode, look.tag,
                                    *text, false});
  auto* opened = r ? std::get_if<msg::Opened>(&*r) : nullptr;
  if (!opened) return;
  core.mark_panel_host(opened->panel_id, "local");
  apps.sync_panels_now(true);
  if (run_all) {
    // Cells run where the document lies, in turn.
    auto dir = Daemon_mjval::dir_of_rel_header(false, core.normalize_rel_for_host(local, *found));
    apps.run_all_cells_on(core.local_ctx, true, opened->panel_id, dir, mox_workspace::Cells::parse_cells(*text));
  }
  core.set_status("opened " + std::string(description));
}

}  // namespace Daemon_apps
