// The jobs table, byte for byte: banner, update notice, headings, rows and their targets.
#include <gtest/gtest.h>

#include "mox_node_srv/mux/jobs_table.hpp"

using namespace Mux;

namespace {

// The tail of the banner and the head of the rows, so a test can append its rows to it. Elapsed
// time and output size are right-aligned: "12.3s" ends under the last letter of ELAPSED and "512
// B" under that of OUTPUT.
const std::string headings =
    "Actions: `Refresh`, select `#ID` + `Logs` / `Stop` / `Kill`, `UpgradeNode`, or `Bg <command>`.\n\n"
    "JOB     STATE       PID        ELAPSED      OUTPUT  TARGET      COMMAND\n" +
    std::string(84, '-') + "\n";

// No exit code means the job is still running. The pid follows from the id, so job 13 shows 4013,
// and the fixed elapsed time of 12.345 prints with one decimal as 12.3s.
MuxJobSummary job(std::int64_t id, std::optional<std::int64_t> code, std::int64_t panel, std::int64_t anchor,
                  std::int64_t bytes, std::string cmd) {
  MuxJobSummary s;
  s.id = id;
  s.pid = 4000 + id;
  s.command = std::move(cmd);
  s.panel_id = panel;
  s.anchor_id = anchor;
  s.exit_code = code;
  s.elapsed = 12.345;
  s.out_bytes = bytes;
  return s;
}

}  // namespace

TEST(MuxJobsTable, EmptyTableAndUpdateNotice) {
  const std::string banner =
      "[MOX Node Program Multiplexer · mox-node · 0 running / 0 total]\n"
      "Programs continue running on mox-node across desktop disconnects & reconnects.\n";
  const std::string none = "(no multiplexed programs yet — run any notebook cell, shell command, or `Bg <cmd>`)\n";
  EXPECT_EQ(format_jobs_table(std::nullopt, std::nullopt, {}), banner + headings + none);
  EXPECT_EQ(format_jobs_table(std::string(""), std::string("b"), {}), banner + headings + none);

  // With equal builds the banner names the build and no notice follows.
  std::string same = format_jobs_table("n1", std::string("abc"), std::string("abc"), {});
  EXPECT_EQ(same.substr(0, same.find('\n')), "[MOX Node Program Multiplexer · n1 · build abc · 0 running / 0 total]");
  EXPECT_EQ(same.find("UPDATE"), std::string::npos);

  // The searched text starts at a line feed and runs into "Actions: ", which pins the notice
  // between the banner and the headings.
  std::string upd = format_jobs_table("n1", std::string("abc"), std::string("def"), {});
  EXPECT_NE(upd.find("\n[UPDATE AVAILABLE: running mox-node build abc → staged build def]\n"
                     "Click `UpgradeNode` (or run `mox remote mux-upgrade`) for zero-downtime in-place execv "
                     "upgrade (0 restarts).\nActions: "),
            std::string::npos);
}

TEST(MuxJobsTable, RowsAndTargets) {
  // Job 1 has a panel and an anchor, giving p5#9; job 2 has anchor 0, giving panel:5; job 13 has
  // panel 0, giving mux/bg. The tab, line feed and carriage return in the first command each
  // become one space, so a command cannot break its row.
  std::vector<MuxJobSummary> jobs{
      job(1, std::nullopt, 5, 9, 512, "echo\ta\nb\rc"),
      job(2, 0, 5, 0, 2048, "make"),
      job(13, -1, 0, 0, 3 * 1024 * 1024, "yes"),
  };
  std::string t = format_jobs_table(std::nullopt, std::nullopt, jobs);
  const std::string rows =
      "#1      RUNNING     4001         12.3s       512 B  p5#9        echo a b c\n"
      "#2      EXIT(0)     4002         12.3s      2.0 KB  panel:5     make\n"
      "#13     EXIT(-1)    4013         12.3s      3.0 MB  mux/bg      yes\n";
  EXPECT_TRUE(t.starts_with("[MOX Node Program Multiplexer · mox-node · 1 running / 3 total]\n"));
  EXPECT_TRUE(t.ends_with(headings + rows)) << t;
}
