/*
 * Keeps the multiplexer's panels and jobs in step with the desktop, and signals or ends the
 * processes behind the jobs. A sync merges the desktop's panel list into the stored one without
 * losing output or panels of running work, and changes raise the revision. Panels and jobs are
 * read and changed under state_lock; for signalling, process ids are copied out first and the
 * signals sent after it is released. Ending a job sends TERM at once and leaves the KILL of
 * survivors to a background thread, which tells processes apart by id and start time.
 */
#include "mox_node_srv/mux/control.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <format>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/srv_common/child_end.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_sysmon/report.hpp"

namespace Mux {

namespace {

// The pointer refers into the given vector, so it holds only until that vector changes.
const MuxPersistedPanel* first_panel_where(const std::vector<MuxPersistedPanel>& ps, auto pred) {
  auto it = std::ranges::find_if(ps, pred);
  return it == ps.end() ? nullptr : &*it;
}

// Cell and replace jobs name their panel by id, append jobs only by title. With a null title,
// which panel_job_pids passes for a panel it does not find, no append job matches.
bool job_targets_panel(const MuxJob& j, std::int64_t panel_id, const std::string* title) {
  if (auto c = std::get_if<Cell>(&j.mode)) return c->panel_id == panel_id;
  if (auto r = std::get_if<Replace_span>(&j.mode)) return r->panel_id == panel_id;
  if (auto a = std::get_if<Append>(&j.mode)) return title && a->title == *title;
  return false;
}

}  // namespace

bool has_running_jobs(MuxState& t) {
  std::lock_guard lock(t.state_lock);
  // A job counts as running until it has an exit code.
  return std::ranges::any_of(t.jobs, [](const Job_ptr& j) { return !j->exit_code; });
}

MuxSession get_session(MuxState& t) {
  std::lock_guard lock(t.state_lock);
  // Buffered output is written into the panels first, so that the copy below includes it.
  flush_panel_bufs_locked(t);
  MuxSession s;
  s.has_session = t.has_session;
  s.rev = t.rev;
  double now = Srv_common::wall_now();
  // Walks the list backwards, so the job added last comes first in the answer.
  for (auto it = t.jobs.rbegin(); it != t.jobs.rend(); ++it) s.jobs.push_back(summary_of_job(now, **it));
  s.panels = t.panels;
  // Busy is worked out on the copy; the stored panels keep their own flag.
  for (auto& p : s.panels)
    p.busy = p.busy || has_running_job_for_panel_locked(t, p.id) || has_running_append_title_locked(t, p.title);
  return s;
}

Sync_answer sync_panels_with_delta(MuxState& t, const std::optional<std::vector<std::int64_t>>& ids, bool seed,
                                   bool merge_outputs, const std::vector<MuxPersistedPanel>& panels) {
  std::lock_guard lock(t.state_lock);
  flush_panel_bufs_locked(t);
  std::vector<MuxPersistedPanel> incoming;
  // A delta lists the ids of all panels in order but sends only the changed ones. For ids 1, 2, 3
  // with only panel 2 sent, 1 and 3 come from the stored list. An id found in neither ends the
  // sync before anything is merged, with true as the second field of the answer.
  if (ids) {
    for (auto id : *ids) {
      auto by_id = [id](const MuxPersistedPanel& p) { return p.id == id; };
      const MuxPersistedPanel* p = first_panel_where(panels, by_id);
      if (!p) p = first_panel_where(t.panels, by_id);
      if (!p) return {t.rev, true};
      incoming.push_back(*p);
    }
  } else {
    incoming = panels;
  }
  // An empty list does not wipe a session that has panels; the current revision is returned
  // unchanged.
  if (incoming.empty() && t.has_session && !t.panels.empty()) return {t.rev, false};
  if (seed || !incoming.empty()) t.has_session = true;

  // Starts from the stored next id, so the counter never goes back. With next id 5, incoming ids 3
  // and 9 make it 10, while ids 1 and 2 make it 6.
  std::int64_t largest = t.next_panel_id;
  for (const auto& p : incoming) largest = std::max(largest, p.id);
  t.next_panel_id = largest + 1;

  std::unordered_set<std::string> merged_titles;
  std::vector<MuxPersistedPanel> merged;
  merged.reserve(incoming.size());
  for (auto& p : incoming) {
    const MuxPersistedPanel* q = first_panel_where(t.panels, [&](const MuxPersistedPanel& m) { return m.id == p.id; });
    // A panel whose id is unknown is matched by title, so that it still picks up the output and
    // busy state stored under another id.
    if (!q) q = first_panel_where(t.panels, [&](const MuxPersistedPanel& m) { return m.title == p.title; });
    bool append_runs = has_running_append_title_locked(t, p.title);
    bool busy = p.busy || (q && q->busy) || has_running_job_for_panel_locked(t, p.id) || append_runs;
    // Output the desktop has not seen yet stays.
    if (q && q->body.size() > p.body.size() && (q->busy || append_runs)) {
      p.body = q->body;
      p.caret = q->caret;
    }
    if (q && merge_outputs && !q->outputs.empty()) {
      // The desktop's entry wins where both have a key, and only missing ones are added. Keys 1
      // and 3 from the desktop and 1 and 2 stored give 1, 2, 3, with 1 as the desktop sent it.
      for (const auto& kv : q->outputs) {
        bool have = std::ranges::any_of(p.outputs, [&](const auto& mine) { return mine.first == kv.first; });
        if (!have) p.outputs.push_back(kv);
      }
      std::ranges::stable_sort(p.outputs, {}, &std::pair<std::int64_t, CellOutput>::first);
    }
    p.busy = busy;
    // The title is noted before the panel is moved away.
    merged_titles.insert(p.title);
    merged.push_back(std::move(p));
  }
  for (auto& m : t.panels) {
    if (merged_titles.contains(m.title)) continue;
    // A stored panel the desktop did not list survives only while work writes to it; an idle one
    // is taken as closed. The comparison is by title, so a panel whose title was merged above is
    // not added twice.
    if (m.busy || has_running_append_title_locked(t, m.title)) merged.push_back(std::move(m));
  }
  t.panels = std::move(merged);
  return {bump_rev_locked(t), false};
}

std::int64_t sync_panels(MuxState& t, bool seed, bool merge_outputs, const std::vector<MuxPersistedPanel>& panels) {
  // Without ids the lookup that can fail is skipped, so the second field is always false and only
  // the revision matters.
  return sync_panels_with_delta(t, std::nullopt, seed, merge_outputs, panels).rev;
}

std::int64_t close_panel(MuxState& t, std::int64_t panel_id) {
  // The panel's jobs end with it, while its record still names what they write to.
  (void)end_panel_jobs(t, panel_id);
  // Taken only now because end_panel_jobs locks state_lock itself. The revision rises even if no
  // panel had this id.
  std::lock_guard lock(t.state_lock);
  std::erase_if(t.panels, [&](const MuxPersistedPanel& p) { return p.id == panel_id; });
  return bump_rev_locked(t);
}

void reset_session(MuxState& t) {
  std::lock_guard lock(t.state_lock);
  t.has_session = false;
  t.panels.clear();
  t.panel_bufs.clear();
  t.panel_bufs_cut.clear();
  t.panel_titles.clear();
  // Running jobs stay listed, so they can still be found and signalled after the reset; only
  // finished ones go.
  std::erase_if(t.jobs, [](const Job_ptr& j) { return j->exit_code.has_value(); });
  bump_rev_locked(t);
}

// Walks the tree level by level and puts each level in front of the earlier ones, so the deepest
// come first. If 10 started 20 and 20 started 30, the result for 10 is 30, 20. The process itself
// is left out, and the seen set ends the walk even if the parent links form a loop.
std::vector<int> collect_children(int pid, const std::vector<Proc_link>& snapshot) {
  std::vector<int> found;
  std::unordered_set<int> frontier{pid}, seen;
  while (!frontier.empty()) {
    std::vector<int> level;
    for (const auto& p : snapshot) {
      if (p.pid <= 1 || p.pid == pid || !frontier.contains(p.ppid) || seen.contains(p.pid)) continue;
      level.push_back(p.pid);
      seen.insert(p.pid);
    }
    found.insert(found.begin(), level.begin(), level.end());
    frontier = std::unordered_set<int>(level.begin(), level.end());
  }
  return found;
}

// A process id can be reused; together with its start time it names one process. Callers only
// compare the value for equality, and an empty result means the process is gone or could not be
// read.
std::optional<std::uint64_t> process_start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string stat;
  // A process that ends between the open and the read fails the read (ESRCH), which the
  // stream buffer reports by throwing.
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The name in parentheses may hold blanks and parentheses; the fields follow the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields from the state (the third) on; the start time is the twenty-second.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

// The group signal uses kill directly and so needs the system's number; the last return covers a
// value outside the enumeration.
static int kernel_signal(mox_sysmon::SysmonSignal sig) {
  using S = mox_sysmon::SysmonSignal;
  switch (sig) {
    case S::TERM: return SIGTERM;
    case S::KILL: return SIGKILL;
    case S::INT: return SIGINT;
    case S::HUP: return SIGHUP;
    case S::STOP: return SIGSTOP;
    case S::CONT: return SIGCONT;
    case S::USR1: return SIGUSR1;
    case S::USR2: return SIGUSR2;
  }
  return SIGTERM;
}

// Only a job that leads its own group is signalled as a group: a job handed over from an older
// multiplexer shares its parent's group, which must never be hit.
static bool leads_own_group(pid_t pid) { return pid > 1 && ::getpgid(pid) == pid; }

void signal_if_unchanged(const std::vector<Seen_process>& procs, mox_sysmon::SysmonSignal sig) {
  for (const auto& p : procs) {
    // The start time is read again right before the signal, so an id that has passed to another
    // process is skipped. A process whose start time was never known is skipped too.
    if (!p.start_time || process_start_time(p.pid) != p.start_time) continue;
    (void)mox_sysmon::send_signal_local(p.pid, sig);
  }
}

std::expected<void, mox_sysmon::SignalError> signal_process_tree_best_effort(std::int64_t pid,
                                                                             mox_sysmon::SysmonSignal sig) {
  // Asked while pid surely still names the group; the group keeps its id while any member lives.
  bool grouped = leads_own_group(static_cast<pid_t>(pid));
  // If the capture fails the list stays empty, and the process itself and its group are still
  // signalled.
  std::vector<Proc_link> snapshot;
  if (auto s = mox_sysmon::capture_local()) {
    snapshot.reserve(s->procs.size());
    for (const auto& p : s->procs) snapshot.push_back({p.pid, p.ppid});
  }
  std::vector<Seen_process> seen;
  // Descendants are noted with their start times and signalled before the process itself, deepest
  // first. Its own result is kept, as that decides what the caller is told.
  for (int p : collect_children(static_cast<int>(pid), snapshot)) seen.push_back({p, process_start_time(p)});
  signal_if_unchanged(seen, sig);
  auto r = mox_sysmon::send_signal_local(static_cast<int>(pid), sig);
  // Last, for the processes the snapshot could not see: started since, or gone from the tree.
  if (grouped) (void)::kill(-static_cast<pid_t>(pid), kernel_signal(sig));
  // Descendants were found, so pid lived when the snapshot was taken; gone now, it ended between
  // their signals and its own, most often because of them (a shell that exits when its child
  // dies). The tree was signalled: that is not a failure.
  if (!r && r.error() == mox_sysmon::SignalError::No_such_process && !seen.empty()) return {};
  return r;
}

static std::expected<std::int64_t, std::string> running_job_pid(MuxState& t, std::int64_t id) {
  std::lock_guard lock(t.state_lock);
  auto job = find_job_locked(t, id);
  if (!job) return std::unexpected(std::format("no such mux job #{}", id));
  if (job->exit_code) return std::unexpected(std::format("job #{} already exited ({})", id, *job->exit_code));
  // The id is returned by value and used after the lock is released, so the job may end in
  // between; the signal then reports it.
  return job->pid;
}

static std::vector<std::int64_t> panel_job_pids(MuxState& t, std::int64_t panel_id) {
  std::vector<std::int64_t> pids;
  std::lock_guard lock(t.state_lock);
  const MuxPersistedPanel* panel = first_panel_where(t.panels, [&](const MuxPersistedPanel& p) { return p.id == panel_id; });
  // Points into t.panels, so it is used only while the lock is held. If the panel is gone, jobs
  // that name it by id are still found.
  const std::string* title = panel ? &panel->title : nullptr;
  for (const auto& j : t.jobs)
    if (!j->exit_code && job_targets_panel(*j, panel_id, title)) pids.push_back(j->pid);
  return pids;
}

std::expected<void, std::string> signal_job(MuxState& t, std::int64_t id, mox_sysmon::SysmonSignal sig) {
  auto pid = running_job_pid(t, id);
  if (!pid) return std::unexpected(pid.error());
  auto r = signal_process_tree_best_effort(*pid, sig);
  if (!r) return std::unexpected(std::string(mox_sysmon::signal_error_message(r.error())));
  return {};
}

int signal_panel_jobs(MuxState& t, std::int64_t panel_id, mox_sysmon::SysmonSignal sig) {
  auto pids = panel_job_pids(t, panel_id);
  for (auto pid : pids) (void)signal_process_tree_best_effort(pid, sig);
  // Counts the running jobs that were aimed at, whether or not each signal arrived.
  return static_cast<int>(pids.size());
}

namespace {

// Still the process that was seen, and not yet ended: a zombie has ended, only its parent has
// not reaped it yet.
bool still_running(const Seen_process& p) {
  std::ifstream in("/proc/" + std::to_string(p.pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;
  }
  auto close = stat.rfind(')');
  // The state letter stands two places after the last parenthesis, as in ") Z". A missing process
  // leaves the text empty, so no parenthesis is found and it counts as ended.
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
  return p.start_time && process_start_time(p.pid) == p.start_time;
}

// What the waiting thread needs to know of one job, recorded before the first signal.
struct Ended_tree {
  std::int64_t pid = 0;
  bool grouped = false;
  std::vector<Seen_process> procs;  // the descendants, deepest first, then the process itself
};

}  // namespace

void end_process_trees(MuxState& t, const std::vector<std::int64_t>& pids) {
  if (pids.empty()) return;
  std::vector<Proc_link> snapshot;
  if (auto s = mox_sysmon::capture_local()) {
    snapshot.reserve(s->procs.size());
    for (const auto& p : s->procs) snapshot.push_back({p.pid, p.ppid});
  }
  std::vector<Ended_tree> trees;
  for (auto pid : pids) {
    // The tree is recorded before TERM goes out: once a parent exits, its children get another
    // parent and could no longer be found through it.
    Ended_tree tree{pid, leads_own_group(static_cast<pid_t>(pid)), {}};
    for (int p : collect_children(static_cast<int>(pid), snapshot)) tree.procs.push_back({p, process_start_time(p)});
    tree.procs.push_back({static_cast<int>(pid), process_start_time(static_cast<int>(pid))});
    trees.push_back(std::move(tree));
    (void)signal_process_tree_best_effort(pid, mox_sysmon::SysmonSignal::TERM);
  }
  // The thread owns the list, so the caller returns without waiting for the processes to end.
  t.threads.start([trees = std::move(trees)] {
    auto left = [&trees] {
      return std::ranges::any_of(trees, [](const Ended_tree& e) { return std::ranges::any_of(e.procs, still_running); });
    };
    // A steady clock keeps the wait unaffected by changes of the system time. The loop ends early
    // once every recorded process is gone.
    const auto until = std::chrono::steady_clock::now() + Srv_common::end_grace;
    while (left() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : trees) {
      std::vector<Seen_process> stayed;
      std::ranges::copy_if(e.procs, std::back_inserter(stayed), still_running);
      if (stayed.empty()) continue;
      // The start times are checked once more here, since a process may end between the copy and
      // the signal.
      signal_if_unchanged(stayed, mox_sysmon::SysmonSignal::KILL);
      // The group's id is still held while one of the group lives: what started since goes too.
      if (e.grouped && std::ranges::any_of(stayed, [&](const Seen_process& p) { return ::getpgid(p.pid) == e.pid; }))
        (void)::kill(-static_cast<pid_t>(e.pid), SIGKILL);
    }
  });
}

std::expected<void, std::string> end_job(MuxState& t, std::int64_t id) {
  auto pid = running_job_pid(t, id);
  if (!pid) return std::unexpected(pid.error());
  // Success means the job was still running and its end was begun, not that its processes are
  // already gone.
  end_process_trees(t, {*pid});
  return {};
}

int end_panel_jobs(MuxState& t, std::int64_t panel_id) {
  auto pids = panel_job_pids(t, panel_id);
  // An empty list starts no thread and gives 0.
  end_process_trees(t, pids);
  return static_cast<int>(pids.size());
}

}  // namespace Mux
