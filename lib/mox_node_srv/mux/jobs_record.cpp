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

std::string encode_jobs_record(const Jobs_left& record) {
  std::string out(jobs_record_magic);
  add_u32(out, record.next_job_id);
  const std::size_t n = std::min<std::size_t>(record.jobs.size(), 0xFFFF);
  add_u16(out, static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& j = record.jobs[i];
    add_u32(out, j.id);
    add_i32(out, static_cast<std::int32_t>(j.pid));
    add_i64(out, j.start_ticks);
    add_str32(out, j.label);
    add_str32(out, j.command);
    add_str32(out, j.cwd);
    add_f64(out, j.started_at);
    add_u8(out, j.exit_code ? 1 : 0);
    add_i64(out, j.exit_code.value_or(0));
    add_f64(out, j.ended_at);
    add_u8(out, j.stopped ? 1 : 0);
    add_i64(out, j.output_end);
  }
  return out;
}

std::optional<Jobs_left> decode_jobs_record(std::string_view bytes) {
  Field_reader in(bytes, 0);
  const bool v1 = bytes.starts_with(jobs_record_magic_v1);
  if (!in.magic(v1 ? jobs_record_magic_v1 : jobs_record_magic)) return std::nullopt;
  Jobs_left left;
  if (!v1) left.next_job_id = std::max<std::int64_t>(first_job_id, in.u32());
  const std::int64_t n = in.u16();
  for (std::int64_t i = 0; i < n && in.ok(); ++i) {
    Recorded_job j;
    j.id = in.u32();
    j.pid = in.i32();
    j.start_ticks = in.i64();
    j.label = in.str();
    j.command = in.str();
    j.cwd = in.str();
    j.started_at = in.f64();
    if (!v1) {
      const bool ended = in.flag();
      const std::int64_t code = in.i64();
      if (ended) j.exit_code = code;
      j.ended_at = in.f64();
      j.stopped = in.flag();
      j.output_end = std::max<std::int64_t>(0, in.i64());
    }
    left.next_job_id = std::max(left.next_job_id, j.id + 1);
    left.jobs.push_back(std::move(j));
  }
  if (!in.ok()) return std::nullopt;
  return left;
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

void note_stopped_jobs(MuxState& t) {
  {
    std::lock_guard lock(t.state_lock);
    // Written into the output itself, ahead of whatever the job prints as it goes: a client
    // following it reads why it ended, from this multiplexer or the next one.
    const std::string note = std::string(stopped_job_marker) + "\n";
    for (const auto& j : t.jobs) {
      if (j->exit_code) continue;
      t.stopped_jobs.insert(j->id);
      append_raw_ring(*j, note);
      append_stream_ring(*j, note);
      j->recent_lines.push_front(std::string(stopped_job_marker));
      ++j->seq;
    }
  }
  t.output_changed.notify_all();
}

Jobs_left jobs_left_by(MuxState& t, bool with_output) {
  Jobs_left left;
  std::lock_guard lock(t.state_lock);
  left.next_job_id = t.next_job_id;
  for (const auto& j : t.jobs) {
    Recorded_job r{j->id, j->pid, 0, j->label, j->command, j->cwd, j->started_at, j->exit_code, j->ended_at.value_or(0),
                   t.stopped_jobs.contains(j->id)};
    if (r.stopped && !r.exit_code) {
      r.exit_code = stopped_job_exit_code;
      r.ended_at = Srv_common::wall_now();
    }
    if (!r.exit_code) r.start_ticks = process_start_ticks(static_cast<pid_t>(j->pid)).value_or(0);
    r.output_end = j->raw_ring.end();
    if (with_output) r.output = std::string(j->raw_ring.view());
    left.jobs.push_back(std::move(r));
  }
  return left;
}

void Jobs_record::write(MuxState& t) {
  // Taken under this object's lock, so the last record written is the newest one.
  std::lock_guard lk(mu_);
  if (!closed_) (void)Srv_common::write_file_atomic(path_, encode_jobs_record(jobs_left_by(t, false)), 0600);
}

void Jobs_record::close(MuxState& t) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  (void)Srv_common::write_file_atomic(path_, encode_jobs_record(jobs_left_by(t, false)), 0600);
  closed_ = true;
}

Jobs_left Jobs_record::read_left_behind() const {
  auto bytes = Srv_common::read_file_full(path_);
  if (!bytes) return {};
  return decode_jobs_record(*bytes).value_or(Jobs_left{});
}

std::size_t take_over_lost_jobs(MuxState& t, const Jobs_left& left) {
  std::size_t lost = 0;
  for (const auto& r : left.jobs) lost += !r.exit_code;
  const std::string lost_note = std::format("{}; {} job(s) were lost with it\n", lost_job_marker, lost);
  const double now = Srv_common::wall_now();
  std::lock_guard lock(t.state_lock);
  t.next_job_id = std::max(t.next_job_id, left.next_job_id);
  for (const auto& r : left.jobs) {
    if (find_job_locked(t, r.id)) continue;
    std::string note = lost_note;
    if (!r.exit_code) {
      const auto ticks = process_start_ticks(static_cast<pid_t>(r.pid));
      if (ticks && *ticks == r.start_ticks) {
        // Still the job's own leader: its group goes as a terminal's programs go with the terminal.
        ::kill(-static_cast<pid_t>(r.pid), SIGHUP);
        ::kill(-static_cast<pid_t>(r.pid), SIGCONT);
      }
    } else {
      note = std::format("{} (exit {})\n", r.stopped ? stopped_job_marker : ended_job_marker, *r.exit_code);
    }
    auto j = std::make_shared<MuxJob>();
    j->id = r.id;
    j->pid = r.pid;
    j->label = r.label;
    j->command = r.command;
    j->cwd = r.cwd;
    j->started_at = r.started_at;
    j->ended_at = r.exit_code ? r.ended_at : now;
    j->exit_code = r.exit_code.value_or(lost_job_exit_code);
    // A follower goes on where it was: the output keeps its place in the whole, and what was not
    // carried along shows as a gap before the note.
    const auto carried = static_cast<std::int64_t>(r.output.size());
    j->raw_ring.restore_end(std::max<std::int64_t>(r.output_end - carried, 0));
    j->stream_end = j->raw_ring.end();
    append_raw_ring(*j, r.output);
    append_stream_ring(*j, r.output);
    // Output carried along says all there is to say (a stopped job's says so itself).
    if (r.output.empty()) {
      const std::string text = (r.output.empty() || r.output.ends_with('\n') ? "" : "\n") + note;
      append_raw_ring(*j, text);
      append_stream_ring(*j, text);
      j->recent_lines.push_front(note.substr(0, note.size() - 1));
      j->recent_count = 1;
      j->lines_total = 1;
    }
    t.jobs.push_back(std::move(j));
    t.next_job_id = std::max(t.next_job_id, r.id + 1);
  }
  std::ranges::stable_sort(t.jobs, [](const Job_ptr& a, const Job_ptr& b) { return a->id > b->id; });
  prune_exited_jobs_locked(t);
  bump_rev_locked(t);
  return lost;
}

}  // namespace Mux
