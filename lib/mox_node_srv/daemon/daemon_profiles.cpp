#include "mox_node_srv/daemon/daemon_profiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <format>
#include <system_error>

#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/janet_app.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_workspace/text_helpers.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_profiles {

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::ascii_upper;
using Srv_common::detail::trim;


using mox_workspace::contains_ci;

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Compares with links resolved, and weakly_canonical accepts paths whose last parts do not exist
// yet. If either side cannot be resolved, both are compared by spelling alone, where "/a/./b"
// still equals "/a/b".
bool same_dir(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  auto ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 ? ca == cb : fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// A path that is still absolute after normalizing is used as it is; anything else is joined to the
// host's root.
std::string local_file_path(DaemonCore& core, const Daemon_core::HostContext& ctx, const std::string& path) {
  auto rel = core.normalize_rel_for_host(ctx, path);
  if (fs::path(rel).is_absolute()) return rel;
  return (fs::path(core.host_abs_root(ctx)) / rel).string();
}

// Gives the path part of a tag with any host prefix split off; the result is empty when the tag
// names no path.
std::string path_of_tag(DaemonCore& core, std::string_view tag) {
  auto word = std::string(trim(Kesti_text::parse_tag_path(tag)));
  return core.split_host_spec(word).second;
}

}  // namespace

// Returns nothing on success and the error text on failure. An existing file is replaced only when
// it already starts as a dump, so a mistyped target cannot overwrite other data.
std::optional<std::string> write_dump_checked(const std::string& path, const Pd::ProfileDump& d) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing; it then cannot
  // be read, and the write is refused instead of creating the link's target.
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto old = Srv_common::read_file_capped_res(path, probe_cap);
    if (!old || !Pd::is_headed_dump(*old)) return path + ": exists and is not a profile dump";
  }
  if (auto r = Pd::save(path, d); !r) return r.error();
  return std::nullopt;
}

std::string quote_s(std::string_view text) {
  std::string out = "\"";
  // The loop variable must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, pass the "< 0x20" test and be escaped. As it stands they are copied unchanged, while
  // byte 0x1b becomes \x1b.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += std::format("\\x{:02x}", c);
        else out += char(c);
    }
  }
  return out + "\"";
}

// The hooks capture core by reference, so it must outlive them and every callback they queue. A
// replacement hook that takes a Done has to run it eventually, even when it has nothing to do, or
// the load waiting on it never reports its end.
Profile_hooks default_hooks(DaemonCore& core) {
  Profile_hooks h;
  h.list_panels = [&core] {
    auto r = core.rpc(req::List_panels{});
    // A failed call and a reply of another type both give an empty list, so callers cannot tell
    // them from a desktop without panels.
    auto* p = r ? std::get_if<msg::Panels>(&*r) : nullptr;
    return p ? p->panels : std::vector<Panel_ipc::PanelSnapshot>{};
  };
  h.read_regular_file = [&core](const Host_ptr& ctx, const std::string& path) -> std::optional<std::string> {
    // Remote files come through the node client, which this build does not have.
    if (!ctx || !ctx->is_local() || path.empty()) return std::nullopt;
    auto full = local_file_path(core, *ctx, path);
    struct stat st{};
    // Only regular files pass: a directory has no text to show, and opening a FIFO could block the
    // caller.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto r = Srv_common::read_file_capped_res(full, probe_cap);
    return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
  };
  h.find_settings_panel = [](const std::vector<Panel_ipc::PanelSnapshot>& panels) -> std::optional<std::int64_t> {
    for (auto& p : panels)
      if (p.badge == badge_settings) return p.panel_id;
    return std::nullopt;
  };
  // Without the settings script the panel has nothing to redraw; the write still waits for the
  // next drain, as it would for the redraw.
  h.refresh_settings_panel = [&core](Done done) { core.enqueue_int(Daemon_core::InternalEvent::Run{std::move(done)}); };
  h.call_sys_vm = [&core](std::string vm, std::string script, std::string hook, std::vector<std::string> args,
                          Done done) { core.call_sys_vm(std::move(done), vm, script, hook, std::move(args)); };
  h.get_dir_mirror = [&core](std::int64_t id) -> std::optional<Dir_view> {
    // Unlike the two hooks below, this one takes the lock itself. It returns a copy, so the caller
    // keeps no reference into the map after the lock is released.
    std::lock_guard lk(core.snapshot_lock);
    auto it = core.dir_mirrors.find(id);
    if (it == core.dir_mirrors.end()) return std::nullopt;
    return Dir_view{it->second.host, it->second.root, it->second.filter, it->second.expanded};
  };
  // The loader holds snapshot_lock around both of these.
  h.set_dir_mirror = [&core](std::int64_t id, Dir_view v) {
    core.dir_mirrors[id] = Daemon_core::DirMirror{std::move(v.alias), std::move(v.root), std::move(v.filter),
                                                  std::move(v.expanded)};
  };
  h.clear_dir_mirrors = [&core] { core.dir_mirrors.clear(); };
  h.stop_host_janet_apps = [](const Host_ptr&) {};
  h.stop_named_vm = [](const std::string&) {};
  h.reload_janet_app = [&core](const Host_ptr& ctx, const std::string& rel, const std::string&) {
    core.report_error(ctx ? std::optional<std::string>(ctx->alias) : std::nullopt, "Load", std::nullopt,
                      "Janet app " + rel + ": no live-app host is attached to this profile loader");
  };
  h.attach_game_panel = [](std::int64_t) {};
  h.attach_atop_on = [](const Host_ptr&, std::int64_t, const std::string&) {};
  h.sync_panels_now = [] {};
  h.connect_endpoint = [](const std::string& ep) -> std::expected<std::shared_ptr<Daemon_types::Node_link>, std::string> {
    return Node_client_link::connect(ep);
  };
  h.after_host_mounted = [&core](const Host_ptr& ctx) {
    core.refresh_host_daemon_cache({}, ctx);
    using Session = Mux_calls::Result<Mux::MuxSession>;
    core.run_host_hi<Session>({}, ctx, [ctx] { return Mux_calls::mux_get_session(*ctx); }, [ctx](Session s) {
      // The fetched revision only fills in a value that is still 0, so an answer arriving late
      // does not replace a revision recorded in the meantime.
      if (s && ctx->mux_rev == 0) ctx->mux_rev = s->rev;
    });
  };
  h.normalize_legacy_agent_tag = [](std::string_view, std::string_view tag) { return std::string(tag); };
  // Runs done at once, inside the call. The caller must therefore have counted the step before
  // calling.
  h.recheck_job_log = [](const Host_ptr&, std::int64_t, std::string, Done done) { done(); };
  return h;
}

// The state of one load, shared by reopen_panel and the callbacks of its unfinished steps. The
// callbacks hold it by shared_ptr, so it lives until the last of them is gone.
struct Load_run {
  std::string name;
  std::size_t panel_count = 0;
  // Starts below any column counted from 0, so the first panel of a load begins a new column.
  std::int64_t last_col = -1;
  std::optional<std::int64_t> last_opened;
  std::optional<std::int64_t> focus;
  std::optional<std::int64_t> settings_panel;
  // The number of steps started but not yet finished. Each one is added before its hook is called
  // and taken off by mark_async_load_done.
  int pending = 0;
  // Does nothing until load_desktop_profile has started all its steps and installs the real one. A
  // count that touches zero halfway through the load therefore does not announce its end.
  Done completion = [] {};
  std::vector<std::string> unreachable;
  // Panels opened by this load with their host, path and text, for the live Janet apps.
  struct Opened {
    std::string host, path, body;
  };
  std::vector<Opened> opened;
};

namespace {

void mark_async_load_done(const std::shared_ptr<Load_run>& run) {
  if (--run->pending <= 0) {
    run->pending = 0;
    // Called through a copy because the completion assigns a new function to run->completion while
    // it runs, which would otherwise destroy the function being executed.
    auto c = run->completion;
    c();
  }
}

void emit_dump_ok(DaemonCore& core, const std::string& name, const std::string& path, std::size_t n) {
  core.set_status(std::format("Dump → {} ({}, {} panel{})", name, path, n, plural(n)));
}

}  // namespace

// The hooks are held by shared_ptr so that a load's completion can keep them alive on its own,
// independent of this object.
DaemonProfiles::DaemonProfiles(DaemonCore& core, Profile_hooks hooks)
    : core_(core), hooks_(std::make_shared<const Profile_hooks>(std::move(hooks))) {}

// A blank target means the one last used by a dump or load, which is how a bare Dump or Load
// repeats itself.
Pd::Target DaemonProfiles::resolve(std::string_view target) const {
  auto t = trim(target);
  std::string text = t.empty() ? core_.last_profile_target : std::string(t);
  return Pd::resolve_target(core_.state.settings_path, core_.state.root, core_.active_profile, text);
}

// Resolves like resolve, then adds the suffix to explicit paths that lack it: one resolved to
// "/tmp/notes.txt" becomes "/tmp/notes.txt.dump". The comparison is in lower case, so
// "/tmp/work.DUMP" stays as it is.
Pd::Target DaemonProfiles::dump_target(std::string_view target) const {
  auto r = resolve(target);
  auto t = trim(target);
  std::string text = t.empty() ? core_.last_profile_target : std::string(t);
  // An explicit path may name any file: only ".dump" files are written, so a typo never lands on
  // a source file.
  if (Pd::is_explicit_dump_path(trim(text)) && !ascii_lower(r.path).ends_with(Pd::extension)) r.path += Pd::extension;
  return r;
}

// Takes the whole snapshot first and only then decides when to write it. Later edits to panels do
// not reach a dump that is waiting.
void DaemonProfiles::dump_desktop_profile(std::string_view target) {
  auto [name, path] = dump_target(target);
  auto panels = hooks_->list_panels();
  auto settings = core_.load_settings();

  // Stays empty when the desktop does not answer. The theme, font size and panel layout below then
  // come from what the daemon itself remembers.
  std::optional<Panel_ipc::DesktopState> ds;
  if (auto r = core_.rpc(req::Get_desktop_state{}); r)
    if (auto* s = std::get_if<msg::Desktop_state>(&*r)) ds = s->state;

  Pd::ProfileDump d;
  d.name = name;
  d.theme = ds ? ds->theme : core_.state.theme.load();
  d.font_delta = ds ? ds->font_delta : settings.font_delta;
  d.sys_tag = ds ? ds->sys_tag : std::string();
  d.camera_x = ds ? ds->camera_x : 0.0;
  d.mono_family = settings.mono_family;
  d.prose_family = settings.prose_family;
  d.sans_family = settings.sans_family;
  d.default_agent = settings.default_agent;
  d.primary_host = core_.primary_alias;
  d.prefs = settings.user_prefs;
  // Only remote hosts whose client reports an endpoint are recorded, since without one a load
  // would have nothing to connect to.
  for (auto& a : core_.host_order) {
    auto ctx = core_.get_host_opt(a);
    if (a == "local" || !ctx) continue;
    auto* rt = std::get_if<Daemon_types::Remote_transport>(&ctx->transport);
    auto ep = rt && rt->client ? rt->client->endpoint() : std::string();
    if (!ep.empty()) d.hosts.push_back({a, ep});
  }
  // An app without a path of its own is recorded under its key, so the load still has a source to
  // look for.
  for (auto& a : core_.host_order)
    if (auto ctx = core_.get_host_opt(a))
      for (auto& [key, app] : ctx->janet_apps) d.janet_apps.emplace_back(a, app->path.empty() ? key : app->path);

  for (std::size_t i = 0; i < panels.size(); ++i) {
    auto& s = panels[i];
    Pd::DumpPanel p;
    const Panel_ipc::LayoutSlot* slot = nullptr;
    if (ds)
      for (auto& sl : ds->slots)
        if (sl.panel_id == s.panel_id) slot = &sl;
    if (slot) {
      p.col = slot->col;
      p.row = slot->row;
      p.width = slot->width;
      p.height = slot->height;
      p.live = slot->live;
      // Without desktop state the list order stands in for the layout: the third panel gets column
      // 2, the first gets the focus, and a width is known only where a custom one was recorded.
      p.focused = slot->focused;
    } else if (!ds) {
      p.col = std::int64_t(i);
      if (auto it = core_.panel_layout.find(s.panel_id); it != core_.panel_layout.end())
        if (auto* c = std::get_if<mox_workspace::Layout::Custom>(&it->second.second)) p.width = c->px;
      p.live = ascii_upper(s.badge).starts_with("LIVE") || contains_ci(s.tag, "+live");
      // A desktop state that has no slot for this panel gives it a column from its list position
      // and leaves the other layout fields at their defaults.
      p.focused = i == 0;
    } else {
      p.col = std::int64_t(i);
    }
    auto [host, fpath] = core_.resolve_snapshot_host(s);
    p.host = host;
    p.badge = s.badge;
    p.accent = s.accent;
    p.mode = s.mode;
    p.tag = s.tag;
    p.caret = s.caret;
    p.dirty = s.dirty;
    // Set when the panel's text must go into the dump because it cannot be fetched again. Badges
    // are tested before the mode, so a panel with a known badge is never taken for a directory or
    // a file.
    bool keep = false;
    if (s.badge == badge_settings) p.kind = Pd::Kind::Settings{};
    else if (s.badge == badge_mux) p.kind = Pd::Kind::Mux{};
    else if (s.badge == badge_atop) p.kind = Pd::Kind::Atop{Daemon_mjval::extract_tag_pipe_filter(s.tag)};
    else if (s.badge == badge_game) p.kind = Pd::Kind::Game{};
    else if (s.badge == badge_agent) {
      // An agent panel's text is kept whatever its state, since no file is consulted for it.
      p.kind = Pd::Kind::Agent{};
      keep = true;
    } else if (s.mode == Panel_ipc::PanelMode::Dir) {
      auto m = hooks_->get_dir_mirror(s.panel_id);
      if (m) p.kind = Pd::Kind::Dir{m->root, m->filter, m->expanded};
      // Without a recorded mirror the tag still names the tree's root and filter.
      else p.kind = Pd::Kind::Dir{fpath.empty() ? "." : fpath, Daemon_mjval::extract_tag_pipe_filter(s.tag), {}};
    } else {
      auto ctx = core_.get_host_opt(host);
      // The text is left out only when the panel has no unsaved edits, its tag names a plain file
      // on a local host, and that file can be read right now. Tags starting with '+', paths ending
      // in '/', remote files and missing files all keep their text in the dump.
      bool from_file = !s.dirty && !fpath.empty() && !fpath.starts_with('+') && !fpath.ends_with('/') && ctx &&
                       ctx->is_local() && hooks_->read_regular_file(ctx, fpath).has_value();
      keep = !from_file;
    }
    if (keep) {
      p.body_included = true;
      p.body = s.body;
    }
    d.panels.push_back(std::move(p));
  }
  // Ordered by column, then by row, with ties in list order. This is the order in which
  // reopen_panel rebuilds columns.
  std::stable_sort(d.panels.begin(), d.panels.end(),
                   [](auto& a, auto& b) { return a.col != b.col ? a.col < b.col : a.row < b.row; });

  auto t = std::string(trim(target));
  auto n_panels = d.panels.size();
  // With no settings panel to refresh, the file is written at once, and the active profile changes
  // only if that succeeds.
  if (!hooks_->find_settings_panel(panels)) {
    if (auto err = write_dump_checked(path, d)) {
      core_.report_error(std::nullopt, "Dump", std::nullopt, "Dump failed: " + *err);
      return;
    }
    core_.active_profile = name;
    if (!t.empty()) core_.last_profile_target = t;
    core_.sync_host_snapshot();
    emit_dump_ok(core_, name, path, n_panels);
    return;
  }

  // Here the profile becomes active before the file exists, so the refresh already shows the new
  // name; a write that fails later does not undo this.
  core_.active_profile = name;
  if (!t.empty()) core_.last_profile_target = t;
  auto dir = Pd::profiles_dir(core_.state.settings_path);
  // Only a dump that lands in the profiles directory itself is announced as a pending profile
  // name; one written elsewhere is not part of that list.
  bool in_profiles = ascii_lower(path).ends_with(Pd::extension) && same_dir(fs::path(path).parent_path().string(), dir);
  if (in_profiles) {
    std::lock_guard lk(core_.snapshot_lock);
    auto& names = core_.pending_profile_names;
    // Names are compared without regard to case, so dumping "Work" while "work" is pending adds no
    // second entry.
    if (std::none_of(names.begin(), names.end(), [&](auto& x) { return ascii_lower(x) == ascii_lower(name); }))
      names.push_back(name);
  }
  // The number identifies this dump in the queue, where several may wait with the same name and
  // path.
  auto seq = ++core_.dump_seq;
  // Inserted at the front, so the queue runs from newest to oldest; write_pending_dumps relies on
  // this order.
  core_.pending_dumps.insert(core_.pending_dumps.begin(), Daemon_core::Pending_dump{seq, path, d});
  core_.sync_host_snapshot();
  // Captures the core and copies of the values, not this object, because the callback may run long
  // after the call has returned.
  hooks_->refresh_settings_panel([core = &core_, seq, name, path, in_profiles, n_panels] {
    auto& pd = core->pending_dumps;
    auto it = std::find_if(pd.begin(), pd.end(), [seq](auto& e) { return e.seq == seq; });
    if (it == pd.end()) return;  // written already by an exit in between
    auto dump = std::move(it->dump);
    pd.erase(it);
    // The pending name is dropped before the write is tried, so a failed write does not leave a
    // profile listed that has no file.
    if (in_profiles) {
      std::lock_guard lk(core->snapshot_lock);
      std::erase_if(core->pending_profile_names, [&](auto& x) { return ascii_lower(x) == ascii_lower(name); });
    }
    if (auto err = write_dump_checked(path, dump)) {
      core->report_error(std::nullopt, "Dump", std::nullopt, "Dump failed: " + *err);
      return;
    }
    emit_dump_ok(*core, name, path, n_panels);
  });
}

// Works in two passes over the panel's kind: the first fills in the open request, the second
// starts what needs the new panel's id. Panels must arrive sorted by column and row, because a
// column is recognised only by differing from the previous one. For columns 0, 0, 2 the places are
// Right, Stack, Right, so gaps in the numbering are not reproduced.
void DaemonProfiles::reopen_panel(const std::shared_ptr<Load_run>& run, const Pd::DumpPanel& p) {
  bool new_col = p.col != run->last_col;
  if (new_col) {
    run->last_col = p.col;
    if (run->last_opened) (void)core_.rpc(req::Focus_panel{*run->last_opened});
  }
  auto ctx = core_.get_host_opt(p.host);
  auto place = new_col ? Panel_ipc::PanelPlace::Right : Panel_ipc::PanelPlace::Stack;
  Panel_ipc::TrackWidth width = mox_workspace::Layout::Half{};
  // Widths at or below the minimum, including an unset one, open as half width.
  if (p.width > min_open_width) width = mox_workspace::Layout::Custom{p.width};
  req::Open_panel open{place, width, p.badge, p.accent, p.mode, p.tag, "", false};
  std::string path;
  enum class Remote_read { None, Pending } remote_read = Remote_read::None;
  bool editor = false;
  // The file as it was before its text was read: a change after that is one the next Put warns of.
  std::optional<Daemon_core::Disk_stamp> read_stamp;
  bool from_file = false;

  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Pd::Kind::Game>) {
          open.badge = badge_game;
          open.mode = Panel_ipc::PanelMode::Mono;
        } else if constexpr (std::is_same_v<K, Pd::Kind::Mux>) {
          open.badge = badge_mux;
          open.mode = Panel_ipc::PanelMode::Mono;
          open.body = ctx ? std::format("[Multiplexer · {}]\nQuerying session...\n", ctx->label)
                          : std::format("Host @{} is currently offline.\n", p.host);
        } else if constexpr (std::is_same_v<K, Pd::Kind::Settings>) {
          open.badge = badge_settings;
          open.accent = Panel_ipc::PanelAccent::Cyan;
          open.mode = Panel_ipc::PanelMode::Mono;
          if (trim(p.tag).empty()) open.tag = settings_default_tag;
        } else if constexpr (std::is_same_v<K, Pd::Kind::Atop>) {
          open.badge = badge_atop;
          open.mode = Panel_ipc::PanelMode::Mono;
        } else if constexpr (std::is_same_v<K, Pd::Kind::Dir>) {
          open.badge = badge_tree;
          open.mode = Panel_ipc::PanelMode::Dir;
          // A tag saved in the dump wins; one is built from host, root and filter only when it is
          // blank.
          if (trim(p.tag).empty())
            open.tag = Daemon_mjval::format_tree_tag(core_.format_host_path(p.host, Daemon_mjval::ensure_trailing_slash(k.root)), k.filter);
        } else {
          editor = true;
          if (p.badge == badge_agent) {
            open.tag = hooks_->normalize_legacy_agent_tag(p.host, open.tag);
            open.mode = Panel_ipc::PanelMode::Prose;
          }
          open.body = p.body;
          // Unsaved or included text is shown as dumped. Only a panel dumped without its text goes
          // back to the file.
          if (!p.dirty && !p.body_included) {
            path = path_of_tag(core_, open.tag);
            if (ctx && !path.empty() && ctx->is_local()) {
              auto stamp = core_.stamp_file_on(*ctx, path);
              if (auto content = hooks_->read_regular_file(ctx, path)) {
                open.body = std::move(*content);
                read_stamp = stamp;
                from_file = true;
              }
            } else if (ctx && !path.empty()) {
              // A remote file is not read here: the panel opens first, and its text is set when
              // the read queued at the end of this method returns.
              remote_read = Remote_read::Pending;
            }
          }
        }
      },
      p.kind);

  auto r = core_.rpc(open);
  auto* opened = r ? std::get_if<msg::Opened>(&*r) : nullptr;
  // A panel the desktop refuses is skipped. Nothing has been counted as pending for it yet, so the
  // load still completes.
  if (!opened) return;
  auto id = opened->panel_id;
  run->last_opened = id;
  if (p.focused) run->focus = id;
  bool is_settings = std::holds_alternative<Pd::Kind::Settings>(p.kind);
  // Settings belong to the workspace rather than to a node, so that panel is tied to "local"
  // whatever host the dump names.
  core_.mark_panel_host(id, is_settings ? "local" : p.host);
  // Dereferencing ctx is sound here because from_file is set only in the branch that has checked
  // it.
  if (from_file) core_.remember_read_text(id, *ctx, path, read_stamp, open.body);

  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Pd::Kind::Game>) {
          hooks_->attach_game_panel(id);
        } else if constexpr (std::is_same_v<K, Pd::Kind::Mux>) {
          // With the host offline the panel keeps the notice it was opened with, and no step is
          // counted.
          if (!ctx) return;
          // Counted before the call, since a hook may run its callback before it returns.
          ++run->pending;
          hooks_->call_sys_vm("__mux_" + ctx->alias, "mux", "refresh-panel", {ctx->alias},
                             [run] { mark_async_load_done(run); });
        } else if constexpr (std::is_same_v<K, Pd::Kind::Settings>) {
          run->settings_panel = id;
        } else if constexpr (std::is_same_v<K, Pd::Kind::Atop>) {
          if (ctx) hooks_->attach_atop_on(ctx, id, k.filter);
        } else if constexpr (std::is_same_v<K, Pd::Kind::Dir>) {
          Dir_view v{ascii_lower(p.host), Srv_common::normalize_rel_clamped(k.root), k.filter, k.expanded};
          {
            // The lock covers only the mirror, which set_dir_mirror expects to be guarded by its
            // caller; it is released before the script call below.
            std::lock_guard lk(core_.snapshot_lock);
            hooks_->set_dir_mirror(id, v);
          }
          std::string expanded;
          // The script takes a flat list of strings, so the open directories travel as one
          // argument joined by newlines: "src" and "lib" become "src\nlib".
          for (std::size_t i = 0; i < k.expanded.size(); ++i) expanded += (i ? "\n" : "") + k.expanded[i];
          ++run->pending;
          hooks_->call_sys_vm("__dir_" + ascii_lower(p.host), "dir", "restore-panel",
                             {std::to_string(id), p.host, k.root, k.filter, expanded, std::to_string(p.caret)},
                             [run] { mark_async_load_done(run); });
        }
      },
      p.kind);

  if (!editor) return;
  // Live again by the desktop's own word: a "+Live" put in front of the tag would become the
  // panel's title, and the panel would lose its file.
  if (p.live && !contains_ci(open.tag, "+live")) (void)core_.rpc(req::Trigger_exec{id, "Live on"});
  // The text went out with the open request, so this is needed only to restore the unsaved mark or
  // the caret. The caret is clamped to the text: 500 in a text of 120 bytes becomes 120.
  if (p.dirty || p.caret > 0)
    (void)core_.rpc(req::Set_body{id, open.body, p.dirty, std::min<std::int64_t>(p.caret, std::int64_t(open.body.size()))});
  // For a remote file still to be read the recorded text may be empty, which makes the app restart
  // in load_desktop_profile read the source itself.
  run->opened.push_back({ascii_lower(p.host), path.empty() ? path_of_tag(core_, open.tag) : path, open.body});
  if (ctx && path_of_tag(core_, open.tag).starts_with("+Job:")) {
    ++run->pending;
    hooks_->recheck_job_log(ctx, id, open.body, [run] { mark_async_load_done(run); });
  }
  if (remote_read == Remote_read::Pending) {
    ++run->pending;
    auto read = hooks_->read_regular_file;
    auto caret = p.caret;
    // The first argument takes the step off the count when the host work is over, whether or not
    // text was found. The hook, host and path are captured by value because this method will have
    // returned by then.
    core_.run_host_hi<std::optional<std::string>>(
        [run] { mark_async_load_done(run); }, ctx, [read, ctx, path] { return read(ctx, path); },
        [core = &core_, id, caret](std::optional<std::string> content) {
          if (!content) return;
          // Computed before the text is moved into the request: braces are evaluated left to
          // right, so a size taken inside them would be read after the move.
          auto c = std::min<std::int64_t>(caret, std::int64_t(content->size()));
          (void)core->rpc(req::Set_body{id, std::move(*content), false, c});
        });
  }
}

// Returns false, with the desktop untouched and the completion not called, when the dump cannot be
// loaded. True means the panels were requested; slower steps may still be running, and the
// completion follows them.
bool DaemonProfiles::load_desktop_profile(Done completion, std::string_view target) {
  auto [name, path] = resolve(target);
  // Dump writes an explicit path with the ".dump" suffix added; the same target given to Load
  // finds that file.
  if (!ascii_lower(path).ends_with(Pd::extension)) {
    std::error_code ec;
    if (fs::exists(path + std::string(Pd::extension), ec)) path += Pd::extension;
  }
  auto loaded = Pd::load(name, path);
  if (!loaded) {
    core_.report_error(std::nullopt, "Load", std::nullopt, "Load error: " + loaded.error());
    return false;
  }
  auto& prof = *loaded;
  // Listed before anything is reopened, so the closing loop below touches only panels from before
  // the load.
  auto old_panels = hooks_->list_panels();

  for (auto& a : core_.host_order)
    if (auto ctx = core_.get_host_opt(a)) hooks_->stop_host_janet_apps(ctx);
  // These VMs are named by panel id, such as "__agent_7", and have to stop before their panels are
  // closed.
  for (auto& p : old_panels)
    for (auto kind : {"__agent_", "__atop_", "__game_"}) hooks_->stop_named_vm(kind + std::to_string(p.panel_id));

  {
    std::lock_guard lk(core_.snapshot_lock);
    hooks_->clear_dir_mirrors();
  }
  // The records of the old panels are dropped before reopen_panel adds entries for the new ones;
  // clearing later would erase those too.
  core_.panel_hosts.clear();
  core_.panel_meta.clear();
  core_.panel_layout.clear();
  core_.panel_outputs.clear();
  core_.busy_panels.clear();
  core_.cell_run_counts.clear();
  core_.gone_job_logs.clear();

  core_.state.theme = prof.theme;
  core_.active_profile = prof.name;
  auto t = std::string(trim(target));
  // After loading without a target, the profile's name becomes the target that the next bare Dump
  // or Load uses.
  core_.last_profile_target = t.empty() ? prof.name : t;
  core_.sync_host_snapshot();

  // The profile is merged into the stored settings, so saved hosts and preferences that it does
  // not mention survive the load.
  auto settings = core_.load_settings();
  settings.theme = prof.theme;
  settings.font_delta = int(prof.font_delta);
  settings.mono_family = prof.mono_family;
  settings.prose_family = prof.prose_family;
  settings.sans_family = prof.sans_family;
  settings.default_agent = prof.default_agent;
  // Dumps carry endpoints without their token: the settings' own endpoint, token and all, stays
  // when it names the same node.
  auto full_endpoint = [&](const Workspace_cfg::SavedHost& h) {
    for (auto& s : settings.saved_hosts)
      if (s.alias == Workspace_cfg::sanitize_host_alias(h.alias) &&
          Pd::endpoint_without_token(s.endpoint) == Pd::endpoint_without_token(h.endpoint))
        return s.endpoint;
    return h.endpoint;
  };
  std::vector<Workspace_cfg::SavedHost> hosts;
  // Every endpoint is looked up in the settings as they were loaded, before the upserts below
  // change the saved hosts.
  for (auto& h : prof.hosts) hosts.push_back({h.alias, full_endpoint(h)});
  for (auto& h : hosts) settings = Workspace_cfg::upsert_saved_host(std::move(settings), h.alias, h.endpoint);
  for (auto& u : prof.prefs) settings = Workspace_cfg::upsert_user_setting(std::move(settings), u.key, u.value);
  core_.save_settings(settings);

  (void)core_.rpc(req::Restore_desktop{true, prof.theme, prof.font_delta, prof.sys_tag, 0.0});
  for (auto& p : old_panels) (void)core_.rpc(req::Close_panel{p.panel_id});

  auto run = std::make_shared<Load_run>();
  run->name = prof.name;
  run->panel_count = prof.panels.size();
  // Hosts are mounted before the panels are reopened, because reopen_panel looks up each panel's
  // host context at once.
  for (auto& h : hosts) {
    auto alias = Workspace_cfg::sanitize_host_alias(h.alias);
    if (alias.empty() || alias == "local" || core_.hosts.contains(alias)) continue;
    bool same = false;
    for (auto& a : core_.host_order) {
      auto ctx = core_.get_host_opt(a);
      auto* rt = ctx ? std::get_if<Daemon_types::Remote_transport>(&ctx->transport) : nullptr;
      // A node already mounted under another alias is recognised by its endpoint, compared without
      // tokens, and is not mounted a second time.
      if (rt && rt->client && Pd::endpoint_without_token(rt->client->endpoint()) == Pd::endpoint_without_token(h.endpoint))
        same = true;
    }
    if (same) continue;
    auto link = hooks_->connect_endpoint(h.endpoint);
    // An unreachable host does not stop the load: its alias is kept for the final status line, and
    // its panels open without a host context.
    if (!link) {
      run->unreachable.push_back(alias);
      continue;
    }
    // The root text reaches the desktop and scripts: it names the node without its token.
    auto ctx = core_.mount_remote_host(nullptr, alias, Pd::endpoint_without_token(h.endpoint), true, *link);
    hooks_->after_host_mounted(ctx);
  }
  // Falls back to "local" when the profile's primary host is not mounted, for example because it
  // could not be reached.
  core_.primary_alias = core_.hosts.contains(prof.primary_host) ? prof.primary_host : "local";
  core_.sync_host_snapshot();

  // Sorted again here, since the order of panels in a dump file need not be the order reopen_panel
  // depends on.
  auto panels = prof.panels;
  std::stable_sort(panels.begin(), panels.end(),
                   [](auto& a, auto& b) { return a.col != b.col ? a.col < b.col : a.row < b.row; });
  for (auto& p : panels) reopen_panel(run, p);

  // Runs after the panels are open so that an app can start from the text of a panel showing its
  // source, which may hold unsaved edits. Both paths are normalized before they are compared, and
  // panels with empty text are passed over.
  for (auto& [alias, src] : prof.janet_apps) {
    auto ctx = core_.get_host_opt(alias);
    if (!ctx) continue;
    auto rel = Srv_common::normalize_rel_clamped(src);
    const Load_run::Opened* shown = nullptr;
    for (auto& o : run->opened)
      if (o.host == ctx->alias && Srv_common::normalize_rel_clamped(o.path) == rel && !o.body.empty()) shown = &o;
    // The app is read and started by the path it ran from, absolute or in the host's root.
    if (shown) {
      hooks_->reload_janet_app(ctx, src, shown->body);
      continue;
    }
    auto read = hooks_->read_regular_file;
    auto reload = hooks_->reload_janet_app;
    // This read is not counted in pending, so the load may report its end before the app has
    // started. A source that cannot be read leaves the app stopped.
    core_.run_host_hi<std::optional<std::string>>({}, ctx, [read, ctx, src] { return read(ctx, src); },
                                                  [reload, ctx, src](std::optional<std::string> text) {
                                                    if (text) reload(ctx, src, *text);
                                                  });
  }

  // Opened after the hosts are mounted and the panels exist, so the settings script starts from
  // the loaded state.
  if (run->settings_panel) {
    ++run->pending;
    hooks_->call_sys_vm("__settings", "settings", "open-panel", {"0", std::to_string(*run->settings_panel)},
                       [run] { mark_async_load_done(run); });
  }
  // Focus is set once all panels are open, because reopen_panel moves it with each new column.
  if (run->focus) (void)core_.rpc(req::Focus_panel{*run->focus});
  (void)core_.rpc(req::Restore_desktop{false, prof.theme, prof.font_delta, prof.sys_tag, prof.camera_x});

  // Weak: the steps still out keep the run alive, and a run must not keep itself.
  run->completion = [core = &core_, hooks = hooks_, weak = std::weak_ptr<Load_run>(run), completion] {
    auto run = weak.lock();
    if (!run) return;
    hooks->sync_panels_now();
    std::string offline;
    // Aliases a and b give " · offline: @a, @b"; with none unreachable the text stays empty and
    // the status shows only the panel count.
    for (std::size_t i = 0; i < run->unreachable.size(); ++i) offline += (i ? ", @" : " · offline: @") + run->unreachable[i];
    core->set_status(std::format("Load → profile {} ({} panel{}{})", quote_s(run->name), run->panel_count,
                                 plural(run->panel_count), offline));
    // The load's own completion runs once: later steps have nothing left to finish.
    run->completion = [] {};
    if (completion) completion();
  };
  // Steps that finished during the load found only the empty completion, so if none is left the
  // real one must be called here. Otherwise the last step to finish calls it through
  // mark_async_load_done.
  if (run->pending == 0) {
    auto c = run->completion;
    c();
  } else {
    hooks_->sync_panels_now();
    core_.set_status("loading profile " + quote_s(run->name) + "...");
  }
  return true;
}

// Empties the queue first, so a refresh callback that still arrives finds its number gone and does
// not write again. Going backwards writes the oldest dump first, so of two dumps for the same path
// the newer one remains. A failed write is dropped without a report.
void write_pending_dumps(DaemonCore& core) {
  auto pending = std::move(core.pending_dumps);
  core.pending_dumps.clear();
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) (void)write_dump_checked(it->path, it->dump);
}

}  // namespace Daemon_profiles
