/*
 * Turns a copy's counters into one line of text, with the average rate at the end once there is
 * one.
 */
#include "mox_node_srv/vfs/copy_progress_text.hpp"

#include <format>

#include "mox_workspace/dir_tree.hpp"

namespace File_transfer {

std::string progress_text(const CopyProgress& p, double elapsed_s) {
  using mox_workspace::Dir_tree::format_size_compact;
  std::string s = std::format("{}/{} files  {} / {}", p.done_files, p.total_files, format_size_compact(p.done_bytes),
                              format_size_compact(p.total_bytes));
  // Testing the time first avoids dividing by zero; 3000 bytes in 2 seconds give 1500.
  if (elapsed_s > 0 && p.done_bytes > 0)
    s += std::format("  {}/s", format_size_compact(std::int64_t(double(p.done_bytes) / elapsed_s)));
  return s;
}

}  // namespace File_transfer
