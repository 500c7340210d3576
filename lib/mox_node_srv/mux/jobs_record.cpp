#include "mox_node_srv/mux/jobs_record.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <format>

#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_proto/field_reader.hpp"
#include "mox_proto/wire.hpp"

namespace Mux {

namespace {

using namespace Mox_proto;

// The 22nd field of /proc/PID/stat; the command name before it may hold spaces and parentheses,
// so fields are counted from the last ')'.
constexpr int start_time_field = 22;

}  // namespace

std::string encode_jobs_record(const std::vector<Recorded_job>& jobs) {
  std::string out(jobs_record_magic);
  const std::size_t n = std::min<std::size_t>(jobs.size(), 0xFFFF);
  add_u16(out, static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& j = jobs[i];
    add_u32(out, j.id);
    add_i32(out, static_cast<std::int32_t>(j.pid));
    add_i64(out, j.start_ticks);
    add_str32(out, j.label);
    add_str32(out, j.command);
    add_str32(out, j.cwd);
    add_f64(out, j.started_at);
  }
  return out;
}

std::optional<std::vector<Recorded_job>> decode_jobs_record(std::string_view bytes) {
  Field_reader in(bytes, 0);
  if (!in.magic(jobs_record_magic)) return std::nullopt;
  const std::int64_t n = in.u16();
  std::vector<Recorded_job> jobs;
  for (std::int64_t i = 0; i < n && in.ok(); ++i) {
    Recorded_job j;
    j.id = in.u32();
    j.pid = in.i32();
    j.start_ticks = in.i64();
    j.label = in.str();
    j.command = in.str();
    j.cwd = in.str();
    j.started_at = in.f64();
    jobs.push_back(std::move(j));
  }
  if (!in.ok()) return std::nullopt;
  return jobs;
}

std::optional<std::int64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = Srv_common::read_file_full(std::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field 2 ends at the ')'; fields 3 on follow, one space before each.
  std::size_t at = close + 1;
  for (int field = 3; field <= start_time_field; ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  std::int64_t ticks = 0;
  auto [end, ec] = std::from_chars(stat->data() + at, stat->data() + stat->size(), ticks);
  if (ec != std::errc()) return std::nullopt;
  return ticks;
}

void Jobs_record::write(MuxState& t) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Taken under this lock, so the last record written is the newest one.
  std::vector<Recorded_job> running;
  {
    std::lock_guard lock(t.state_lock);
    for (const auto& j : t.jobs) {
      if (j->exit_code) continue;
      running.push_back(Recorded_job{j->id, j->pid, process_start_ticks(static_cast<pid_t>(j->pid)).value_or(0),
                                     j->label, j->command, j->cwd, j->started_at});
    }
  }
  (void)Srv_common::write_file_atomic(path_, encode_jobs_record(running), 0600);
}

void Jobs_record::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  Srv_common::remove_noerr(path_);
}

std::vector<Recorded_job> Jobs_record::read_left_behind() const {
  auto bytes = Srv_common::read_file_full(path_);
  if (!bytes) return {};
  return decode_jobs_record(*bytes).value_or(std::vector<Recorded_job>{});
}

std::size_t take_over_lost_jobs(MuxState& t, const std::vector<Recorded_job>& jobs) {
  if (jobs.empty()) return 0;
  const std::string note = std::format("{}; {} job(s) were lost with it\n", lost_job_marker, jobs.size());
  const double now = Srv_common::wall_now();
  std::lock_guard lock(t.state_lock);
  for (const auto& r : jobs) {
    const auto ticks = process_start_ticks(static_cast<pid_t>(r.pid));
    if (ticks && *ticks == r.start_ticks) {
      // Still the job's own leader: its group goes as a terminal's programs go with the terminal.
      ::kill(-static_cast<pid_t>(r.pid), SIGHUP);
      ::kill(-static_cast<pid_t>(r.pid), SIGCONT);
    }
    auto j = std::make_shared<MuxJob>();
    j->id = r.id;
    j->pid = r.pid;
    j->label = r.label;
    j->command = r.command;
    j->cwd = r.cwd;
    j->started_at = r.started_at;
    j->ended_at = now;
    j->exit_code = lost_job_exit_code;
    append_raw_ring(*j, note);
    append_stream_ring(*j, note);
    j->recent_lines.push_front(note.substr(0, note.size() - 1));
    j->recent_count = 1;
    j->lines_total = 1;
    t.jobs.push_back(std::move(j));
    t.next_job_id = std::max(t.next_job_id, r.id + 1);
  }
  std::ranges::stable_sort(t.jobs, [](const Job_ptr& a, const Job_ptr& b) { return a->id > b->id; });
  prune_exited_jobs_locked(t);
  bump_rev_locked(t);
  return jobs.size();
}

}  // namespace Mux
