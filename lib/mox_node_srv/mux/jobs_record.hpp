#pragma once
// The running jobs of a multiplexer daemon, kept on disk beside its address file. A daemon that
// ends normally stops its jobs and removes the record; one that is killed leaves it behind, and the
// next daemon of the session lists each job it names as lost, so that no job is lost unseen.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/mux/state.hpp"

namespace Mux {

inline constexpr std::string_view jobs_record_magic = "MOXMUXJ1";
inline constexpr std::int64_t lost_job_exit_code = -1;
// The output of a lost job, followed by how many were lost with it.
inline constexpr std::string_view lost_job_marker =
    "[mox] lost: the multiplexer daemon that ran this job ended without handing it over";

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
  friend bool operator==(const Recorded_job&, const Recorded_job&) = default;
};

std::string encode_jobs_record(const std::vector<Recorded_job>& jobs);
// Nothing for bytes that are not a whole record.
std::optional<std::vector<Recorded_job>> decode_jobs_record(std::string_view bytes);

std::optional<std::int64_t> process_start_ticks(pid_t pid);

// Keeps the record of one daemon's multiplexer current; after close it writes nothing more.
class Jobs_record {
 public:
  explicit Jobs_record(std::string path) : path_(std::move(path)) {}
  // Writes the multiplexer's running jobs (called after every start and end of a job).
  void write(MuxState& t);
  // Removes the record: the daemon has ended its jobs itself.
  void close();
  // The jobs of the record left by an earlier daemon, or none.
  std::vector<Recorded_job> read_left_behind() const;

 private:
  std::string path_;
  std::mutex mu_;
  bool closed_ = false;
};

// Hangs up what still runs of each job a dead daemon left behind (its process group, when its
// leader is still the same process) and lists the jobs in t as ended and lost. Answers how many.
std::size_t take_over_lost_jobs(MuxState& t, const std::vector<Recorded_job>& jobs);

}  // namespace Mux
