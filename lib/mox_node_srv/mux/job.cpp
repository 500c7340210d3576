#include "mox_node_srv/mux/job.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <format>

#include <climits>
#include <condition_variable>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mox_native_core/native_core.hpp"
#include "mox_node_srv/mux/hangup_line.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/work_dir.hpp"
#include "mox_workspace/canvas_text.hpp"
#include "mox_workspace/output_text.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Mux {

namespace {

using mox_workspace::Canvas;
using Mox_native_core::Poll_result;

std::string_view trim(std::string_view s) { return mox_workspace::trim(s); }

std::string sys_text(int code) { return std::strerror(code); }

bool is_errors_title(std::string_view title) {
  std::string t = mox_workspace::ascii_lower(trim(title));
  return t == "+errors" || t.ends_with(":+errors") || t.ends_with("/+errors");
}

const MuxPersistedPanel* mirrored_panel(const MuxState& t, std::int64_t id) {
  for (const auto& p : t.panels)
    if (p.id == id) return &p;
  return nullptr;
}

enum class Fd_wait { Ready, Stop, Again, Error };

// Waits for a job's pipe with no time-out: the stop event breaks the wait. A reader stops for a
// hand-off as well as for closing; a writer finishes the chunk it holds through a hand-off, so
// while one is under way it waits on the pipe alone, in short steps, for closing to get through.
Fd_wait wait_job_fd(const MuxState& t, int fd, bool want_write) {
  switch (t.stop_event.wait(fd, want_write)) {
    case Stop_event::Wait::Ready: return Fd_wait::Ready;
    case Stop_event::Wait::Error: return Fd_wait::Error;
    case Stop_event::Wait::Interrupted: return Fd_wait::Again;
    case Stop_event::Wait::Stopped: break;
  }
  if (t.closing.load() || (!want_write && t.handoff.load())) return Fd_wait::Stop;
  switch (Mox_native_core::poll_fd(fd, want_write, output_poll_ms)) {
    case Poll_result::Ready: return Fd_wait::Ready;
    case Poll_result::Timeout: return Fd_wait::Again;
    case Poll_result::Error: break;
  }
  return Fd_wait::Error;
}

// Writes all of data in pieces no larger than a pipe's atomic size, so a write after a writable
// poll never blocks and the loop can leave when the state goes away. False on a write error.
bool write_all_polled(const MuxState& t, int fd, std::string_view data) {
  while (!data.empty()) {
    if (t.closing.load()) return false;
    auto r = wait_job_fd(t, fd, true);
    if (r == Fd_wait::Again) continue;
    if (r != Fd_wait::Ready) return false;
    ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void set_busy_for_panel_locked(MuxState& t, std::int64_t panel_id) {
  for (auto& p : t.panels)
    if (p.id == panel_id) p.busy = true;
}

struct Event_out {
  std::int64_t rev;
  MuxEvent event;
};

// What the reader keeps between chunks.
struct Reader_state {
  std::string line;
  bool truncated = false;
  std::optional<std::string> canvas;
  bool stop = false;
};

// Adds a piece of one output line, cutting the line at line_cap bytes on a code-point start.
void add_to_line(Reader_state& st, std::string_view seg) {
  if (st.truncated || seg.empty()) return;
  std::size_t room = line_cap - std::min(line_cap, st.line.size());
  if (seg.size() <= room) {
    st.line.append(seg);
    return;
  }
  st.line.append(seg.substr(0, room));
  if (detail::is_utf8_continuation(seg[room])) {
    // The character straddling the cut started in the kept bytes: drop its first bytes too.
    std::size_t k = st.line.size();
    while (k > 0 && st.line.size() - k < 3 && detail::is_utf8_continuation(st.line[k - 1])) --k;
    if (k > 0 && static_cast<unsigned char>(st.line[k - 1]) >= 0xC0) st.line.resize(k - 1);
  }
  st.line.append(line_cut_marker);
  st.truncated = true;
}

// Only a line that began in an earlier chunk can outgrow the cap, so the lines found whole in one
// chunk are taken as they stand.
static_assert(output_chunk < line_cap);

// The finished lines of one chunk: `first` holds the line begun in earlier chunks, `rest` the
// lines after it as the read buffer holds them, each with its line feed. Valid until the next read.
struct Chunk_lines {
  std::string first;
  bool has_first = false;
  std::string_view rest;
};

// Splits a chunk at line feeds: the bytes before the first one finish the line in progress; the
// bytes after the last one start the next.
void split_chunk(Reader_state& st, std::string_view data, Chunk_lines& out) {
  out.has_first = false;
  out.rest = {};
  std::size_t nl = data.find('\n');
  add_to_line(st, data.substr(0, nl));
  if (nl == std::string_view::npos) return;
  out.first = std::exchange(st.line, {});
  out.has_first = true;
  st.truncated = false;
  data.remove_prefix(nl + 1);
  std::size_t last = data.rfind('\n');
  if (last != std::string_view::npos) {
    out.rest = data.substr(0, last + 1);
    data.remove_prefix(last + 1);
  }
  add_to_line(st, data);
}

struct Batch {
  std::vector<std::string_view> lines;  // the newest plain lines: into the chunk, the cleaned ones or the marker text
  std::size_t line_count = 0;           // the plain lines in all; `lines` holds at least the newest kept
  std::deque<std::string> cleaned;      // lines as a terminal left them, where that differs
  std::string text;
  std::vector<Canvas> canvases;
};

void add_plain(Batch& b, std::string_view line) {
  b.text.append(line);
  b.text.push_back('\n');
  b.lines.push_back(line);
  ++b.line_count;
}

// Text that a line-by-line pass would leave as it is: no escape, no carriage return, no canvas.
bool plain_text(std::string_view s) {
  return s.find('\x1b') == std::string_view::npos && s.find('\r') == std::string_view::npos &&
         s.find("@canvas") == std::string_view::npos;
}

// A fast printer's chunk holds thousands of short lines: when none needs rewriting the text is
// copied whole and only the lines a job keeps are cut out, so the job is not held back by its reader.
bool take_plain_chunk(const Reader_state& st, const Chunk_lines& chunk, Batch& b) {
  if (st.canvas || !chunk.has_first || !plain_text(chunk.first) || !plain_text(chunk.rest)) return false;
  b.text.reserve(chunk.first.size() + 1 + chunk.rest.size());
  b.text.append(chunk.first).push_back('\n');
  b.text.append(chunk.rest);
  b.line_count = 1 + static_cast<std::size_t>(std::ranges::count(chunk.rest, '\n'));
  // The newest lines first, from the end back, then put oldest first.
  std::string_view rest = chunk.rest;
  while (!rest.empty() && b.lines.size() < recent_lines_cap) {
    rest.remove_suffix(1);
    std::size_t start = rest.rfind('\n');
    start = start == std::string_view::npos ? 0 : start + 1;
    b.lines.push_back(rest.substr(start));
    rest = rest.substr(0, start);
  }
  if (b.lines.size() < recent_lines_cap) b.lines.push_back(chunk.first);
  std::ranges::reverse(b.lines);
  return true;
}

// Splits finished lines into plain lines and @canvas blocks; runs without the state lock.
void cut_line(Reader_state& st, std::string_view line, Batch& b) {
  // Most lines hold neither an escape nor a carriage return: only the others are rewritten.
  if (line.find_first_of("\x1b\r") != std::string_view::npos)
    line = b.cleaned.emplace_back(mox_workspace::plain_output_line(line));
  std::string_view tr = trim(line);
  if (!st.canvas) {
    if (tr.starts_with("@canvas")) {
      st.canvas = std::string(line) + "\n";
    } else {
      add_plain(b, line);
    }
    return;
  }
  if (tr == "@endcanvas") {
    st.canvas->append(line).push_back('\n');
    auto decoded = mox_workspace::canvas::decode_canvas_stream(*st.canvas);
    for (auto& c : decoded.canvases) b.canvases.push_back(std::move(c));
    st.canvas.reset();
  } else if (st.canvas->size() + line.size() + 1 > canvas_block_cap) {
    st.canvas.reset();
    add_plain(b, canvas_cut_marker);
  } else {
    st.canvas->append(line).push_back('\n');
  }
}

void cut_batch(Reader_state& st, const Chunk_lines& chunk, Batch& b) {
  b.lines.clear();
  b.line_count = 0;
  b.cleaned.clear();
  b.text.clear();
  b.canvases.clear();
  if (!chunk.has_first || take_plain_chunk(st, chunk, b)) return;
  cut_line(st, chunk.first, b);
  std::string_view rest = chunk.rest;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    cut_line(st, rest.substr(0, nl), b);
}

// Applies one batch to the job under the lock; an event when the batch had a line or a canvas.
std::optional<Event_out> apply_batch_locked(MuxState& t, MuxJob& j, std::size_t chunk_len, Batch& b) {
  j.out_bytes += static_cast<std::int64_t>(chunk_len);
  if (!b.text.empty()) j.raw_ring.append(b.text, follow_keep_locked(t, j, b.text.size()));
  if (b.line_count == 0 && b.canvases.empty()) return std::nullopt;
  ++j.seq;
  j.lines_total += static_cast<std::int64_t>(b.line_count);
  std::size_t first = b.lines.size() > recent_lines_cap ? b.lines.size() - recent_lines_cap : 0;
  for (std::size_t i = first; i < b.lines.size(); ++i) j.recent_lines.emplace_front(b.lines[i]);
  if (j.recent_lines.size() > recent_lines_cap) j.recent_lines.resize(recent_lines_cap);
  j.recent_count = j.recent_lines.size();
  if (!b.canvases.empty()) j.canvases = merge_canvases(std::move(j.canvases), b.canvases);
  std::optional<CellOutput> out;
  if (auto a = std::get_if<Append>(&j.mode); a && !b.text.empty()) {
    append_output_panel_locked(t, a->title, b.text, true);
  } else if (auto c = std::get_if<Cell>(&j.mode)) {
    out = inline_output_of_job(j, 0);
    upsert_cell_output_locked(t, c->panel_id, c->anchor_id, *out, true);
  }
  std::int64_t rev = bump_rev_locked(t);
  // A copy of its own size: the event is kept a while, and the batch's buffer serves the next chunk.
  MuxEvent e = Job_output{rev, j.id, j.mode, std::string(b.text), std::move(out)};
  push_event_locked(t, e, rev);
  return Event_out{rev, std::move(e)};
}

void run_batch(MuxState& t, const Job_ptr& job, Reader_state& st, std::size_t chunk_len, const Chunk_lines& chunk,
               Batch& b) {
  cut_batch(st, chunk, b);
  std::optional<Event_out> ev;
  {
    std::lock_guard lock(t.state_lock);
    ev = apply_batch_locked(t, *job, chunk_len, b);
  }
  t.output_changed.notify_all();
  if (ev) notify_push_event(t, ev->rev, ev->event);
}

void record_exit(MuxState& t, const Job_ptr& job, std::int64_t code) {
  std::optional<Unique_fd> stdin_pipe;
  std::optional<Unique_fd> line;
  std::optional<Event_out> ev;
  {
    std::lock_guard lock(t.state_lock);
    MuxJob& j = *job;
    if (j.exit_code) return;
    if (!j.writer_active && j.stdin_fd) {
      stdin_pipe = std::move(j.stdin_fd);
      j.stdin_fd.reset();
    }
    line = std::move(j.hangup_fd);
    j.hangup_fd.reset();
    j.stdin_queue.clear();
    j.stdin_queued = 0;
    j.stdin_closed = true;
    j.stdout_fd.reset();
    j.exit_code = code;
    j.ended_at = Srv_common::wall_now();
    ++j.seq;
    prune_exited_jobs_locked(t);
    std::optional<CellOutput> out;
    std::string text(j.raw_ring.capped_view());
    if (auto c = std::get_if<Cell>(&j.mode)) {
      out = inline_output_of_job(j, code);
      upsert_cell_output_locked(t, c->panel_id, c->anchor_id, *out, false);
    } else if (auto a = std::get_if<Append>(&j.mode)) {
      append_output_panel_locked(t, a->title, "[exit " + std::to_string(code) + "]\n\n", false);
    } else if (auto r = std::get_if<Replace_span>(&j.mode)) {
      // A filter's output stands in for the text it was given byte for byte: the stream holds what
      // the program wrote, where the text ring ends every line, the last one too, with a line feed.
      text = std::string(j.stream_ring.view());
      apply_replace_span_locked(t, r->panel_id, r->start, r->end, text);
    }
    std::int64_t rev = bump_rev_locked(t);
    MuxEvent e = Job_exited{rev, j.id, j.mode, code, std::move(text), std::move(out)};
    push_event_locked(t, e, rev);
    ev = Event_out{rev, std::move(e)};
  }
  stdin_pipe.reset();
  line.reset();
  t.output_changed.notify_all();
  notify_push_event(t, ev->rev, ev->event);
  if (t.jobs_changed) t.jobs_changed();
}

void reader_body(MuxState& t, std::optional<std::string> script, const Job_ptr& job, int fd) {
  Reader_state st;
  {
    std::lock_guard lock(t.state_lock);
    if (!job->pending_line.empty()) st.line = std::exchange(job->pending_line, {});
    if (job->pending_canvas) {
      st.canvas = std::move(job->pending_canvas);
      job->pending_canvas.reset();
    }
  }
  // On the heap: a thousand idle jobs touch only the pages their output ever filled.
  auto buf = std::make_unique_for_overwrite<char[]>(output_chunk);
  Chunk_lines chunk;
  Batch batch;
  while (true) {
    if (t.handoff.load() || t.closing.load()) {
      st.stop = true;
      break;
    }
    auto r = wait_job_fd(t, fd, false);
    if (r == Fd_wait::Again) continue;
    if (r == Fd_wait::Error) break;
    if (r == Fd_wait::Stop || t.handoff.load() || t.closing.load()) {
      st.stop = true;
      break;
    }
    ssize_t n = ::read(fd, buf.get(), output_chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buf.get(), static_cast<std::size_t>(n));
    {
      std::lock_guard lock(t.state_lock);
      append_stream_ring(*job, data);
    }
    split_chunk(st, data, chunk);
    run_batch(t, job, st, static_cast<std::size_t>(n), chunk, batch);
  }

  if (st.stop) {
    std::lock_guard lock(t.state_lock);
    job->pending_line = std::move(st.line);
    job->pending_canvas = std::move(st.canvas);
    return;
  }
  if (!st.line.empty()) {
    chunk.first = std::exchange(st.line, {});
    chunk.has_first = true;
    chunk.rest = {};
    run_batch(t, job, st, 0, chunk, batch);
  }
  {
    std::optional<Unique_fd> out;
    {
      std::lock_guard lock(t.state_lock);
      out = std::move(job->stdout_fd);
      job->stdout_fd.reset();
    }
  }
  std::int64_t code = -1;
  if (auto w = Srv_common::waitpid_nointr(static_cast<pid_t>(job->pid)))
    code = Srv_common::exit_code_of_status(w->second);
  if (script) Srv_common::remove_noerr(*script);
  record_exit(t, job, code);
}

void writer_body(MuxState& t, const Job_ptr& job) {
  while (!t.handoff.load() && !t.shutdown.load() && !t.closing.load()) {
    Stdin_chunk chunk;
    int fd = -1;
    std::optional<Unique_fd> own;
    {
      std::lock_guard lock(t.state_lock);
      MuxJob& j = *job;
      if (j.exit_code || !j.stdin_fd || j.stdin_queue.empty()) break;
      chunk = std::move(j.stdin_queue.front());
      j.stdin_queue.pop_front();
      j.stdin_queued -= std::min(j.stdin_queued, chunk.data.size());
      fd = j.stdin_fd->get();
      if (chunk.eof) {
        own = std::move(j.stdin_fd);
        j.stdin_fd.reset();
      }
    }
    bool ok = chunk.data.empty() || write_all_polled(t, fd, chunk.data);
    if (chunk.eof) break;  // own closes the pipe
    if (ok) continue;
    {
      std::lock_guard lock(t.state_lock);
      MuxJob& j = *job;
      if (j.stdin_fd && j.stdin_fd->get() == fd) {
        own = std::move(j.stdin_fd);
        j.stdin_fd.reset();
      }
      j.stdin_queue.clear();
      j.stdin_queued = 0;
      j.stdin_closed = true;
    }
    break;
  }
  std::optional<Unique_fd> detached;
  {
    std::lock_guard lock(t.state_lock);
    MuxJob& j = *job;
    j.writer_active = false;
    if ((j.stdin_closed || j.exit_code || t.shutdown.load()) && j.stdin_fd) {
      detached = std::move(j.stdin_fd);
      j.stdin_fd.reset();
    }
  }
  t.active_writers.fetch_sub(1);
}

std::expected<std::pair<Unique_fd, Unique_fd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("mux pipe error (pipe): " + sys_text(errno));
  return std::pair{Unique_fd(fds[0]), Unique_fd(fds[1])};
}

}  // namespace

std::string job_label(const std::optional<std::string>& title, std::string_view command) {
  if (title && !trim(*title).empty()) return std::string(trim(*title));
  std::string_view cmd = trim(command);
  if (cmd.size() <= label_cap) return std::string(cmd);
  return std::string(cmd.substr(0, detail::utf8_floor(cmd, label_cap - 3))) + "...";
}

std::expected<Spawned, std::string> spawn(MuxState& t, const Spawn_options& opts, MuxOutputMode mode,
                                          std::string cwd, std::string command, std::string stdin_data) {
  if (!t.writable) return std::unexpected(std::string(msg_read_only));
  auto dir = Srv_common::resolve_host_fs_path(t.root, true, cwd, opts.confined);
  if (!dir) return std::unexpected(dir.error());
  auto dir_fd = Srv_common::open_work_dir(t.root, *dir, opts.confined);
  if (!dir_fd) return std::unexpected(dir_fd.error());

  Srv_common::ignore_sigpipe_once();
  try {
    (void)Srv_common::ensure_mox_cli_shim();
  } catch (...) {
    // Jobs still run without the shim; they only lose the `mox` command on their search path.
  }

  Srv_common::Exports env = opts.env;
  bool names_sock = std::ranges::any_of(env, [](const auto& kv) { return kv.first == "MOX_SOCK"; });
  if (!names_sock) {
    const char* own = std::getenv("MOX_SOCK");
    if (own && !trim(own).empty()) {
      env.insert(env.begin(), {"MOX_SOCK", own});
    } else if (auto addr = ensure_ui_bridge(t)) {
      env.insert(env.begin(), {"MOX_SOCK", *addr});
    }
  }

  std::optional<std::string> script;  // only hosts whose shell needs a batch file get one

  auto in_pipe = make_pipe();
  if (!in_pipe) return std::unexpected(in_pipe.error());
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  Unique_fd err_file;
  if (opts.stderr_path && !trim(*opts.stderr_path).empty()) {
    const int append = opts.stderr_append ? O_APPEND : 0;
    int fd = ::open(opts.stderr_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | append | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("mux pipe error (open): " + sys_text(errno));
    err_file = Unique_fd(fd);
    // An existing file keeps its old mode through O_CREAT; a job's stderr is private either way.
    if (::fchmod(fd, 0600) != 0) return std::unexpected("mux pipe error (fchmod): " + sys_text(errno));
  }

  auto& [in_read, in_write] = *in_pipe;
  auto& [out_read, out_write] = *out_pipe;
  std::optional<int> err_fd;
  if (err_file) err_fd = err_file.get();
  // Its own process group: a signal reaches every process of the job, also those it starts while
  // the signal is on its way and those that left its tree but still hold its output. With a
  // hang-up line the group is a session on that line, which ends the job with this process; only
  // without one is the job shielded from hang-ups as a background program.
  auto line = open_hangup_line();
  std::optional<std::string> tty;
  if (line) tty = line->slave_path;
  auto pid = Srv_common::spawn_shell_process(script, !line, "mox-mux", env, *dir, command, in_read.get(),
                                             out_write.get(), err_fd, true, tty, dir_fd->get());
  if (!pid && line) {
    // A terminal the child could not take is no reason not to run the job.
    line.reset();
    pid = Srv_common::spawn_shell_process(script, true, "mox-mux", env, *dir, command, in_read.get(), out_write.get(),
                                          err_fd, true, std::nullopt, dir_fd->get());
  }
  dir_fd->reset();
  in_read.reset();
  out_write.reset();
  err_file.reset();
  if (!pid) {
    return std::unexpected("mux spawn failed (" + pid.error().call + "): " + sys_text(pid.error().code));
  }

  std::string label = job_label(opts.title, command);
  double started = Srv_common::wall_now();
  auto job = std::make_shared<MuxJob>();
  if (opts.stream_ring_cap > ring_cap) job->stream_ring = Byte_ring(opts.stream_ring_cap);
  Spawned answer;
  MuxEvent started_event;
  {
    std::lock_guard lock(t.state_lock);
    job->id = t.next_job_id++;
    job->pid = *pid;
    job->label = std::move(label);
    job->command = std::move(command);
    job->cwd = std::move(cwd);
    job->mode = std::move(mode);
    job->started_at = started;
    if (opts.keep_stdin) {
      job->stdin_fd = std::move(in_write);
      job->stdin_closed = false;
    }
    job->stdout_fd = std::move(out_read);
    if (line) job->hangup_fd = std::move(line->master);
    t.jobs.insert(t.jobs.begin(), job);
    prune_exited_jobs_locked(t);
    if (auto a = std::get_if<Append>(&job->mode)) {
      append_output_panel_locked(t, a->title, a->header, true);
    } else if (auto c = std::get_if<Cell>(&job->mode)) {
      set_busy_for_panel_locked(t, c->panel_id);
    } else if (auto r = std::get_if<Replace_span>(&job->mode)) {
      set_busy_for_panel_locked(t, r->panel_id);
    }
    answer.rev = bump_rev_locked(t);
    answer.summary = summary_of_job(started, *job);
    started_event = Job_started{answer.rev, answer.summary};
    push_event_locked(t, started_event, answer.rev);
  }
  notify_push_event(t, answer.rev, started_event);
  if (t.jobs_changed) t.jobs_changed();
  start_job_reader_thread(t, script, job, job->stdout_fd->get());

  if (opts.keep_stdin) {
    if (!stdin_data.empty()) (void)write_stdin(t, job->id, std::move(stdin_data), false);
  } else if (!stdin_data.empty()) {
    t.threads.start([&t, fd = std::make_shared<Unique_fd>(std::move(in_write)), data = std::move(stdin_data)] {
      (void)write_all_polled(t, fd->get(), data);
      fd->reset();
    });
  }
  return answer;
}

std::expected<void, std::string> write_stdin(MuxState& t, std::int64_t id, std::string data, bool eof) {
  Job_ptr job;
  {
    std::lock_guard lock(t.state_lock);
    job = find_job_locked(t, id);
    if (!job) return std::unexpected(std::format("no such mux job #{}", id));
    if (job->exit_code) return std::unexpected(std::format("job #{} is not running", id));
    if (!job->stdin_fd || job->stdin_closed) return std::unexpected(std::format("job #{} stdin is closed", id));
    if (!data.empty() && job->stdin_queued + data.size() > stdin_queue_cap && !eof)
      return std::unexpected(std::format("job #{} stdin buffer full", id));
    job->stdin_queued += data.size();
    job->stdin_queue.push_back({std::move(data), eof});
    if (eof) job->stdin_closed = true;
    if (job->writer_active) return {};
    job->writer_active = true;
  }
  start_job_stdin_writer(t, job);
  return {};
}

void start_job_stdin_writer(MuxState& t, const Job_ptr& job) {
  t.active_writers.fetch_add(1);
  t.threads.start([&t, job] { writer_body(t, job); });
}

void start_job_reader_thread(MuxState& t, std::optional<std::string> script, const Job_ptr& job, int fd) {
  {
    std::lock_guard lock(t.state_lock);
    job->reader_active = true;
  }
  t.active_readers.fetch_add(1);
  t.threads.start([&t, script = std::move(script), job, fd] {
    reader_body(t, script, job, fd);
    {
      std::lock_guard lock(t.state_lock);
      job->reader_active = false;
    }
    t.active_readers.fetch_sub(1);
  });
}

void attach_restored_reader(MuxState& t, const Job_ptr& job, int fd) {
  start_job_reader_thread(t, std::nullopt, job, fd);
}

void append_raw_ring(MuxJob& j, std::string_view text) { j.raw_ring.append(text); }

void append_stream_ring(MuxJob& j, std::string_view bytes) {
  if (bytes.empty()) return;
  j.stream_end += static_cast<std::int64_t>(bytes.size());
  j.stream_ring.append(bytes);
}

std::expected<Job_output_tail, std::string> read_job_output(MuxState& t, std::int64_t id, std::int64_t max_bytes,
                                                            std::optional<std::int64_t> from) {
  std::lock_guard lock(t.state_lock);
  auto job = find_job_locked(t, id);
  if (!job) return std::unexpected(std::format("no such mux job #{}", id));
  auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(max_bytes, 256, ring_cap));
  const Byte_ring& ring = job->raw_ring;
  Job_output_tail out{summary_of_job(Srv_common::wall_now(), *job), {}, job->canvases, Output_span{0, ring.end()}};
  if (from) {
    out.span->start = std::clamp(*from, ring.base(), ring.end());
    out.text = std::string(ring.from(*from, n));
  } else {
    out.text = cap_tail(ring.view(), n);
    out.span->start = ring.end() - static_cast<std::int64_t>(out.text.size());
  }
  return out;
}

namespace {

void refresh_hold_locked(MuxJob& j, std::uint64_t key, std::int64_t from, std::chrono::steady_clock::time_point now) {
  auto& holds = j.follow_holds;
  auto it = std::ranges::find(holds, key, &Follow_hold::key);
  if (it == holds.end()) {
    if (holds.size() < follow_holds_per_job) {
      it = holds.insert(holds.end(), Follow_hold{key, from, now});
    } else {
      // A job followed by more readers than it keeps holds for lets the one heard from longest
      // ago go: that one is the likeliest to have gone away.
      it = std::ranges::min_element(holds, {}, &Follow_hold::seen);
    }
  }
  *it = Follow_hold{key, from, now};
}

}  // namespace

std::size_t follow_keep_locked(MuxState& t, MuxJob& j, std::size_t adding) {
  if (j.follow_holds.empty()) return ring_cap;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(j.follow_holds, [&](const Follow_hold& h) { return now - h.seen > follow_hold_idle; });
  if (j.follow_holds.empty()) return ring_cap;
  const std::int64_t lowest = std::ranges::min(j.follow_holds, {}, &Follow_hold::from).from;
  const std::int64_t behind = j.raw_ring.end() + static_cast<std::int64_t>(adding) - lowest;
  const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(behind, 0, follow_keep));
  if (want <= ring_cap) return ring_cap;
  // The holds of all jobs share one budget: what the other rings keep beyond their capacity.
  std::size_t others = 0;
  for (const auto& o : t.jobs)
    if (o.get() != &j && o->raw_ring.size() > ring_cap) others += o->raw_ring.size() - ring_cap;
  const std::size_t room = follow_budget > others ? follow_budget - others : 0;
  return std::min(want, ring_cap + room);
}

std::expected<Job_output_tail, std::string> read_job_output_from(MuxState& t, std::int64_t id, std::int64_t max_bytes,
                                                                 const Follow_read& f) {
  std::unique_lock lock(t.state_lock);
  auto job = find_job_locked(t, id);
  if (!job) return std::unexpected(std::format("no such mux job #{}", id));
  const auto asked = std::chrono::steady_clock::now();
  refresh_hold_locked(*job, f.follower, f.from, asked);
  // What no follower needs any more goes back now rather than at the next output.
  job->raw_ring.append({}, follow_keep_locked(t, *job, 0));
  const auto wait = std::min(f.wait, std::chrono::duration_cast<std::chrono::milliseconds>(follow_wait_cap));
  if (wait.count() > 0) {
    const std::int64_t seq = job->seq;
    t.output_changed.wait_until(lock, f.stop, asked + wait, [&] {
      return job->raw_ring.end() != f.from || job->exit_code || job->seq != seq || t.shutdown.load() ||
             t.handoff.load() || t.closing.load();
    });
    refresh_hold_locked(*job, f.follower, f.from, std::chrono::steady_clock::now());
  }
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(max_bytes, 256, follow_read_cap));
  const Byte_ring& ring = job->raw_ring;
  Job_output_tail out{summary_of_job(Srv_common::wall_now(), *job), std::string(ring.from(f.from, n)), job->canvases,
                      Output_span{std::clamp(f.from, ring.base(), ring.end()), ring.end()}};
  return out;
}

std::expected<Job_delta, std::string> read_job_delta(MuxState& t, std::int64_t id, std::int64_t from) {
  std::lock_guard lock(t.state_lock);
  auto job = find_job_locked(t, id);
  if (!job) return std::unexpected(std::format("no such mux job #{}", id));
  std::int64_t end = job->stream_end;
  std::int64_t base = end - static_cast<std::int64_t>(job->stream_ring.size());
  std::int64_t start = std::max(from, base);
  Job_delta d{summary_of_job(Srv_common::wall_now(), *job), end, {}, job->canvases, std::min(start, end)};
  if (start < end) d.text = std::string(job->stream_ring.view().substr(static_cast<std::size_t>(start - base)));
  return d;
}

bool has_running_job_for_panel_locked(const MuxState& t, std::int64_t panel_id) {
  const MuxPersistedPanel* p = mirrored_panel(t, panel_id);
  for (const auto& j : t.jobs) {
    if (j->exit_code) continue;
    if (auto c = std::get_if<Cell>(&j->mode); c && c->panel_id == panel_id) return true;
    if (auto r = std::get_if<Replace_span>(&j->mode); r && r->panel_id == panel_id) return true;
    if (auto a = std::get_if<Append>(&j->mode); a && p && a->title == p->title) return true;
  }
  return false;
}

bool has_running_append_title_locked(const MuxState& t, std::string_view title) {
  return std::ranges::any_of(t.jobs, [&](const Job_ptr& j) {
    auto a = std::get_if<Append>(&j->mode);
    return !j->exit_code && a && a->title == title;
  });
}

void upsert_cell_output_locked(MuxState& t, std::int64_t panel_id, std::int64_t key, const CellOutput& output,
                               bool busy) {
  bool running = has_running_job_for_panel_locked(t, panel_id);
  for (auto& p : t.panels) {
    if (p.id != panel_id) continue;
    std::erase_if(p.outputs, [&](const auto& kv) { return kv.first == key; });
    p.outputs.emplace_back(key, output);
    std::ranges::stable_sort(p.outputs, {}, &std::pair<std::int64_t, CellOutput>::first);
    p.busy = busy || running;
  }
}

void append_output_panel_locked(MuxState& t, const std::string& title, std::string_view text, bool busy) {
  bool running = has_running_append_title_locked(t, title);
  std::string* buf = nullptr;
  for (auto& p : t.panels) {
    if (p.title != title) continue;
    // Panels sharing a title share one pending buffer, and the text goes into it once.
    if (!buf) {
      auto it = t.panel_bufs.find(title);
      if (it == t.panel_bufs.end()) {
        std::string fresh;
        fresh.reserve(std::max<std::size_t>(256, p.body.size() + text.size()));
        fresh = p.body;
        it = t.panel_bufs.emplace(title, std::move(fresh)).first;
      }
      buf = &it->second;
      buf->append(text);
      if (buf->size() > panel_buf_cut_above) {
        *buf = cap_tail(*buf, ring_cap);
        t.panel_bufs_cut.insert(title);
      }
    }
    p.caret = static_cast<std::int64_t>(buf->size());
    p.busy = busy || running;
  }
  if (buf || !t.has_session) return;
  bool errors = is_errors_title(title);
  MuxPersistedPanel p;
  p.id = t.next_panel_id++;
  p.place = PanelPlace::Right;
  p.width = mox_workspace::Layout::Half{};
  p.title = title;
  p.badge = errors ? "ERRORS" : "OUTPUT";
  p.accent = errors ? PanelAccent::Orange : PanelAccent::Neutral;
  p.mode = PanelMode::Mono;
  p.tag = title + "  Ask  Stop  Clear  Del | ";
  p.body = cap_tail(text, ring_cap);
  p.body_truncated = text.size() > ring_cap;
  p.dirty = false;
  p.caret = static_cast<std::int64_t>(p.body.size());
  p.busy = busy;
  t.panels.push_back(std::move(p));
}

void flush_panel_bufs_locked(MuxState& t) {
  if (t.panel_bufs.empty()) return;
  for (auto& p : t.panels) {
    auto it = t.panel_bufs.find(p.title);
    if (it == t.panel_bufs.end()) continue;
    if (it->second.size() > ring_cap || t.panel_bufs_cut.contains(p.title)) p.body_truncated = true;
    p.body = cap_tail(it->second, ring_cap);
    p.caret = static_cast<std::int64_t>(p.body.size());
  }
  t.panel_bufs.clear();
  t.panel_bufs_cut.clear();
}

void apply_replace_span_locked(MuxState& t, std::int64_t panel_id, std::int64_t start, std::int64_t end,
                               std::string_view text) {
  flush_panel_bufs_locked(t);
  bool running = has_running_job_for_panel_locked(t, panel_id);
  for (auto& p : t.panels) {
    if (p.id != panel_id) continue;
    auto len = static_cast<std::int64_t>(p.body.size());
    std::int64_t s = std::clamp<std::int64_t>(start, 0, len);
    std::int64_t e = std::clamp<std::int64_t>(end, s, len);
    p.body = p.body.substr(0, static_cast<std::size_t>(s)) + std::string(text) +
             p.body.substr(static_cast<std::size_t>(e));
    p.dirty = true;
    p.caret = s + static_cast<std::int64_t>(text.size());
    p.busy = running;
  }
}

void prune_exited_jobs_locked(MuxState& t) {
  std::vector<Job_ptr> running, exited;
  for (auto& j : t.jobs) (j->exit_code ? exited : running).push_back(j);
  if (exited.size() <= exited_jobs_kept) return;
  std::ranges::sort(exited, std::greater<>{}, &MuxJob::id);
  exited.resize(exited_jobs_kept);
  running.insert(running.end(), exited.begin(), exited.end());
  t.jobs = std::move(running);
}

CellOutput inline_output_of_job(const MuxJob& j, std::int64_t status) {
  CellOutput o;
  o.status = status;
  if (auto c = std::get_if<Cell>(&j.mode)) o.exec_count = c->run;
  const auto kept = static_cast<std::int64_t>(j.recent_lines.size());
  if (j.lines_total <= kept) {
    o.lines.assign(j.recent_lines.rbegin(), j.recent_lines.rend());
  } else {
    // The note takes the place of the oldest kept line, so the output stays within the cap.
    const std::size_t carried = j.recent_lines.empty() ? 0 : j.recent_lines.size() - 1;
    o.lines.reserve(carried + 1);
    o.lines.push_back(mox_workspace::earlier_lines_note(
        {j.lines_total - static_cast<std::int64_t>(carried), j.id}));
    o.lines.insert(o.lines.end(), j.recent_lines.rend() - static_cast<std::ptrdiff_t>(carried),
                   j.recent_lines.rend());
  }
  o.canvases = j.canvases;
  return o;
}

Job_ptr find_job_locked(const MuxState& t, std::int64_t id) {
  for (const auto& j : t.jobs)
    if (j->id == id) return j;
  return nullptr;
}

}  // namespace Mux
