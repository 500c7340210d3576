/*
 * Declares the formatter of the jobs screen, which works from plain summaries and optional build
 * ids and returns the whole screen as one string.
 */
#pragma once
// The text screen of the multiplexer's jobs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/mux/records.hpp"

namespace Mux {

std::string format_jobs_table(std::string_view node_name, const std::optional<std::string>& build_id,
                              const std::optional<std::string>& staged_build_id,
                              const std::vector<MuxJobSummary>& summaries);
// Forwards with the fixed name "mox-node", for callers that have no node name to show.
inline std::string format_jobs_table(const std::optional<std::string>& build_id,
                                     const std::optional<std::string>& staged_build_id,
                                     const std::vector<MuxJobSummary>& summaries) {
  return format_jobs_table("mox-node", build_id, staged_build_id, summaries);
}

}  // namespace Mux
