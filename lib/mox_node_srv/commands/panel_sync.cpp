// Host panel sync: the desktop's panels mirrored into each host's multiplexer, skipped when
// nothing changed, and on a remote host coalesced into one transfer in flight.
#include <algorithm>
#include <mutex>

#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/settings_panel.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_types {
// A remote host's pending sync: the newest records wait here while a transfer is in flight.
struct Panel_sync_request {
  Daemon_apps::Sync_job job;
};
}  // namespace Daemon_types

namespace Daemon_apps {

namespace {

// The host whose mirror keeps a panel: the one its tag names; a tag that names none leaves the
// panel with the host it was opened for, so that a panel a node's program opened through that
// node's bridge stays in the node's mirror instead of being dropped by the next sync.
std::string mirror_host_of(Daemon_core::DaemonCore& core, const PanelSnapshot& s) {
  auto named = core.split_host_spec(Srv_common::detail::trim(mox_workspace::Kesti_text::parse_tag_path(s.tag))).first;
  if (named) return *named;
  if (auto it = core.panel_hosts.find(s.panel_id); it != core.panel_hosts.end()) return it->second;
  return core.resolve_snapshot_host(s).first;
}

// Snaps is const or owned: an owned list gives up the bodies of this host's panels instead of
// copying them, which for a large body is the bulk of a sync's work.
template <class Snaps>
std::vector<Mux::MuxPersistedPanel> persisted_panels_of(Daemon_core::DaemonCore& core, HostContext& ctx, bool only_marked,
                                                        Snaps& snaps) {
  std::vector<Mux::MuxPersistedPanel> out;
  for (auto& s : snaps) {
    if (s.badge == settings_badge) continue;
    if (mirror_host_of(core, s) != ctx.alias) continue;
    Mux::MuxPersistedPanel p;
    p.id = core.ensure_remote_id(ctx, s.panel_id);
    if (auto it = core.panel_layout.find(s.panel_id); it != core.panel_layout.end()) {
      p.place = it->second.first;
      p.width = it->second.second;
    }
    p.title = s.title;
    p.badge = s.badge;
    p.accent = s.accent;
    p.mode = s.mode;
    p.tag = s.tag;
    p.body = std::move(s.body);
    p.dirty = s.dirty;
    p.caret = s.caret;
    p.busy = core.panel_busy(s.panel_id);
    if (!only_marked || ctx.unsynced_outputs.contains(s.panel_id)) {
      if (auto it = core.panel_outputs.find(s.panel_id); it != core.panel_outputs.end()) p.outputs = it->second;
      if (auto it = core.bridge_outputs.find(s.panel_id); it != core.bridge_outputs.end())
        for (auto& o : it->second)
          if (std::ranges::none_of(p.outputs, [&](auto& e) { return e.first == o.first; })) p.outputs.push_back(o);
      std::sort(p.outputs.begin(), p.outputs.end(), [](auto& a, auto& b) { return a.first < b.first; });
    }
    out.push_back(std::move(p));
  }
  return out;
}

// A local host without a multiplexer has no mirror: its transfer fails before anything is sent.
bool without_mirror(const HostContext& ctx) {
  auto* l = std::get_if<Daemon_types::Local_transport>(&ctx.transport);
  return l && !l->mux;
}

}  // namespace

std::vector<Mux::MuxPersistedPanel> DaemonApps::build_persisted_panels_for(HostContext& ctx, bool only_marked,
                                                                           const std::vector<PanelSnapshot>& snaps) {
  return persisted_panels_of(core, ctx, only_marked, snaps);
}

void DaemonApps::commit_synced_panels_ui(HostContext& ctx, const std::string& digest,
                                         const std::vector<std::pair<std::int64_t, std::int64_t>>& marks) {
  ctx.last_sync_digest = digest;
  for (auto& [id, counter] : marks)
    if (auto it = ctx.unsynced_outputs.find(id); it != ctx.unsynced_outputs.end() && it->second == counter)
      ctx.unsynced_outputs.erase(it);
}

void DaemonApps::sync_host_panels(const Host_ptr& ctx, bool force, bool only_marked,
                                  const std::vector<PanelSnapshot>& snaps) {
  send_host_panels(ctx, force, only_marked, persisted_panels_of(core, *ctx, only_marked, snaps));
}

void DaemonApps::send_host_panels(const Host_ptr& ctx, bool force, bool only_marked,
                                  std::vector<Mux::MuxPersistedPanel> records) {
  auto digest = Mux::persisted_panels_digest(records);
  std::vector<std::pair<std::int64_t, std::int64_t>> marks(ctx->unsynced_outputs.begin(), ctx->unsynced_outputs.end());
  if (!force && marks.empty() && digest == ctx->last_sync_digest) return;
  if (!ctx->worker) {
    auto r = Mux_calls::mux_sync_panels(*ctx, force, only_marked, records);
    if (!r) ctx->sync_failed = true;
    else {
      ctx->sync_failed = false;
      commit_synced_panels_ui(*ctx, digest, marks);
    }
    return;
  }
  auto& w = *ctx->worker;
  {
    std::lock_guard lk(w.lock);
    Sync_job job{force, only_marked, std::move(records), std::move(digest), std::move(marks)};
    if (w.pending_sync) {
      job.force = job.force || w.pending_sync->job.force;
      job.only_marked = job.only_marked && w.pending_sync->job.only_marked;
    }
    w.pending_sync = std::make_shared<const Daemon_types::Panel_sync_request>(Daemon_types::Panel_sync_request{std::move(job)});
  }
  bool expected = false;
  if (!w.panel_sync_busy.compare_exchange_strong(expected, true)) return;
  Daemon_types::enqueue_host_lo(w, [this, ctx] { drain_pending_sync(ctx); });
}

// Runs on the remote host's worker.
void DaemonApps::drain_pending_sync(const Host_ptr& ctx) {
  auto& w = *ctx->worker;
  try {
    for (;;) {
      std::shared_ptr<const Daemon_types::Panel_sync_request> job;
      {
        std::lock_guard lk(w.lock);
        job = std::exchange(w.pending_sync, nullptr);
        if (!job) {
          w.panel_sync_busy.exchange(false);
          return;
        }
      }
      auto r = Mux_calls::mux_sync_panels(*ctx, job->job.force, job->job.only_marked, job->job.records);
      if (!state.stop.load()) {
        bool ok = r.has_value();
        core.enqueue_int(Daemon_core::InternalEvent::Run{[this, ctx, ok, job] {
          if (!ok) ctx->sync_failed = true;
          else {
            ctx->sync_failed = false;
            commit_synced_panels_ui(*ctx, job->job.digest, job->job.marks);
          }
        }});
      }
      {
        std::lock_guard lk(w.lock);
        if (!w.pending_sync || state.stop.load()) {
          w.panel_sync_busy.exchange(false);
          return;
        }
      }
    }
  } catch (...) {
    w.panel_sync_busy.exchange(false);
    throw;
  }
}

void DaemonApps::sync_panels_now(bool force_primary, bool only_marked) {
  if (state.stop.load()) return;
  std::vector<Host_ptr> hosts;
  for (auto& a : core.host_order)
    if (auto ctx = core.get_host_opt(a)) hosts.push_back(std::move(ctx));
  // The list carries every panel's body across the panel socket; with no mirror to take it,
  // each host's transfer would only fail, so it fails without the listing.
  if (std::ranges::all_of(hosts, [](auto& h) { return without_mirror(*h); })) {
    for (auto& h : hosts) h->sync_failed = true;
    return;
  }
  auto r = core.rpc(Panel_ipc::req::List_panels{});
  auto* panels = r ? std::get_if<Panel_ipc::msg::Panels>(&*r) : nullptr;
  if (!panels) return;
  // A panel belongs to one host only, so each host may take its panels' bodies out of the list.
  auto& list = panels->panels;
  for (auto& h : hosts)
    send_host_panels(h, force_primary && h->alias == core.primary_alias, only_marked,
                     persisted_panels_of(core, *h, only_marked, list));
}

}  // namespace Daemon_apps
