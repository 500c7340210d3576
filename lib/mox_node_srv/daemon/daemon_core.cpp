/*
 * Holds the daemon's central state: the table of hosts, two event queues, the link to the
 * desktop's UI socket, and a shadow copy of what the panels show. Requests to the desktop go
 * through rpc, which reconnects if the link was lost and feeds answered requests into the shadow;
 * desktop events read meanwhile wait in the event queue. Worker and link threads hand work over
 * through the internal queue, directly or through a gate that the destructor closes first. Host
 * data that other code reads is copied into snap_ fields under one lock whenever it is synced. The
 * rest turns user text such as "@box:src" into a host and path, maps panel ids per host, and runs
 * background threads that are joined at shutdown.
 */
#include "mox_node_srv/daemon/daemon_core.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <format>
#include <system_error>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/daemon/daemon_text.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/mux/handoff.hpp"
#include "mox_node_srv/mux/records.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/remote_bridge.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_core {

namespace {

using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;

// Waited after every failed attempt, so a desktop that is restarting gets some time between tries.
constexpr auto reconnect_pause = std::chrono::milliseconds(10);

// A tag that parses to no path still gives a visible title, the untitled one.
std::string title_of_tag(std::string_view tag) {
  auto t = Kesti_text::parse_tag_path(tag);
  return t.empty() ? std::string(untitled_title) : t;
}

// The part of t from position n on, with "." for an empty rest, so "local:" style text names the
// host's root. n must not exceed the length of t, or substr throws.
std::string after(std::string_view t, std::size_t n) {
  auto rest = t.substr(n);
  return rest.empty() ? std::string(".") : std::string(rest);
}

// A relative root is taken from the current directory of the process, so the result changes if
// that directory does.
std::string local_abs_root(std::string_view root) {
  std::filesystem::path p{std::string(root)};
  if (p.is_relative()) {
    auto cwd = Srv_common::detail::cwd_or_dot();
    p = std::filesystem::path(cwd) / p;
  }
  return Srv_common::normalize_host_path(p.string());
}

}  // namespace

// The constructing thread is recorded as the daemon thread, so construct this object on the thread
// that will run the daemon loop: rpc updates the shadow directly there and by a queued event from
// elsewhere.
DaemonCore::DaemonCore(DaemonState& st)
    : state(st),
      ui_conn(st.conn),
      primary_alias(st.primary_alias),
      base_font_catalog(Workspace_cfg::discover_font_families({}, false)),
      daemon_thread_(std::this_thread::get_id()) {
  int_gate->core = this;
  local_ctx = Daemon_types::make_host_ctx("local", state.root, "local",
                                          Daemon_types::Local_transport{state.root, state.mux});
  // Needs local_ctx, which it fills, and so comes after the context is made.
  learn_local_mux_info();
  hosts.emplace("local", local_ctx);
  snap_primary = primary_alias;
  snap_theme = state.theme.load();
  snap_profile = active_profile;
  snap_fonts = base_font_catalog;
  for (auto& r : state.initial_remotes)
    mount_remote_host(r.bridge, r.alias,
                      r.client ? Workspace_cfg::Profile_dump::endpoint_without_token(r.client->endpoint()) : std::string(),
                      false, r.client);
  snapshot_hook = [this] { sync_host_snapshot(); };
  sync_host_snapshot();
  report_error_hook = [this](auto&, auto, auto&, std::string_view message) { set_status(message); };
}

// The order matters. Closing the gate under its lock waits out a post in progress and turns later
// ones into nothing; then transfers are told to cancel and the background threads are joined, and
// last the workers of mounted and retired hosts, while the members they may still use exist.
DaemonCore::~DaemonCore() {
  {
    std::lock_guard lk(int_gate->lock);
    int_gate->core = nullptr;
  }
  cancel_transfers();
  join_async_threads();
  for (auto& [alias, ctx] : hosts) Daemon_types::join_host_worker(ctx->worker);
  for (auto& w : retired_workers_) Daemon_types::join_host_worker(w);
}

// Stops a worker without waiting for it, so that unmounting does not block on a busy thread. A
// worker still running stays in retired_workers_ until a later call finds it ended or the
// destructor joins it.
void DaemonCore::retire_worker(const Daemon_types::Worker_ptr& w) {
  if (!w) return;
  Daemon_types::stop_host_worker_opt(w);
  // Joining a worker whose threads have left is immediate: the list keeps only the busy ones.
  std::erase_if(retired_workers_, [](const Daemon_types::Worker_ptr& r) {
    if (!r->ended()) return false;
    Daemon_types::join_host_worker(r);
    return true;
  });
  // Retiring the same worker twice keeps a single entry.
  if (std::ranges::find(retired_workers_, w) == retired_workers_.end()) retired_workers_.push_back(w);
}

// Only raises the flags; each job has to notice its own, and nothing is waited for here.
void DaemonCore::cancel_transfers() {
  std::lock_guard lk(transfer_lock);
  for (auto& j : transfer_jobs) j->cancel.store(true);
}

// The gate's lock is held across the enqueue, so the core cannot be destroyed between the check
// and the use. Once core is null the event is dropped.
void Int_gate::post(InternalEvent_t e) {
  std::lock_guard lk(lock);
  if (core) core->enqueue_int(std::move(e));
}

void DaemonCore::enqueue_ev(Panel_ipc::PanelIpcMessage m) {
  // The size is measured before the lock is taken, so encoding a large message does not hold up
  // the other users of the queues.
  const std::size_t size = Panel_ipc::encode_msg(m).size();
  std::lock_guard lk(queue_lock);
  // Two limits apply, message count and encoded bytes. When either would be passed, the new
  // message is the one lost; those already queued keep their place, and the loss is counted for
  // take_dropped_events.
  if (event_queue.size() >= max_queued_events || queued_event_bytes + size > max_queued_event_bytes) {
    ++dropped_events;
    return;
  }
  event_queue.push_back(std::move(m));
  // event_sizes runs parallel to event_queue: the two must be pushed and popped together, or
  // queued_event_bytes drifts from what is really queued.
  event_sizes.push_back(size);
  queued_event_bytes += size;
}

// Unlike desktop events, internal events have no limit and are not dropped, since they carry work
// such as shadow updates and error reports.
void DaemonCore::enqueue_int(InternalEvent_t e) {
  std::lock_guard lk(queue_lock);
  internal_queue.push_back(std::move(e));
}

std::optional<Panel_ipc::PanelIpcMessage> DaemonCore::pop_ev() {
  std::lock_guard lk(queue_lock);
  if (event_queue.empty()) return std::nullopt;
  auto m = std::move(event_queue.front());
  event_queue.pop_front();
  // Gives back the bytes that enqueue_ev charged for this same message.
  queued_event_bytes -= event_sizes.front();
  event_sizes.pop_front();
  return m;
}

// Reading the count also resets it, so each loss is reported to one caller only.
std::uint64_t DaemonCore::take_dropped_events() {
  std::lock_guard lk(queue_lock);
  return std::exchange(dropped_events, 0);
}

std::optional<InternalEvent_t> DaemonCore::pop_int() {
  std::lock_guard lk(queue_lock);
  if (internal_queue.empty()) return std::nullopt;
  auto e = std::move(internal_queue.front());
  internal_queue.pop_front();
  return e;
}

// Both queues are checked under one lock, so the answer holds for a single moment; another thread
// may add to them right after.
bool DaemonCore::queues_empty() {
  std::lock_guard lk(queue_lock);
  return event_queue.empty() && internal_queue.empty();
}

// Replaces ui_conn without locking, so the caller must hold conn_lock, as rpc does. Each attempt
// connects and subscribes again, because a new connection carries no subscription; events that
// arrive before the reply are queued. Returns false once the attempts run out or a stop is
// requested.
bool DaemonCore::try_reconnect_ui_sock() {
  for (int i = 0; i < reconnect_attempts; ++i) {
    if (state.stop.load()) return false;
    auto c = Mox_native_core::Ipc::connect(state.ui_sock);
    if (c) {
      auto r = Panel_ipc::call_with_events(*c, req::Subscribe{std::string(subscribe_name), true}, subscribe_timeout_ms,
                                           [this](const Panel_ipc::PanelIpcMessage& m) { enqueue_ev(m); });
      // Any reply shows a desktop serving this socket again, an error reply included.
      if (r) {
        // The new connection is in place before the old one is closed, so ui_conn does not point
        // at a closed connection.
        auto old = ui_conn;
        ui_conn = *c;
        if (old) Mox_native_core::Ipc::conn_close(old);
        return true;
      }
      // The socket accepted but Subscribe got no reply, so this connection is given up before the
      // next attempt.
      Mox_native_core::Ipc::conn_close(*c);
    }
    std::this_thread::sleep_for(reconnect_pause);
  }
  return false;
}

// A bridge already listed is not added again, and a new one goes to the front of the list.
void DaemonCore::register_bridge(const std::shared_ptr<Remote_bridge>& b) {
  std::lock_guard lk(state.bridges_lock);
  if (std::find(state.bridges.begin(), state.bridges.end(), b) == state.bridges.end())
    state.bridges.insert(state.bridges.begin(), b);
}

void DaemonCore::unregister_bridge(const std::shared_ptr<Remote_bridge>& b) {
  {
    std::lock_guard lk(state.bridges_lock);
    std::erase(state.bridges, b);
  }
  // Nobody pumps it any more: a worker still waiting on it must not wait for ever.
  if (b && b->loop) Node_rpc::Remote_bridge::close(*b->loop);
}

// Until font_catalog is filled, each call runs the scan hook and returns the base list. A catalog
// that the hook fills at once is seen from the next call on.
const std::vector<Workspace_cfg::FontFamily>& DaemonCore::get_font_catalog() {
  if (font_catalog) return *font_catalog;
  font_scan_hook();
  return base_font_catalog;
}

Workspace_cfg::WorkspaceSettings DaemonCore::load_settings() { return Workspace_cfg::load(state.settings_path); }

// A failed save is reported as a worker error and not thrown, so callers go on as if it had
// succeeded.
void DaemonCore::save_settings(const Workspace_cfg::WorkspaceSettings& s) {
  if (auto r = Workspace_cfg::save_res(state.settings_path, s); !r)
    worker_error_reporter(std::nullopt, "Settings", std::nullopt, "Failed to save workspace settings: " + r.error());
}

// Host registry

void DaemonCore::learn_local_mux_info() {
  if (!state.mux) return;
  auto info = Mux::daemon_info(*state.mux);
  local_ctx->mux_build_id = std::move(info.build_id);
  local_ctx->mux_running_jobs = static_cast<int>(info.running_jobs);
}

// Updates what is known of a host's multiplexer. The local host is asked directly and completion
// runs before the return; a remote one is asked on its worker, and completion runs when the result
// is handled, whether or not the node answered.
void DaemonCore::refresh_host_daemon_cache(std::function<void()> completion, const Host_ptr& ctx) {
  if (ctx->is_local()) {
    learn_local_mux_info();
    sync_host_snapshot();
    if (completion) completion();
    return;
  }
  if (!ctx->worker) return;
  bool expected = false;
  // One refresh per host at a time: a call that finds another in progress returns without running
  // its own completion.
  if (!ctx->worker->info_refresh_busy.compare_exchange_strong(expected, true)) return;
  auto& busy = ctx->worker->info_refresh_busy;
  auto& rt = std::get<Daemon_types::Remote_transport>(ctx->transport);
  struct Learnt {
    Mux::MuxDaemonInfo info;
    std::optional<std::string> staged;
  };
  using Info = std::expected<Learnt, std::string>;
  run_host_lo<Info>(
      [&busy] { busy.store(false); }, ctx,
      [link = rt.client, bridge = rt.bridge]() -> Info {
        // cl is a bare pointer into the link, so the lambda captures the shared link to keep it
        // alive. The cast gives null for a missing link or one of another type.
        auto* cl = dynamic_cast<Daemon_types::Client_link*>(link.get());
        if (!cl) return std::unexpected(std::string(Daemon_types::msg_remote_unavailable));
        return Mux_calls::on_remote_event_loop<Learnt>(bridge, [cl]() -> Info {
          auto r = Node_rpc::mux_daemon_info(cl->client());
          if (!r) return std::unexpected(std::move(r.error().text));
          auto staged = cl->client().staged_bundle_for(r->os, r->arch);
          return Learnt{std::move(*r), staged ? std::optional(staged->second) : std::nullopt};
        });
      },
      [this, ctx, completion](Info r) {
        // A node that did not answer leaves what was known of it.
        if (r) {
          ctx->mux_build_id = r->info.build_id;
          ctx->staged_bundle = r->staged;
          ctx->mux_running_jobs = static_cast<int>(r->info.running_jobs);
          sync_host_snapshot();
        }
        if (completion) completion();
      });
}

// Builds the context of a remote host and enters it in the table, replacing any entry with that
// alias. get_host_opt lower-cases what it looks up, so alias must already be in lower case to be
// found again.
Host_ptr DaemonCore::mount_remote_host(std::shared_ptr<Remote_bridge> bridge, std::string alias, std::string root,
                                       bool owned, std::shared_ptr<Node_link> client) {
  bool given = bridge != nullptr;
  if (!bridge) bridge = std::make_shared<Remote_bridge>();
  std::string label;
  if (bridge->badge.empty()) label = "@" + alias;
  else if (given) label = bridge->badge;
  else label = "@" + alias + " (" + bridge->badge + ")";
  if (!bridge->loop)
    if (auto* cl = dynamic_cast<Daemon_types::Client_link*>(client.get()))
      bridge->loop = Node_rpc::Remote_bridge::create(cl->client());
  register_bridge(bridge);
  auto ctx = Daemon_types::make_host_ctx(
      alias, std::move(root), std::move(label), Daemon_types::Remote_transport{client, bridge, owned},
      [this, alias](std::exception_ptr e) {
        // This text stays when something other than a std::exception was thrown.
        std::string text = "unknown exception";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          text = x.what();
        } catch (...) {
        }
        // The report is queued as a Run event, so that it is made where internal events are
        // handled and not inside the handler that the worker was given.
        enqueue_int(InternalEvent::Run{[this, alias, text] {
          worker_error_reporter(alias, "host worker", std::nullopt, text);
        }});
      });
  hosts[alias] = ctx;
  // A host mounted again under the same alias keeps its old position in the order.
  if (std::find(host_order.begin(), host_order.end(), alias) == host_order.end()) host_order.push_back(alias);
  snapshot_hook();
  // The node's copies of the system scripts follow this workspace's; nothing waits for it.
  run_host_lo<bool>({}, ctx,
                    [link = client, bridge, root = state.root] {
                      auto* cl = dynamic_cast<Daemon_types::Client_link*>(link.get());
                      if (!cl) return false;
                      auto r = Mux_calls::on_remote_event_loop<int>(bridge, [cl, &root]() -> Mux_calls::Result<int> {
                        auto n = Node_rpc::sync_sys_janet(cl->client(), root);
                        if (!n) return std::unexpected(std::move(n.error().text));
                        return *n;
                      });
                      return r.has_value();
                    },
                    [](bool) {});
  return ctx;
}

// Surrounding spaces and letter case are ignored, and an unknown alias gives null, which callers
// must check.
Host_ptr DaemonCore::get_host_opt(std::string_view alias) const {
  auto it = hosts.find(ascii_lower(trim(alias)));
  return it == hosts.end() ? nullptr : it->second;
}

// Falls back to the local context when the primary alias names no mounted host, for instance one
// that has gone.
Host_ptr DaemonCore::get_primary_ctx() const {
  auto p = get_host_opt(primary_alias);
  return p ? p : local_ctx;
}

namespace {

// How the host is reached: "local", or the node link's own transport (tcp, quic, ssh).
std::string transport_name(const HostContext& c) {
  if (c.is_local()) return "local";
  auto* rt = std::get_if<Daemon_types::Remote_transport>(&c.transport);
  auto* link = rt ? dynamic_cast<Daemon_types::Client_link*>(rt->client.get()) : nullptr;
  return link ? link->client().transport() : "node";
}

}  // namespace

// Everything is gathered first and moved in under snapshot_lock at the end, so readers see one
// consistent set and wait only briefly. Call it after changing hosts, aliases, theme, profile or
// fonts, or readers keep the old values.
void DaemonCore::sync_host_snapshot() {
  std::vector<HostSnapshot> snaps;
  for (auto& a : host_order) {
    auto it = hosts.find(a);
    // host_order may name an alias that has no entry in hosts, and such a name is skipped.
    if (it == hosts.end()) continue;
    auto& c = *it->second;
    snaps.push_back(HostSnapshot{
        .alias = c.alias,
        .root = c.root,
        .abs_root = host_abs_root(c),
        .label = c.label,
        .local = c.is_local(),
        .transport = transport_name(c),
        .mux_build_id = c.mux_build_id.value_or(""),
        .staged_bundle = c.staged_bundle.value_or(""),
        .mux_running_jobs = c.mux_running_jobs,
        .agents = c.agents_cache ? std::optional(c.agents_cache->names) : std::nullopt,
    });
  }
  auto agents = local_ctx->agents_cache ? local_ctx->agents_cache->names : std::vector<std::string>{};
  auto fonts = font_catalog ? *font_catalog : base_font_catalog;
  std::lock_guard lk(snapshot_lock);
  snap_primary = primary_alias;
  snap_theme = state.theme.load();
  snap_profile = active_profile;
  snap_hosts = std::move(snaps);
  snap_connecting = connecting_aliases;
  snap_local_agents = std::move(agents);
  snap_fonts = std::move(fonts);
  // Copies the table but shares the contexts, so a reader's table stays whole when hosts are
  // mounted or removed, while the contexts themselves can still change.
  snap_host_table = hosts;
}

// Returns the panel's id on this host, assigning one at first use. The id stays equal to d when
// that is not below the next free id: with 5 next, d = 9 gets 9 and 10 is next, while d = 3 gets 5
// and 6 is next.
std::int64_t DaemonCore::ensure_remote_id(HostContext& ctx, std::int64_t d) {
  if (auto it = ctx.local_to_remote.find(d); it != ctx.local_to_remote.end()) return it->second;
  auto m = std::max(ctx.next_remote_id, d);
  ctx.next_remote_id = m + 1;
  ctx.local_to_remote[d] = m;
  ctx.remote_to_local[m] = d;
  return m;
}

void DaemonCore::bind_panel_ids(HostContext& ctx, std::int64_t d, std::int64_t m) {
  // Moves the counter past an id chosen elsewhere, so that ensure_remote_id does not hand it out
  // again.
  if (m >= ctx.next_remote_id) ctx.next_remote_id = m + 1;
  ctx.local_to_remote[d] = m;
  ctx.remote_to_local[m] = d;
}

// output_seq grows with each mark across all hosts, so a later change to the same panel leaves a
// higher number than the earlier one.
void DaemonCore::bump_host_unsynced_output(HostContext& ctx, std::int64_t d) { ctx.unsynced_outputs[d] = ++output_seq; }

void DaemonCore::mark_output_unsynced(std::int64_t d) {
  auto it = panel_hosts.find(d);
  // A panel with no recorded host counts as the primary host's.
  auto host = get_host_opt(it != panel_hosts.end() ? it->second : primary_alias);
  if (host) bump_host_unsynced_output(*host, d);
}

// "local" and "remote" are accepted without a lookup. The saved hosts come last because checking
// them loads the settings again.
bool DaemonCore::is_known_host_alias(std::string_view alias) {
  auto a = ascii_lower(alias);
  if (a == "local" || a == "remote" || hosts.contains(a)) return true;
  if (std::find(connecting_aliases.begin(), connecting_aliases.end(), a) != connecting_aliases.end()) return true;
  for (auto& h : load_settings().saved_hosts)
    if (h.alias == a) return true;
  return false;
}

// Turns the word "remote" into a real alias: a host mounted as "remote" wins, then a sole mounted
// remote, then the primary if it is not local. With none mounted, a sole saved host is taken. If
// the choice is still open, "remote" itself comes back, so the result may name no mounted host.
std::string DaemonCore::resolve_alias_token(std::string_view alias) {
  auto a = ascii_lower(trim(alias));
  if (a != "remote") return a;
  if (hosts.contains("remote")) return "remote";
  std::vector<std::string> remotes;
  for (auto& h : host_order)
    if (h != "local") remotes.push_back(h);
  if (remotes.empty()) {
    auto saved = load_settings().saved_hosts;
    return saved.size() == 1 ? saved.front().alias : "remote";
  }
  if (remotes.size() == 1) return remotes.front();
  return primary_alias != "local" ? primary_alias : "remote";
}

// Splits user text into a host and a path. No host means that the text names none, and the path is
// then the whole trimmed text. For example, "@local:src" gives local and "src", "remote:" gives
// the remote alias and ".", and "src/a.c" gives no host.
std::pair<std::optional<std::string>, std::string> DaemonCore::split_host_spec(std::string_view text) {
  std::string_view t = trim(text);
  std::string whole(t);
  if (t.empty() || Daemon_mjval::is_reserved_action_token(t)) return {std::nullopt, whole};
  if (t == "@local" || t == "local:") return {"local", "."};
  if (t == "@remote" || t == "remote:") return {resolve_alias_token("remote"), "."};
  if (t.starts_with("@local:")) return {"local", after(t, 7)};
  if (t.starts_with("local:")) return {"local", after(t, 6)};
  if (t.starts_with("@remote:")) return {resolve_alias_token("remote"), after(t, 8)};
  if (t.starts_with("remote:")) return {resolve_alias_token("remote"), after(t, 7)};
  auto colon = t.find(':');
  if (t.starts_with('@')) {
    // The position must be at least 2 so that a name stands between "@" and ":". In "@box:src" the
    // colon is at 4, the name is "box" and the path "src". This form is accepted even for an alias
    // that is not known, while a bare "@box" has to be known.
    if (colon != std::string_view::npos && colon >= 2)
      return {resolve_alias_token(Workspace_cfg::sanitize_host_alias(t.substr(1, colon - 1))), after(t, colon + 1)};
    auto name = ascii_lower(t.substr(1));
    if (!name.empty() && is_known_host_alias(name)) return {resolve_alias_token(name), "."};
    return {std::nullopt, whole};
  }
  if (t.starts_with('+')) return {std::nullopt, whole};
  // Without "@" the text could be an ordinary path, so more is asked of it. A colon at position 1,
  // as in "C:\x", is a drive letter and not a host.
  if (colon != std::string_view::npos && colon >= 2) {
    auto head = t.substr(0, colon);
    auto rest = t.substr(colon + 1);
    if (head.find_first_of("/\\") == std::string_view::npos && !rest.starts_with("//") && is_known_host_alias(head))
      return {resolve_alias_token(head), after(t, colon + 1)};
  }
  return {std::nullopt, whole};
}

// Paths on the primary host are shown bare and the others with their host: with "local" as
// primary, "src" on box becomes "@box:src".
std::string DaemonCore::format_host_path(std::string_view alias, std::string_view path) const {
  auto a = ascii_lower(alias);
  if (a == primary_alias) return std::string(path);
  return std::format("@{}:{}", a, path);
}

// Finds the host and path that a panel's tag refers to. A host written in the tag wins; an empty
// tag path or one starting with "+" says nothing about a host, so the panel's recorded host is
// used; any other path belongs to the primary host.
std::pair<std::string, std::string> DaemonCore::resolve_snapshot_host(const std::optional<Panel_ipc::PanelSnapshot>& snap) {
  if (!snap) return {primary_alias, ""};
  auto word = std::string(trim(Kesti_text::parse_tag_path(snap->tag)));
  auto [host, path] = split_host_spec(word);
  if (host) return {*host, path};
  if (word.empty() || word.starts_with('+')) {
    auto it = panel_hosts.find(snap->panel_id);
    return {it != panel_hosts.end() ? it->second : primary_alias, path};
  }
  return {primary_alias, path};
}

std::string DaemonCore::host_abs_root(const HostContext& ctx) const {
  if (auto* r = std::get_if<Daemon_types::Remote_transport>(&ctx.transport)) {
    auto announced = r->client ? std::string(trim(r->client->announced_root())) : std::string();
    // A node that has announced no root yet gives ".", so this result is not absolute in every
    // case.
    return announced.empty() ? "." : Srv_common::normalize_host_path(announced);
  }
  return local_abs_root(std::get<Daemon_types::Local_transport>(ctx.transport).root);
}

std::string DaemonCore::normalize_rel_for_host(const HostContext& ctx, std::string_view path) const {
  return Srv_common::canonicalize_against_root(host_abs_root(ctx), path, ctx.is_local());
}

// Panel calls

Panel_ipc::Call_result DaemonCore::rpc(const Panel_ipc::PanelIpcRequest& q) {
  Panel_ipc::Call_result r;
  {
    // Events read while the call waits go to the queue: the loop handles them after the call.
    std::lock_guard lk(conn_lock);
    auto on_event = [this](const Panel_ipc::PanelIpcMessage& m) { enqueue_ev(m); };
    r = ui_conn ? Panel_ipc::call_with_events(ui_conn, q, rpc_wait_ms, on_event)
                : Panel_ipc::Call_result(std::unexpected(Panel_ipc::Ipc_error{std::string(Panel_ipc::err_closed)}));
    // A desktop that went away shows either way, depending on whether the request still went out.
    bool lost = !r && (r.error().message == Panel_ipc::err_closed || r.error().message == Panel_ipc::err_send_failed);
    // Only a lost connection leads to a reconnect and one more try; a timeout or an error reply
    // goes back to the caller as it is.
    if (lost && try_reconnect_ui_sock()) {
      r = Panel_ipc::call_with_events(ui_conn, q, rpc_wait_ms, on_event);
    }
  }
  // The shadow follows every answered call (the lists and opens only their own reply kinds), and
  // only the daemon thread touches it.
  if (r) {
    // From another thread the reply is copied into a queued event, so the shadow may lag behind
    // the return of the call.
    if (on_daemon_thread()) apply_shadow(q, *r);
    else enqueue_int(InternalEvent::Run{[this, q, reply = *r] { apply_shadow(q, reply); }});
  }
  return r;
}

// Outputs are kept newest first with one entry per key: storing a key again drops the old entry
// and puts the new one at the front.
void DaemonCore::store_output(std::int64_t id, std::int64_t key, Panel_ipc::CellOutput out) {
  auto& list = panel_outputs[id];
  std::erase_if(list, [key](auto& e) { return e.first == key; });
  list.insert(list.begin(), {key, std::move(out)});
  mark_output_unsynced(id);
}

// Brings the local copy of panel state in line with a request that was answered. Requests of kinds
// not listed here change nothing.
void DaemonCore::apply_shadow(const Panel_ipc::PanelIpcRequest& q, const Panel_ipc::PanelIpcMessage& reply) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::List_panels>) {
          if (auto* p = std::get_if<msg::Panels>(&reply))
            for (auto& s : p->panels) panel_meta[s.panel_id] = {s.title, s.badge};
        } else if constexpr (std::is_same_v<T, req::Open_panel>) {
          if (auto* o = std::get_if<msg::Opened>(&reply)) {
            panel_layout[o->panel_id] = {r.place, r.width};
            panel_meta[o->panel_id] = {title_of_tag(r.tag), r.badge};
          }
        } else if constexpr (std::is_same_v<T, req::Get_panel>) {
          if (auto* p = std::get_if<msg::Panel>(&reply)) panel_meta[p->panel.panel_id] = {p->panel.title, p->panel.badge};
        } else if constexpr (std::is_same_v<T, req::Set_meta>) {
          auto it = panel_meta.find(r.panel_id);
          // The request carries only the badge, so the known title is kept; Set_tag below does the
          // reverse.
          panel_meta[r.panel_id] = {it != panel_meta.end() ? it->second.first : "", r.badge};
        } else if constexpr (std::is_same_v<T, req::Set_tag>) {
          auto it = panel_meta.find(r.panel_id);
          panel_meta[r.panel_id] = {title_of_tag(r.tag), it != panel_meta.end() ? it->second.second : ""};
        } else if constexpr (std::is_same_v<T, req::Set_body>) {
          truncated_bodies.erase(r.panel_id);  // the body is whole again
        } else if constexpr (std::is_same_v<T, req::Set_busy>) {
          if (r.busy) busy_panels[r.panel_id] = true;
          else busy_panels.erase(r.panel_id);
        } else if constexpr (std::is_same_v<T, req::Upsert_cell_output>) {
          store_output(r.panel_id, r.key, r.output);
        } else if constexpr (std::is_same_v<T, req::Put_canvas>) {
          auto canvas = r.canvas;
          // A canvas without an id takes its anchor as one, so id 0 with anchor 12 is stored as
          // canvas 12.
          if (canvas.id == 0) canvas.id = static_cast<int>(r.anchor);
          store_output(r.panel_id, r.anchor, Panel_ipc::CellOutput{0, 1, {}, {std::move(canvas)}});
        } else if constexpr (std::is_same_v<T, req::Clear_outputs>) {
          panel_outputs.erase(r.panel_id);
          // Pending marks are dropped on every host, or a sync would still find cleared outputs
          // listed as unsent.
          for (auto& [a, h] : hosts) h->unsynced_outputs.erase(r.panel_id);
        }
      },
      q);
}

void DaemonCore::set_status(std::string_view text) { (void)rpc(req::Set_status{std::string(text)}); }

// Asks for a risky action to be repeated before it is done. With user_requests at 7 the warning is
// shown and 7 is stored; the same key at request 8 returns true, but at 9, or with another key, it
// asks again.
bool DaemonCore::confirmed_twice(std::string key, std::string_view warning) {
  // The request that asked was the one before this one: the question is still the user's last.
  if (pending_confirm && pending_confirm->key == key && pending_confirm->asked_at + 1 == user_requests) {
    pending_confirm.reset();
    return true;
  }
  pending_confirm = Pending_confirm{std::move(key), user_requests};
  set_status(warning);
  return false;
}

// Records the panel's host and returns the request that tells the desktop, leaving the sending to
// the caller. The host is recorded even if the alias is not mounted, but then no id is assigned
// and nothing is returned.
std::optional<Panel_ipc::PanelIpcRequest> DaemonCore::note_panel_host(std::int64_t d, std::string_view alias) {
  auto a = ascii_lower(alias);
  panel_hosts[d] = a;
  auto ctx = get_host_opt(a);
  if (!ctx) return std::nullopt;
  ensure_remote_id(*ctx, d);
  bump_host_unsynced_output(*ctx, d);
  return req::Mark_panel_host{d, ctx->alias, ctx->root, !ctx->is_local()};
}

void DaemonCore::mark_panel_host(std::int64_t d, std::string_view alias) {
  if (auto q = note_panel_host(d, alias)) (void)rpc(*q);
}

// Matches the errors panel with or without a host or directory before it, in any letter case:
// "+errors" and "@box/+Errors" both count, "my+errors" does not.
bool DaemonCore::is_errors_stripped(std::string_view name) {
  auto n = ascii_lower(trim(name));
  return n == "+errors" || n.ends_with("/+errors");
}

std::string DaemonCore::format_error_entry(std::string_view source, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::format("── [{:02}:{:02}:{:02} · {}] ──\n{}\n\n", tm.tm_hour, tm.tm_min, tm.tm_sec, source, trim(message));
}

void DaemonCore::report_error(const std::optional<std::string>& host, std::string_view source,
                              const std::optional<std::string>& detail, std::string_view message) {
  report_error_hook(host, source, detail, message);
}

void DaemonCore::rpc_set_body(std::int64_t id, std::string body, bool dirty, std::optional<std::int64_t> caret) {
  // Worked out before body is moved into the request; afterwards its size could no longer be
  // relied on. Without a caret given, it goes to the end of the text.
  auto c = caret.value_or(static_cast<std::int64_t>(body.size()));
  (void)rpc(req::Set_body{id, std::move(body), dirty, c});
}

// Runs f on its own thread and uses the occasion to join threads that have finished, so the list
// does not grow without end. Exceptions from f are swallowed, so f must report its own failures.
void DaemonCore::spawn_async(std::function<void()> f) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([this, f = std::move(f), finished] {
    // Sets the flag on every way out, the early return included, so that the thread can be reaped.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } done{*finished};
    if (state.stop.load()) return;
    try {
      f();
    } catch (...) {
    }
  });
  // Finished threads are collected under the lock but joined after it is released, so async_lock
  // is not held during a join.
  std::vector<Async_thread> reap;
  {
    std::lock_guard lk(async_lock);
    std::vector<Async_thread> running;
    running.push_back(Async_thread{std::move(t), finished});
    for (auto& a : async_threads) (a.finished->load() ? reap : running).push_back(std::move(a));
    async_threads = std::move(running);
  }
  for (auto& a : reap)
    if (a.thread.joinable()) a.thread.join();
}

void DaemonCore::add_janet_cell(std::int64_t panel_id, std::shared_ptr<Mox_native_core::Janet::Oneshot_stop> stop) {
  std::lock_guard lk(janet_cells_lock);
  janet_cells.emplace(panel_id, std::move(stop));
}

void DaemonCore::drop_janet_cell(const std::shared_ptr<Mox_native_core::Janet::Oneshot_stop>& stop) {
  std::lock_guard lk(janet_cells_lock);
  // Matched by the stop object and not by panel, because one panel can have several cells running.
  std::erase_if(janet_cells, [&](const auto& kv) { return kv.second == stop; });
}

int DaemonCore::interrupt_janet_cells(std::optional<std::int64_t> panel_id) {
  std::lock_guard lk(janet_cells_lock);
  // Without a panel id the range covers every cell. The return value counts the cells asked to
  // stop, which may still be running.
  auto [b, e] = panel_id ? janet_cells.equal_range(*panel_id) : std::pair{janet_cells.begin(), janet_cells.end()};
  int n = 0;
  for (auto it = b; it != e; ++it, ++n) it->second->request();
  return n;
}

void DaemonCore::join_async_threads() {
  (void)interrupt_janet_cells(std::nullopt);
  std::vector<Async_thread> all;
  {
    std::lock_guard lk(async_lock);
    // Takes the whole list out under the lock, so a thread being joined can still call spawn_async
    // without blocking on async_lock.
    all.swap(async_threads);
  }
  // A thread cannot join itself, so if this runs on one of the listed threads, that one is
  // detached instead.
  for (auto& a : all)
    if (a.thread.joinable() && a.thread.get_id() != std::this_thread::get_id()) a.thread.join();
    else if (a.thread.joinable()) a.thread.detach();
}

}  // namespace Daemon_core
