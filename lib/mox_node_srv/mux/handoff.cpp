/*
 * Moves the multiplexer's state through a file into the executable that takes its place in the
 * same process. The writing side stops the job threads, encodes the state under its lock, writes
 * the file and lets the running jobs' descriptors survive the exec; a failure after the pause
 * starts the threads again. The restoring side decodes the bytes before it touches a descriptor,
 * builds a new state, adopts the inherited numbers and starts the readers last. The file is a base
 * section and two optional extensions, each behind its own magic, so encoder and decoder must
 * change together, field by field.
 */
#include "mox_node_srv/mux/handoff.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox_native_core/native_core.hpp"
#include "mox_native_core/sysmon.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/panel_ipc/canvas_bin.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_proto/field_reader.hpp"

namespace Mux {

namespace {

using namespace Mox_proto;

using In = Mox_proto::Field_reader;

int fd_number(const std::optional<Unique_fd>& fd) { return fd ? fd->get() : -1; }

// The field order here is the one rd_job_entry reads back; a field added on one side alone shifts
// all that follow it.
void add_job_entry(std::string& out, const MuxJob& j) {
  bool running = !j.exit_code;
  add_u32(out, j.id);
  add_i32(out, static_cast<std::int32_t>(j.pid));
  add_str32(out, j.label);
  add_str32(out, j.command);
  add_str32(out, j.cwd);
  add_output_mode(out, j.mode);
  add_f64(out, j.started_at);
  add_u8(out, j.ended_at ? 1 : 0);
  if (j.ended_at) add_f64(out, *j.ended_at);
  add_u8(out, j.exit_code ? 1 : 0);
  add_i32(out, static_cast<std::int32_t>(j.exit_code.value_or(0)));
  // An exited job writes -1, so that the restore does not adopt a number that no longer belongs to
  // it.
  add_i32(out, running ? fd_number(j.stdin_fd) : -1);
  add_i32(out, running ? fd_number(j.stdout_fd) : -1);
  add_i64(out, j.out_bytes);
  add_u32(out, j.seq);
  add_str32(out, j.raw_ring.capped_view());
  add_str32(out, j.pending_line);
  add_u8(out, j.pending_canvas ? 1 : 0);
  if (j.pending_canvas) add_str32(out, *j.pending_canvas);
  // The state keeps recent lines newest first; the file lists them oldest first.
  std::size_t nlines = std::min<std::size_t>(j.recent_lines.size(), 0xFFFF);
  // The count is a 16-bit field, so past 65535 lines the oldest are left out. Writing from the
  // highest index down puts the oldest first, and the decoder's push_front turns the order round
  // again.
  add_u16(out, nlines);
  for (std::size_t i = nlines; i-- > 0;) add_str32(out, j.recent_lines[i]);
  std::size_t ncanvas = std::min<std::size_t>(j.canvases.size(), 0xFFFF);
  add_u16(out, ncanvas);
  for (std::size_t i = 0; i < ncanvas; ++i) add_str32(out, Panel_ipc::encode_canvas_bin(j.canvases[i]));
}

// Changes only the close-on-exec bit and keeps the other descriptor flags; a missing descriptor or
// a failed flag read leaves things as they are.
void set_cloexec(const std::optional<Unique_fd>& fd, bool on) {
  if (!fd || !*fd) return;
  int flags = ::fcntl(fd->get(), F_GETFD);
  if (flags < 0) return;
  (void)::fcntl(fd->get(), F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

Byte_ring ring_of(std::string_view text) {
  Byte_ring r(ring_cap);
  r.append(text);
  return r;
}

Mux_error corrupt() { return Mux_error{std::string(msg_corrupt)}; }

// What follows the last section read is the start of the next section's magic and no more.
bool cut_in_magic(std::string_view rest, std::string_view magic) {
  // With the magic "MOXMUXX1", a rest of "MOX" counts as cut; an empty rest is a file that ends
  // here by design, and eight or more bytes are left to the full magic check.
  return !rest.empty() && rest.size() < magic.size() && magic.starts_with(rest);
}

}  // namespace

MuxDaemonInfo daemon_info(MuxState& t) {
  MuxDaemonInfo d;
  d.build_id = build_id(t);
  d.self_exe = t.self_exe;
  std::tie(d.os, d.arch) = Mox_native_core::host_os_arch();
  {
    // The lock keeps the running and total counts consistent with each other while jobs start and
    // exit.
    std::lock_guard lock(t.state_lock);
    for (const auto& j : t.jobs)
      if (!j->exit_code) ++d.running_jobs;
    d.total_jobs = static_cast<std::int64_t>(t.jobs.size());
    d.persisted_panels = t.has_session ? static_cast<std::int64_t>(t.panels.size()) : 0;
  }
  d.pid = Mox_native_core::Sysmon::current_pid();
  d.can_hot_exec = t.hot_exec;
  return d;
}

std::string handoff_bytes_locked(MuxState& t) {
  std::string out(handoff_magic);
  add_u8(out, t.has_session ? 1 : 0);
  add_u32(out, t.rev);
  add_u32(out, t.next_job_id);
  add_u32(out, t.next_panel_id);
  std::size_t npanels = std::min<std::size_t>(t.panels.size(), 0xFFFF);
  add_u16(out, npanels);
  // Text appended to output panels waits in panel_bufs until flushed. The flush must come before
  // the panels are written, or their bodies would lack it, and it also sets the body_truncated
  // marks gathered further down.
  flush_panel_bufs_locked(t);
  for (std::size_t i = 0; i < npanels; ++i) add_persisted_panel(out, t.panels[i]);
  std::size_t njobs = std::min<std::size_t>(t.jobs.size(), 0xFFFF);
  add_u16(out, njobs);
  for (std::size_t i = 0; i < njobs; ++i) add_job_entry(out, *t.jobs[i]);
  std::size_t nev = std::min(handoff_events_kept, t.events.size());
  std::int64_t n = static_cast<std::int64_t>(nev);
  // The revision of the oldest event kept: with rev 100 and 3 events it is 98. With no events it
  // is 101, the next revision to come.
  add_u32(out, n == 0 ? t.rev + 1 : std::max<std::int64_t>(1, t.rev - n + 1));
  add_u16(out, n);
  for (std::size_t i = 0; i < nev; ++i) add_event(out, t.events[i]);

  out.append(handoff_ext_magic);
  // The same job count opens each extension, and entries match the base section by position alone,
  // so the three loops must cover the same jobs in the same order.
  add_u16(out, njobs);
  for (std::size_t i = 0; i < njobs; ++i) {
    add_i64(out, t.jobs[i]->stream_end);
    add_str32(out, t.jobs[i]->stream_ring.view());
  }
  // Only the indexes of truncated panels are written: if panels 1 and 3 of four are cut, the list
  // is a count of 2, then 1 and 3.
  std::vector<std::size_t> cut;
  for (std::size_t i = 0; i < npanels; ++i)
    if (t.panels[i].body_truncated) cut.push_back(i);
  add_u16(out, cut.size());
  for (auto i : cut) add_u16(out, i);
  out.append(handoff_ends_magic);
  add_u16(out, njobs);
  for (std::size_t i = 0; i < njobs; ++i) {
    const MuxJob& j = *t.jobs[i];
    add_i64(out, j.raw_ring.end());
    add_i32(out, j.exit_code ? -1 : fd_number(j.hangup_fd));
  }
  return out;
}

// Reads one entry at off and returns it with the offset after it. The descriptor numbers stay
// plain integers in the Job_entry, so dropping a decoded entry closes nothing.
Rd<Job_entry> rd_job_entry(std::string_view b, std::size_t off) {
  In in(b, off);
  auto job = std::make_shared<MuxJob>();
  MuxJob& j = *job;
  Job_entry e;
  j.id = in.u32();
  j.pid = in.i32();
  j.label = in.str();
  j.command = in.str();
  j.cwd = in.str();
  j.mode = in.take(rd_output_mode);
  j.started_at = in.f64();
  j.ended_at = in.opt_f64();
  bool has_exit = in.u8() != 0;
  // The code is read even when the job has none, because the writer puts a 0 there; skipping it
  // would misplace the fields after it.
  std::int64_t code = in.i32();
  if (has_exit) j.exit_code = code;
  e.stdin_fd = in.i32();
  e.stdout_fd = in.i32();
  j.out_bytes = in.i64();
  j.seq = in.u32();
  std::string raw = in.str();
  j.pending_line = in.str();
  j.pending_canvas = in.opt_str();
  std::int64_t nlines = in.u16();
  for (std::int64_t i = 0; i < nlines && in.ok(); ++i) j.recent_lines.push_front(in.str());
  j.recent_count = j.recent_lines.size();
  // The count of lines written is not handed over: the successor knows of the kept ones only.
  j.lines_total = static_cast<std::int64_t>(j.recent_count);
  std::int64_t ncanvas = in.u16();
  for (std::int64_t i = 0; i < ncanvas && in.ok(); ++i) {
    auto bytes = in.str();
    // A canvas that does not decode is dropped alone: its bytes are already consumed, so the rest
    // of the entry still reads correctly.
    if (auto c = Panel_ipc::decode_canvas_bin(bytes)) j.canvases.push_back(std::move(*c));
  }
  if (!in.ok()) return std::nullopt;
  j.raw_ring = ring_of(raw);
  // A starting point for files without the extension: the stream takes the text ring's bytes and
  // ends at their count, so 500 bytes give offsets 0 to 500. decode_handoff replaces both when the
  // extension is there.
  j.stream_ring = ring_of(raw);
  j.stream_end = static_cast<std::int64_t>(raw.size());
  // Closed until restore_handoff_file has adopted a stdin pipe and sets this anew.
  j.stdin_closed = true;
  if (j.exit_code) e.stdin_fd = e.stdout_fd = -1;
  e.job = std::move(job);
  return Read<Job_entry>{std::move(e), in.off()};
}

std::expected<Handoff_contents, Mux_error> decode_handoff(std::string_view b) {
  In in(b, 0);
  if (!in.magic(handoff_magic)) return std::unexpected(Mux_error{std::string(msg_bad_magic)});
  Handoff_contents c;
  c.has_session = in.u8() != 0;
  c.rev = in.u32();
  // The floor keeps a low number in the file from handing out ids below the first one.
  c.next_job_id = std::max<std::int64_t>(first_job_id, in.u32());
  c.next_panel_id = std::max<std::int64_t>(first_panel_id, in.u32());
  std::int64_t npanels = in.u16();
  for (std::int64_t i = 0; i < npanels && in.ok(); ++i) c.panels.push_back(in.take(rd_persisted_panel));
  std::int64_t njobs = in.u16();
  for (std::int64_t i = 0; i < njobs && in.ok(); ++i) c.jobs.push_back(in.take(rd_job_entry));
  c.first_event_rev = in.u32();
  std::int64_t nev = in.u16();
  for (std::int64_t i = 0; i < nev && in.ok(); ++i) c.events.push_back(in.take(rd_event));
  if (!in.ok()) return std::unexpected(corrupt());
  // A file without the extension restarts every stream at its raw ring; one cut inside the
  // extension's magic is damaged, not old.
  if (cut_in_magic(b.substr(in.off()), handoff_ext_magic)) return std::unexpected(corrupt());
  if (!in.magic(handoff_ext_magic)) return c;
  if (in.u16() != njobs) return std::unexpected(corrupt());
  for (auto& e : c.jobs) {
    std::int64_t end = in.i64();
    std::string ring = in.str();
    // read_job_delta takes the ring's start as end minus size: an end of 1000 with 200 bytes
    // starts at 800. An end below the size would make that start negative.
    if (!in.ok() || end < static_cast<std::int64_t>(ring.size())) return std::unexpected(corrupt());
    e.job->stream_ring = ring_of(ring);
    e.job->stream_end = end;
  }
  std::int64_t ncut = in.u16();
  for (std::int64_t i = 0; i < ncut && in.ok(); ++i) {
    std::int64_t k = in.u16();
    // The index comes from the file, so it is checked before it is used on the panels.
    if (k >= static_cast<std::int64_t>(c.panels.size())) return std::unexpected(corrupt());
    c.panels[static_cast<std::size_t>(k)].body_truncated = true;
  }
  if (!in.ok()) return std::unexpected(corrupt());
  // Without the ends (an older writer), each job's output count restarts at its ring.
  if (cut_in_magic(b.substr(in.off()), handoff_ends_magic)) return std::unexpected(corrupt());
  if (!in.magic(handoff_ends_magic)) return c;
  if (in.u16() != njobs) return std::unexpected(corrupt());
  for (auto& e : c.jobs) {
    e.job->raw_ring.restore_end(in.i64());
    e.hangup_fd = in.i32();
    if (e.job->exit_code) e.hangup_fd = -1;
  }
  if (!in.ok()) return std::unexpected(corrupt());
  return c;
}

std::expected<void, Mux_error> write_handoff_file(MuxState& t, const std::string& path) {
  if (!t.hot_exec) return std::unexpected(Mux_error{std::string(msg_no_hot_exec)});
  stop_ctl_hooks(t);
  // The flag goes up before the event is raised: a woken reader looks at it to tell a hand-off
  // from closing, and followers waiting on output_changed test it too.
  t.handoff.store(true);
  t.stop_event.raise();
  t.output_changed.notify_all();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(handoff_pause_ms);
  // A reader stores its unfinished line and canvas in the job before it leaves the count, so
  // encoding earlier would lose them. A writer first finishes the chunk it holds; a job that does
  // not read its stdin can thus use up the 1500 ms.
  while (t.active_readers.load() != 0 || t.active_writers.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      resume_after_failed_handoff(t);
      return std::unexpected(Mux_error{std::string(msg_pause_timeout)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(handoff_poll_ms));
  }
  std::string bytes;
  {
    std::lock_guard lock(t.state_lock);
    bytes = handoff_bytes_locked(t);
  }
  // The file holds commands and job output, hence the mode that lets only its owner read it.
  if (auto w = Srv_common::write_file_atomic(path, bytes, 0600); !w) {
    resume_after_failed_handoff(t);
    return std::unexpected(Mux_error{std::string(msg_write_failed) + w.error().message});
  }
  std::lock_guard lock(t.state_lock);
  for (auto& j : t.jobs) {
    // Exited jobs were written with -1, so only running jobs' pipes and hang-up lines need to stay
    // open under the numbers in the file.
    if (j->exit_code) continue;
    set_cloexec(j->stdin_fd, false);
    set_cloexec(j->stdout_fd, false);
    set_cloexec(j->hangup_fd, false);
  }
  return {};
}

void resume_after_failed_handoff(MuxState& t) {
  // Cleared before the flag goes down, so no thread sees the event raised with nothing set; a
  // state closing meanwhile keeps its raise.
  t.stop_event.clear();
  t.handoff.store(false);
  if (t.closing.load()) t.stop_event.raise();
  // The threads to start are gathered under the lock and started after it, because
  // start_job_reader_thread takes the state lock itself.
  std::vector<std::pair<Job_ptr, int>> readers;
  std::vector<Job_ptr> writers;
  {
    std::lock_guard lock(t.state_lock);
    for (auto& j : t.jobs) {
      if (j->exit_code) continue;
      set_cloexec(j->stdin_fd, true);
      set_cloexec(j->stdout_fd, true);
      set_cloexec(j->hangup_fd, true);
      // A reader that did not stop within the pause is still active and gets no second one on the
      // same pipe.
      if (!j->reader_active && j->stdout_fd && *j->stdout_fd) readers.emplace_back(j, j->stdout_fd->get());
      if (j->stdin_fd && *j->stdin_fd && !j->writer_active && !j->stdin_queue.empty()) {
        // Set under the lock, so that a write_stdin coming in between only queues its data and
        // starts no second writer.
        j->writer_active = true;
        writers.push_back(j);
      }
    }
  }
  for (auto& [j, fd] : readers) start_job_reader_thread(t, std::nullopt, j, fd);
  for (auto& j : writers) start_job_stdin_writer(t, j);
}

std::optional<Unique_fd> adopt_inherited_fd(int n) {
  if (n < 0) return std::nullopt;
  int fd = Mox_native_core::int_to_fd(n);
  struct stat st {};
  // Checks that the number is open in this process before Unique_fd takes ownership and will close
  // it.
  if (::fstat(fd, &st) != 0) return std::nullopt;
  int flags = ::fcntl(fd, F_GETFD);
  // Close-on-exec was cleared for the upgrade; setting it again keeps jobs spawned later from
  // inheriting another job's pipe.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return std::nullopt;
  return Unique_fd(fd);
}

namespace {

// The parent's PID, the fourth field of /proc/PID/stat (the name before it may hold blanks).
std::optional<long> parent_pid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The name may itself contain a closing parenthesis, so the last one counts: "42 (a) b) S 7"
  // gives state S and parent 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(fields >> state >> ppid)) return std::nullopt;
  return ppid;
}

// Seconds since the epoch at which a process started: its start time after the boot time.
std::optional<double> process_started_at(int pid) {
  auto ticks = process_start_time(pid);
  // With a boot time of 1000000, 250 ticks at 100 per second give 1000002.5. Without a start time
  // or a tick rate the loop does not run and the answer is empty.
  const long hz = ::sysconf(_SC_CLK_TCK);
  std::ifstream in("/proc/stat");
  for (std::string line; ticks && hz > 0 && std::getline(in, line);)
    if (line.starts_with("btime "))
      return std::strtod(line.c_str() + 6, nullptr) + static_cast<double>(*ticks) / static_cast<double>(hz);
  return std::nullopt;
}

}  // namespace

bool is_own_job_process(const MuxJob& j) {
  if (j.pid <= 1 || j.pid > INT32_MAX) return false;
  const int pid = static_cast<int>(j.pid);
  // Clock ticks after a boot time in whole seconds: the start may read up to a second late.
  constexpr double start_slack_s = 1.5;
  auto started = process_started_at(pid);
  // For a job started at 100.0, a process start that reads 101.2 passes and one of 102.0 does not:
  // that would be a later process under a reused PID.
  return parent_pid(pid) == ::getpid() && started && *started <= j.started_at + start_slack_s;
}

std::expected<State_ptr, Mux_error> restore_handoff_file(bool hot_exec, std::string root, bool writable,
                                                         const std::string& path) {
  auto bytes = Srv_common::read_file_full(path);
  if (!bytes) return std::unexpected(Mux_error{std::string(msg_missing_file) + path});
  auto c = decode_handoff(*bytes);
  if (!c) return std::unexpected(c.error());
  auto t = create(std::move(root), writable, hot_exec);
  t->has_session = c->has_session;
  t->rev = c->rev;
  t->next_job_id = c->next_job_id;
  t->next_panel_id = c->next_panel_id;
  t->panels = std::move(c->panels);
  t->first_event_rev = c->first_event_rev;
  t->events = std::move(c->events);
  t->event_count = t->events.size();
  std::vector<std::pair<Job_ptr, int>> readers;
  double now = Srv_common::wall_now();
  // Ends a job that cannot be followed any more: both pipes are closed and the marker goes into
  // both rings and the recent lines. lines_total grows along with recent_lines, so
  // inline_output_of_job does not report earlier lines as missing.
  auto lose = [now](MuxJob& j, std::string_view marker) {
    j.exit_code = lost_pipe_exit_code;
    j.ended_at = now;
    j.stdin_fd.reset();
    j.stdout_fd.reset();
    j.stdin_closed = true;
    std::string line = std::string(marker) + "\n";
    append_raw_ring(j, line);
    append_stream_ring(j, line);
    j.recent_lines.push_front(std::string(marker));
    j.recent_count = j.recent_lines.size();
    ++j.lines_total;
  };
  for (auto& e : c->jobs) {
    MuxJob& j = *e.job;
    if (!j.exit_code) {
      j.stdin_fd = adopt_inherited_fd(static_cast<int>(std::clamp<std::int64_t>(e.stdin_fd, -1, INT32_MAX)));
      j.stdout_fd = adopt_inherited_fd(static_cast<int>(std::clamp<std::int64_t>(e.stdout_fd, -1, INT32_MAX)));
      j.stdin_closed = !j.stdin_fd;
      j.hangup_fd = adopt_inherited_fd(static_cast<int>(std::clamp<std::int64_t>(e.hangup_fd, -1, INT32_MAX)));
      if (!j.stdout_fd) {
        // Without its output pipe the job's end cannot be observed: it is lost, not finished.
        lose(j, lost_pipe_marker);
      } else if (!is_own_job_process(j)) {
        lose(j, foreign_pid_marker);
      } else {
        readers.emplace_back(e.job, j.stdout_fd->get());
      }
    }
    t->jobs.push_back(std::move(e.job));
  }
  // Readers start only once the job list is complete: their threads walk and prune t->jobs under
  // the state lock, which the loop above does not hold while it appends.
  for (auto& [j, fd] : readers) attach_restored_reader(*t, j, fd);
  return t;
}

}  // namespace Mux
