#pragma once
// Jobs: spawning a shell command, its stdin queue and writer thread, its reader thread with the
// line, canvas and exit handling, the two output rings and the reads on them, and the operations
// that put job output into mirrored panels.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/srv_common/shell.hpp"

namespace Mux {

inline constexpr std::string_view msg_read_only =
    "mox-node started read-only (pass --writable to run multiplexed programs)";

struct Spawn_options {
  bool confined = false;
  Srv_common::Exports env;
  std::optional<std::string> title;
  bool keep_stdin = false;
  std::optional<std::string> stderr_path;
  // Every write lands at the file's end, so its owner may cut the file back under the job.
  bool stderr_append = false;
  // A reader that must see whole messages larger than the usual ring asks for more room.
  std::size_t stream_ring_cap = ring_cap;
};

struct Spawned {
  MuxJobSummary summary;
  std::int64_t rev = 0;
};

std::expected<Spawned, std::string> spawn(MuxState& t, const Spawn_options& opts, MuxOutputMode mode,
                                          std::string cwd, std::string command, std::string stdin_data);

// The label a job shows: the trimmed title when not blank, else the trimmed command cut to 37
// bytes and "..." when longer than 40.
std::string job_label(const std::optional<std::string>& title, std::string_view command);

std::expected<void, std::string> write_stdin(MuxState& t, std::int64_t id, std::string data, bool eof);

// Where a read's text lies in everything the job printed: the offset of its first byte, and the
// end of the output so far.
struct Output_span {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
struct Job_output_tail {
  MuxJobSummary summary;
  std::string text;
  std::vector<mox_workspace::Canvas> canvases;
  // Always known here; a reply from a node that does not count its output carries none.
  std::optional<Output_span> span;
};
// The last max_bytes of the output (at most the ring's capacity), or, given from, at most
// max_bytes of what came after that offset (starting later when the ring no longer holds the
// bytes at from).
std::expected<Job_output_tail, std::string> read_job_output(MuxState& t, std::int64_t id, std::int64_t max_bytes,
                                                            std::optional<std::int64_t> from = std::nullopt);

// A follower's read: what came after `from`, up to follow_read_cap bytes. The follower's hold
// keeps what it has yet to read (see follow_keep). With a wait, a read that would bring nothing
// new waits until the job prints past `from`, changes or ends, for at most the wait (capped at
// follow_wait_cap) or until stop is requested.
struct Follow_read {
  std::int64_t from = 0;
  std::uint64_t follower = 0;
  std::chrono::milliseconds wait{0};
  std::stop_token stop;
};
std::expected<Job_output_tail, std::string> read_job_output_from(MuxState& t, std::int64_t id, std::int64_t max_bytes,
                                                                 const Follow_read& f);
// What a follower's hold lets the job's text ring keep after an append of `adding` bytes (at
// least the ring's capacity); drops holds not refreshed within follow_hold_idle.
std::size_t follow_keep_locked(MuxState& t, MuxJob& j, std::size_t adding);

struct Job_delta {
  MuxJobSummary summary;
  std::int64_t next = 0;
  std::string text;
  std::vector<mox_workspace::Canvas> canvases;
  // Offset of the first byte of text. Above the offset asked for when bytes in between already
  // fell out of the ring, so a stream reader can tell a gap from contiguous data.
  std::int64_t start = 0;
};
std::expected<Job_delta, std::string> read_job_delta(MuxState& t, std::int64_t id, std::int64_t from);

void start_job_stdin_writer(MuxState& t, const Job_ptr& job);
// The script file is removed once the job has exited (none on this host's shell).
void start_job_reader_thread(MuxState& t, std::optional<std::string> script, const Job_ptr& job, int fd);
void attach_restored_reader(MuxState& t, const Job_ptr& job, int fd);

void append_raw_ring(MuxJob& j, std::string_view text);
void append_stream_ring(MuxJob& j, std::string_view bytes);

bool has_running_job_for_panel_locked(const MuxState& t, std::int64_t panel_id);
bool has_running_append_title_locked(const MuxState& t, std::string_view title);
void upsert_cell_output_locked(MuxState& t, std::int64_t panel_id, std::int64_t key, const CellOutput& output,
                               bool busy);
void append_output_panel_locked(MuxState& t, const std::string& title, std::string_view text, bool busy);
void flush_panel_bufs_locked(MuxState& t);
void apply_replace_span_locked(MuxState& t, std::int64_t panel_id, std::int64_t start, std::int64_t end,
                               std::string_view text);
void prune_exited_jobs_locked(MuxState& t);

// The job's inline output as a notebook cell shows it.
CellOutput inline_output_of_job(const MuxJob& j, std::int64_t status);
Job_ptr find_job_locked(const MuxState& t, std::int64_t id);

}  // namespace Mux
