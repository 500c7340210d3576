#include "mox_node_srv/daemon/workspace_daemon.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <utility>

#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/font_scan.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/remote_bridge.hpp"
#include "mox_node_srv/srv_common/badge.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/file_save.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Workspace_daemon {

namespace {

namespace fs = std::filesystem;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using Srv_common::detail::trim;

constexpr std::string_view badge_shm = "SHM 60FPS";
constexpr std::string_view badge_atop = "ATOP";
constexpr std::string_view badge_agent = "AI AGENT";
constexpr std::size_t marker_read_cap = 512;
// The entries of the workspace a start looks through for killed saves' temporary files: enough for
// a project, bounded for a home directory.
constexpr int start_sweep_entries = 20000;

std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void handle_safely(Loop& l, const Panel_ipc::PanelIpcMessage& m) {
  try {
    l.comp.handle_event(l.core, m);
  } catch (...) {
    auto t = exception_text();
    l.core.report_error(std::nullopt, "workspace event", t, "workspace event error: " + t);
  }
}

void handle_internal_safely(Loop& l, InternalEvent_t& e) {
  try {
    l.comp.handle_internal_event(l.core, e);
  } catch (...) {
    auto t = exception_text();
    l.core.report_error(std::nullopt, "workspace worker", t, "workspace worker error: " + t);
  }
}

void handle_ui_eof_locked(DaemonCore& core) {
  if (!core.try_reconnect_ui_sock()) core.state.stop = true;
}

enum class Read_outcome { Message, Timeout, Closed };

// Reads one frame under conn_lock; the lock is released before the frame is handled, since the
// handlers make panel calls that take it again.
std::pair<Read_outcome, std::optional<Panel_ipc::PanelIpcMessage>> read_one(DaemonCore& core, int timeout_ms) {
  std::lock_guard lk(core.conn_lock);
  auto got = Mox_native_core::Ipc::recv(core.ui_conn, timeout_ms);
  if (auto* m = std::get_if<Mox_native_core::Ipc::Message>(&got)) return {Read_outcome::Message, Panel_ipc::decode_msg(m->bytes)};
  if (std::holds_alternative<Mox_native_core::Ipc::Closed>(got)) {
    handle_ui_eof_locked(core);
    return {Read_outcome::Closed, std::nullopt};
  }
  return {Read_outcome::Timeout, std::nullopt};
}

// The node's desktop bridge learns of this desktop before any program there asks for a panel.
// What the node already holds for the desktop comes back with the answer: it waits in the host's
// queue of up frames for the first pump, instead of being lost.
void first_bridge_exchange(DaemonCore& core, const Daemon_core::Host_ptr& ctx) {
  auto& rt = std::get<Daemon_types::Remote_transport>(ctx->transport);
  using Ups = Mux_calls::Result<std::vector<Mux::MuxUiUp>>;
  core.run_host_hi<Ups>(
      {}, ctx,
      [link = rt.client, bridge = rt.bridge]() -> Ups {
        return Mux_calls::on_remote_event_loop<std::vector<Mux::MuxUiUp>>(bridge, [&link]() -> Ups {
          auto* cl = dynamic_cast<Daemon_types::Client_link*>(link.get());
          if (!cl) return std::unexpected(std::string(Daemon_types::msg_remote_unavailable));
          auto r = Node_rpc::mux_exchange_ui_bridge(cl->client(), {});
          if (!r) return std::unexpected(std::move(r.error().text));
          return std::move(*r);
        });
      },
      [ctx](const Ups& r) {
        if (!r.has_value()) return;
        for (const auto& u : r.value()) Mux::add_ui_up(ctx->ui_ups.emplace_back(), u);
      });
}

Daemon_core::Initial_remote register_init_remote(DaemonState& st, std::vector<std::string>& in_use,
                                                 const std::optional<std::string>& alias,
                                                 const std::shared_ptr<Daemon_types::Node_link>& client) {
  std::string a = alias ? Workspace_cfg::sanitize_host_alias(*alias) : std::string();
  if (a.empty() || std::ranges::find(in_use, a) != in_use.end())
    a = Workspace_cfg::derive_host_alias(in_use, client->endpoint());
  in_use.push_back(a);
  auto bridge = std::make_shared<Daemon_types::Remote_bridge>();
  st.bridges.insert(st.bridges.begin(), bridge);
  return {std::move(a), client, std::move(bridge)};
}

void run_daemon_loop(const std::shared_ptr<DaemonState>& st, Components comp) {
  auto conn = Mox_native_core::Ipc::connect(st->ui_sock);
  if (!conn) return;
  st->conn = *conn;
  DaemonCore core(*st);
  Daemon_core::install_font_scan_hook(core);
  Daemon_profiles::DaemonProfiles profiles(
      core, comp.profile_hooks ? comp.profile_hooks(core) : Daemon_profiles::default_hooks(core));
  // Declared after the core and the profiles: the host operations go first, before what they use.
  std::shared_ptr<void> host_ops;
  // The host operations subscribe as part of their registration; without them the loop
  // subscribes itself, or it would receive no events.
  if (comp.start_host_ops) host_ops = comp.start_host_ops(core, profiles);
  else (void)core.rpc(req::Subscribe{std::string(Daemon_core::subscribe_name), true});
  auto primary = core.get_primary_ctx();
  std::function<void()> refreshed;
  if (comp.refresh_settings_panel_if_open) refreshed = [&comp, &core] { comp.refresh_settings_panel_if_open(core); };
  core.refresh_host_daemon_cache(refreshed, primary);
  core.warm_agents_for_host_async({}, primary);
  // Saves killed before their rename in an earlier run left temporary files beside their files.
  core.spawn_async([root = st->root] { (void)Srv_common::remove_dead_temp_files_under(root, start_sweep_entries); });
  bool loading = false;
  std::optional<std::string> load_error;
  if (st->startup_profile && !trim(*st->startup_profile).empty()) {
    auto name = std::string(trim(*st->startup_profile));
    loading = profiles.load_desktop_profile([st] { st->seeded = true; }, name);
    if (!loading)
      load_error = "Load error: profile not found: " +
                   Workspace_cfg::Profile_dump::resolve_target(st->settings_path, st->root, "default", name).path;
  }
  if (!loading) {
    // A remote primary's node kept its panels too: they come back like the local multiplexer's.
    using Session = Mux_calls::Result<Mux::MuxSession>;
    primary->mux_poll_held = true;
    core.run_host_hi<Session>({}, primary, [primary] { return Mux_calls::mux_get_session(*primary); },
                              [&core, &comp, primary](Session s) {
                                primary->mux_poll_held = false;
                                if (!s) return;
                                reattach(core, *s);
                                if (comp.reattached) comp.reattached(core, primary, *s);
                              });
  }
  if (load_error) core.report_error(std::nullopt, "Load", std::nullopt, *load_error);
  if (!primary->is_local()) first_bridge_exchange(core, primary);
  if (!loading) st->seeded = true;
  Loop l{core, comp, Srv_common::wall_now()};
  while (!st->stop.load()) loop_pass(l);
  // A copy in flight is cancelled before anything below waits for the threads that run it.
  core.cancel_transfers();
  // Nobody pumps the bridges from here on: a host worker waiting on one is answered that it is
  // closed, so that the host's teardown can join it.
  {
    std::lock_guard lk(st->bridges_lock);
    for (auto& b : st->bridges)
      if (b->loop) Node_rpc::Remote_bridge::close(*b->loop);
  }
  Daemon_profiles::write_pending_dumps(core);
  if (comp.teardown_host)
    for (auto& a : std::vector<std::string>(core.host_order))
      if (auto ctx = core.get_host_opt(a)) comp.teardown_host(core, ctx);
  core.join_async_threads();
  std::lock_guard lk(core.conn_lock);
  Mox_native_core::Ipc::conn_close(core.ui_conn);
}

}  // namespace

namespace {
std::function<Components()>& default_maker() {
  static std::function<Components()> make;
  return make;
}
}  // namespace

void install_default_components(std::function<Components()> make) { default_maker() = std::move(make); }

Components default_components() {
  const auto& make = default_maker();
  return make ? make() : Components{};
}

void drain_all_ui_events(Loop& l) {
  for (int i = 0; i < drain_limit; ++i) {
    if (l.core.state.stop.load()) return;
    if (auto e = l.core.pop_int()) {
      handle_internal_safely(l, *e);
      continue;
    }
    if (auto m = l.core.pop_ev()) {
      handle_safely(l, *m);
      continue;
    }
    if (auto dropped = l.core.take_dropped_events())
      l.core.set_status(std::format("{} desktop event{} dropped: they came faster than the workspace daemon could take them",
                                    dropped, dropped == 1 ? "" : "s"));
    if (std::exchange(l.ui_quiet, false)) return;
    auto [outcome, m] = read_one(l.core, 0);
    if (outcome != Read_outcome::Message) return;
    if (m) handle_safely(l, *m);
  }
}

int choose_wait_ms(Loop& l) {
  {
    std::lock_guard lk(l.core.queue_lock);
    if (!l.core.internal_queue.empty()) return wait_pending_ms;
  }
  // Asked on every pass of an idle daemon: the hosts are looked up by the aliases as stored, and
  // the clock is read only when some host's UI bridge has a fast period to look at.
  auto hosts_of_order = [&l](auto&& each) {
    for (auto& a : l.core.host_order)
      if (auto it = l.core.hosts.find(a); it != l.core.hosts.end() && it->second && each(*it->second)) return true;
    return false;
  };
  if (hosts_of_order([](const Daemon_types::HostContext& h) { return h.worker && h.worker->running.load() > 0; }))
    return wait_busy_ms;
  std::optional<double> now;
  if (hosts_of_order([&now](const Daemon_types::HostContext& h) {
        if (!h.ui_peers.empty() || !h.ui_ups.empty() || !h.ui_downs.empty()) return true;
        if (h.ui_fast_until <= 0) return false;
        if (!now) now = Srv_common::wall_now();
        return *now < h.ui_fast_until;
      }))
    return wait_busy_ms;
  return l.core.busy_panels.empty() ? wait_idle_ms : wait_busy_ms;
}

void loop_pass(Loop& l) {
  auto& core = l.core;
  drain_all_ui_events(l);
  if (core.state.stop.load()) return;
  auto [outcome, m] = read_one(core, choose_wait_ms(l));
  l.ui_quiet = outcome == Read_outcome::Timeout;
  if (outcome == Read_outcome::Message) {
    for (auto& a : core.host_order)
      if (auto h = core.get_host_opt(a)) h->panel_sync_needed = true;
    while (auto e = core.pop_int()) handle_internal_safely(l, *e);
    if (m) handle_safely(l, *m);
    drain_all_ui_events(l);
  }
  if (core.state.stop.load()) return;
  double now = Srv_common::wall_now();
  if (l.comp.host_tick) l.comp.host_tick(core, now, [&l] { drain_all_ui_events(l); });
  l.comp.poll_janet_apps_tick(core, now);
  if (core.state.ctl) Janet_ctl::poll_managed_ticks(*core.state.ctl, now);
  if (now - l.last_disk_watch >= disk_watch_every) {
    l.last_disk_watch = now;
    l.comp.poll_janet_disk_watch(core);
  }
}

void reattach(DaemonCore& core, const Mux::MuxSession& session) {
  auto ctx = core.get_primary_ctx();
  if (ctx->mux_rev == 0) ctx->mux_rev = session.rev;
  if (!session.has_session || session.panels.empty()) return;
  auto listed = core.rpc(req::List_panels{});
  auto* panels = listed ? std::get_if<msg::Panels>(&*listed) : nullptr;
  if (!panels || !panels->panels.empty()) return;
  for (auto& p : session.panels) {
    if (p.badge == badge_shm || p.badge == badge_atop) {
      // A monitor or game is not brought back: its record leaves the host's mirror, on a node
      // through the host's high-priority queue.
      if (ctx->is_local()) {
        Mux_calls::mux_close_panel(*ctx, p.id);
      } else {
        auto id = p.id;
        core.run_host_hi<bool>({}, ctx, [ctx, id] {
          Mux_calls::mux_close_panel(*ctx, id);
          return true;
        }, [](bool) {});
      }
      continue;
    }
    auto [host_opt, path] = core.split_host_spec(trim(Kesti_text::parse_tag_path(p.tag)));
    auto host = host_opt.value_or(ctx->alias);
    bool agent = p.badge == badge_agent;
    auto mode = agent ? Panel_ipc::PanelMode::Prose : p.mode;
    auto tag = agent ? core.normalize_legacy_agent_tag(host, p.tag) : p.tag;
    auto r = core.rpc(req::Open_panel{p.place, p.width, p.badge, p.accent, mode, tag, p.body, false});
    auto* opened = r ? std::get_if<msg::Opened>(&*r) : nullptr;
    if (!opened) continue;
    auto id = opened->panel_id;
    core.mark_panel_host(id, host);
    if (host == ctx->alias) core.bind_panel_ids(*ctx, id, p.id);
    if (p.dirty || p.caret > 0)
      (void)core.rpc(req::Set_body{id, p.body, p.dirty, std::min<std::int64_t>(p.caret, std::int64_t(p.body.size()))});
    if (p.mode == Panel_ipc::PanelMode::Dir) {
      // The tree's words and a later Dump find its host, root and filter here.
      auto root = path.empty() || path == "./" ? std::string(".") : Srv_common::normalize_rel_clamped(path);
      std::lock_guard lk(core.snapshot_lock);
      core.dir_mirrors[id] = Daemon_core::DirMirror{Srv_common::detail::ascii_lower(host), std::move(root),
                                                    Daemon_mjval::extract_tag_pipe_filter(p.tag), {}};
    }
    for (auto& [key, out] : p.outputs) (void)core.rpc(req::Upsert_cell_output{id, key, out});
    if (p.busy) (void)core.rpc(req::Set_busy{id, true});
    if (p.body_truncated) core.truncated_bodies[id] = true;
    if (agent)
      core.ensure_agent_ui_vm_for(id, host, p.title, DaemonCore::extract_agent_provider_from_stripped("auto", path));
  }
  int running = 0;
  for (auto& j : session.jobs) running += !j.exit_code.has_value();
  core.set_status(std::format("reattached mox-node session ({} panels, {} running program{}) → {}", session.panels.size(),
                              running, running == 1 ? "" : "s", ctx->label));
}

WorkspaceDaemonHandle::~WorkspaceDaemonHandle() {
  if (thread.joinable()) {
    state->stop = true;
    thread.join();
  }
  if (ctl) ctl->stop();
}

Handle_ptr start_workspace_daemon(Start_options opts) {
  // The home's copies of the system scripts follow this build: an untouched copy takes the newer
  // text, a deleted one comes back, a user's edit stays.
  (void)Sys_scripts::sync_local_home(opts.root);
  auto h = std::make_unique<WorkspaceDaemonHandle>();
  auto st = std::make_shared<DaemonState>();
  st->ui_sock = opts.ui_addr;
  st->root = opts.root;
  st->settings_path = opts.settings_path;
  st->startup_profile = opts.startup_profile;
  st->theme = opts.theme.value_or(Srv_common::default_hollin_theme());
  // No other thread knows the state yet: the bridge list is filled without its lock.
  std::vector<std::string> in_use{"local"};
  if (opts.primary_remote) {
    st->initial_remotes.push_back(register_init_remote(*st, in_use, std::nullopt, opts.primary_remote));
    st->primary_alias = st->initial_remotes.back().alias;
  }
  for (auto& [alias, client] : opts.remotes)
    if (client) st->initial_remotes.push_back(register_init_remote(*st, in_use, alias, client));
  h->root = opts.root;
  h->mux = Mux::create(opts.root, true, false);
  st->mux = h->mux.get();
  h->state = st;
  // Until the daemon's own host operations are installed, scripts reach the local host.
  h->ctl = Janet_ctl::JanetCtlServer::start(
      {.settings_handler = Daemon_mjval::make_settings_handler(opts.settings_path),
       .host_op_handler = Daemon_mjval::make_standalone_host_op_handler(std::nullopt, std::nullopt, opts.root),
       .ui_sock = opts.ui_addr,
       .root = opts.root,
       .mux = h->mux.get()});
  if (h->ctl) h->ctl_addr = h->ctl->addr();
  st->ctl = h->ctl;
  maybe_write_ctl_marker(*h);
  h->thread = std::jthread([st, comp = std::move(opts.components)]() mutable {
    // Named, so that its share of the process's CPU can be told apart (/proc/PID/task/*/comm).
    ::pthread_setname_np(::pthread_self(), "mox-daemon");
    struct Guard {
      DaemonState& s;
      ~Guard() {
        s.seeded = true;
        s.exited = true;
      }
    } guard{*st};
    try {
      run_daemon_loop(st, std::move(comp));
    } catch (...) {
    }
  });
  return h;
}

bool is_daemon_seeded(const WorkspaceDaemonHandle& h) { return h.state->seeded.load(); }

void maybe_write_ctl_marker(WorkspaceDaemonHandle& h) {
  if (h.marker_written.load() || !h.ctl_addr) return;
  std::error_code ec;
  auto root = fs::path(h.root);
  if (!fs::exists(root / sock_marker_name, ec)) return;
  // Written aside and renamed into place: never another's file or a link planted at the name,
  // and never readable by others even for a moment.
  if (Janet_ctl::write_ctl_marker(h.root, *h.ctl_addr)) h.ctl_marker = {(root / ctl_marker_name).string(), *h.ctl_addr};
  h.marker_written = true;
}

void pump_workspace_daemon(WorkspaceDaemonHandle& h) {
  maybe_write_ctl_marker(h);
  for (auto& b : snapshot_bridges(h))
    if (b->loop) Node_rpc::Remote_bridge::pump(*b->loop);
}

void request_stop_workspace_daemon(WorkspaceDaemonHandle& h) { h.state->stop = true; }

void stop_workspace_daemon(WorkspaceDaemonHandle& h, const std::function<void()>& sleep) {
  if (h.ctl_marker) {
    auto& [path, addr] = *h.ctl_marker;
    std::ifstream in(path);
    std::string content(marker_read_cap, '\0');
    in.read(content.data(), static_cast<std::streamsize>(marker_read_cap));
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (in.gcount() > 0 && trim(content) == addr) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  h.state->stop = true;
  if (h.ctl) h.ctl->stop();
  if (h.mux) Mux::request_shutdown(*h.mux);
  while (!h.state->exited.load()) {
    // The daemon thread may be waiting for node work on a bridge that only this thread pumps;
    // left unpumped, it would never get back to its loop to see the stop.
    for (auto& b : snapshot_bridges(h))
      if (b->loop) Node_rpc::Remote_bridge::pump(*b->loop);
    if (sleep) sleep();
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (h.thread.joinable()) h.thread.join();
}

std::vector<std::shared_ptr<Daemon_types::Remote_bridge>> snapshot_bridges(WorkspaceDaemonHandle& h) {
  std::lock_guard lk(h.state->bridges_lock);
  return h.state->bridges;
}

}  // namespace Workspace_daemon
