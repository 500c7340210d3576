// The mox_command tool: the validator's tables and refusals, and bounded runs of real programs
// (/bin/sh) with their exit codes for time-outs, output limits and programs that cannot start.

#include <gtest/gtest.h>

#include <filesystem>

#include "mox_node_srv/agent/mox_command_tool.hpp"

#include "srv_common_fixture.hpp"

namespace {

using namespace Local_acp;
using Args = std::vector<std::string>;

// Each row pairs a writes flag and an argument list with the exact result. A refusal is compared
// by its full text, so rewording a message in the validator breaks its row here.
TEST(MoxCommandValidate, TablesAndRefusals) {
  struct Case {
    bool writes;
    Args args;
    // An accepted command may hold false, which is not the same as a refusal: the comparison
    // separates a value of false from an error. Accepted rows hold false with writes off and true
    // with writes on.
    std::expected<bool, std::string> want;
  };
  auto err = [](std::string e) { return std::unexpected(std::move(e)); };
  // One string over the limit of 32. It starts with the valid pair panel list, so the count is
  // what gets it refused.
  Args many(33, "x");
  many[0] = "panel";
  many[1] = "list";
  // Exactly 32 strings, so the count check passes and the single 16001-byte string trips the
  // 16000-byte limit. The size must be checked before the positional arguments, since this row has
  // too many of those as well.
  Args big(32, "p");
  big[0] = "remote";
  big[1] = "ls";
  big[5] = std::string(16001, 'a');
  // Several rows sit on either side of a rule: --max-bytes takes 32768 while --limit refuses
  // 32769, and -cpu passes as the value of --sort while a bare -l is an unsupported option. A
  // title of one space counts as empty, yet an empty body is accepted. The NUL row gives its
  // length of 3 because the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {false, {"panel", "list"}, false},
      {false, {"remote", "status"}, false},
      {false, {"panel", "open", "--title", "T", "--body", "B"}, err("writes are disabled in read-only (ask) mode")},
      {true, {"panel", "open", "--title", "T", "--body", "B"}, true},
      {true, {"panel"}, err("args must contain 2..32 strings")},
      {true, many, err("args must contain 2..32 strings")},
      {true, big, err("args contain NUL byte or exceed 16000 bytes")},
      {true, {"remote", "cat", std::string("a\0b", 3)}, err("args contain NUL byte or exceed 16000 bytes")},
      {true, {"remote", "send", "4", std::string(15000, 'a')}, true},
      {true, {"Panel", "list"}, err("unsupported MOX command; check tool description")},
      {true, {"remote", "exec", "x"}, err("unsupported MOX command; check tool description")},
      {false, {"panel", "get", "7", "--meta", "--meta"}, err("duplicate option: --meta")},
      {false, {"remote", "logs", "3", "--max-bytes"}, err("missing value for option: --max-bytes")},
      {false, {"remote", "logs", "3", "--max-bytes", "0"}, err("--max-bytes must be between 1 and 32768")},
      {false, {"remote", "logs", "3", "--max-bytes", "32768"}, false},
      {false, {"remote", "ps", "--limit", "0x10", "--sort", "-cpu"}, false},
      {false, {"remote", "ps", "--limit", "32769"}, err("--limit must be between 1 and 32768")},
      {false, {"remote", "ls", "-l"}, err("unsupported option: -l")},
      {false, {"remote", "ls", "a", "b"}, err("wrong number of positional arguments")},
      {true, {"remote", "send", "4", "-x"}, err("unsupported option: -x")},
      {true, {"remote", "send", "4", "--"}, err("unsupported option: --")},
      {true, {"panel", "update", "12", "--append"}, err("missing value for option: --append")},
      {true, {"panel", "update", "0012", "--append", "x"}, true},
      {true, {"panel", "update", "0", "--append", "x"}, err("panel update requires an exact positive panel ID")},
      {true, {"panel", "update", "1e3", "--append", "x"}, err("panel update requires an exact positive panel ID")},
      {true, {"panel", "update", "--append", "x"}, err("wrong number of positional arguments")},
      {true, {"panel", "update", "3"}, err("panel update requires --append")},
      {true, {"remote", "stop", "5", "--signal", "KILL"}, true},
      {true, {"remote", "send", "abc", "hi"}, err("job ID must be a positive integer")},
      {true, {"panel", "open", "--title", " ", "--body", "x"}, err("panel open requires non-empty --title and --body")},
      {true, {"panel", "open", "--title", "T"}, err("panel open requires non-empty --title and --body")},
      {true, {"panel", "open", "--title", "T", "--body", ""}, true},
      {true, {"remote", "spawn", "make -j4", "--keep-stdin", "--cwd", "-dir"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Cut to 20 bytes so that a failing row does not print its 15000 or 16001 letters.
    for (const auto& a : c.args) shown += (a.size() > 20 ? a.substr(0, 20) + "…" : a) + ",";
    EXPECT_EQ(validate_mox_command(c.writes, c.args), c.want) << shown;
  }
}

TEST(MoxCommandValidate, PositiveDigits) {
  for (const char* yes : {"1", "0012", "9223372036854775807"}) EXPECT_TRUE(is_positive_digits(yes)) << yes;
  // The last value is one more than the largest signed 64-bit integer, which the loop above
  // accepts. Leading zeros are fine, but a number made only of zeros is not positive.
  for (const char* no : {"", "0", "000", "-1", "+1", "1e3", " 1", "9223372036854775808"})
    EXPECT_FALSE(is_positive_digits(no)) << no;
}

TEST(BoundedRun, ExitCodesOutputAndLimits) {
  srv_test::Temp_dir tmp;
  struct Case {
    std::string script;
    double timeout;
    // Limit on captured output in bytes. The row that writes 20000 bytes under a cap of 16384
    // keeps exactly the first 16384 and ends with code 125.
    std::size_t cap;
    // The script's own status, or 128 plus the signal number when a signal ended it, so SIGTERM
    // gives 143. Code 124 means the deadline passed.
    int code;
    std::string out;
    // Only the end of stderr is compared, since the runner's message follows whatever the script
    // wrote there.
    std::string err_suffix;
  };
  const std::vector<Case> cases = {
      {"pwd; echo oops >&2; exit 3", 20, 1000, 3, tmp.path() + "\n", "oops\n"},
      {"kill -TERM $$", 20, 1000, 128 + 15, "", ""},
      {"head -c 20000 /dev/zero | tr '\\0' a", 20, 16384, 125, std::string(16384, 'a'), "\ncommand output limit exceeded"},
      // Both pipes filled at once: neither stalls the other.
      {"head -c 200000 /dev/zero >&2 & head -c 200000 /dev/zero | tr '\\0' b; wait", 20, 1 << 20, 0,
       std::string(200000, 'b'), ""},
      {"echo started; exec sleep 60", 1, 1000, 124, "started\n", "\ncommand timed out"},
      // Streams closed but still running: killed half a second after the deadline, no time-out text.
      {"exec >&- 2>&-; exec sleep 60", 1, 1000, 124, "", ""},
  };
  // The scripts run in the temporary directory, as the pwd row shows, but the calling process must
  // stay where it was.
  const auto cwd = std::filesystem::current_path();
  for (const auto& c : cases) {
    const BoundedRun r = run_argv_bounded(tmp.path(), c.timeout, c.cap, {"sh", "-c", c.script});
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_EQ(r.stdout_text, c.out) << c.script;
    EXPECT_TRUE(r.stderr_text.ends_with(c.err_suffix)) << c.script << ": " << r.stderr_text;
    // Every string ends with an empty suffix, so the check above proves nothing for the row with
    // closed streams. It is the only row with code 124 and no suffix, and its stderr must be
    // exactly empty.
    if (c.err_suffix.empty() && c.code == 124) {
      EXPECT_EQ(r.stderr_text, "") << c.script;
    }
  }
  EXPECT_EQ(std::filesystem::current_path(), cwd);

  // A bare name and a full path, neither of which exists, must fail in the same way.
  for (const Args& argv : {Args{"no-such-program-here"}, Args{tmp.path() + "/missing"}}) {
    const BoundedRun r = run_argv_bounded("", 5, 100, argv);
    EXPECT_EQ(r.exit_code, 127) << argv[0];
    EXPECT_EQ(r.stderr_text, "No such file or directory") << argv[0];
  }
  // A root that is not a directory is a failed start, never a fault.
  srv_test::write_file(tmp.path() + "/file", "x");
  // The script would exit with 0 if it started, so 127 comes from the unusable root.
  EXPECT_EQ(run_argv_bounded(tmp.path() + "/file", 5, 100, {"sh", "-c", "true"}).exit_code, 127);
}

}  // namespace
