// `mox remote` against real `mox-node serve` processes on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string node_bin = MOX_BINARY_DIR "/bin/mox-node";
const std::string mox_bin = MOX_BINARY_DIR "/bin/mox";
// Each test runs in its own process (and in parallel with the others): one directory per test.
fs::path work;
constexpr const char* token = "0123456789abcdef0123456789abcdef";

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Tcp_node {
  pid_t pid = -1;
  int port = -1;
  Tcp_node(const fs::path& root, bool writable) {
    port = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string log = (root.parent_path() / (root.filename().string() + ".log")).string();
    pid = ::fork();
    if (pid == 0) {
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      if (writable)
        ::execl(node_bin.c_str(), node_bin.c_str(), "serve", "--listen", listen.c_str(), "--token", token, "--root",
                root.c_str(), "--writable", nullptr);
      else
        ::execl(node_bin.c_str(), node_bin.c_str(), "serve", "--listen", listen.c_str(), "--token", token, "--root",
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
  std::string endpoint() const { return "tcp://" + std::string(token) + "@127.0.0.1:" + std::to_string(port); }
  ~Tcp_node() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Run run_mox(const std::string& args, const std::string& prefix = "env -u MOX_REMOTE -u MOX_NODE_TOKEN") {
  static int n = 0;
  const fs::path o = work / ("out" + std::to_string(n) + ".txt");
  const fs::path e = work / ("err" + std::to_string(n++) + ".txt");
  const std::string cmd = prefix + " " + mox_bin + " remote " + args + " >" + o.string() + " 2>" + e.string() + " </dev/null";
  Run r;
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
    fs::create_directories(work / "rw/sub");
    fs::create_directories(work / "ro");
    std::ofstream(work / "rw/a.txt") << "hello\n";
    std::ofstream(work / "rw/k1023") << std::string(1023, 'x');
    std::ofstream(work / "rw/k1536") << std::string(1536, 'y');
    std::ofstream(work / "rw/empty");
    rw_ = std::make_unique<Tcp_node>(work / "rw", true);
    ro_ = std::make_unique<Tcp_node>(work / "ro", false);
    ASSERT_TRUE(rw_->wait_ready() && ro_->wait_ready()) << "the node servers did not start";
  }
  void TearDown() override {
    rw_.reset();
    ro_.reset();
  }
  std::unique_ptr<Tcp_node> rw_;
  std::unique_ptr<Tcp_node> ro_;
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
  EXPECT_EQ(status.out.find(token), std::string::npos) << "the token is never shown";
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

}  // namespace
