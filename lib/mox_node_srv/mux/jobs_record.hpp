#pragma once
// The jobs of a multiplexer daemon, kept on disk beside its address file, and the next job id of
// its session. The record outlives the daemon: one that is killed, or stopped with mux-stop,
// leaves it behind, and the next daemon of the session lists each job it names (those that still
// ran as lost, those that had ended with their status), so that no job is lost unseen, and goes
// on numbering after them, so that no job id names two jobs within a session.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/mux/state.hpp"

namespace Mux {

inline constexpr std::string_view jobs_record_magic = "MOXMUXJ2";
// The form of an earlier build: running jobs only, and no next id.
inline constexpr std::string_view jobs_record_magic_v1 = "MOXMUXJ1";
inline constexpr std::int64_t lost_job_exit_code = -1;
// The output of a lost job, followed by how many were lost with it.
inline constexpr std::string_view lost_job_marker =
    "[mox] lost: the multiplexer daemon that ran this job ended without handing it over";
// The output of a job that had ended: its status is known, its output went with the daemon.
inline constexpr std::string_view ended_job_marker =
    "[mox] the multiplexer daemon that kept this job's output ended without handing it over";
// The output of a job that mux-stop ended.
inline constexpr std::string_view stopped_job_marker = "[mox] the multiplexer was stopped";
// The status of a job that mux-stop ended and that had not yet gone: the stop's signal, SIGTERM.
inline constexpr std::int64_t stopped_job_exit_code = 128 + 15;

struct Recorded_job {
  std::int64_t id = 0;
  std::int64_t pid = 0;
  // When the process started, in clock ticks after boot: with the pid, names one process even
  // after the pid has been given to another.
  std::int64_t start_ticks = 0;
  std::string label;
  std::string command;
  std::string cwd;
  double started_at = 0;
  std::optional<std::int64_t> exit_code;  // none while it ran
  double ended_at = 0;
  bool stopped = false;  // ended by mux-stop
  // Where its output ended, and (in memory only, never on disk) the tail of it still held.
  std::int64_t output_end = 0;
  std::string output;
  friend bool operator==(const Recorded_job&, const Recorded_job&) = default;
};

struct Jobs_left {
  std::int64_t next_job_id = first_job_id;
  std::vector<Recorded_job> jobs;
  friend bool operator==(const Jobs_left&, const Jobs_left&) = default;
};

std::string encode_jobs_record(const Jobs_left& record);
// Nothing for bytes that are not a whole record.
std::optional<Jobs_left> decode_jobs_record(std::string_view bytes);

std::optional<std::int64_t> process_start_ticks(pid_t pid);

// Keeps the record of one daemon's multiplexer current; after close it writes nothing more.
class Jobs_record {
 public:
  explicit Jobs_record(std::string path) : path_(std::move(path)) {}
  // Writes the multiplexer's jobs and next id (called after every start and end of a job).
  void write(MuxState& t);
  // The last write, as the daemon ends; nothing is written after it.
  void close(MuxState& t);
  // The record left by an earlier daemon of the session, or an empty one.
  Jobs_left read_left_behind() const;

 private:

  std::string path_;
  std::mutex mu_;
  bool closed_ = false;
};

// Marks the jobs running now as ended by mux-stop; called just before the stop.
void note_stopped_jobs(MuxState& t);
// The multiplexer's jobs and next id as the next one of its session takes them over; with_output
// carries each job's output along (within one process). A job that mux-stop ended and that is
// still on its way out counts as ended by the stop's signal.
Jobs_left jobs_left_by(MuxState& t, bool with_output);

// Hangs up what still runs of each job a dead daemon left behind (its process group, when its
// leader is still the same process) and lists the jobs in t: those that ran as ended and lost,
// the others with the status they ended with. New jobs are numbered after all of them. Answers
// how many were lost.
std::size_t take_over_lost_jobs(MuxState& t, const Jobs_left& left);

}  // namespace Mux
