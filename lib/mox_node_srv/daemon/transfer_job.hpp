#pragma once
// One cross-host copy as the daemon tracks it, and the copy of it handed out to the desktop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mox_node_srv/vfs/file_transfer.hpp"

namespace Transfer_job {

inline constexpr std::size_t max_jobs = 24;

struct TransferJob {
  std::int64_t id = 0;
  std::string src_alias;
  std::vector<std::string> src_paths;
  std::string dst_alias;
  std::string dst_dir;
  double started_at = 0;
  std::optional<double> finished_at;
  std::atomic<bool> cancel{false};
  File_transfer::CopyProgress progress;
};

struct TransferJobView {
  std::int64_t id = 0;
  std::string src_alias;
  std::vector<std::string> src_paths;
  std::string dst_alias;
  std::string dst_dir;
  std::string state;  // "running", "done", "cancelled" or "error"
  std::string error;
  std::string phase;
  std::int64_t done_files = 0;
  std::int64_t total_files = 0;
  std::int64_t skipped_files = 0;
  std::int64_t done_bytes = 0;
  std::int64_t total_bytes = 0;
  std::int64_t dirs_created = 0;
  std::string current_path;
  double elapsed = 0;
};

}  // namespace Transfer_job
