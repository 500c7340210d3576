/*
 * Decides whether a settings token clicked in a panel may be acted on, from where the click came
 * and what the token does. settings_token_admitted is the entry: it settles the plain cases
 * itself, then asks reach_of_settings_token about the word and is_system_written about the panel.
 * That second answer goes by badge first and otherwise compares documents on disk with their
 * shipped copies. No state is kept between calls.
 */
#include "mox_node_srv/commands/settings_token_gate.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "mox_node_srv/commands/apps_catalog.hpp"
#include "mox_node_srv/commands/bundled_docs.hpp"
#include "mox_node_srv/commands/course_docs.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_apps {

namespace {

namespace fs = std::filesystem;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

// Compared with a lowercased word, so entries must be lower case. A word missing here counts as
// Changes, and so works from fewer panels until it is listed.
constexpr std::array<std::string_view, 26> opening_words = {
    "dir",   "home",   "tmp",   "new",    "agent", "mux",      "atop", "apps", "catalog",
    "settings", "inspect", "errors", "keys", "help", "learn",  "course", "lesson", "tutorial",
    "run",   "play",   "code",  "open",   "tracker", "git",    "keyring", "transfer",
};

// Where the shipped documents live; the workspace's own copy of one counts only while it is
// byte for byte the shipped text.
constexpr std::string_view docs_dir = "tutorials";

// Compares whole path components, so /ws/tutorials-old is not under /ws/tutorials, though a string
// prefix test would say it is. A directory counts as under itself.
bool under(const fs::path& p, const fs::path& dir) {
  auto [d, _] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end();
}

bool is_shipped_document(DaemonApps& apps, const PanelSnapshot& panel) {
  auto& core = apps.core;
  auto [alias, path] = core.resolve_snapshot_host(panel);
  if (path.empty() || !core.get_host_opt(alias) || !core.get_host_opt(alias)->is_local()) return false;
  std::error_code ec;
  auto root = fs::path(core.host_abs_root(*core.local_ctx));
  auto file = fs::weakly_canonical(fs::path(path).is_absolute() ? fs::path(path) : root / path, ec);
  if (ec) return false;
  if (auto shipped = locate_shipped_copy({docs_dir})) {
    auto dir = fs::weakly_canonical(*shipped, ec);
    if (!ec && under(file, dir)) return true;
  }
  auto workspace_docs = fs::weakly_canonical(root / docs_dir, ec);
  if (ec || !under(file, workspace_docs)) return false;
  // For <root>/tutorials/a/b.md the parts become tutorials, a, b.md, which name the shipped
  // counterpart. The views point into parts, so they are made only once it has stopped growing.
  std::vector<std::string> parts{std::string(docs_dir)};
  for (auto& part : file.lexically_relative(workspace_docs)) parts.push_back(part.string());
  std::vector<std::string_view> views(parts.begin(), parts.end());
  auto shipped = locate_shipped_copy(views);
  if (!shipped) return false;
  // A shipped document opens under its workspace path before its copy is written (its Put writes
  // it): until then what the panel shows is what is compared.
  auto mine = fs::exists(file, ec) ? Srv_common::read_file_full(file.string()) : std::optional(panel.body);
  auto theirs = Srv_common::read_file_full(*shipped);
  // Both reads must succeed: two missing texts would otherwise compare as equal.
  return mine && theirs && *mine == *theirs;
}

}  // namespace

Token_reach reach_of_settings_token(std::string_view token) {
  auto t = trim(token);
  if (t.starts_with('@')) t.remove_prefix(1);
  // "@Agent:x" gives agent, hence Opens. Only a colon ends the word, so "@run x" is looked up as
  // "run x" and gives Changes.
  auto word = ascii_lower(t.substr(0, t.find(':')));
  for (auto w : opening_words)
    if (w == word) return Token_reach::Opens;
  return Token_reach::Changes;
}

bool is_system_written(DaemonApps& apps, const PanelSnapshot& panel) {
  if (panel.badge == settings_badge || panel.badge == apps_badge || panel.badge == keys_badge) return true;
  return is_shipped_document(apps, panel);
}

bool settings_token_admitted(DaemonApps& apps, const std::optional<PanelSnapshot>& origin, bool from_tag,
                             std::string_view token) {
  if (from_tag || !origin || origin->badge == settings_badge) return true;
  // The word is tested first, so a token that changes something is refused without touching the
  // file system.
  return reach_of_settings_token(token) == Token_reach::Opens && is_system_written(apps, *origin);
}

}  // namespace Daemon_apps
