/*
 * Answers the numbered operations that panel programs send through the control server. A request
 * first copies the daemon's state into a Snapshot, then builds its answer from that copy, so slow
 * work such as listing a directory or asking a multiplexer for its session runs with no daemon
 * lock held. Work that changes the daemon goes the other way: a tree's state is stored under the
 * same two locks, and workspace actions are posted through the gate to run later. The gate's core
 * pointer is tested before it is used, because the daemon can stop between a request's arrival and
 * its effect.
 */
#include "mox_node_srv/commands/tree_host_ops.hpp"

#include <charconv>
#include <filesystem>
#include <mutex>

#include "mox_node_srv/commands/plumb.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_proto/janet_ctl/wire.hpp"

namespace Daemon_events::Tree_host_ops {

namespace {

using Daemon_core::Host_ptr;
using Daemon_core::Int_gate;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;
namespace Mj = Daemon_mjval;

// These arrive as the handler's sub_op, so they must agree with the caller's numbering. A number
// with no name here, such as 2 or 5, falls to the default branch of the switch in install.
constexpr std::uint8_t op_hosts = 1, op_ls = 3, op_mux = 4, op_dir_sync = 7, op_action = 8;
constexpr std::size_t remote_hint_cap = 512;
constexpr std::string_view remote_marker = ".mox_remote";

Janet_ctl::Handler_result fail(std::string text) { return std::unexpected(std::move(text)); }

// Empty fields are kept, so positions stay meaningful: "a", tab, tab, "b" gives "a", "" and "b",
// and an empty text gives one empty field. The views point into s, which must outlive them.
std::vector<std::string_view> split_at(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    auto at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    // After a trailing separator this equals s.size(), where substr is still valid and yields a
    // last empty field.
    from = at + 1;
  }
}

// Accepts a whole decimal number only: "-3" passes, while "12x", " 12", "+12" and a value beyond
// 64 bits give nullopt. Callers trim first where blanks are allowed.
std::optional<std::int64_t> int_literal(std::string_view t) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// A remote endpoint goes through endpoint_without_token before it is put in an answer; a transport
// with no client counts as an empty endpoint. A local host is named by its root directory instead.
std::string endpoint_of(const Daemon_core::HostContext& ctx, const std::string& abs_root) {
  if (auto* r = std::get_if<Daemon_types::Remote_transport>(&ctx.transport))
    return Node_rpc::endpoint_without_token(r->client ? r->client->endpoint() : "");
  return abs_root;
}

// What the handler reads of the daemon; a copy taken under the snapshot lock, so no operation
// touches the daemon thread's live fields.
struct Snapshot {
  // The alias that lookup falls back to when a request names no host.
  std::string primary;
  Panel_ipc::Theme theme = Panel_ipc::Theme::Dark;
  std::vector<Daemon_core::HostSnapshot> hosts;
  std::vector<std::string> connecting;
  std::vector<std::string> agents;
  std::vector<Workspace_cfg::FontFamily> fonts;
  // Shared pointers, so a context stays alive for the length of a request even if the daemon drops
  // the host meanwhile. The contexts themselves are not copied.
  std::unordered_map<std::string, Host_ptr> table;
};

// Takes the gate's lock first and the snapshot lock second; op_dir_sync uses the same order, and
// reversing one of them could deadlock. The gate stays locked for the whole copy, which ties the
// test of core to its use.
std::optional<Snapshot> take_snapshot(Int_gate& gate) {
  std::lock_guard g(gate.lock);
  if (!gate.core) return std::nullopt;
  auto& c = *gate.core;
  std::lock_guard s(c.snapshot_lock);
  // Initialised by position, so this order must follow the fields of Snapshot. Swapping the two
  // adjacent string vectors, connecting and agents, would still compile.
  return Snapshot{c.snap_primary, c.snap_theme, c.snap_hosts, c.snap_connecting, c.snap_local_agents, c.snap_fonts,
                  c.snap_host_table};
}

// Blanks and case do not matter: " Foo " finds "foo". Null means the host is not in the snapshot's
// table.
Host_ptr lookup(const Snapshot& s, std::string_view alias) {
  auto a = ascii_lower(trim(alias));
  if (a.empty()) a = s.primary;
  auto it = s.table.find(a);
  return it == s.table.end() ? nullptr : it->second;
}

std::string abs_root_of(const Snapshot& s, std::string_view alias) {
  for (auto& h : s.hosts)
    if (h.alias == alias) return h.abs_root;
  return {};
}

// Places a saved host in the offline group only if it is neither connected nor connecting, so both
// of those lists must be complete before the saved hosts are walked. The settings are loaded again
// for each request.
Janet_ctl::Handler_result hosts_answer(const Snapshot& s, const Workspace_cfg::Path& settings, const std::string& root) {
  std::vector<Mj::Host_entry> connected;
  for (auto& h : s.hosts) {
    auto ctx = lookup(s, h.alias);
    connected.push_back(Mj::Host_entry{h.alias, ctx ? endpoint_of(*ctx, h.abs_root) : h.abs_root, h.abs_root, h.label,
                                       h.local, h.transport, h.mux_build_id, h.staged_bundle, h.mux_running_jobs});
  }
  std::vector<Mj::Alias_endpoint> connecting;
  for (auto& a : s.connecting) connecting.emplace_back(a, "");
  auto cfg = Workspace_cfg::load(settings);
  auto is_listed = [&](const std::string& alias) {
    for (auto& c : connected)
      if (c.alias == alias) return true;
    for (auto& c : connecting)
      if (c.first == alias) return true;
    return false;
  };
  std::vector<Mj::Alias_endpoint> offline;
  for (auto& h : cfg.saved_hosts)
    if (!is_listed(h.alias)) offline.emplace_back(h.alias, h.endpoint);
  std::string hint;
  auto marker = (std::filesystem::path(root) / remote_marker).string();
  if (std::filesystem::exists(marker)) {
    auto text = Srv_common::read_file_capped_res(marker, remote_hint_cap);
    hint = text ? std::string(trim(*text)) : std::string();
    // The hint is for an endpoint the user has not got yet: an exact match with a connected or a
    // saved host clears it.
    for (auto& c : connected)
      if (c.endpoint == hint) hint.clear();
    for (auto& h : cfg.saved_hosts)
      if (h.endpoint == hint) hint.clear();
  }
  return Mj::encode_hosts_mjval(s.primary, s.theme, connected, connecting, offline, hint, s.agents, s.fonts);
}

// Both kinds of host share the canonical path and the final encoding; only the middle step
// differs, a call over the node link or a read of the local file system. Failures come back as the
// error text of the result.
Janet_ctl::Handler_result list_answer(const Snapshot& s, std::string_view host, std::string_view path) {
  auto ctx = lookup(s, host);
  if (!ctx) return fail("host not connected: @" + std::string(host));
  auto p = Srv_common::canonicalize_against_root(abs_root_of(s, ctx->alias), path, ctx->is_local());
  std::expected<std::vector<Srv_common::Dir_entry>, std::string> entries;
  if (auto* r = std::get_if<Daemon_types::Remote_transport>(&ctx->transport)) {
    entries = Daemon_types::node_list_dir(r->client.get(), p);
  } else {
    auto resolved = Srv_common::resolve_host_fs_path(std::get<Daemon_types::Local_transport>(ctx->transport).root, true, p);
    if (!resolved) return fail(resolved.error());
    // With an error_code a failed status becomes an error answer instead of an exception thrown
    // through the handler.
    std::error_code ec;
    auto st = std::filesystem::status(*resolved, ec);
    if (ec) return fail(ec.message());
    if (!std::filesystem::is_directory(st)) return fail(std::string(Daemon_core::msg_not_a_directory));
    auto local = Srv_common::read_local_dir_entries(*resolved);
    if (!local) return fail(local.error().message);
    entries = std::move(*local);
  }
  if (!entries) return fail(entries.error());
  return Mj::encode_dir_entries_mjval(*entries);
}

// A host that is offline or whose session call fails still gives a successful result, a table with
// an "error" entry, unlike list_answer, which fails the operation. The offline table is built from
// the request's own text, since no label is known.
Janet_ctl::Handler_result mux_answer(const Snapshot& s, const std::string& host) {
  auto ctx = lookup(s, host);
  if (!ctx) {
    std::string out;
    Janet_ctl_wire::mj_put_tbl(out, std::vector<Mj::Mjval>{Mj::mj_s("host", host), Mj::mj_s("badge", "@" + host),
                                                           Mj::mj_b("is-remote", true), Mj::mj_s("error", "host offline")});
    return out;
  }
  auto session = Mux_calls::mux_get_session(*ctx);
  if (!session) {
    std::string out;
    Janet_ctl_wire::mj_put_tbl(out, std::vector<Mj::Mjval>{Mj::mj_s("host", ctx->alias), Mj::mj_s("badge", ctx->label),
                                                           Mj::mj_s("error", session.error())});
    return out;
  }
  // The build ids are the daemon thread's: their copies in the snapshot are read, not the context.
  std::string daemon_build, staged_build;
  for (auto& h : s.hosts)
    if (h.alias == ctx->alias) {
      daemon_build = h.mux_build_id;
      staged_build = h.staged_bundle;
    }
  return Mj::encode_mux_jobs_mjval(ctx->alias, ctx->label, !ctx->is_local(), daemon_build, staged_build, session->jobs);
}

// Runs the workspace actions of a tree on the daemon thread, in the order they were asked.
void post_action(const std::shared_ptr<Int_gate>& gate, DaemonApps* apps, std::string action, std::string arg) {
  // The closure runs after the caller has had its answer, so it owns its strings and reads core
  // again through the gate.
  gate->post(Daemon_core::InternalEvent::Run{[gate, apps, action = std::move(action), arg = std::move(arg)] {
    auto* core = gate->core;
    if (!core) return;
    auto fields = split_at(arg, '\t');
    // A field missing from a short argument reads as empty instead of running past the end of the
    // vector.
    auto field = [&fields](std::size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
    if (action == "mark-host") {
      if (auto id = int_literal(trim(field(0)))) core->mark_panel_host(*id, trim(field(1)));
      return;
    }
    if (action == "open-path") {
      auto ctx = core->get_host_opt(ascii_lower(trim(field(0))));
      // The alias is trimmed and lowered but the path is taken as it stands, since blanks and case
      // can be part of a file name.
      auto path = field(1);
      if (!ctx) {
        core->set_status("open-path: host not connected: @" + field(0));
        return;
      }
      Daemon_core::Open_file_args a;
      a.done = [apps] { apps->sync_panels_now(); };
      a.on_missing = [core, path] { core->set_status("not found: " + path); };
      a.path = path;
      core->open_file_or_dir_on(ctx, std::move(a));
      return;
    }
    if (action == "plumb-path") {
      auto alias = ascii_lower(trim(field(0)));
      if (!core->get_host_opt(alias)) {
        core->set_status("plumb-path: host not connected: @" + field(0));
        return;
      }
      // Field 1 fills the last two members of the panel context, and field 2 is the location to
      // open.
      Plumb::open_location(*core, *apps, Daemon_core::Panel_context{alias, field(1), field(1)}, field(2), std::nullopt);
      return;
    }
    apps->not_available(action);
  }});
}

}  // namespace

// For example "src", tab, "*.cpp", tab, "lib", newline, "lib/a" gives the root from "src", the
// filter "*.cpp" and two expanded entries. With no tab the whole payload is the root.
Daemon_core::DirMirror parse_dir_sync(std::string_view host, std::string_view payload) {
  Daemon_core::DirMirror m;
  m.host = ascii_lower(trim(host));
  if (m.host.empty()) m.host = "local";
  auto tab = payload.find('\t');
  auto root = payload.substr(0, tab);
  auto rest = tab == std::string_view::npos ? std::string_view() : payload.substr(tab + 1);
  auto tab2 = rest.find('\t');
  m.root = Srv_common::normalize_host_path(root);
  m.filter = std::string(rest.substr(0, tab2));
  // Only the first two tabs separate fields; a later one stays part of an expanded line.
  if (tab2 != std::string_view::npos)
    for (auto line : split_at(rest.substr(tab2 + 1), '\n')) {
      auto t = trim(line);
      if (!t.empty() && t != ".") m.expanded.emplace_back(t);
    }
  return m;
}

// The handler keeps its own copies of the gate, settings path and root, so it does not read
// core.state while answering. It holds apps by pointer, so apps must outlive its use.
void install(DaemonCore& core, DaemonApps& apps) {
  if (!core.state.ctl) return;
  auto gate = core.int_gate;
  auto settings = core.state.settings_path;
  auto root = core.state.root;
  auto local = Daemon_mjval::make_standalone_host_op_handler(std::nullopt, std::nullopt, root);
  core.state.ctl->set_host_op_handler([gate, settings, root, local, apps = &apps](
                                          std::uint8_t sub_op, const std::string& a, const std::string& b,
                                          const std::string& c) -> Janet_ctl::Handler_result {
    // Taken before the switch, even for operations that do not need it, so a stopped daemon
    // refuses them all the same way.
    auto snap = take_snapshot(*gate);
    if (!snap) return fail("workspace daemon stopped");
    switch (sub_op) {
      case op_hosts: return hosts_answer(*snap, settings, root);
      case op_ls: return list_answer(*snap, a, b);
      case op_mux: return mux_answer(*snap, a);
      case op_dir_sync: {
        if (auto id = int_literal(a)) {
          std::lock_guard g(gate->lock);
          // Tested again because the snapshot's locks were released in between. The new mirror
          // replaces the panel's old one whole.
          if (gate->core) {
            std::lock_guard s(gate->core->snapshot_lock);
            gate->core->dir_mirrors[*id] = parse_dir_sync(b, c);
          }
        }
        return std::string(Daemon_mjval::mjval_true);
      }
      case op_action:
        // True here means that the action was queued; its outcome shows later, for instance as a
        // status text.
        post_action(gate, apps, a, b);
        return std::string(Daemon_mjval::mjval_true);
      default: {
        // The rest are answered for the local host only, as without a daemon.
        auto ctx = lookup(*snap, a);
        // An empty alias means the primary host, so a request that names none is refused too when
        // the primary is remote.
        if (ctx && !ctx->is_local()) return fail(Daemon_apps::not_available_text("host op on @" + ctx->alias));
        return local(sub_op, a, b, c);
      }
    }
  });
}

}  // namespace Daemon_events::Tree_host_ops
