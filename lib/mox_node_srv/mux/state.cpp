/*
 * Manages the multiplexer's shared state: its start and shutdown, the numbered event log that
 * clients poll, and the sink to which events are pushed. The state lock guards the manifest, the
 * jobs, the revision and the events, while the control hooks have a lock of their own and the push
 * sink and UI link are swapped atomically. The functions ending in _locked take no lock, so their
 * caller must already hold the state lock.
 */
#include "mox_node_srv/mux/state.hpp"

#include <algorithm>
#include <filesystem>

#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"

namespace Mux {

// The join comes last: background threads hold a reference to this object, so the flags and
// wake-ups must reach them first and no member may go away before they end.
MuxState::~MuxState() {
  request_shutdown(*this);
  closing.store(true);
  stop_event.raise();
  output_changed.notify_all();
  threads.join_all();
}

std::string build_id_of_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    // An empty file would hash to the same id for any program, so it is passed over for the next
    // path.
    if (std::filesystem::file_size(p, ec) == 0 && !ec) continue;
    if (auto id = Srv_common::blake3_file_hex(16, p)) return *id;
  }
  return "unknown";
}

const std::string& build_id(MuxState& t) {
  // Concurrent callers wait for the first one's hash. Once start_build_id has run it in the
  // background, later calls return at once.
  std::call_once(t.build_id_once, [&] { t.build_id_value = build_id_of_files({"/proc/self/exe", t.self_exe}); });
  return t.build_id_value;
}

void start_build_id(MuxState& t) {
  t.threads.start([&t] { (void)build_id(t); });
}

State_ptr create(std::string root, bool writable, bool hot_exec) {
  auto t = std::make_unique<MuxState>();
  t->root = std::move(root);
  t->writable = writable;
  t->hot_exec = hot_exec;
  t->self_exe = Srv_common::resolve_self_executable().first;
  return t;
}

const std::string& root_dir(const MuxState& t) { return t.root; }
bool is_writable(const MuxState& t) { return t.writable; }
bool can_hot_exec(const MuxState& t) { return t.hot_exec; }

std::string sys_manifest(MuxState& t) {
  std::lock_guard lock(t.state_lock);
  return t.sys_manifest;
}

void set_sys_manifest(MuxState& t, std::string m) {
  std::lock_guard lock(t.state_lock);
  t.sys_manifest = std::move(m);
}

bool is_shutdown_requested(const MuxState& t) { return t.shutdown.load(); }

void bind_push_sink(MuxState& t, bool ui, std::int64_t id, std::function<bool(std::string_view)> callback) {
  // If connection 5 was bound with ui set, binding 5 again without it keeps it set; another id
  // uses its own flag.
  auto old = t.push_sink.load();
  // A rebind of the same connection keeps it serving a live desktop.
  if (old && old->id == id && old->ui) ui = true;
  t.push_sink.exchange(std::make_shared<const Push_sink>(Push_sink{id, ui, std::move(callback)}));
}

void unbind_push_sink(MuxState& t, std::int64_t id) {
  auto cur = t.push_sink.load();
  if (!cur || cur->id != id) return;
  // Clears the sink only if it is still the one just checked, so a newer binding survives.
  t.push_sink.compare_exchange_strong(cur, nullptr);
}

void hold_ui_link(MuxState& t, std::int64_t link_id) { t.ui_link.store(link_id); }

void release_ui_link(MuxState& t, std::int64_t link_id) {
  auto held = link_id;
  // Does nothing if another link has taken over meanwhile.
  t.ui_link.compare_exchange_strong(held, 0);
}

std::string push_frame(std::int64_t rev, const MuxEvent& e) {
  std::string out;
  Mox_proto::add_u8(out, op_events);
  Mox_proto::add_u32(out, rev);
  Mox_proto::add_u8(out, 0);
  Mox_proto::add_u16(out, 1);
  add_event(out, e);
  return out;
}

void notify_push_event(MuxState& t, std::int64_t rev, const MuxEvent& e) {
  auto sink = t.push_sink.load();
  if (!sink) return;
  // A callback that returns false ends its own binding.
  if (!sink->callback(push_frame(rev, e))) unbind_push_sink(t, sink->id);
}

void stop_ctl_hooks(MuxState& t) {
  std::optional<Ctl_hooks> hooks;
  {
    std::lock_guard lock(t.hooks_lock);
    // Taking the hooks out under the lock and calling stop after it means stop runs once per
    // installation, even when shutdown is requested again by the destructor.
    hooks.swap(t.ctl_hooks);
  }
  if (hooks && hooks->stop) hooks->stop();
}

Ctl_hooks install_ctl_hooks(MuxState& t, std::function<Ctl_hooks()> make) {
  std::lock_guard lock(t.hooks_lock);
  // Runs under the lock, so racing callers share one set of hooks.
  if (!t.ctl_hooks) t.ctl_hooks = make();
  return *t.ctl_hooks;
}

std::pair<std::int64_t, std::int64_t> panel_anchor_of_mode(const MuxOutputMode& m) {
  if (auto c = std::get_if<Cell>(&m)) return {c->panel_id, c->anchor_id};
  if (auto r = std::get_if<Replace_span>(&m)) return {r->panel_id, 0};
  return {0, 0};
}

MuxJobSummary summary_of_job(double now, const MuxJob& j) {
  auto [panel, anchor] = panel_anchor_of_mode(j.mode);
  MuxJobSummary s;
  s.id = j.id;
  s.pid = j.pid;
  s.label = j.label;
  s.command = j.command;
  s.cwd = j.cwd;
  s.panel_id = panel;
  s.anchor_id = anchor;
  s.exit_code = j.exit_code;
  s.started_at = j.started_at;
  // A job started at 100 and ended at 130 gives 30 whatever now is; a clock that reads 98 gives 0.
  s.elapsed = std::max(0.0, j.ended_at.value_or(now) - j.started_at);
  s.out_bytes = j.out_bytes;
  s.seq = j.seq;
  return s;
}

std::int64_t bump_rev_locked(MuxState& t) { return ++t.rev; }

void push_event_locked(MuxState& t, MuxEvent e, std::int64_t rev) {
  // Newest first, so the resize below drops the oldest events.
  t.events.push_front(std::move(e));
  ++t.event_count;
  if (t.event_count > events_trim_above) {
    t.events.resize(events_kept);
    t.event_count = t.events.size();
    // Counts one revision per event: with 200 events kept at revision 500, the oldest is 301.
    t.first_event_rev = rev - static_cast<std::int64_t>(t.event_count) + 1;
  }
}

Polled_events poll_events(MuxState& t, std::int64_t since) {
  std::lock_guard lock(t.state_lock);
  Polled_events out{t.rev, false, {}};
  if (since >= t.rev) return out;
  // With 301 as the oldest, since 300 is served but 299 has missed events and gets a reset.
  if (t.event_count > 0 && since + 1 < t.first_event_rev) {
    out.reset = true;
    return out;
  }
  for (const auto& e : t.events) {
    if (ev_rev(e) <= since) break;
    out.events.push_back(e);
  }
  std::reverse(out.events.begin(), out.events.end());
  return out;
}

std::vector<mox_workspace::Canvas> merge_canvases(std::vector<mox_workspace::Canvas> existing,
                                                  const std::vector<mox_workspace::Canvas>& fresh) {
  for (const auto& c : fresh) {
    if (c.id == 0) {
      // Id 0 replaces the whole set. Any other id replaces its namesake and moves to the end: 1, 2
      // merged with a new 1 gives 2, 1.
      existing.assign(1, c);
      continue;
    }
    std::erase_if(existing, [&](const mox_workspace::Canvas& e) { return e.id == c.id; });
    existing.push_back(c);
  }
  return existing;
}

std::string cap_tail(std::string_view s, std::size_t n) { return std::string(detail::utf8_tail(s, n)); }

void request_shutdown(MuxState& t) {
  t.shutdown.exchange(true);
  t.output_changed.notify_all();
  close_ui_bridge(t);
  stop_ctl_hooks(t);
  std::vector<Unique_fd> to_close;
  std::vector<std::int64_t> pids;
  {
    std::lock_guard lock(t.state_lock);
    for (auto& j : t.jobs) {
      if (j->exit_code) continue;
      j->stdin_queue.clear();
      j->stdin_queued = 0;
      j->stdin_closed = true;
      // While a writer is active its descriptor is left in place.
      if (!j->writer_active && j->stdin_fd) {
        to_close.push_back(std::move(*j->stdin_fd));
        j->stdin_fd.reset();
      }
      pids.push_back(j->pid);
    }
  }
  // Closes the descriptors outside the lock and before the processes are ended.
  to_close.clear();
  end_process_trees(t, pids);
}

}  // namespace Mux
