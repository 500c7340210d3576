/*
 * Builds the text of a catalogue panel whose @-tokens launch programs, and keeps that panel
 * current. Gathering and writing are separate: build_apps_catalog_body collects the hosts, a fresh
 * local scan and the cached remote lists, and format_apps_catalog turns them into text without
 * touching the core. Opening the panel shows what the cache holds at once, then
 * refresh_remote_apps_async scans the remote hosts. A result that differs from the cache replaces
 * it and rewrites the panel if one is still open.
 */
#include "mox_node_srv/commands/apps_catalog.hpp"

#include <algorithm>
#include <format>

#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_apps {

namespace {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::ascii_lower;

constexpr std::size_t label_cols = 28;
// The leads passed to panel_links are counted against this width, so changing it means changing
// them too.
constexpr std::size_t token_cols = 19;

using Srv_common::detail::pad;

struct Token {
  std::string_view text;
  std::size_t cols = token_cols;
};

// Only a token with another one after it is padded; the last stands bare, so the suffix must bring
// its own leading blanks. A label of 10 characters is padded to 28 columns, one of 30 to 31.
std::string row(std::string_view label, std::initializer_list<Token> tokens, std::string_view suffix) {
  // A label that fills its columns still keeps a blank before the first token, or the click
  // would take the two as one word.
  std::string out = "  " + pad(label, std::max(label_cols, label.size() + 1));
  std::size_t i = 0;
  for (auto& t : tokens) out += ++i < tokens.size() ? pad(t.text, t.cols) : std::string(t.text);
  return out + std::string(suffix) + "\n";
}

// Each remote gives one token, such as "@play:portal@box". Without remotes the result is empty, so
// the row ends without trailing blanks.
std::string remote_links(const std::vector<Catalog_remote>& remotes, std::string_view verb, std::string_view name) {
  if (remotes.empty()) return {};
  std::string out = "   ";
  for (std::size_t i = 0; i < remotes.size(); ++i)
    out += (i ? "  " : "") + std::format("@{}:{}@{}", verb, name, remotes[i].alias);
  return out;
}

// The lead makes up for the unpadded last token, so that the remote tokens begin 19 columns after
// the local one does: "@atop:local" has 11 characters and takes 8, "@mux:local" has 10 and takes
// 9, "@agent:local" has 12 and takes 7.
std::string panel_links(const std::vector<Catalog_remote>& remotes, std::size_t lead, std::string_view verb) {
  if (remotes.empty()) return {};
  std::string out(lead, ' ');
  for (std::size_t i = 0; i < remotes.size(); ++i) out += (i ? "   " : "") + std::format("@{}:{}", verb, remotes[i].alias);
  return out;
}

// Fills p up to label_cols but gives at least two blanks: 10 characters get 18, 27 get 2 rather
// than 1, and 40 get 2. The size test must come before the subtraction, because both sides are
// unsigned and a longer p would wrap round to a huge count.
std::string gap(std::string_view p) { return std::string(std::max<std::size_t>(2, p.size() < label_cols ? label_cols - p.size() : 0), ' '); }

}  // namespace

// Case is ignored for the excluded names and the endings alike: "Notes.MD" counts, "README.md"
// does not.
bool is_catalog_user_prog(std::string_view name) {
  auto n = ascii_lower(name);
  if (n == "agents.md" || n == "claude.md" || n == "readme.md") return false;
  return n.ends_with(".janet") || n.ends_with(".mox") || n.ends_with(".md");
}

std::vector<std::string> scan_host_progs_blocking(DaemonApps& apps, const HostContext& ctx) {
  std::vector<std::string> out;
  for (auto dir : catalog_scan_dirs) {
    auto entries = apps.core.list_dir_only_on(ctx, dir);
    if (!entries) continue;
    for (auto& e : *entries) {
      if (e.is_dir || !is_catalog_user_prog(e.name)) continue;
      // The match against shipped_asset_paths is on the exact string, so the form of the path
      // matters: "a.janet" from ".", "tools/a.janet" from tools, and never "./a.janet".
      auto path = dir == "." ? e.name : std::string(dir) + "/" + e.name;
      if (std::ranges::find(apps.shipped_asset_paths, path) != apps.shipped_asset_paths.end()) continue;
      out.push_back(std::move(path));
    }
  }
  return out;
}

std::string format_apps_catalog(const Catalog_input& in) {
  auto& r = in.remotes;
  std::string b;
  b.reserve(4096);
  b += "[MOX Application, Game, Tool & Workspace Program Catalog  (Alt+A or `Apps`)]\n";
  b += "Right-click (B3) any @action token below to launch it on this machine or on a remote one.\n";
  b += "Tip: in any open .janet, notebook or command panel, `Run`, `Play` or `RunAll` followed by an @host\n";
  b += "token runs it on that host, while canvases, 3D WebGPU scenes, 60 FPS Shm_chan frames and audio render here.\n";
  b += "\n[Connected Hosts]\n";
  b += "  * local (this machine)      @dir:local    @agent:local    @atop:local    @mux:local\n";
  // A remote without an endpoint gets no line here, yet the sections below still write its run and
  // play links, since those walk all of r.
  for (auto& h : r)
    if (h.endpoint)
      b += std::format("  * @{:<23}  @dir:{}   @agent:{}   @atop:{}   @mux:{}\n", h.alias + " (" + *h.endpoint + ")", h.alias,
                       h.alias, h.alias, h.alias);
  if (r.empty()) b += "  (No remote mox-node connected yet — right-click @settings to add `ssh://user@host/path`)\n";

  b += "\n[1. Games & Music Studio  (60 FPS Shm_chan + 8-Slot Synth Audio)]\n";
  b += row("Mushroom Run (2D Quenty)", {{"@play:platformer"}, {"@code:platformer"}}, remote_links(r, "play", "platformer"));
  b += row("Portal Chambers (3D WebGPU)", {{"@play:portal"}, {"@code:portal"}}, remote_links(r, "play", "portal"));
  b += row("4-Channel Sound Tracker", {{"@tracker"}, {"@code:tracker"}}, remote_links(r, "play", "tracker"));
  b += row("Breakout Arcade (+Game)", {{"@play:breakout"}, {"@code:breakout"}}, remote_links(r, "play", "breakout"));

  b += "\n[2. System Monitors, Introspection, Dashboards & Developer Tools]\n";
  b += row("Runtime Inspector (+Inspect)", {{"@inspect"}, {"@run:inspect"}, {"@code:inspect"}}, "");
  b += row("File Transfer (+Transfer)", {{"@transfer"}, {"@run:transfer"}, {"@code:transfer"}}, "");
  b += row("Git Repo Manager (+Git)", {{"@git"}, {"@run:git"}, {"@code:git"}}, remote_links(r, "run", "git"));
  b += row("SSH & GPG Keyring (+Keyring)", {{"@keyring"}, {"@run:keyring"}, {"@code:keyring"}},
           remote_links(r, "run", "keyring"));
  b += row("3D Atop Process Cityscape", {{"@run:atop3d"}, {"@play:atop3d"}, {"@code:atop3d"}},
           remote_links(r, "run", "atop3d") + remote_links(r, "play", "atop3d"));
  b += row("2D Kernel Atop Monitor", {{"@atop:local"}}, panel_links(r, 8, "atop"));
  b += row("Hybrid Task & UI Dashboard", {{"@run:tasks"}, {"@code:tasks"}}, remote_links(r, "run", "tasks"));
  b += row("Program Multiplexer (+Mux)", {{"@mux:local"}}, panel_links(r, 9, "mux"));
  b += row("AI Coding Agent (+Agent)", {{"@agent:local"}}, panel_links(r, 7, "agent"));
  // "@errors" is padded to 17 columns instead of the default 19, which starts "@keys (F1)" two
  // columns earlier.
  b += row("Workspace & Controls", {{"@dir:local"}, {"@settings"}, {"@errors", 17}, {"@keys (F1)"}}, "");

  b += "\n[3. Interactive Courses & Tutorials  (Live Reactive Notebooks)]\n";
  b += row("Zero-to-3D+Audio Course", {{"@learn"}, {"@lesson:01 .. @lesson:14"}}, "  (14 Live Lessons)");
  b += row("Janet for JS Developers", {{"@tutorial:janet-js"}}, "");

  b += "\n[4. Workspace User Programs  (Click `Refresh` after adding files)]\n";
  bool any = false;
  for (auto& p : in.local_progs) {
    std::string run_suffix;
    if (!r.empty()) {
      run_suffix = "   ";
      for (std::size_t i = 0; i < r.size(); ++i) run_suffix += (i ? "  " : "") + std::format("@run:{}@{}", p, r[i].alias);
    }
    b += std::format("  {}{}@open:local:{}   @run:local:{}{}\n", p, gap(p), p, p, run_suffix);
    any = true;
  }
  // The second bound keeps the index inside remote_progs when the input holds fewer lists than
  // remotes; the remaining remotes then show no programs.
  for (std::size_t i = 0; i < r.size() && i < in.remote_progs.size(); ++i)
    for (auto& p : in.remote_progs[i]) {
      auto t = std::format("@{}:{}", r[i].alias, p);
      b += std::format("  {}{}@open:@{}:{}   @run:@{}:{}\n", t, gap(t), r[i].alias, p, r[i].alias, p);
      any = true;
    }
  if (!any) b += "  (No custom .janet or .mox files in workspace root yet — click `New` in top bar to create one!)\n";
  return b;
}

std::string build_apps_catalog_body(DaemonApps& apps) {
  auto& core = apps.core;
  Catalog_input in;
  for (auto& a : core.host_order) {
    if (a == "local") continue;
    Catalog_remote h{a, std::nullopt};
    if (auto ctx = core.get_host_opt(a)) {
      std::string ep;
      if (auto* t = std::get_if<Daemon_types::Remote_transport>(&ctx->transport); t && t->client) ep = t->client->endpoint();
      h.endpoint = Node_rpc::endpoint_without_token(ep);
    }
    in.remotes.push_back(std::move(h));
    // A list is pushed for every remote, empty when nothing is cached yet, because the formatter
    // pairs the two vectors by index.
    auto it = apps.catalog_scan_cache.find(a);
    in.remote_progs.push_back(it == apps.catalog_scan_cache.end() ? std::vector<std::string>{} : it->second);
  }
  // The local directories are listed anew on each build, and that includes the rebuild after a
  // remote scan has finished.
  in.local_progs = scan_host_progs_blocking(apps, *core.local_ctx);
  return format_apps_catalog(in);
}

std::optional<PanelSnapshot> find_apps_panel(DaemonApps& apps) {
  for (auto& p : apps.core.list_panels())
    if (p.badge == apps_badge || p.title == apps_title) return p;
  return std::nullopt;
}

void refresh_remote_apps_async(DaemonApps& apps) {
  auto& core = apps.core;
  for (auto& a : core.host_order) {
    if (a == "local") continue;
    auto ctx = core.get_host_opt(a);
    if (!ctx) continue;
    // The callback copies the alias, since a is a reference into host_order, and the job holds its
    // own ctx. apps is captured by reference and must outlive the scans still pending.
    core.run_host_lo<std::vector<std::string>>(
        {}, ctx, [&apps, ctx] { return scan_host_progs_blocking(apps, *ctx); },
        [&apps, alias = a](std::vector<std::string> found) {
          auto it = apps.catalog_scan_cache.find(alias);
          // An alias not scanned before compares as an empty list, so a first scan that finds
          // nothing neither adds an entry nor rewrites the panel.
          if (found == (it == apps.catalog_scan_cache.end() ? std::vector<std::string>{} : it->second)) return;
          apps.catalog_scan_cache[alias] = std::move(found);
          // The cache is updated before this point because the rebuild reads it. The panel is
          // looked up only now, as it may have been closed or edited while the scan ran.
          if (auto p = find_apps_panel(apps)) {
            auto text = build_apps_catalog_body(apps);
            // The caret stays where it was unless the new text is shorter: 5000 in a text of 4200
            // becomes 4200.
            auto caret = std::min<std::int64_t>(p->caret, static_cast<std::int64_t>(text.size()));
            apps.core.rpc_set_body(p->panel_id, std::move(text), false, caret);
          }
        });
  }
}

// focus matters only when the panel already exists: with it the caret goes to the top and the
// panel gets the focus, without it the caret is kept. A missing panel is opened either way.
void open_apps_panel(DaemonApps& apps, bool focus) {
  auto& core = apps.core;
  auto text = build_apps_catalog_body(apps);
  if (auto p = find_apps_panel(apps)) {
    if (focus) {
      core.rpc_set_body(p->panel_id, text, false, 0);
      (void)core.rpc(req::Focus_panel{p->panel_id});
      core.set_status("refreshed +Apps catalog (Alt+A)");
    } else {
      auto caret = std::min<std::int64_t>(p->caret, static_cast<std::int64_t>(text.size()));
      core.rpc_set_body(p->panel_id, text, false, caret);
    }
  } else {
    auto r = core.rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::TwoThirds{},
                                      std::string(apps_badge), Panel_ipc::PanelAccent::Cyan, Panel_ipc::PanelMode::Mono,
                                      std::string(apps_tag), text, false});
    if (auto* o = r ? std::get_if<msg::Opened>(&*r) : nullptr) {
      core.mark_panel_host(o->panel_id, "local");
      apps.sync_panels_now(true);
      core.set_status("opened +Apps — right-click (B3) any @play / @run link, or run `Run @<host>` (Alt+A)");
    }
  }
  refresh_remote_apps_async(apps);
}

}  // namespace Daemon_apps
