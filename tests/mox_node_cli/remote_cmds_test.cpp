// `mox remote` against real `mox-node serve` processes on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include "loopback_port.hpp"
#include "../mox_node_srv/srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"
#include "test_artifacts.hpp"

namespace fs = std::filesystem;

namespace {

using Mox_test_paths::node_bin;
using Mox_test_paths::mox_bin;
// Each test runs in its own process (and in parallel with the others): one directory per test.
fs::path work;
constexpr const char* remote_token = "0123456789abcdef0123456789abcdef";

using Mox_test::free_port;
using Mox_test::port_open;

struct Remote_node {
  pid_t pid = -1;
  int port = -1;
  Remote_node(const fs::path& root, bool writable) {
    port = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string log = (root.parent_path() / (root.filename().string() + ".log")).string();
    pid = ::fork();
    if (pid == 0) {
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      if (writable)
        ::execl(node_bin.c_str(), node_bin.c_str(), "serve", "--listen", listen.c_str(), "--token", remote_token, "--root",
                root.c_str(), "--writable", nullptr);
      else
        ::execl(node_bin.c_str(), node_bin.c_str(), "serve", "--listen", listen.c_str(), "--token", remote_token, "--root",
                root.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // Polls for the listener itself; the banner comes before it opens.
  bool wait_ready() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_open(port)) return true;
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return false;
      std::this_thread::yield();
    }
    return false;
  }
  std::string endpoint() const { return "tcp://" + std::string(remote_token) + "@127.0.0.1:" + std::to_string(port); }
  ~Remote_node() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

struct Remote_run {
  int status = -1;
  std::string out;
  std::string err;
};

using Mox_test::slurp;

Remote_run run_mox(const std::string& args, const std::string& prefix = "env -u MOX_REMOTE -u MOX_NODE_TOKEN") {
  static int n = 0;
  const fs::path o = work / ("out" + std::to_string(n) + ".txt");
  const fs::path e = work / ("err" + std::to_string(n++) + ".txt");
  const std::string cmd = prefix + " " + mox_bin + " remote " + args + " >" + o.string() + " 2>" + e.string() + " </dev/null";
  Remote_run r;
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(o);
  r.err = slurp(e);
  return r;
}

class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(node_bin) || !fs::exists(mox_bin)) GTEST_SKIP() << "mox and mox-node are not built";
    work = fs::path(MOX_BINARY_DIR) / "test_artifacts/remote_cmds" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work);
    Mox_test::remove_when_passed(work);
    fs::create_directories(work / "rw/sub");
    fs::create_directories(work / "ro");
    std::ofstream(work / "rw/a.txt") << "hello\n";
    std::ofstream(work / "rw/k1023") << std::string(1023, 'x');
    std::ofstream(work / "rw/k1536") << std::string(1536, 'y');
    std::ofstream(work / "rw/empty");
    rw_ = std::make_unique<Remote_node>(work / "rw", true);
    ro_ = std::make_unique<Remote_node>(work / "ro", false);
    ASSERT_TRUE(rw_->wait_ready() && ro_->wait_ready()) << "the node servers did not start";
  }
  void TearDown() override {
    rw_.reset();
    ro_.reset();
  }
  std::unique_ptr<Remote_node> rw_;
  std::unique_ptr<Remote_node> ro_;
};

TEST_F(RemoteCommands, FileAndProcessCommandsPrintTheirResults) {
  const std::string c = " -c " + rw_->endpoint();
  const std::string shown = "127.0.0.1:" + std::to_string(rw_->port);
  struct Case {
    std::string args;
    int status;
    std::string out;  // exact
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {"cat a.txt", 0, "hello\n", ""},
      {"cat empty", 0, "", ""},
      {"ls sub", 0, "", ""},
      {"put sub/new.txt --body 'made here'", 0, "put 9 bytes \u2192 " + shown + ":sub/new.txt\n", ""},
      {"cat sub/new.txt", 0, "made here", ""},
      {"exec 'echo out; exit 3'", 3, "out\n", ""},
      {"exec --cwd sub 'cat new.txt'", 0, "made here", ""},
      {"cat nothing-here", 1, "", "mox remote cat error: "},
      {"kill 2147483000", 1, "", "mox remote kill failed: "},
      {"ps --sort nonsense -l 2", 0, "", ""},
      // No canvas block: the plain lines print and no desktop is contacted (none runs here).
      // A canvas block goes to the desktop: with none running, the desktop's own error and status.
      {"exec --canvas-panel 1 --sock /nonexistent/mox.sock 'printf \"x\\n@canvas 10 10\\n@endcanvas\\ny\\n\"'", 2,
       "x\ny\n", "Error"},
      {"exec --canvas-panel 1 --sock /nonexistent/mox.sock 'printf \"a\\nb\"'", 0, "a\nb\n", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto r = run_mox(k.args + c);
    EXPECT_EQ(r.status, k.status) << r.err;
    if (k.args.starts_with("ps")) EXPECT_NE(r.out.find("PID"), std::string::npos) << r.out;
    else EXPECT_EQ(r.out, k.out);
    EXPECT_NE(r.err.find(k.err_has), std::string::npos) << r.err;
  }
  EXPECT_EQ(slurp(work / "rw/sub/new.txt"), "made here");

  auto ls = run_mox("ls --tsv" + c);
  EXPECT_EQ(ls.status, 0);
  for (const char* line : {"file\t6\ta.txt\n", "dir\t", "\tsub\n", "file\t1023\tk1023\n", "file\t0\tempty\n"})
    EXPECT_NE(ls.out.find(line), std::string::npos) << line << " in " << ls.out;
  auto plain = run_mox("ls" + c);
  for (const char* line : {"DIR              -  sub/\n", "FILE        1023 B  k1023\n", "FILE        1.5 KB  k1536\n"})
    EXPECT_NE(plain.out.find(line), std::string::npos) << line << " in " << plain.out;

  const fs::path saved = work / "saved.bin";
  auto o = run_mox("cat empty -o " + saved.string() + c);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "saved 0 bytes \u2192 " + saved.string() + "\n");
  EXPECT_TRUE(fs::exists(saved));

  auto status = run_mox("status" + c);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("endpoint: " + shown + "\nbadge: [" + shown + " \u00b7 ")) << status.out;
  EXPECT_NE(status.out.find("\ntransport: tcp\nremote_root: " + fs::canonical(work / "rw").string() + "\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("quic_dgram"), std::string::npos);
  EXPECT_NE(status.out.find("requests_served: "), std::string::npos);
  EXPECT_TRUE(status.out.ends_with("\n") && status.out.find("\nagents: ") != std::string::npos) << status.out;
  EXPECT_EQ(status.out.find(remote_token), std::string::npos) << "the token is never shown";
}

// A file past the whole-file read limit (8 MiB) reads through in pieces, on standard output and
// into a local file alike.
TEST_F(RemoteCommands, CatReadsAFilePastTheWholeFileLimit) {
  std::string big(20 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  std::ofstream(work / "rw/big.bin", std::ios::binary) << big;
  const std::string c = " -c " + rw_->endpoint();
  auto shown = run_mox("cat big.bin" + c);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.out == big) << shown.out.size() << " bytes, not " << big.size();
  const fs::path saved = work / "big-saved.bin";
  auto o = run_mox("cat big.bin -o " + saved.string() + c);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "saved " + std::to_string(big.size()) + " bytes \u2192 " + saved.string() + "\n");
  EXPECT_TRUE(slurp(saved) == big);
  // A file that is not there makes no local file.
  auto none = run_mox("cat nothing-here -o " + (work / "never.bin").string() + c);
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(fs::exists(work / "never.bin"));
}

TEST_F(RemoteCommands, RefusalsAndBadInputEndWithTheirStatuses) {
  const std::string rw = " -c " + rw_->endpoint();
  const std::string shown = "127.0.0.1:" + std::to_string(rw_->port);
  struct Case {
    std::string args;
    std::string prefix;
    int status;
    std::string err_has;
  };
  const std::string base = "env -u MOX_REMOTE -u MOX_NODE_TOKEN";
  const fs::path empty_dir = work / "no_marker/a";
  fs::create_directories(empty_dir);
  const std::vector<Case> cases = {
      {"put x.txt --body hi -c " + ro_->endpoint(), base, 1, "mox remote put error: "},
      {"put x.txt" + rw, base, 2, "Error: specify --file, --body, or --stdin for `mox remote put`.\n"},
      {"kill 1 --signal BOGUS" + rw, base, 2, "Error: invalid signal \"BOGUS\"\n"},
      {"ls -c 127.0.0.1:" + std::to_string(rw_->port), base, 2, "Error connecting to mox-node " + shown + ": "},
      {"ls -c tcp://wrongtoken@" + shown, base, 2, "Error connecting to mox-node tcp://" + shown + ": "},
      {"ls -c ' ' --root " + empty_dir.string(), base, 2, "Error: no remote mox-node endpoint configured"},
      {"ls -c ' ' --root " + empty_dir.string(), base + " MOX_REMOTE=" + rw_->endpoint(), 0, ""},
      {"ls -c quic://no-such-host.invalid:1", base, 2,
       "Error connecting to mox-node quic://no-such-host.invalid:1: cannot resolve QUIC UDP host"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto r = run_mox(k.args, k.prefix);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_NE(r.err.find(k.err_has), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrongtoken"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(work / "ro/x.txt"));
}

TEST_F(RemoteCommands, MarkerFileIsFoundWithinFiveDirectoriesUpward) {
  const fs::path top = work / "markers";
  const fs::path five = top / "m1/m2/m3/m4";  // with m4 itself: m4, m3, m2, m1, markers
  fs::create_directories(five / "m5");
  std::ofstream(top / ".mox_remote") << "  " << rw_->endpoint() << "\n";
  std::ofstream(five / "m5" / ".mox_remote");  // empty: the search goes on upward
  auto found = run_mox("cat a.txt --root " + five.string());
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "hello\n");
  auto past = run_mox("cat a.txt --root " + (five / "m5").string());
  EXPECT_EQ(past.status, 2);
  EXPECT_NE(past.err.find("no remote mox-node endpoint configured"), std::string::npos) << past.err;
}

TEST_F(RemoteCommands, MultiplexerControlsReportAndRefuse) {
  const std::string c = " -c " + rw_->endpoint();
  const std::string shown = "127.0.0.1:" + std::to_string(rw_->port);
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {"send 4242 hi", 1, "", "mox remote send error: "},
      {"stop 4242", 1, "", "mox remote stop error: "},
      {"stop 1 -s NOPE", 2, "", "Error: invalid signal \"NOPE\"\n"},
      {"mux-reset", 0, "remote multiplexer session reset\n", ""},
      {"mux-stop", 0, "remote mox-node multiplexer stopped\n", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto r = run_mox(k.args + c);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.out, k.out);
    EXPECT_NE(r.err.find(k.err_has), std::string::npos) << r.err;
  }
}

// The job id printed by spawn, or -1.
long job_id_of(const std::string& spawn_out) {
  const auto at = spawn_out.find("job_id: ");
  if (at == std::string::npos) return -1;
  return std::strtol(spawn_out.c_str() + at + 8, nullptr, 10);
}

// Polls `jobs --tsv` until the job's state column reads state.
bool wait_job_state(const std::string& c, long job, const std::string& state) {
  const std::string head = std::to_string(job) + "\t" + state + "\t";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = run_mox("jobs --tsv" + c);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(head)) return true;
  }
  return false;
}

TEST_F(RemoteCommands, MultiplexedJobsListSpawnAndPassExitStatusThrough) {
  const std::string c = " -c " + rw_->endpoint();
  auto empty = run_mox("jobs --tsv" + c);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  auto table = run_mox("jobs" + c);
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("session_initialized: false (0 persisted panels, rev 0)\n")) << table.out;
  EXPECT_GT(table.out.size(), std::string("session_initialized: false (0 persisted panels, rev 0)\n").size());

  auto spawned = run_mox("spawn 'printf \"a\\nb\\n\"; exit 2'" + c);
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const long job = job_id_of(spawned.out);
  ASSERT_GT(job, 0) << spawned.out;
  EXPECT_NE(spawned.out.find("\nos_pid: "), std::string::npos);
  EXPECT_TRUE(spawned.out.ends_with("\nstatus: running\ncmd: printf \"a\\nb\\n\"; exit 2\n")) << spawned.out;
  ASSERT_TRUE(wait_job_state(c, job, "exited:2"));

  auto tsv = run_mox("jobs --tsv" + c);
  EXPECT_NE(tsv.out.find("\t4\tprintf \"a\\nb\\n\"; exit 2\t.\n"), std::string::npos) << tsv.out;

  const std::string big = "head -c 1000 /dev/zero | tr '\\\\0' x";
  auto big_job = job_id_of(run_mox("spawn \"" + big + "\"" + c).out);
  ASSERT_TRUE(wait_job_state(c, big_job, "exited:0"));

  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {"logs " + std::to_string(job), 2, "a\nb\n", ""},
      {"logs 4242", 1, "", "mox remote logs error: "},
      // The node clamps a tail request to at least 256 bytes; its lines keep their newline.
      {"logs --max-bytes 10 " + std::to_string(big_job), 0, std::string(255, 'x') + "\n", ""},
      {"logs --max-bytes 10000000 " + std::to_string(big_job), 0, std::string(1000, 'x') + "\n", ""},
      {"spawn 'true' -c " + ro_->endpoint(), 1, "", "mox remote spawn error: mox-node started read-only"},
      {"mux-upgrade" + c, 1, "",
       "mox remote mux-upgrade failed: remote mox-node is not running as a POSIX hot-upgradable mux-daemon\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto r = run_mox(k.args.find(" -c ") == std::string::npos ? k.args + c : k.args);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.out, k.out);
    EXPECT_NE(r.err.find(k.err_has), std::string::npos) << r.err;
  }
}

// A process id or job id travels in 32 bits: a larger number used to be cut to its low 32 bits
// and so reached another process or job, here the very ones whose ids it was made from.
TEST_F(RemoteCommands, IdsBeyondThirtyTwoBitsAreRefusedNotCut) {
  const std::string c = " -c " + rw_->endpoint();
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::execl("/bin/sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(bystander, 0);
  const long job = job_id_of(run_mox("spawn --keep-stdin 'cat; echo done'" + c).out);
  ASSERT_GT(job, 0);
  const long long wrap = 1LL << 32;
  struct Case {
    std::string args;
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {"kill --signal KILL " + std::to_string(bystander + wrap), "Error: PID " + std::to_string(bystander + wrap) +
                                                                   " is out of range (-2147483648..2147483647)\n"},
      {"stop --signal KILL " + std::to_string(job + wrap),
       "Error: job ID " + std::to_string(job + wrap) + " is out of range (0..4294967295)\n"},
      {"send --eof " + std::to_string(job + wrap) + " hi", "Error: job ID " + std::to_string(job + wrap)},
      {"logs " + std::to_string(job + wrap), "Error: job ID " + std::to_string(job + wrap)},
      // Counts and canvas anchors likewise.
      {"ps --limit " + std::to_string(1 + wrap),
       "Error: --limit " + std::to_string(1 + wrap) + " is out of range (-2147483648..2147483647)\n"},
      {"logs " + std::to_string(job) + " --canvas-panel 7 --anchor " + std::to_string(1 + wrap),
       "Error: --anchor " + std::to_string(1 + wrap) + " is out of range"},
      {"exec true --canvas-panel 7 --anchor " + std::to_string(1 + wrap), "Error: --anchor "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto r = run_mox(k.args + c);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(k.err_has), std::string::npos) << r.err;
  }
  int st = 0;
  EXPECT_EQ(::waitpid(bystander, &st, WNOHANG), 0) << "the process whose PID is the low 32 bits was signalled";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &st, 0);
  auto tail = run_mox("logs " + std::to_string(job) + c);
  EXPECT_EQ(tail.out, "") << "the job whose id is the low 32 bits got the input";
  EXPECT_TRUE(wait_job_state(c, job, "running"));
  EXPECT_EQ(run_mox("stop --signal KILL " + std::to_string(job) + c).status, 0);
}

// The working directory of a command is checked beneath the root and then entered: a directory
// swapped for a link to elsewhere in between must not take the command there. A thread keeps
// exchanging the directory and such a link while commands start in it; each one runs inside or
// is refused, and none reads the file outside.
TEST_F(RemoteCommands, AWorkingDirectorySwappedForALinkNeverRunsTheCommandOutside) {
  const std::string c = " -c " + rw_->endpoint();
  fs::create_directories(work / "outside");
  std::ofstream(work / "outside/where") << "outside\n";
  fs::create_directories(work / "rw/flip");
  std::ofstream(work / "rw/flip/where") << "inside\n";
  fs::create_directory_symlink(work / "outside", work / "rw/flop");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::jthread swapper([&] {
    const std::string a = (work / "rw/flip").string(), b = (work / "rw/flop").string();
    while (!stop.load())
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  int inside = 0, refused = 0, outside = 0;
  for (int i = 0; i < 40 && outside == 0; ++i) {
    auto r = run_mox("exec --cwd flip 'cat where'" + c);
    if (r.out == "inside\n") ++inside;
    else if (r.out == "outside\n") ++outside;
    else ++refused;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0) << "a command ran outside the root (" << inside << " inside, " << refused << " refused)";
  EXPECT_GT(swaps.load(), 0);
}

// One request carries at most a 16 MiB frame: input larger than that is refused with the reason,
// where the node used to drop the link and the command said only that it was lost.
TEST_F(RemoteCommands, InputLargerThanAFrameIsRefusedWithTheReason) {
  const std::string c = " -c " + rw_->endpoint();
  const fs::path big = work / "big.bin";
  std::ofstream(big, std::ios::binary) << std::string((20u << 20) + 5, 'z');
  const long job = job_id_of(run_mox("spawn --keep-stdin 'wc -c > count.txt'" + c).out);
  ASSERT_GT(job, 0);
  const std::string env = "env -u MOX_REMOTE -u MOX_NODE_TOKEN " + mox_bin + " remote ";
  for (std::string words : {"send " + std::to_string(job) + " --stdin --eof", std::string("exec --stdin 'wc -c'")}) {
    const fs::path out = work / "refused.out";
    const int st = std::system((env + words + c + " <" + big.string() + " >" + out.string() + " 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << words;
    EXPECT_NE(slurp(out).find(" bytes is over the 16 MiB limit"), std::string::npos)
        << words << ": " << slurp(out);
  }
  // The job still takes input that fits.
  EXPECT_EQ(run_mox("send " + std::to_string(job) + " --eof tail" + c).status, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (slurp(work / "rw/count.txt").find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(slurp(work / "rw/count.txt"), "5\n");
}

TEST_F(RemoteCommands, FollowPrintsEachNewPartOnceAndEndsWithTheJobsStatus) {
  const std::string c = " -c " + rw_->endpoint();
  const long job = job_id_of(
      run_mox("spawn --keep-stdin 'for i in 1 2 3; do read line; echo \"got $line\"; done; exit 3'" + c).out);
  ASSERT_GT(job, 0);
  const fs::path o = work / "follow.out";
  const std::string cmd = "env -u MOX_REMOTE -u MOX_NODE_TOKEN " + mox_bin + " remote logs --follow " +
                          std::to_string(job) + c + " >" + o.string() + " 2>&1 </dev/null";
  std::jthread follower([&] {
    const int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
  });
  // Each line goes in only once the follower printed the one before, so the follower sees the
  // output grow in several steps.
  for (const char* word : {"one", "two", "three"}) {
    EXPECT_EQ(run_mox("send " + std::to_string(job) + " " + word + c).status, 0);
    const std::string want = std::string("got ") + word + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slurp(o).find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  follower.join();
  EXPECT_EQ(slurp(o), "got one\ngot two\ngot three\n");
}

// The numbers a job printed, checked to run from 1 without a gap; their count, or -1.
long contiguous_count(const std::string& text) {
  std::istringstream lines(text);
  long expect = 1;
  for (std::string line; std::getline(lines, line); ++expect)
    if (line != std::to_string(expect)) return -1;
  return expect - 1;
}

TEST_F(RemoteCommands, JobKeepsRunningAcrossKilledClientsWithItsWholeOutput) {
  const std::string c = " -c " + rw_->endpoint();
  const long job =
      job_id_of(run_mox("spawn 'for i in $(seq 1 100000); do echo $i; sleep 0.01; done'" + c).out);
  ASSERT_GT(job, 0);
  const fs::path o = work / "killed.out";
  const pid_t follower = ::fork();
  if (follower == 0) {
    std::freopen(o.c_str(), "w", stdout);
    ::execl(mox_bin.c_str(), mox_bin.c_str(), "remote", "logs", "--follow", std::to_string(job).c_str(), "-c",
            rw_->endpoint().c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (contiguous_count(slurp(o)) < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ::kill(follower, SIGKILL);
  int st = 0;
  ::waitpid(follower, &st, 0);
  const long seen = contiguous_count(slurp(o));
  ASSERT_GE(seen, 30) << "the follower printed " << slurp(o).substr(0, 200);

  // A later client finds the job still running and its output complete from the first line.
  long later = -1;
  while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30)) {
    auto r = run_mox("logs " + std::to_string(job) + c);
    ASSERT_EQ(r.status, 0) << r.err;
    later = contiguous_count(r.out);
    ASSERT_GE(later, 0) << "a gap in " << r.out.substr(0, 400);
    if (later > seen + 20) break;
  }
  EXPECT_GT(later, seen + 20);
  EXPECT_TRUE(wait_job_state(c, job, "running"));
  EXPECT_EQ(run_mox("stop " + std::to_string(job) + c).status, 0);
}

// `mox remote logs --follow JOB` as a child of the test, its standard output in a file.
struct Follower {
  pid_t pid = -1;
  fs::path out;
  Follower(long job, const std::string& endpoint, const fs::path& file,
           const std::vector<std::pair<std::string, std::string>>& env = {})
      : out(file) {
    pid = ::fork();
    if (pid == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::unsetenv("MOX_REMOTE");
      ::unsetenv("MOX_NODE_TOKEN");
      std::freopen(out.c_str(), "w", stdout);
      std::freopen((out.string() + ".err").c_str(), "w", stderr);
      ::execl(mox_bin.c_str(), mox_bin.c_str(), "remote", "logs", "--follow", std::to_string(job).c_str(), "-c",
              endpoint.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // The exit status, or -1 when it did not exit by itself.
  int wait() {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string text() const { return slurp(out); }
  std::string err() const { return slurp(out.string() + ".err"); }
  ~Follower() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
};

using srv_test::eventually;

std::string numbers(long from, long to) {
  std::string s;
  for (long i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

// The follower goes on past the node's 256 KiB ring: every step of the job is printed whole,
// where it used to stop growing once the ring was full.
TEST_F(RemoteCommands, FollowPrintsAllOutputPastTheRing) {
  const std::string c = " -c " + rw_->endpoint();
  const long job = job_id_of(
      run_mox("spawn --keep-stdin 'for k in 1 2 3 4 5; do read line; seq $((k*20000-19999)) $((k*20000)); done; exit 4'" + c).out);
  ASSERT_GT(job, 0);
  Follower f(job, rw_->endpoint(), work / "follow.out");
  for (long k = 1; k <= 5; ++k) {
    ASSERT_EQ(run_mox("send " + std::to_string(job) + " go" + c).status, 0);
    ASSERT_TRUE(eventually([&] { return contiguous_count(f.text()) == k * 20000; }))
        << "step " << k << ": the follower printed " << f.text().size() << " bytes";
  }
  EXPECT_EQ(f.wait(), 4);
  EXPECT_EQ(f.text(), numbers(1, 100000));
  EXPECT_EQ(f.err(), "");
}

// mux-stop from one client ends the jobs of every client, as it always did; the next multiplexer
// lists them, output and all, as ended by the stop, and a client that follows one of them is told
// so and ends with the stop's status, where it used to end with "no such mux job".
TEST_F(RemoteCommands, AMuxStopEndsEveryClientsJobsAndTheirFollowersAreTold) {
  const std::string c = " -c " + rw_->endpoint();
  const long seven = job_id_of(run_mox("spawn 'echo seven; exit 7'" + c).out);
  ASSERT_GT(seven, 0);
  ASSERT_TRUE(wait_job_state(c, seven, "exited:7"));
  // Not a job that reads its input: the stop closes that first, and the job could end by itself.
  const long job = job_id_of(run_mox("spawn 'echo waiting; exec sleep 600'" + c).out);
  ASSERT_GT(job, seven);
  Follower f(job, rw_->endpoint(), work / "stopped.out");
  ASSERT_TRUE(eventually([&] { return f.text() == "waiting\n"; })) << f.text() << f.err();
  auto stop = run_mox("mux-stop" + c);
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(f.wait(), 143) << f.err();
  EXPECT_EQ(f.text(), "waiting\n[mox] the multiplexer was stopped\n") << f.err();
  EXPECT_TRUE(wait_job_state(c, job, "exited:143"));
  EXPECT_TRUE(wait_job_state(c, seven, "exited:7"));
  EXPECT_EQ(run_mox("logs " + std::to_string(seven) + c).out, "seven\n");
  EXPECT_GT(job_id_of(run_mox("spawn 'true'" + c).out), job) << "a job id was given twice";
}

// A job that prints millions of bytes at once outruns any read of the node's 256 KiB ring; the
// node holds what a follower has yet to read, so the follower prints every byte of the burst,
// where it used to print a fraction of it between "not kept" markers.
TEST_F(RemoteCommands, FollowPrintsEveryByteOfABurstFarLargerThanTheRing) {
  const std::string c = " -c " + rw_->endpoint();
  const long job = job_id_of(
      run_mox("spawn --keep-stdin 'read a; echo ready; read b; echo set; read go; seq 1 1000000; exit 5'" + c).out);
  ASSERT_GT(job, 0);
  Follower f(job, rw_->endpoint(), work / "burst.out");
  ASSERT_EQ(run_mox("send " + std::to_string(job) + " a" + c).status, 0);
  ASSERT_TRUE(eventually([&] { return f.text() == "ready\n"; })) << f.text() << f.err();
  // "set" comes after the follower's first answer, so a read from its place in the output
  // brought it: the node knows where this follower is before the burst.
  ASSERT_EQ(run_mox("send " + std::to_string(job) + " b" + c).status, 0);
  ASSERT_TRUE(eventually([&] { return f.text() == "ready\nset\n"; })) << f.text() << f.err();
  ASSERT_EQ(run_mox("send " + std::to_string(job) + " go" + c).status, 0);
  EXPECT_EQ(f.wait(), 5) << f.err();
  const std::string text = f.text();
  EXPECT_EQ(text.find("not kept by the node"), std::string::npos) << "bytes were dropped";
  EXPECT_TRUE(text == "ready\nset\n" + numbers(1, 1000000)) << text.size() << " bytes: " << text.substr(0, 200);
  EXPECT_EQ(f.err(), "");
}

// Output the node dropped while the follower could not read is named, with its size, in its place:
// a follower that stops reading for a while holds at most what the node keeps for it.
TEST_F(RemoteCommands, FollowSaysHowMuchTheRingDropped) {
  const std::string c = " -c " + rw_->endpoint();
  // 9,766 lines of 4,096 bytes: more than the node holds for a follower, in few lines.
  const long job = job_id_of(run_mox("spawn --keep-stdin 'read a; echo ready; read b; x=$(head -c 4095 /dev/zero | "
                                     "tr \"\\\\0\" x); yes $x | head -n 9766; echo done; read c'" + c).out);
  ASSERT_GT(job, 0);
  Follower f(job, rw_->endpoint(), work / "gap.out");
  ASSERT_EQ(run_mox("send " + std::to_string(job) + " a" + c).status, 0);
  ASSERT_TRUE(eventually([&] { return f.text() == "ready\n"; })) << f.text();
  std::string burst;
  for (int i = 0; i < 9766; ++i) burst += std::string(4095, 'x') + "\n";
  burst += "done\n";
  ASSERT_EQ(::kill(f.pid, SIGSTOP), 0);
  ASSERT_EQ(run_mox("send " + std::to_string(job) + " b" + c).status, 0);
  const std::string bytes_col = "\t" + std::to_string(6 + burst.size()) + "\t";
  EXPECT_TRUE(eventually([&] { return run_mox("jobs --tsv" + c).out.find(bytes_col) != std::string::npos; }));
  ASSERT_EQ(::kill(f.pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return f.text().ends_with("done\n"); })) << f.text().substr(0, 200);
  ASSERT_EQ(run_mox("send " + std::to_string(job) + " --eof c" + c).status, 0);
  EXPECT_EQ(f.wait(), 0);

  // The follower's read may have been on its way when it stopped: the first of the burst can come
  // before the marker. Then the marker, then the output from where the dropped part ends.
  const std::string text = f.text();
  ASSERT_TRUE(text.starts_with("ready\n")) << text.substr(0, 200);
  const std::string opening = "[\u2026 ";
  const auto at = text.find(opening);
  ASSERT_NE(at, std::string::npos) << "no marker";
  const std::string before = text.substr(6, at - 6);
  EXPECT_TRUE(burst.starts_with(before)) << "what came before the marker is not the burst's start";
  const long dropped = std::strtol(text.c_str() + at + opening.size(), nullptr, 10);
  const std::string marker = opening + std::to_string(dropped) + " bytes not kept by the node]\n";
  ASSERT_EQ(text.substr(at, marker.size()), marker) << text.substr(at, 200);
  ASSERT_GT(dropped, 0);
  ASSERT_LT(before.size() + static_cast<std::size_t>(dropped), burst.size());
  EXPECT_EQ(text.substr(at + marker.size()), burst.substr(before.size() + static_cast<std::size_t>(dropped)))
      << "what follows the marker is the output from where the dropped part ends";
}

// A node reached over SSH runs its jobs under a daemon that can replace its own executable. The
// ssh client is a stand-in that runs the remote command here, under a home of its own.
struct Ssh_node {
  fs::path home, root, ssh;
  std::vector<std::pair<std::string, std::string>> env;
  explicit Ssh_node(const fs::path& dir) : home(dir / "remote-home"), root(dir / "ssh-root"), ssh(dir / "fake-ssh") {
    fs::create_directories(home);
    fs::create_directories(root);
    // A client whose MOX_TEST_SSH_DOWN names a file that exists finds the host unreachable.
    std::ofstream(ssh) << "#!/bin/sh\n"
                       << "if [ -n \"$MOX_TEST_SSH_DOWN\" ] && [ -e \"$MOX_TEST_SSH_DOWN\" ]; then\n"
                       << "  echo refused >> \"$MOX_TEST_SSH_DOWN.log\"; exit 255\nfi\n"
                       << "for last; do :; done\ncd / && HOME='" << home.string()
                       << "' exec /bin/sh -c \"$last\" 2>>'" << (dir / "ssh.log").string() << "'\n";
    fs::permissions(ssh, fs::perms::owner_all);
    // A daemon left behind by a failed run goes by itself.
    env = {{"MOX_SSH_CMD", ssh.string()}, {"MOX_NODE_BIN", node_bin}, {"MOX_MUX_IDLE_TIMEOUT", "30"}};
  }
  std::string endpoint() const { return "ssh://me@localhost" + root.string(); }
  std::string prefix() const {
    std::string p = "env -u MOX_REMOTE -u MOX_NODE_TOKEN";
    for (const auto& [k, v] : env) p += " " + k + "=" + v;
    return p;
  }
  Remote_run mox(const std::string& args) const { return run_mox(args + " -c " + endpoint(), prefix()); }
  ~Ssh_node() { (void)mox("mux-stop"); }
};

// The same node program with other bytes: another build id.
std::string second_build(const fs::path& dir) {
  const fs::path b = dir / "mox-node-b";
  fs::copy_file(node_bin, b, fs::copy_options::overwrite_existing);
  std::ofstream(b, std::ios::app | std::ios::binary) << "second build";
  fs::permissions(b, fs::perms::owner_all);
  return b.string();
}

// An upgrade ends the follower's link on purpose, and the node may not be reachable at once: the
// follower dials again until it is and goes on where it was, to the job's end and its status,
// where it used to end at the first failed read with status 0.
TEST_F(RemoteCommands, FollowGoesOnAcrossAHotUpgradeOfTheNode) {
  Ssh_node node(work);
  const std::string newer = second_build(work);
  auto spawned = node.mox("spawn --keep-stdin 'read a; echo before; read b; echo after; exit 3'");
  ASSERT_EQ(spawned.status, 0) << spawned.err << slurp(work / "ssh.log");
  const long job = job_id_of(spawned.out);
  ASSERT_GT(job, 0);
  const fs::path down = work / "follower-ssh-down";
  auto env = node.env;
  env.emplace_back("MOX_TEST_SSH_DOWN", down.string());
  Follower f(job, node.endpoint(), work / "upgrade.out", env);
  ASSERT_EQ(node.mox("send " + std::to_string(job) + " a").status, 0);
  ASSERT_TRUE(eventually([&] { return f.text() == "before\n"; })) << f.text() << f.err();

  std::ofstream(down) << "down\n";
  auto up = node.mox("mux-upgrade -y --target-exe " + newer);
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.out.find("upgraded: true\n"), std::string::npos) << up.out;
  ASSERT_TRUE(eventually([&] { return !slurp(down.string() + ".log").empty(); })) << "the follower did not dial again";
  fs::remove(down);
  ASSERT_EQ(node.mox("send " + std::to_string(job) + " b").status, 0);
  EXPECT_EQ(f.wait(), 3) << f.err();
  EXPECT_EQ(f.text(), "before\nafter\n");
}

// A process that has not ended (a zombie has: it only waits for a parent to reap it).
bool running(long pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

long pid_in(const fs::path& file) {
  const std::string text = slurp(file);
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

// A daemon killed outright takes its jobs with it, hung up as a terminal's programs are, their
// children too; the next daemon of the session lists them as lost, where they used to run on
// with nothing left that could see or stop them.
TEST_F(RemoteCommands, KilledDaemonHangsItsJobsUpAndTheNextListsThemLost) {
  Ssh_node node(work);
  const long waiting = job_id_of(node.mox("spawn 'echo $$ > leader.pid; sleep 600 & echo $! > kid.pid; wait'").out);
  const long plain = job_id_of(node.mox("spawn 'sleep 600'").out);
  ASSERT_GT(waiting, 0);
  ASSERT_GT(plain, 0);
  ASSERT_TRUE(eventually([&] { return pid_in(node.root / "kid.pid") > 0 && pid_in(node.root / "leader.pid") > 0; }));
  const long leader = pid_in(node.root / "leader.pid");
  const long kid = pid_in(node.root / "kid.pid");
  auto status = node.mox("status");
  const auto at = status.out.find("mux_pid: ");
  ASSERT_NE(at, std::string::npos) << status.out << status.err;
  const long daemon = std::strtol(status.out.c_str() + at + 9, nullptr, 10);
  ASSERT_GT(daemon, 1);
  ASSERT_TRUE(running(leader) && running(kid));

  ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !running(leader) && !running(kid); }))
      << "the job's shell or its child outlived the daemon";

  auto jobs = node.mox("jobs --tsv");
  ASSERT_EQ(jobs.status, 0) << jobs.err;
  for (long id : {waiting, plain})
    EXPECT_NE(jobs.out.find(std::to_string(id) + "\texited:-1\t"), std::string::npos) << jobs.out;
  auto logs = node.mox("logs " + std::to_string(plain));
  EXPECT_NE(logs.out.find("ended without handing it over; 2 job(s) were lost with it\n"), std::string::npos)
      << logs.out;
  // New jobs take numbers of their own.
  const long next = job_id_of(node.mox("spawn 'true'").out);
  EXPECT_GT(next, std::max(waiting, plain));
}

// Jobs that had ended when the daemon was killed stay listed by the next one with the status they
// ended with, and no job id is given twice within the session, where the finished jobs vanished
// and the next job took the number of one of them.
TEST_F(RemoteCommands, KilledDaemonsFinishedJobsStayListedAndTheirIdsTaken) {
  Ssh_node node(work);
  auto state_of = [&](long id) {
    const std::string jobs = node.mox("jobs --tsv").out;
    const std::string head = std::to_string(id) + "\t";
    for (size_t at = 0; (at = jobs.find(head, at)) != std::string::npos; at += head.size())
      if (at == 0 || jobs[at - 1] == '\n') return jobs.substr(at + head.size(), jobs.find('\t', at + head.size()) - at - head.size());
    return std::string();
  };
  const long ok = job_id_of(node.mox("spawn 'echo fine'").out);
  const long seven = job_id_of(node.mox("spawn 'echo seven; exit 7'").out);
  const long running = job_id_of(node.mox("spawn 'sleep 600'").out);
  ASSERT_GT(ok, 0);
  ASSERT_GT(seven, ok);
  ASSERT_GT(running, seven);
  ASSERT_TRUE(eventually([&] { return state_of(ok) == "exited:0" && state_of(seven) == "exited:7"; }))
      << node.mox("jobs --tsv").out;
  auto status = node.mox("status");
  const auto at = status.out.find("mux_pid: ");
  ASSERT_NE(at, std::string::npos) << status.out << status.err;
  const long daemon = std::strtol(status.out.c_str() + at + 9, nullptr, 10);
  ASSERT_GT(daemon, 1);
  ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGKILL), 0);

  EXPECT_EQ(state_of(ok), "exited:0");
  EXPECT_EQ(state_of(seven), "exited:7");
  EXPECT_EQ(state_of(running), "exited:-1");
  auto logs = node.mox("logs " + std::to_string(seven));
  EXPECT_NE(logs.out.find("kept this job's output ended without handing it over (exit 7)\n"), std::string::npos)
      << logs.out;
  const long next = job_id_of(node.mox("spawn 'true'").out);
  EXPECT_GT(next, running) << "a job id was given twice";
  EXPECT_NE(node.mox("logs " + std::to_string(ok)).out.find("without handing it over"), std::string::npos)
      << "logs of an old id show another job";
}

int sh(const std::string& cmd) {
  const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A network namespace joined to this one by a veth pair, with its own address.
struct Remote_netns {
  std::string name, host_if, ns_if, host_ip, ns_ip;
  bool made = false;
  Remote_netns() {
    const int n = static_cast<int>(::getpid() % 200) + 20;
    name = "moxnc" + std::to_string(::getpid());
    host_if = "mxh" + std::to_string(::getpid() % 100000);
    ns_if = "mxn" + std::to_string(::getpid() % 100000);
    host_ip = "10.231." + std::to_string(n) + ".1";
    ns_ip = "10.231." + std::to_string(n) + ".2";
    made = sh("ip netns add " + name) == 0 &&
           sh("ip link add " + host_if + " type veth peer name " + ns_if) == 0 &&
           sh("ip link set " + ns_if + " netns " + name) == 0 && sh("ip addr add " + host_ip + "/24 dev " + host_if) == 0 &&
           sh("ip link set " + host_if + " up") == 0 &&
           sh(enter() + " ip addr add " + ns_ip + "/24 dev " + ns_if) == 0 &&
           sh(enter() + " ip link set " + ns_if + " up") == 0 && sh(enter() + " ip link set lo up") == 0;
  }
  // nsenter rather than `ip netns exec`, which also remounts /sys and cannot inside a chroot.
  std::string enter() const { return "nsenter --net=/run/netns/" + name; }
  ~Remote_netns() {
    sh("ip link del " + host_if);
    sh("ip netns del " + name);
  }
};

TEST(RemoteCommandsAcrossANetwork, CommandsReachANodeInAnotherNetworkNamespace) {
  if (!fs::exists(node_bin) || !fs::exists(mox_bin)) GTEST_SKIP() << "mox and mox-node are not built";
  Remote_netns ns;
  if (!ns.made) GTEST_SKIP() << "cannot create a network namespace with a veth pair here (needs ip netns, nsenter and CAP_NET_ADMIN)";
  work = fs::path(MOX_BINARY_DIR) / "test_artifacts/remote_cmds/netns";
  fs::remove_all(work);
  Mox_test::remove_when_passed(work);
  fs::create_directories(work / "node");
  std::ofstream(work / "node/a.txt") << "across\n";
  const int port = 4700 + static_cast<int>(::getpid() % 1000);
  const std::string listen = ns.ns_ip + ":" + std::to_string(port);
  const pid_t server = ::fork();
  if (server == 0) {
    const std::string log = (work / "node.log").string();
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    const std::string net = "--net=/run/netns/" + ns.name;
    ::execlp("nsenter", "nsenter", net.c_str(), node_bin.c_str(), "serve", "--listen", listen.c_str(), "--token",
             remote_token, "--root", (work / "node").c_str(), "--writable", nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reap{server};
  const std::string c = " -c tcp://" + std::string(remote_token) + "@" + listen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run_mox("cat a.txt" + c).status != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

  struct Case {
    std::string args;
    int status;
    std::string out_has;
  };
  const std::vector<Case> cases = {
      {"cat a.txt", 0, "across\n"},
      {"put b.txt --body sent", 0, "put 4 bytes \u2192 " + listen + ":b.txt\n"},
      {"exec 'cat b.txt; exit 5'", 5, "sent"},
      {"status", 0, "endpoint: " + listen + "\n"},
      {"jobs --tsv", 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto r = run_mox(k.args + c);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_NE(r.out.find(k.out_has), std::string::npos) << r.out;
  }
  auto spawned = run_mox("spawn 'echo far; exit 4'" + c);
  const long job = job_id_of(spawned.out);
  ASSERT_GT(job, 0) << spawned.err;
  ASSERT_TRUE(wait_job_state(c, job, "exited:4"));
  auto logs = run_mox("logs " + std::to_string(job) + c);
  EXPECT_EQ(logs.status, 4);
  EXPECT_EQ(logs.out, "far\n");
  EXPECT_EQ(slurp(work / "node/b.txt"), "sent");
}

}  // namespace

// The node runs the prompt through its own agent command line: a stand-in `claude` on the node's
// search path that echoes what it was given and fails when asked to.
TEST_F(RemoteCommands, AgentAnswersThroughTheNodesAgentCommandLine) {
  const fs::path bin = work / "agent_bin";
  fs::create_directories(bin);
  {
    std::ofstream f(bin / "claude");
    f << "#!/bin/sh\ninput=$(cat)\nprintf 'args %s in %s: %s' \"$*\" \"$(basename \"$PWD\")\" \"$input\"\n"
         "case \"$input\" in *fail*) exit 3;; esac\n";
  }
  fs::permissions(bin / "claude", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  fs::create_directories(work / "agent/sub");
  Remote_node node(work / "agent", true);
  ASSERT_TRUE(node.wait_ready());
  const std::string c = " -c " + node.endpoint();
  struct Case {
    std::string args;
    int status;
    std::string out;  // exact
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {"agent 'say hi' -p claude", 0, "args -p --output-format text in agent: say hi\n", ""},
      {"agent 'in sub' --provider claude --cwd sub", 0, "args -p --output-format text in sub: in sub\n", ""},
      {"agent 'please fail' -p claude", 3, "args -p --output-format text in agent: please fail\n", ""},
      {"agent 'x' -c " + ro_->endpoint(), 1, "",
       "mox remote agent error: mox-node started read-only (pass --writable to allow Janet execution)\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto r = run_mox(k.args + (k.args.find(" -c ") == std::string::npos ? c : ""));
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.out, k.out);
    EXPECT_NE(r.err.find(k.err_has), std::string::npos) << r.err;
  }
}
