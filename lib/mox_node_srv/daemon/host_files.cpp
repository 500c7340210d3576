// Host files and editor and directory panels: the daemon core's file operations on any host and
// the panels that show files and directories.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <system_error>

#include "mox_node_srv/daemon/daemon_core.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/file_save.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_proto/panel_ipc/snapshot.hpp"
#include "mox_proto/vfs9p.hpp"
#include "mox_workspace/address.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_buffer.hpp"

namespace Daemon_core {

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

constexpr std::string_view dir_badge = "DIR";
constexpr int dir_mode_created = 0755;
// Used when /proc/self/status yields no readable Umask line; a new file then gets 0666 & ~022 =
// 0644.
constexpr int default_umask = 022;

const Daemon_types::Remote_transport* remote_of(const HostContext& ctx) {
  return std::get_if<Daemon_types::Remote_transport>(&ctx.transport);
}

// Only for a context that remote_of has found not to be remote: std::get throws on the wrong
// transport alternative.
const std::string& local_root_of(const HostContext& ctx) {
  return std::get<Daemon_types::Local_transport>(ctx.transport).root;
}

// A failed call and an answer of another kind both give nullopt, so callers have one test for "no
// panel was opened".
std::optional<std::int64_t> opened_id(const Panel_ipc::Call_result& r) {
  if (!r) return std::nullopt;
  if (auto* o = std::get_if<msg::Opened>(&*r)) return o->panel_id;
  return std::nullopt;
}

// "a/b/c.txt" gives "a/b", while "c.txt" and "/c.txt" both give an empty string, which
// save_file_on takes as no directory to create.
std::string dir_part(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
}

// stat follows links, so the stamp is that of the file a link names. Seconds and nanoseconds are
// joined into one number: 2 s and 5 ns become 2'000'000'005. Whatever is not a regular file has no
// stamp.
std::optional<Disk_stamp> local_stamp(const std::string& path) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  return Disk_stamp{static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino), sb.st_size,
                    static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec};
}

std::optional<Disk_stamp> remote_stamp(const Daemon_types::Node_result<Vfs9p::Vfs9pStat>& st) {
  if (!st || st->qid.is_dir) return std::nullopt;
  return Disk_stamp{0, static_cast<std::uint64_t>(st->qid.path), st->size, st->mtime};
}

// The file a save replaces: a link is followed to the file it names, so that the rename lands
// there and the link stays a link.
std::string save_target(const std::string& resolved) {
  // symlink_status looks at the link itself; status would follow it and never report a link. If
  // canonical fails, the path is returned as it came.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(resolved, ec))) {
    auto real = fs::canonical(resolved, ec);
    if (!ec) return real.string();
  }
  return resolved;
}

// The shift turns bytes into MiB: 8'388'608 >> 20 is 8, so a file of 9'000'000 bytes reads "over
// the 8 MiB limit (9000000 bytes)".
std::string over_cap(std::int64_t size) {
  return std::format("over the {} MiB limit ({} bytes)", probe_read_cap >> 20, size);
}

}  // namespace

std::string cannot_open(std::string_view display_path, std::string_view reason) {
  return std::format("cannot open {}: {}", display_path, reason);
}

int new_file_mode() {
  // The umask is read, not set and restored: other threads create files at the same time.
  int mask = default_umask;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The prefix is six characters long, so substr(6) leaves the blank and the octal digits.
    // "0022" read in base 8 gives 022, and the result is 0644. Text that does not parse keeps the
    // default mask.
    if (line.starts_with("Umask:")) {
      try {
        mask = std::stoi(std::string(trim(std::string_view(line).substr(6))), nullptr, 8);
      } catch (...) {
      }
      break;
    }
  }
  return 0666 & ~mask;
}

// Sorts a path into directory, file or missing, with the path in its normalized form in each
// answer. Callers rely on Missing::present: false lets open_file_or_dir_on offer an empty editor,
// true makes it report the error instead.
ProbeResult DaemonCore::probe_kind_on(const HostContext& ctx, std::string_view path) const {
  auto p = normalize_rel_for_host(ctx, path);
  if (auto* r = remote_of(ctx)) {
    auto* link = r->client.get();
    using Probed = Mux_calls::Result<ProbeResult>;
    // Listing, stat and read go over as one closure, so the calling thread hands work to the
    // node's event loop once and not three times.
    auto probed = Mux_calls::on_remote_event_loop<ProbeResult>(r->bridge, [link, &p]() -> Probed {
      // The listing doubles as the directory test: if it succeeds the path is a directory, and on
      // any failure the path is tried as a file.
      if (auto listing = Daemon_types::node_list_dir(link, p)) return ProbeResult(Probe::Dir{p, std::move(*listing)});
      // A failed stat does not end the probe. The read is still tried, and a file read that way
      // simply carries no stamp.
      auto st = Daemon_types::node_stat(link, p);
      // A file too large for a panel is not carried across to find that out.
      if (st && !st->qid.is_dir && st->size > probe_read_cap) return ProbeResult(Probe::Missing{p, over_cap(st->size), true});
      auto content = Daemon_types::node_read_file(link, p);
      if (content) return ProbeResult(Probe::File{p, std::move(*content), remote_stamp(st)});
      // A node that did not answer is no sign that the file is not there.
      bool absent = content.error() == Vfs9p::errno_to_string(Vfs9p::Known_errno::enoent);
      // The node's error arrives as text, so absence is told by comparing it with the text for
      // ENOENT. That one error gives present = false; any other gives true.
      return ProbeResult(Probe::Missing{p, content.error(), !absent});
    });
    // Here the call itself did not get through, which says nothing about the path, so it counts as
    // present and no blank editor is opened over it.
    if (!probed) return Probe::Missing{p, std::move(probed.error()), true};
    return std::move(*probed);
  }
  auto resolved = Srv_common::resolve_host_fs_path(local_root_of(ctx), true, p);
  // present keeps its default of false, so a path that does not resolve is treated as absent.
  if (!resolved) return Probe::Missing{p, resolved.error()};
  std::error_code ec;
  auto st = fs::status(*resolved, ec);
  if (ec) return Probe::Missing{p, ec.message(), true};
  if (fs::is_directory(st)) {
    auto entries = Srv_common::read_local_dir_entries(*resolved);
    if (!entries) return Probe::Missing{p, entries.error().message, true};
    return Probe::Dir{p, std::move(*entries)};
  }
  // Opening a FIFO waits for a writer, and the local probe runs on the daemon thread.
  if (!fs::is_regular_file(st)) return Probe::Missing{p, std::string(msg_not_a_regular_file), true};
  // AT_EACCESS checks against the effective user and group, which are the ones a later open is
  // judged by; plain access would use the real ones.
  if (::faccessat(AT_FDCWD, resolved->c_str(), R_OK, AT_EACCESS) != 0)
    return Probe::Missing{p, std::string(msg_permission_denied), true};
  // The size is checked before any content is read, and the read carries the same cap because the
  // file can grow between the two steps.
  auto stamp = local_stamp(*resolved);
  if (stamp && stamp->size > probe_read_cap) return Probe::Missing{p, over_cap(stamp->size), true};
  auto content = Srv_common::read_file_capped_res(*resolved, probe_read_cap);
  if (!content) return Probe::Missing{p, content.error(), true};
  return Probe::File{p, std::move(*content), stamp};
}

// Gives the present stamp without reading the content, for comparison with a remembered one. A
// directory, a path that does not resolve and a host that cannot be reached all give nullopt, so
// the caller cannot tell them apart.
std::optional<Disk_stamp> DaemonCore::stamp_file_on(const HostContext& ctx, std::string_view path) const {
  auto p = normalize_rel_for_host(ctx, path);
  if (auto* r = remote_of(ctx)) {
    using Stamped = Mux_calls::Result<std::optional<Disk_stamp>>;
    auto got = Mux_calls::on_remote_event_loop<std::optional<Disk_stamp>>(
        r->bridge, [link = r->client.get(), &p]() -> Stamped { return remote_stamp(Daemon_types::node_stat(link, p)); });
    return got ? *got : std::nullopt;
  }
  auto resolved = Srv_common::resolve_host_fs_path(local_root_of(ctx), true, p);
  if (!resolved) return std::nullopt;
  return local_stamp(*resolved);
}

void DaemonCore::remember_read(std::int64_t panel_id, const HostContext& ctx, std::string_view path,
                               const std::optional<Disk_stamp>& stamp) {
  // Without a stamp the old entry must go too, or a later comparison would use the stamp of an
  // earlier read.
  if (!stamp) {
    disk_reads.erase(panel_id);
    return;
  }
  // The whole entry is replaced, so an acceptance given for an earlier state of the file does not
  // carry over to this one. The alias is lowercased, as in the panel lookups.
  disk_reads[panel_id] = Disk_read{ascii_lower(ctx.alias), std::string(path), *stamp, std::nullopt};
}

// Records the stamp and also sends the digest of the text as the panel's saved state. The digest
// is sent even when there is no stamp, because only remember_read returns early. The text must be
// what was read or written, not a later edit.
void DaemonCore::remember_read_text(std::int64_t panel_id, const HostContext& ctx, std::string_view path,
                                    const std::optional<Disk_stamp>& stamp, std::string_view text) {
  remember_read(panel_id, ctx, path, stamp);
  (void)rpc(req::Mark_saved{panel_id, Panel_ipc::body_digest(text)});
}

// Writes content to the path on its host, creating the parent directory where needed. A node gets
// a put call; a local file is written by whichever way choose_save_way picks. This does not check
// for truncated panel bodies, so panel text goes through save_panel_file_on.
Save_result DaemonCore::save_file_on(const HostContext& ctx, std::string_view path, std::string_view content) const {
  auto p = normalize_rel_for_host(ctx, path);
  if (auto* r = remote_of(ctx)) {
    auto* link = r->client.get();
    using Put = Mux_calls::Result<std::int64_t>;
    auto put = Mux_calls::on_remote_event_loop<std::int64_t>(r->bridge, [link, &p, content]() -> Put {
      // The put is tried first, so an ordinary save costs one call. Any failure of a path with a
      // directory part leads to mkdir -p and one more put; the outcome of mkdir is dropped because
      // the second put shows whether it helped.
      auto once = Daemon_types::node_put_file(link, p, content);
      if (once) return once;
      auto dir = dir_part(p);
      // A bare name such as "notes.txt" has no directory to create, so the first error is returned
      // as it is.
      if (dir.empty() || dir == ".") return once;
      (void)Daemon_types::node_exec(link, ".", "mkdir -p -- " + Srv_common::shell_quote_posix(dir), "");
      return Daemon_types::node_put_file(link, p, content);
    });
    if (!put) return std::unexpected(Save_error{put.error()});
    return std::pair{p, *put};
  }
  auto resolved = Srv_common::resolve_host_fs_path(local_root_of(ctx), false, p);
  if (!resolved) return std::unexpected(Save_error{resolved.error()});
  // The link is followed before anything else, because the parent directory, the leftover
  // temporary files, the choice of way and the write must all concern the same real file.
  auto target = save_target(*resolved);
  if (auto parent = fs::path(target).parent_path(); !parent.empty())
    Srv_common::mkdir_p(parent.string(), dir_mode_created);
  // What a save of this file killed before its rename left behind goes now.
  (void)Srv_common::remove_dead_temp_files_of(target);
  using Srv_common::Save_way;
  // The two refusing cases return before any content is written. The messages name the path as the
  // user knows it, with its host, and not the resolved target.
  switch (Srv_common::choose_save_way(Srv_common::save_facts_of(target))) {
    case Save_way::Read_only:
      return std::unexpected(Save_error{format_host_path(ctx.alias, p) + " is read-only"});
    case Save_way::Not_regular:
      return std::unexpected(Save_error{format_host_path(ctx.alias, p) + " is " + std::string(msg_not_a_regular_file)});
    case Save_way::In_place:
      if (auto w = Srv_common::write_file_in_place(target, content); !w)
        return std::unexpected(Save_error{w.error().message});
      break;
    case Save_way::Replace: {
      // Written beside the file and renamed over it: a failed or interrupted save leaves the old
      // content whole, where writing in place would leave it cut. The file keeps its own mode.
      struct stat sb{};
      // A failed stat is taken to mean that the file is not there yet, so it gets the umask's
      // mode, such as 0644 under umask 022. An existing file's bits go through sanitize_perm
      // first.
      int mode =
          ::stat(target.c_str(), &sb) == 0 ? Srv_common::sanitize_perm(static_cast<int>(sb.st_mode)) : new_file_mode();
      if (auto w = Srv_common::write_file_atomic(target, content, mode); !w)
        return std::unexpected(Save_error{w.error().message});
      break;
    }
  }
  // The path returned is the normalized one, not the link's target, so that it still matches the
  // panel's path. The full size is right here because each failed write has already returned.
  return std::pair{p, static_cast<std::int64_t>(content.size())};
}

// Refuses a panel listed in truncated_bodies, since writing its tail would replace the whole file
// with a part of it. The refusal goes both to the status line and to the caller; otherwise this is
// save_file_on.
Save_result DaemonCore::save_panel_file_on(const HostContext& ctx, std::int64_t panel_id, std::string_view path,
                                           std::string_view content) {
  if (truncated_bodies.contains(panel_id)) {
    set_status(msg_truncated_body);
    return std::unexpected(Save_error{std::string(msg_truncated_body)});
  }
  return save_file_on(ctx, path, content);
}

// A failed call also gives an empty list, so an empty answer does not prove that no panels are
// open.
std::vector<Panel_ipc::PanelSnapshot> DaemonCore::list_panels() {
  auto r = rpc(req::List_panels{});
  if (!r) return {};
  if (auto* p = std::get_if<msg::Panels>(&*r)) return std::move(p->panels);
  return {};
}

std::optional<Panel_ipc::PanelSnapshot> DaemonCore::get_panel(std::int64_t panel_id) {
  auto r = rpc(req::Get_panel{panel_id});
  if (!r) return std::nullopt;
  if (auto* p = std::get_if<msg::Panel>(&*r)) return std::move(p->panel);
  return std::nullopt;
}

// Finds the panel showing a path by bringing both sides to one spelling: the alias is lowercased
// and the path normalized as the host does it. The first match wins, and it is returned with its
// body.
std::optional<Panel_ipc::PanelSnapshot> DaemonCore::find_panel_by_host_path(std::string_view alias,
                                                                            std::string_view path) {
  auto a = ascii_lower(alias);
  auto ctx = get_host_opt(a);
  // An alias with no known host still gets a comparison, by the normalization that needs no host
  // context.
  auto canon = [&](std::string_view q) {
    return ctx ? normalize_rel_for_host(*ctx, q) : Srv_common::normalize_host_path(q);
  };
  auto target = canon(path);
  for (auto& s : list_panels()) {
    auto [host, q] = resolve_snapshot_host(s);
    if (host != a) continue;
    // "./" is matched as ".", and a name starting with '+' is compared as it stands instead of
    // being normalized like a file path.
    std::string key = q == "./" ? std::string(".") : q.starts_with('+') ? q : canon(q);
    if (key == target) return s;
  }
  return std::nullopt;
}

// Lists a directory and reports anything else as an error, where probe_kind_on would go on to read
// a file. The specials choice is applied to the local listing; the node call does not take it.
std::expected<std::vector<Srv_common::Dir_entry>, std::string> DaemonCore::list_dir_only_on(
    const HostContext& ctx, std::string_view path, Srv_common::Dir_specials specials) const {
  auto p = normalize_rel_for_host(ctx, path);
  if (auto* r = remote_of(ctx)) {
    using Listed = Mux_calls::Result<std::vector<Srv_common::Dir_entry>>;
    return Mux_calls::on_remote_event_loop<std::vector<Srv_common::Dir_entry>>(
        r->bridge, [link = r->client.get(), &p]() -> Listed { return Daemon_types::node_list_dir(link, p); });
  }
  auto resolved = Srv_common::resolve_host_fs_path(local_root_of(ctx), true, p);
  if (!resolved) return std::unexpected(resolved.error());
  std::error_code ec;
  auto st = fs::status(*resolved, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_directory(st)) return std::unexpected(std::string(msg_not_a_directory));
  auto entries = Srv_common::read_local_dir_entries(*resolved, false, specials);
  if (!entries) return std::unexpected(entries.error().message);
  return std::move(*entries);
}

// Makes the same match as find_panel_by_host_path, but over the panel stats and returning just the
// id. The rules for the key must stay the same in both, or the two lookups would disagree about
// which panel shows a path.
std::optional<std::int64_t> DaemonCore::find_panel_id_by_host_path(std::string_view alias, std::string_view path) {
  auto r = rpc(req::Get_panel_stats{});
  // stats points into r, so r has to outlive the loop below.
  auto* stats = r ? std::get_if<msg::Panel_stats>(&*r) : nullptr;
  if (!stats) return std::nullopt;
  auto a = ascii_lower(alias);
  auto ctx = get_host_opt(a);
  auto canon = [&](std::string_view q) {
    return ctx ? normalize_rel_for_host(*ctx, q) : Srv_common::normalize_host_path(q);
  };
  auto target = canon(path);
  for (auto& st : stats->stats) {
    // A panel's title is its tag's path word, which is all the host resolution reads of the tag.
    Panel_ipc::PanelSnapshot s;
    s.panel_id = st.panel_id;
    s.tag = st.title;
    auto [host, q] = resolve_snapshot_host(s);
    if (host != a) continue;
    std::string key = q == "./" ? std::string(".") : q.starts_with('+') ? q : canon(q);
    if (key == target) return st.panel_id;
  }
  return std::nullopt;
}

// Takes the first directory panel of the host, whatever directory it shows; open_dir_on then
// rewrites that panel for the new path.
std::optional<Panel_ipc::PanelSnapshot> DaemonCore::find_existing_tree_panel(std::string_view alias) {
  auto a = ascii_lower(alias);
  for (auto& s : list_panels())
    if (s.mode == Panel_ipc::PanelMode::Dir && resolve_snapshot_host(s).first == a) return s;
  return std::nullopt;
}

// Works out the look from the flags and the file name, in a fixed precedence: canvas, then
// notebook, then Janet, then plain file. A canvas counts as a notebook, so a canvas with a Janet
// file name still gets the prose mode and no Janet tag.
Editor_look DaemonCore::editor_panel_spec(bool canvas, bool new_panel, std::string_view prefix,
                                          std::string_view file_name) {
  bool notebook = canvas || Daemon_mjval::is_notebook_filename(file_name);
  bool janet = !notebook && Srv_common::is_janet_filename(file_name);
  Editor_look look;
  look.badge = canvas ? "CANVAS" : notebook ? "NOTEBOOK" : janet ? "JANET" : "FILE";
  look.accent = janet ? Panel_ipc::PanelAccent::Cyan : Panel_ipc::PanelAccent::Neutral;
  look.mode = notebook ? Panel_ipc::PanelMode::Prose : Panel_ipc::PanelMode::Mono;
  // Janet's suffix comes before the test for a new panel. A new plain file is offered Put, Run and
  // Del, while an opened one has Get in place of Run, as there is a file to fetch again.
  auto suffix = janet ? tag_suffix_janet : (new_panel || notebook) ? tag_suffix_runnable : tag_suffix_file;
  look.tag = Kesti_text::quote_tag_path(prefix) + std::string(suffix);
  return look;
}

std::optional<std::int64_t> DaemonCore::open_editor_panel_on(const HostContext& ctx, bool canvas, bool new_panel,
                                                             bool stack, std::string_view prefix, std::string body,
                                                             std::string_view file_name) {
  auto look = editor_panel_spec(canvas, new_panel, prefix, file_name);
  auto id = opened_id(rpc(req::Open_panel{stack ? Panel_ipc::PanelPlace::Stack : Panel_ipc::PanelPlace::Right,
                                          mox_workspace::Layout::Half{}, look.badge, look.accent, look.mode, look.tag,
                                          std::move(body), false}));
  // The host can be marked only now, as the id comes with the answer; a failed open marks nothing.
  if (id) mark_panel_host(*id, ctx.alias);
  return id;
}

// Shows a directory in a tree panel. An in_place panel is used first, then the host's existing
// tree panel unless force_new is set, and otherwise a new panel is opened.
void DaemonCore::open_dir_on(std::function<void()> done, const Host_ptr& ctx, bool force_new,
                             std::optional<std::int64_t> in_place, std::string_view path) {
  auto p = normalize_rel_for_host(*ctx, path);
  // The tree panel is the "dir" system script's when one is installed; without it the directory
  // shows as the desktop's directory mode over the tree text.
  bool scripted = state.ctl && !Sys_scripts::load(std::nullopt, state.root, "dir").empty();
  if (scripted) {
    // The script gets its arguments as text, with 0 for no panel to replace: a forced open into
    // panel 7 passes "1" and "7". done goes along with the call, so it must not be run here as
    // well.
    call_sys_vm(std::move(done), dir_vm_of(ctx->alias), "dir", "open-dir",
                {ctx->alias, p, force_new ? "1" : "0", std::to_string(in_place.value_or(0))});
    return;
  }
  // A directory that cannot be listed shows as empty instead of failing the whole tree. p is
  // captured by reference, so this callback must not be kept beyond the render call below.
  auto list = [this, ctx, &p](const std::string& rel) {
    std::vector<mox_workspace::Dir_tree::DirEntry> out;
    auto entries = list_dir_only_on(*ctx, mox_workspace::Dir_tree::join_rel(p, rel), Srv_common::Dir_specials::fifos);
    if (entries)
      for (auto& e : *entries) out.push_back({e.name, e.is_dir, e.size, e.kind});
    return out;
  };
  auto text = mox_workspace::Dir_tree::render(p, std::nullopt, {}, list).text;
  auto tag = Daemon_mjval::format_tree_tag(format_host_path(ctx->alias, Daemon_mjval::ensure_trailing_slash(p)), "");
  std::optional<std::int64_t> id = in_place;
  if (!id && !force_new)
    if (auto existing = find_existing_tree_panel(ctx->alias)) id = existing->panel_id;
  if (id) {
    // A panel replaced in place may have shown a file until now.
    if (in_place)
      (void)rpc(req::Set_meta{*id, std::string(dir_badge), Panel_ipc::PanelAccent::Neutral, Panel_ipc::PanelMode::Dir});
    (void)rpc(req::Set_tag{*id, tag});
    rpc_set_body(*id, text, false, 0);
    (void)rpc(req::Focus_panel{*id});
  } else {
    id = opened_id(rpc(req::Open_panel{Panel_ipc::PanelPlace::Right, mox_workspace::Layout::Half{},
                                       std::string(dir_badge), Panel_ipc::PanelAccent::Neutral,
                                       Panel_ipc::PanelMode::Dir, tag, text, false}));
    if (id) mark_panel_host(*id, ctx->alias);
  }
  if (id) {
    std::lock_guard lk(snapshot_lock);
    // The entry is written for reused panels too, as it would otherwise still describe the
    // directory shown before. The write is made under snapshot_lock.
    dir_mirrors[*id] = DirMirror{ascii_lower(ctx->alias), p, "", {}};
  }
  // Runs even if no panel could be opened, so done does not mean success.
  if (done) done();
}

// Opens an empty editor under the path's title; nothing is written to the host until a save.
void DaemonCore::open_new_blank_panel_on(const HostContext& ctx, bool canvas, bool stack, std::string_view path) {
  auto title = format_host_path(ctx.alias, path);
  (void)open_editor_panel_on(ctx, canvas, true, stack, title, "", path);
  set_status("new client panel → " + title);
}

// Selects the address if it is given and evaluates, and otherwise puts the caret at the line and
// column. text must be the panel's own body, since the positions sent are worked out from it.
void DaemonCore::select_target_in_panel(std::int64_t panel_id, std::string_view text,
                                        const std::optional<std::string>& address, int line, int col) {
  if (address && !trim(*address).empty()) {
    if (auto r = mox_workspace::Kesti_text::eval_addr(text, {0, 0}, *address)) {
      (void)rpc(req::Select_span{panel_id, r->first, r->second});
      return;
    }
  }
  // Lines and columns come 1-based and are used 0-based: 3 and 1 become 2 and 0. The clamp makes a
  // 0 mean the first line or column.
  auto pos = mox_workspace::Kesti_text::line_col_to_pos(text, std::max(line - 1, 0), std::max(col - 1, 0));
  (void)rpc(req::Select_span{panel_id, pos, pos});
}

// Resolves the token's path against its base, probes it on the host and acts on the answer:
// report, blank editor, directory tree, or file with a selection.
void DaemonCore::open_file_or_dir_on(const Host_ptr& ctx, Open_file_args a) {
  auto full = Daemon_mjval::join_rel_clamped(a.base, a.path);
  auto done = [d = a.done] {
    if (d) d();
  };
  // A canvas to be created opens without a probe, so the path is not looked at first.
  if (a.create && a.canvas) {
    open_new_blank_panel_on(*ctx, true, a.stack, normalize_rel_for_host(*ctx, full));
    done();
    return;
  }
  // The probe is handed over apart from the continuation that touches panels. full and done are
  // made beforehand because a is moved into the continuation, and both closures hold their own
  // ctx.
  run_host_hi<ProbeResult>(
      {}, ctx, [this, ctx, full] { return probe_kind_on(*ctx, full); },
      [this, ctx, a = std::move(a), full, done](ProbeResult probe) {
        if (auto* m = std::get_if<Probe::Missing>(&probe)) {
          // The present case comes before create, so an unreadable or oversized file never gets a
          // blank editor. Neither done nor on_missing runs for it.
          if (m->present) {
            report_error(ctx->alias, a.source, std::nullopt,
                         a.source + ": " + cannot_open(format_host_path(ctx->alias, m->path), m->error));
          } else if (a.create) {
            open_new_blank_panel_on(*ctx, a.canvas, a.stack, m->path);
            done();
          } else if (a.on_missing) {
            a.on_missing();
          }
          return;
        }
        if (std::holds_alternative<Probe::Dir>(probe)) {
          open_dir_on(done, ctx, false, std::nullopt, full);
          return;
        }
        auto& f = std::get<Probe::File>(probe);
        auto title = format_host_path(ctx->alias, f.path);
        std::optional<std::int64_t> id;
        std::string text;
        // A panel that already shows the file is focused and not reloaded, which keeps its unsaved
        // edits. Its body is used for the selection, because offsets into the disk content could
        // be wrong there, and the remembered stamp is left alone.
        if (auto shown = find_panel_by_host_path(ctx->alias, f.path)) {
          (void)rpc(req::Focus_panel{shown->panel_id});
          id = shown->panel_id;
          text = shown->body;
        } else {
          id = open_editor_panel_on(*ctx, false, false, a.stack, title, f.content, f.path);
          // Must come before the move of f.content below, as the digest is taken from that text.
          if (id) remember_read_text(*id, *ctx, f.path, f.stamp, f.content);
          text = std::move(f.content);
        }
        if (id) select_target_in_panel(*id, text, a.address, a.line, a.col);
        bool has_addr = a.address && !a.address->empty();
        // With an address the status ends in that address, and otherwise in line and column, as in
        // "title:12:1".
        set_status("plumb → " + (has_addr ? title + ":" + *a.address : std::format("{}:{}:{}", title, a.line, a.col)));
        done();
      });
}

}  // namespace Daemon_core
