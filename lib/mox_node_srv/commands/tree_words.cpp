/*
 * Carries out the words that open, move and filter directory trees. The word tables at the top
 * decide which handler run picks, and is_tree_word reads the same tables, so a word added to one
 * of them needs no second list. A handler ends in one of two ways: open_tree asks the core to show
 * a directory, or send_to_program passes the word to the directory program that owns an existing
 * tree. Steps that may wait for a host continue in callbacks, which carry copies of what they need
 * from the frame.
 */
#include "mox_node_srv/commands/tree_words.hpp"

#include <algorithm>
#include <array>
#include <format>

#include "mox_node_srv/commands/file_words.hpp"
#include "mox_node_srv/commands/host_words.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_events::Tree_words {

namespace {

using Daemon_core::Host_ptr;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

constexpr std::array<std::string_view, 4> open_words = {"Dir", "Tree", "NewDir", "NewTree"};
constexpr std::array<std::string_view, 9> program_words = {"CollapseAll", "ExpandAll", "Home", "Mox",      "MoxHome",
                                                           "Root",        "Tmp",       "Up",   "Workspace"};
constexpr std::array<std::string_view, 2> filter_words = {"Filter", "Search"};
// The placeholder takes the panel id: panel 7 is reached under the name "__atop_7".
constexpr std::string_view atop_vm_format = "__atop_{}";
// Used with its tilde unexpanded for a remote host, and for a local one when no home directory is
// found.
constexpr std::string_view remote_mox_home = "~/.mox";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& a, std::string_view w) {
  return std::find(a.begin(), a.end(), w) != a.end();
}

// An empty path gives "." and not base, so a bare Cd leads to the host's root.
std::string dir_or_dot(std::string_view base, std::string_view path) {
  return path.empty() ? std::string(".") : Daemon_mjval::join_rel_clamped(base, path);
}

// The tree a word acts on: the panel itself when it is one, else the context host's first tree.
std::optional<PanelSnapshot> target_tree(DaemonCore& core, const Exec_frame& f) {
  if (f.panel && f.panel->mode == Panel_ipc::PanelMode::Dir) return f.panel;
  return core.find_existing_tree_panel(f.context.alias);
}

// The program is chosen by the host in the tree's mirror, which need not be the host of the
// frame's context. The arguments are positional: panel id as text, word, rest of the line,
// selected text.
void send_to_program(DaemonCore& core, DaemonApps& apps, const PanelSnapshot& tree, std::string_view word,
                     const Exec_frame& f) {
  auto host = core.get_dir_mirror(tree).host;
  core.call_sys_vm([&apps] { apps.sync_panels_now(); }, DaemonCore::dir_vm_of(host), "dir", "on-panel-exec",
                   {std::to_string(tree.panel_id), std::string(word), f.rest, f.sel_text});
}

// Only cd_word passes in_place, the id of the panel that should show the new directory; the other
// callers leave it unset.
void open_tree(DaemonCore& core, DaemonApps& apps, const Host_ptr& ctx, bool force_new,
               std::optional<std::int64_t> in_place, std::string_view dir) {
  core.open_dir_on([&apps] { apps.sync_panels_now(); }, ctx, force_new, in_place, dir);
}

void tree_handler(DaemonCore& core, DaemonApps& apps, const Exec_frame& f, bool force_new,
                  const std::optional<std::string>& named, std::string path) {
  // Copied because the callbacks below may run after the frame is gone.
  auto cx = f.context;
  apps.with_resolved_host(cx.alias, named, [&core, &apps, cx, force_new, named, path](const Host_ptr& ctx) {
    // The context's working directory means nothing on another host, so there the path is taken
    // relative to that host, and an empty one opens its root.
    if (ctx->alias != cx.alias) {
      open_tree(core, apps, ctx, force_new, std::nullopt,
                path.empty() ? std::string(".") : core.normalize_rel_for_host(*ctx, path));
      return;
    }
    if (path.empty()) {
      open_tree(core, apps, ctx, force_new, std::nullopt, cx.cwd);
      return;
    }
    // Probing the working and base directories may reach a node: it runs on the host's worker.
    core.run_host_hi<std::string>(
        {}, ctx,
        [&core, ctx, cx, named, path] {
          // Naming the host makes the path relative to that host, even when it is the current one;
          // without a name the context's working and base directories are tried.
          return named ? core.normalize_rel_for_host(*ctx, path)
                       : File_words::resolve_arg_on(core, *ctx, cx.cwd, cx.root, path);
        },
        [&core, &apps, ctx, force_new](std::string dir) { open_tree(core, apps, ctx, force_new, std::nullopt, dir); });
  }, named ? std::optional<std::string>(path.empty() ? std::string(".") : path) : std::nullopt);
}

void open_word(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  bool force_new = f.word == "NewDir" || f.word == "NewTree";
  auto rest = std::string(trim(f.rest));
  // Tested before split_host_spec, so that an endpoint is not taken for a host name and a path.
  if (Node_rpc::is_ssh_endpoint(rest) || Node_rpc::is_quic_endpoint(rest) || ascii_lower(rest).starts_with("tcp://")) {
    // A node named by its endpoint is connected, and its root opens as a tree once it is up.
    auto [alias, endpoint] = Daemon_apps::parse_alias_and_endpoint(rest);
    Daemon_apps::start_connect_host_async(apps, alias, std::string("."), endpoint);
    return;
  }
  auto [named, path] = core.split_host_spec(rest);
  tree_handler(core, apps, f, force_new, named, path);
}

// A named host comes first: the tree changes in place only if the word was run from a tree panel.
// Otherwise the path is joined to the target tree's own root, or to the context's working
// directory when there is no tree and one must be opened.
void cd_word(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  auto [named, path] = core.split_host_spec(trim(f.rest));
  if (named) {
    auto in_place = f.panel && f.panel->mode == Panel_ipc::PanelMode::Dir ? std::optional(f.panel->panel_id) : std::nullopt;
    apps.with_resolved_host(f.context.alias, named, [&core, &apps, in_place, path](const Host_ptr& ctx) {
      open_tree(core, apps, ctx, false, in_place, path);
    });
    return;
  }
  auto tree = target_tree(core, f);
  if (!tree) {
    if (auto ctx = core.get_host_opt(f.context.alias))
      open_tree(core, apps, ctx, false, std::nullopt, dir_or_dot(f.context.cwd, path));
    return;
  }
  auto m = core.get_dir_mirror(*tree);
  // The host comes from the mirror; if it is no longer connected, nothing happens.
  if (auto ctx = core.get_host_opt(m.host)) open_tree(core, apps, ctx, false, tree->panel_id, dir_or_dot(m.root, path));
}

// With a tree in reach the directory program does the work. Without one, ExpandAll, Mox and
// MoxHome open a tree, and the rest of the table does nothing.
void program_word(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (auto tree = target_tree(core, f)) {
    send_to_program(core, apps, *tree, f.word, f);
    return;
  }
  auto ctx = core.get_host_opt(f.context.alias);
  if (!ctx) return;
  if (f.word == "ExpandAll") {
    open_tree(core, apps, ctx, false, std::nullopt, ".");
  } else if (f.word == "Mox" || f.word == "MoxHome") {
    auto home = ctx->is_local() ? Srv_common::mox_home_dir() : std::nullopt;
    open_tree(core, apps, ctx, false, std::nullopt, home ? *home : std::string(remote_mox_home));
  }
}

void filter_word(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (f.panel && f.panel->badge == badge_atop) {
    if (!core.state.ctl) return;
    // With no argument the filter is taken from the panel's tag; the text is then sent as, for
    // example, "filter:cpu".
    auto text = f.rest.empty() ? Daemon_mjval::extract_tag_pipe_filter(f.panel->tag) : f.rest;
    Janet_ctl::push_vm_keyword(*core.state.ctl, std::vformat(atop_vm_format, std::make_format_args(f.panel->panel_id)),
                               "filter:" + text);
    return;
  }
  // Search goes out as "Filter" too, so the program needs to know one word only.
  if (auto tree = target_tree(core, f)) send_to_program(core, apps, *tree, "Filter", f);
}

}  // namespace

bool is_tree_word(std::string_view word) {
  return one_of(open_words, word) || word == "Cd" || one_of(program_words, word) || one_of(filter_words, word);
}

// The tables do not overlap, so the order of the tests does not matter. A word from outside them
// is ignored.
void run(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (one_of(open_words, f.word)) open_word(core, apps, f);
  else if (f.word == "Cd") cd_word(core, apps, f);
  else if (one_of(program_words, f.word)) program_word(core, apps, f);
  else if (one_of(filter_words, f.word)) filter_word(core, apps, f);
}

// Uses the frame's panel as it stands and does not look for another tree; without a panel nothing
// is sent.
void transfer(DaemonCore& core, DaemonApps& apps, const Exec_frame& f) {
  if (f.panel) send_to_program(core, apps, *f.panel, "Transfer", f);
}

}  // namespace Daemon_events::Tree_words
