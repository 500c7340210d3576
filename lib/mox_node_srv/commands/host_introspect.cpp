/*
 * Gathers a picture of the running daemon and encodes it as one MJVAL table: process memory, Janet
 * VMs and live apps, panels with their byte counts, and hosts with their latency. The data is
 * first collected into plain rows, then written through field lists whose functions run during
 * encoding. Host entries are copied under the snapshot lock and used after its release, since
 * later steps wait on the daemon thread, the panel side and remote hosts. Mode "no-ping" leaves
 * out the questions to remote hosts and the process sampling. Panels, live apps or latencies that
 * cannot be had become empty lists or -1 instead of failing the whole answer.
 */
#include "mox_node_srv/commands/host_introspect.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/node_files.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_proto/janet_ctl/wire.hpp"
#include "mox_sysmon/report.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Host_introspect {

namespace {

namespace W = Janet_ctl_wire;
using Daemon_core::DaemonCore;
using Daemon_core::Host_ptr;
using Daemon_core::HostSnapshot;
using Field = std::pair<std::string, std::function<void(std::string&)>>;
using Fields = std::vector<Field>;

// One shape for Janet VMs and live apps, so both fit in one list. Live apps leave inbox_len at 0
// and get their id in introspect.
struct Vm_row {
  int id = 0;
  std::string name, host, kind;
  int domain_id = 0;
  bool busy = false;
  int inbox_len = 0;
  Mox_native_core::ManagedPanels panels;
};

// A latency_ms of -1 means not measured or no answer; a local host keeps 0.
struct Host_row {
  std::string alias, endpoint, transport;
  bool is_local = false;
  double latency_ms = 0.0;
  int running_jobs = 0;
  std::string build_id, status;
};

// The value is moved into the function, so a field owns its text and can be built from a
// temporary. Nothing is written until the table is encoded.
Field f_str(std::string k, std::string v) {
  return {std::move(k), [v = std::move(v)](std::string& b) { W::mj_put_str(b, v); }};
}
Field f_int(std::string k, std::int64_t v) {
  return {std::move(k), [v](std::string& b) { W::mj_put_i64(b, v); }};
}
Field f_num(std::string k, double v) {
  return {std::move(k), [v](std::string& b) { W::mj_put_f64(b, v); }};
}
Field f_bool(std::string k, bool v) {
  return {std::move(k), [v](std::string& b) { W::mj_put_bool(b, v); }};
}
// The items are held by the field itself, but whatever put captures by reference must still exist
// when the table is encoded.
template <class T, class Put>
Field f_arr(std::string k, std::vector<T> items, Put put) {
  return {std::move(k), [items = std::move(items), put](std::string& b) { W::mj_put_arr(b, items, put); }};
}

// The kind comes from the name's prefix alone: "__sys_x" is a system VM, "__game_x" an actor, and
// "x" a worker.
std::string vm_kind(std::string_view name) {
  if (name.starts_with("__sys_")) return "system";
  if (name.starts_with("__atop_") || name.starts_with("__game_")) return "actor";
  return "worker";
}

int running_in(const Mux::MuxSession& s) {
  return int(std::count_if(s.jobs.begin(), s.jobs.end(), [](const auto& j) { return !j.exit_code; }));
}

// Gives null for a local host, for a remote one without a client, and for a client that is not a
// Client_link. The pointer is borrowed from the link, so the context must keep that client while
// it is used.
Node_rpc::NodeClient* node_client(const Daemon_core::HostContext& ctx) {
  auto* r = std::get_if<Daemon_types::Remote_transport>(&ctx.transport);
  auto* link = r ? dynamic_cast<Daemon_types::Client_link*>(r->client.get()) : nullptr;
  return link ? &link->client() : nullptr;
}

// The live-app rows, built on the daemon thread that owns the app tables.
std::vector<Vm_row> live_app_rows(const std::vector<Host_ptr>& hosts) {
  std::vector<Vm_row> out;
  for (const auto& h : hosts) {
    std::vector<std::string> keys;
    for (const auto& [k, app] : h->janet_apps) keys.push_back(k);
    // Sorting makes the row order independent of the table's own order; introspect numbers the
    // apps in this order.
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      const auto& app = h->janet_apps.at(k);
      Vm_row r{.name = k, .host = h->alias};
      // An app with neither a session nor a remote side still gets a row, with an empty kind and
      // busy false.
      if (auto* s = app->session()) {
        r.kind = "app";
        r.domain_id = s->domain_id();
        r.busy = s->is_busy();
        r.panels = s->cached_managed_panels();
      } else if (auto* remote = app->remote()) {
        r.kind = "remote-app";
        r.busy = remote->tick_in_flight;
        // Just the titles are known for a remote app, so each panel gets id 0.
        for (const auto& t : remote->managed_titles) r.panels.emplace_back(0, t);
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Vm_row> live_apps_from_daemon(DaemonCore& core, const std::vector<Host_ptr>& hosts) {
  // Waiting here for queued work would block the very thread that has to run it, so the rows are
  // built directly.
  if (core.on_daemon_thread()) return live_app_rows(hosts);
  // Shared with the queued function, which may run after the wait below has given up and this call
  // has returned. The host list is copied into it for the same reason.
  auto promise = std::make_shared<std::promise<std::vector<Vm_row>>>();
  auto answer = promise->get_future();
  core.enqueue_int(Daemon_core::InternalEvent::Run{[promise, hosts] { promise->set_value(live_app_rows(hosts)); }});
  // On a timeout the answer simply lacks the live apps, and rows that arrive later are dropped.
  if (answer.wait_for(std::chrono::milliseconds(live_apps_wait_ms)) != std::future_status::ready) return {};
  return answer.get();
}

// Tries a connection of its own to the panel socket and uses core.rpc just when that connection
// cannot be made. A call that fails after connecting is not repeated the other way.
std::vector<Panel_ipc::PanelStats> panel_stats(DaemonCore& core) {
  Panel_ipc::Call_result r = std::unexpected(Panel_ipc::Ipc_error{"not asked"});
  if (auto conn = Mox_native_core::Ipc::connect(core.state.ui_sock)) {
    r = Panel_ipc::call_sync(*conn, Panel_ipc::req::Get_panel_stats{}, panel_stats_timeout_ms);
  } else {
    r = core.rpc(Panel_ipc::req::Get_panel_stats{});
  }
  // A failed call and a reply of another type both end as an empty list.
  if (!r) return {};
  auto* s = std::get_if<Panel_ipc::msg::Panel_stats>(&*r);
  return s ? s->stats : std::vector<Panel_ipc::PanelStats>{};
}

Host_row host_row(DaemonCore& core, const HostSnapshot& snap, const Host_ptr& ctx, bool no_ping) {
  Host_row row{.alias = snap.alias, .build_id = snap.mux_build_id, .status = "online"};
  if (ctx->is_local()) {
    row.transport = "local";
    row.is_local = true;
    row.endpoint = snap.abs_root;  // a local host is reached at its workspace root
    if (core.state.mux) row.running_jobs = running_in(Mux::get_session(*core.state.mux));
    return row;
  }
  // std::get throws on any other alternative, so a host that is not local must carry a
  // Remote_transport.
  auto& remote = std::get<Daemon_types::Remote_transport>(ctx->transport);
  row.endpoint = remote.client ? Node_rpc::endpoint_without_token(remote.client->endpoint()) : "";
  auto* client = node_client(*ctx);
  row.transport = client ? client->transport() : snap.transport;
  // The count from the snapshot stands unless the host answers with a fresh session below.
  row.running_jobs = snap.mux_running_jobs;
  // With no_ping the status stays "online" although nobody asked the host; without it, a missing
  // client is reported as "degraded".
  if (no_ping || !client) {
    row.latency_ms = -1.0;
    if (!no_ping) row.status = "degraded";
    return row;
  }
  if (auto s = Node_rpc::mux_get_session(*client)) row.running_jobs = running_in(*s);
  if (auto ms = client->ping_datagram_ms()) {
    row.latency_ms = *ms;
    return row;
  }
  // When the datagram ping gives no figure, a telemetry poll is timed instead, so the latency
  // includes the host's work on the reply. A poll of 0.012 s is shown as 12 ms.
  const auto t0 = std::chrono::steady_clock::now();
  if (Node_rpc::poll_telemetry(*client)) {
    row.latency_ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000.0;
  } else {
    row.latency_ms = -1.0;
    row.status = "degraded";
  }
  return row;
}

}  // namespace

std::string introspect(DaemonCore& core, std::string_view mode) {
  // Case and outer spaces do not matter; any other text, even an empty one, selects the full mode.
  const bool no_ping = mox_workspace::ascii_lower(mox_workspace::trim(mode)) == "no-ping";
  const int pid = int(::getpid());

  // Stays 0 in no-ping mode, or when the sample fails or does not list this process.
  std::int64_t rss_kb = 0;
  if (!no_ping)
    if (auto sample = mox_sysmon::capture_local())
      for (const auto& p : sample->procs)
        if (p.pid == pid) rss_kb = p.rss_bytes / 1024;
  // No collecting heap here: the allocator's own figures stand in, and the collector counters are 0.
  const auto mi = ::mallinfo2();
  const auto live_kb = std::int64_t(mi.uordblks / 1024);
  // The arena figure leaves out blocks obtained through mmap, which hblkhd counts, so the heap is
  // their sum.
  const auto heap_kb = std::int64_t((mi.arena + mi.hblkhd) / 1024);

  Janet_ctl::Introspection janet;
  if (core.state.ctl) janet = Janet_ctl::snapshot_introspect(*core.state.ctl);

  std::vector<std::pair<HostSnapshot, Host_ptr>> hosts;
  {
    // Held just for the copying: the daemon thread is waited for further down and would stall if
    // it needed this lock meanwhile. A snapshot entry without a host in the table is skipped.
    std::lock_guard lk(core.snapshot_lock);
    for (const auto& s : core.snap_hosts)
      if (auto it = core.snap_host_table.find(s.alias); it != core.snap_host_table.end()) hosts.emplace_back(s, it->second);
  }
  // Puts "local" first and the rest by alias: "zeta", "local", "alpha" becomes "local", "alpha",
  // "zeta".
  std::stable_sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) {
    if ((a.first.alias == "local") != (b.first.alias == "local")) return a.first.alias == "local";
    return a.first.alias < b.first.alias;
  });
  std::vector<Host_ptr> contexts;
  for (const auto& h : hosts) contexts.push_back(h.second);

  std::vector<Vm_row> vms;
  for (const auto& v : janet.vms)
    vms.push_back(Vm_row{v.id, v.name, "local", vm_kind(v.name), v.domain_id, v.busy, v.inbox_len, v.panels});
  // Ids are handed out anew on each call, so a live app's id can change when apps come or go.
  int next_app_id = first_live_app_vm_id;
  for (auto& r : live_apps_from_daemon(core, contexts)) {
    r.id = next_app_id++;
    vms.push_back(std::move(r));
  }

  const auto panels = panel_stats(core);
  std::int64_t total_panel_bytes = 0;
  for (const auto& p : panels) total_panel_bytes += p.body_bytes + p.output_bytes;

  // Hosts are asked one after another, so in full mode the waits for slow hosts add up.
  std::vector<Host_row> host_rows;
  for (const auto& [snap, ctx] : hosts) host_rows.push_back(host_row(core, snap, ctx, no_ping));

  // Wall-clock seconds with a fraction, unlike the steady clock that times the latency.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto put_fields = [](std::string& b, const Fields& f) { W::mj_put_tbl(b, f); };
  const Fields gc = {f_int("pid", pid),         f_int("rss-kb", rss_kb),          f_int("live-heap-kb", live_kb),
                     f_int("heap-kb", heap_kb), f_int("minor-collections", 0), f_int("major-collections", 0),
                     f_int("compactions", 0)};
  // The functions in this list refer to gc, put_fields and other locals, so it has to be encoded
  // before this function returns.
  const Fields top = {
      {"gc", [&](std::string& b) { put_fields(b, gc); }},
      f_int("vm-count", std::int64_t(vms.size())),
      f_int("acp-count", std::int64_t(janet.acps)),
      f_int("proc-count", std::int64_t(janet.procs)),
      f_int("plumb-rule-count", std::int64_t(janet.rules)),
      f_arr("vms", vms,
            [&](std::string& b, const Vm_row& v) {
              // A nested field list is built for each row as it is encoded, and the panels inside
              // a row go through put_fields in the same way.
              put_fields(b, {f_int("id", v.id), f_str("name", v.name), f_str("host", v.host), f_str("kind", v.kind),
                             f_int("domain-id", v.domain_id), f_bool("busy", v.busy), f_int("inbox-len", v.inbox_len),
                             f_arr("panels", v.panels, [&](std::string& x, const std::pair<int, std::string>& p) {
                               put_fields(x, {f_int("id", p.first), f_str("title", p.second)});
                             })});
            }),
      f_int("panel-count", std::int64_t(panels.size())),
      f_int("total-panel-bytes", total_panel_bytes),
      f_arr("panels", panels,
            [&](std::string& b, const Panel_ipc::PanelStats& p) {
              put_fields(b, {f_int("id", p.panel_id), f_str("title", p.title), f_str("badge", p.badge),
                             f_str("host", p.host), f_str("endpoint", p.endpoint), f_bool("is-remote", p.is_remote),
                             f_int("body-bytes", p.body_bytes), f_int("output-bytes", p.output_bytes),
                             f_int("total-bytes", p.body_bytes + p.output_bytes),
                             f_int("outputs-count", p.outputs_count), f_int("canvas-count", p.canvas_count),
                             f_bool("shm-active", p.shm_active)});
            }),
      f_arr("hosts", host_rows,
            [&](std::string& b, const Host_row& h) {
              put_fields(b, {f_str("alias", h.alias), f_str("endpoint", h.endpoint), f_str("transport", h.transport),
                             f_bool("is-local", h.is_local), f_num("latency-ms", h.latency_ms),
                             f_int("running-jobs", h.running_jobs), f_str("build-id", h.build_id),
                             f_str("status", h.status)});
            }),
      f_num("timestamp", now),
  };
  std::string out;
  // Saves early regrowth and sets no limit on the size of the answer.
  out.reserve(1024);
  put_fields(out, top);
  return out;
}

}  // namespace Host_introspect
