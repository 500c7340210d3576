/*
 * Renders a set of job summaries as one text screen: a heading with the build and the running and
 * total counts, a notice when a different build is staged, a line of action hints, then a
 * fixed-width table. The two helpers shape the TARGET and COMMAND cells of each row. Nothing is
 * kept between calls and no lock is taken, so the caller hands over finished summaries, and rows
 * come out in the order given.
 */
#include "mox_node_srv/mux/jobs_table.hpp"

#include <algorithm>
#include <format>

#include "mox_workspace/dir_tree.hpp"

namespace Mux {

namespace {

constexpr std::string_view empty_table_line =
    "(no multiplexed programs yet — run any notebook cell, shell command, or `Bg <cmd>`)\n";

// A positive panel id decides first: panel 7 with anchor 3 gives p7#3, panel 7 alone gives
// panel:7, and an anchor without a panel still gives mux/bg.
std::string target_of(const MuxJobSummary& s) {
  if (s.panel_id > 0 && s.anchor_id > 0) return std::format("p{}#{}", s.panel_id, s.anchor_id);
  if (s.panel_id > 0) return std::format("panel:{}", s.panel_id);
  return "mux/bg";
}

// Keeps a multi-line command on its one table row; the parameter is a copy, so the summary stays
// as it was.
std::string one_line(std::string s) {
  std::ranges::replace_if(s, [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return s;
}

}  // namespace

std::string format_jobs_table(std::string_view node_name, const std::optional<std::string>& build_id,
                              const std::optional<std::string>& staged_build_id,
                              const std::vector<MuxJobSummary>& summaries) {
  auto running = std::ranges::count_if(summaries, [](const MuxJobSummary& s) { return !s.exit_code; });
  std::string build = build_id && !build_id->empty() ? " · build " + *build_id : "";
  std::string out = std::format(
      "[MOX Node Program Multiplexer · {}{} · {} running / {} total]\n"
      "Programs continue running on mox-node across desktop disconnects & reconnects.\n",
      node_name, build, running, summaries.size());
  // An unknown or empty build id on either side cannot be compared, so it shows no notice.
  if (build_id && staged_build_id && !build_id->empty() && !staged_build_id->empty() &&
      *build_id != *staged_build_id) {
    out += std::format(
        "[UPDATE AVAILABLE: running mox-node build {} → staged build {}]\n"
        "Click `UpgradeNode` (or run `mox remote mux-upgrade`) for zero-downtime in-place execv upgrade (0 "
        "restarts).\n",
        *build_id, *staged_build_id);
  }
  out += "Actions: `Refresh`, select `#ID` + `Logs` / `Stop` / `Kill`, `UpgradeNode`, or `Bg <command>`.\n\n";
  out += std::format("{:<6}  {:<10}  {:<8}  {:>8}  {:>10}  {:<10}  {}\n{}\n", "JOB", "STATE", "PID", "ELAPSED",
                     "OUTPUT", "TARGET", "COMMAND", std::string(84, '-'));
  if (summaries.empty()) {
    out += empty_table_line;
    return out;
  }
  for (const auto& s : summaries) {
    std::string state = s.exit_code ? std::format("EXIT({})", *s.exit_code) : "RUNNING";
    out += std::format("#{:<5}  {:<10}  {:<8}  {:>7.1f}s  {:>10}  {:<10}  {}\n", s.id, state, s.pid, s.elapsed,
                       mox_workspace::Dir_tree::format_size_compact(s.out_bytes), target_of(s),
                       one_line(s.command));
  }
  return out;
}

}  // namespace Mux
