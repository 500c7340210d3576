// `mox remote cp` between this machine and real `mox-node serve` processes: on loopback, and in a
// network namespace of its own when this machine allows one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "mox_node_cli/cp_cmd.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/copy_node.hpp"
#include "mox_node_srv/vfs/file_transfer.hpp"
#include "loopback_port.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"
#include "test_artifacts.hpp"

namespace fs = std::filesystem;
using namespace Mox_node_cli;

namespace {

using Mox_test_paths::node_bin;
using Mox_test_paths::mox_bin;
constexpr const char* cp_token = "c0ffeec0ffeec0ffeec0ffeec0ffee00";

fs::path work_dir() {
  const fs::path dir =
      fs::path(MOX_BINARY_DIR) / "test_artifacts/cp_cmd" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  Mox_test::remove_when_passed(dir);
  return dir;
}

using Mox_test::slurp;

// Joins the named network namespace; only for a freshly forked child.
bool enter_netns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
}

int run_status(const std::vector<std::string>& argv, const std::optional<std::string>& netns = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (netns && !enter_netns(*netns)) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

using Mox_test::free_port;

// A TCP node serving root, optionally inside a network namespace; it listens on host:port.
struct Cp_node {
  pid_t pid = -1;
  std::string host;
  int port = -1;
  Cp_node(const fs::path& root, std::string on_host = "127.0.0.1", const std::optional<std::string>& netns = std::nullopt)
      : host(std::move(on_host)) {
    port = free_port();
    const std::string listen = host + ":" + std::to_string(port);
    const std::string log = root.string() + ".log";
    pid = ::fork();
    if (pid == 0) {
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      if (netns && !enter_netns(*netns)) ::_exit(126);
      ::execl(node_bin.c_str(), node_bin.c_str(), "serve", "--listen", listen.c_str(), "--token", cp_token, "--root",
              root.c_str(), "--writable", nullptr);
      ::_exit(127);
    }
  }
  std::string endpoint() const { return "tcp://" + std::string(cp_token) + "@" + host + ":" + std::to_string(port); }
  // Waits for the listener by connecting as a client would.
  bool wait_ready() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto c = Node_rpc::connect_endpoint_direct({}, endpoint())) {
        c->first->close();
        return true;
      }
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return false;
      std::this_thread::yield();
    }
    return false;
  }
  ~Cp_node() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// One namespace joined to this one by a veth pair: the node's address inside.
class Cp_netns {
 public:
  Cp_netns() {
    const std::string id = std::to_string(::getpid() % 100000);
    name_ = "moxcp-" + id;
    outer_ = "mca" + id;
    inner_ = "mcb" + id;
    const int net = static_cast<int>(::getpid() % 250) + 1;
    inner_ip_ = "10.202." + std::to_string(net) + ".1";
    const std::string outer_ip = "10.202." + std::to_string(net) + ".2";
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (run_status({"ip", "netns", "add", name_}) != 0) {
      why_ = "cannot make a network namespace here";
      return;
    }
    made_ = true;
    if (run_status({"ip", "link", "add", outer_, "type", "veth", "peer", "name", inner_}) != 0 ||
        run_status({"ip", "link", "set", inner_, "netns", name_}) != 0 ||
        run_status({"ip", "addr", "add", outer_ip + "/30", "dev", outer_}) != 0 ||
        run_status({"ip", "link", "set", outer_, "up"}) != 0 ||
        run_status({"ip", "addr", "add", inner_ip_ + "/30", "dev", inner_}, name_) != 0 ||
        run_status({"ip", "link", "set", inner_, "up"}, name_) != 0 ||
        run_status({"ip", "link", "set", "lo", "up"}, name_) != 0)
      why_ = "cannot join the namespace with a veth pair";
  }
  ~Cp_netns() {
    if (!made_) return;
    run_status({"ip", "link", "del", outer_});
    run_status({"ip", "netns", "del", name_});
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  const std::string& inner_ip() const { return inner_ip_; }

 private:
  std::string name_, outer_, inner_, inner_ip_, why_;
  bool made_ = false;
};

struct Cp_run {
  int status = -1;
  std::string out, err;
};

// `mox remote cp ARGS` in dir, with the settings file of the test and no endpoint from outside.
Cp_run mox_cp(const fs::path& dir, const std::string& args) {
  static int n = 0;
  const fs::path o = dir / ("cp-out" + std::to_string(n) + ".txt");
  const fs::path e = dir / ("cp-err" + std::to_string(n++) + ".txt");
  const std::string cmd = "cd '" + dir.string() + "' && env -u MOX_REMOTE -u MOX_NODE_TOKEN MOX_SETTINGS_FILE='" +
                          (dir / "settings.cfg").string() + "' " + mox_bin + " remote cp " + args + " >" + o.string() +
                          " 2>" + e.string() + " </dev/null";
  Cp_run r;
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(o);
  r.err = slurp(e);
  return r;
}

void save_hosts(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& hosts) {
  auto s = Workspace_cfg::defaults();
  for (const auto& [alias, ep] : hosts) s.saved_hosts.push_back({alias, ep});
  Workspace_cfg::save((dir / "settings.cfg").string(), s);
}

// A tree of n files over nested directories with a few executables and one larger file.
void make_tree(const fs::path& root, int n) {
  for (int i = 0; i < n; ++i) {
    const fs::path p = root / ("d" + std::to_string(i % 10)) / ("e" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "file " << i << "\n" << std::string(std::size_t(i % 300), char('a' + i % 26));
    ::chmod(p.c_str(), i % 50 == 0 ? 0755 : 0644);
  }
  std::ofstream(root / "big.bin", std::ios::binary) << std::string(3 * 1024 * 1024 + 11, 'B');
  fs::create_directories(root / "empty-dir");
}

bool trees_equal(const fs::path& a, const fs::path& b) {
  return run_status({"diff", "-r", a.string(), b.string()}) == 0;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct Summary {
  long long files = -1, dirs = -1, bytes = -1, skipped = -1;
};
// The one line a successful copy prints, or nothing when the output is anything else.
std::optional<Summary> parse_summary(const std::string& out) {
  Summary s;
  double secs = 0;
  int used = 0;
  if (std::sscanf(out.c_str(), "copied %lld file(s), %lld dir(s), %lld bytes (%lld skipped) in %lfs\n%n", &s.files,
                  &s.dirs, &s.bytes, &s.skipped, &secs, &used) != 5 ||
      std::size_t(used) != out.size())
    return std::nullopt;
  const auto dot = out.rfind('.');
  if (dot == std::string::npos || out.size() - dot != 5) return std::nullopt;  // two decimals, "s", newline
  return s;
}

TEST(CpAddress, ParseRules) {
  using K = Cp_endpoint_kind;
  struct Case {
    std::string address;
    K kind;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"C:\\data", Cp_endpoint::Local{}, "C:\\data"},
      {"c:relative", Cp_endpoint::Local{}, "c:relative"},
      {"report.txt", Cp_endpoint::Local{}, "report.txt"},
      {"host:/etc/hosts", Cp_endpoint::Local{}, "host:/etc/hosts"},
      {":logs", Cp_endpoint::Default_remote{}, "logs"},
      {"remote:logs", Cp_endpoint::Default_remote{}, "logs"},
      {":", Cp_endpoint::Default_remote{}, ""},
      {"local: x", Cp_endpoint::Local{}, " x"},
      {"@local:", Cp_endpoint::Local{}, ""},
      {"@Build:src", Cp_endpoint::Alias{"build"}, "src"},
      {"@ build :src", Cp_endpoint::Alias{"build"}, "src"},
      {"@LOCAL:src", Cp_endpoint::Local{}, "src"},
      {"@build:", Cp_endpoint::Alias{"build"}, "."},
      {"@build:   ", Cp_endpoint::Alias{"build"}, "."},
      {"@build: b", Cp_endpoint::Alias{"build"}, " b"},
      {"@a:b:c", Cp_endpoint::Alias{"a:b"}, "c"},
      {"@:x", Cp_endpoint::Local{}, "@:x"},
      {"@nocolon", Cp_endpoint::Local{}, "@nocolon"},
      {"  @h:p  ", Cp_endpoint::Alias{"h"}, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto [kind, path] = parse_cp_address(c.address);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(path, c.path);
  }
}

TEST(CpAddress, EndpointResolution) {
  const fs::path dir = work_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The settings file keeps aliases in lower case; the address's name is lowered to meet them.
  save_hosts(dir, {{"Build", "tcp://t@build:1"}, {"other", "tcp://t@other:2"}});
  const std::string settings = (dir / "settings.cfg").string();
  ::unsetenv("MOX_REMOTE");
  Cli::Args none;
  none.set("root", {dir.string()});
  Cli::Args with_c = none;
  with_c.set("connect", {"tcp://t@given:3"});
  struct Case {
    std::string name;
    const Cli::Args* args;
    Cp_endpoint_kind kind;
    std::optional<Cp_side> side;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"local", &none, Cp_endpoint::Local{}, std::nullopt, ""},
      {"saved alias, any case", &none, Cp_endpoint::Alias{"build"}, Cp_side{"@build", "tcp://t@build:1"}, ""},
      {"saved alias wins over -c", &with_c, Cp_endpoint::Alias{"other"}, Cp_side{"@other", "tcp://t@other:2"}, ""},
      {"unsaved alias on -c", &with_c, Cp_endpoint::Alias{"x"}, Cp_side{"@x", "tcp://t@given:3"}, ""},
      {"unsaved alias, nothing else", &none, Cp_endpoint::Alias{"x"}, std::nullopt,
       "unknown host alias @x (connect/save it in +Settings or pass -c <endpoint>)"},
      {"default remote", &with_c, Cp_endpoint::Default_remote{}, Cp_side{"remote", "tcp://t@given:3"}, ""},
      {"no default remote", &none, Cp_endpoint::Default_remote{}, std::nullopt, std::string(msg_cp_no_endpoint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_cp_endpoint(*c.args, c.kind, settings);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.side);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

class CpTwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(node_bin) || !fs::exists(mox_bin)) GTEST_SKIP() << "mox and mox-node are not built";
    dir = work_dir();
    fs::remove_all(dir);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    a = std::make_unique<Cp_node>(dir / "a");
    b = std::make_unique<Cp_node>(dir / "b");
    ASSERT_TRUE(a->wait_ready() && b->wait_ready()) << "the node servers did not start";
    save_hosts(dir, {{"NodeA", a->endpoint()}, {"nodeb", b->endpoint()}, {"alsoa", a->endpoint()}});
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }
  fs::path dir;
  std::unique_ptr<Cp_node> a, b;
};

TEST_F(CpTwoNodes, TreeTravelsLocalToRemoteToRemoteToLocal) {
  make_tree(dir / "tree", 2000);
  struct Leg {
    std::string args;
    fs::path lands;
  };
  const std::vector<Leg> legs = {
      {"tree @nodea:up/", dir / "a/up/tree"},
      {"@NodeA:up/tree @nodeb:mirror", dir / "b/mirror"},
      {"@nodeb:mirror back", dir / "back"},
  };
  for (const auto& leg : legs) {
    SCOPED_TRACE(leg.args);
    auto r = mox_cp(dir, leg.args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto sum = parse_summary(r.out);
    ASSERT_TRUE(sum) << r.out;
    EXPECT_EQ(sum->files, 2001);
    EXPECT_EQ(sum->skipped, 0);
    EXPECT_TRUE(trees_equal(dir / "tree", leg.lands));
    EXPECT_EQ(mode_of(leg.lands / "d0/e0/f0.txt"), 0755u) << "executable bits are kept";
    EXPECT_EQ(mode_of(leg.lands / "d1/e1/f1.txt"), 0644u);
    EXPECT_TRUE(fs::is_directory(leg.lands / "empty-dir"));
  }

  // Without modes every file lands 0644; with --no-overwrite nothing is rewritten.
  auto plain = mox_cp(dir, "--no-mode tree @nodeb:plain");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(mode_of(dir / "b/plain/d0/e0/f0.txt"), 0644u);
  std::ofstream(dir / "a/up/tree/d3/e3/f3.txt") << "changed on a";
  auto keep = mox_cp(dir, "-n tree @nodea:up/");
  ASSERT_EQ(keep.status, 0) << keep.err;
  auto sum = parse_summary(keep.out);
  ASSERT_TRUE(sum) << keep.out;
  EXPECT_EQ(sum->skipped, 2001);
  EXPECT_EQ(slurp(dir / "a/up/tree/d3/e3/f3.txt"), "changed on a");
}

TEST_F(CpTwoNodes, OptionsAndFailures) {
  make_tree(dir / "tree", 40);
  auto ex = mox_cp(dir, "-x e1 --exclude big.bin tree @nodea:ex");
  ASSERT_EQ(ex.status, 0) << ex.err;
  EXPECT_FALSE(fs::exists(dir / "a/ex/d1/e1"));
  EXPECT_FALSE(fs::exists(dir / "a/ex/big.bin"));
  EXPECT_TRUE(fs::exists(dir / "a/ex/d2/e2/f2.txt"));

  // Two aliases of one endpoint reach the same files: copying a file onto itself is refused.
  std::ofstream(dir / "a/self.txt") << "me";
  auto same = mox_cp(dir, "@nodea:self.txt @alsoa:self.txt");
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, "mox remote cp error: source and destination are the same file: self.txt\n");
  EXPECT_EQ(slurp(dir / "a/self.txt"), "me");

  struct Case {
    std::string args;
    int status;
    std::string err;
  };
  const int dead_port = free_port();
  const std::vector<Case> cases = {
      {"nope @nodea:x", 1, "mox remote cp error: source not found: nope\n"},
      {":x y", 2, "mox remote cp: " + std::string(msg_cp_no_endpoint) + "\n"},
      {"@ghost:x y", 2, "mox remote cp: unknown host alias @ghost (connect/save it in +Settings or pass -c <endpoint>)\n"},
      {"-c tcp://" + std::string(cp_token) + "@127.0.0.1:" + std::to_string(dead_port) + " :x y", 2,
       "mox remote cp: failed connecting to remote (tcp://127.0.0.1:" + std::to_string(dead_port) + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = mox_cp(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // A local-to-local copy needs no endpoint at all.
  auto local = mox_cp(dir, "tree/big.bin @local:copied.bin");
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(fs::file_size(dir / "copied.bin"), 3u * 1024 * 1024 + 11);
}

// Local paths are this machine's own: ".." climbs out of the current directory on either side,
// and a trailing separator still copies into the directory.
TEST_F(CpTwoNodes, LocalPathsClimbOutOfTheCurrentDirectory) {
  const fs::path work = dir / "work";
  fs::create_directories(work);
  fs::create_directories(dir / "into");
  save_hosts(work, {{"nodea", a->endpoint()}});
  std::ofstream(dir / "up.txt") << "from above";
  make_tree(dir / "uptree", 5);
  struct Leg {
    std::string args;
    fs::path lands;
  };
  const std::vector<Leg> legs = {
      {"../up.txt @nodea:got.txt", dir / "a/got.txt"},
      {"@nodea:got.txt ../down.txt", dir / "down.txt"},
      {"@nodea:got.txt ../into/", dir / "into/got.txt"},
      {"../uptree @nodea:t", dir / "a/t/d1/e1/f1.txt"},
      {"@nodea:t/d1 sub/../../back", dir / "back/e1/f1.txt"},
  };
  for (const auto& leg : legs) {
    SCOPED_TRACE(leg.args);
    auto r = mox_cp(work, leg.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(leg.lands));
  }
  EXPECT_EQ(slurp(dir / "down.txt"), "from above");
}

// The engine over a real node connection, cancelled while a file is in flight.
TEST_F(CpTwoNodes, CancelMidCopyLeavesNoPartialTarget) {
  std::ofstream(dir / "first.txt") << "first";
  std::ofstream(dir / "huge.bin", std::ios::binary) << std::string(16 * 1024 * 1024, 'h');
  auto conn = Node_rpc::connect_endpoint_direct({}, a->endpoint());
  ASSERT_TRUE(conn);
  std::shared_ptr<Node_rpc::NodeClient> client(std::move(conn->first));
  auto local = File_transfer::local_ops(dir.string());
  auto remote = File_transfer::remote_ops("@nodea", File_transfer::direct_runner(), Node_rpc::copy_node(client));
  std::atomic<bool> cancel{false};
  auto r = File_transfer::copy_many(
      &cancel,
      [&](const File_transfer::CopyProgress& p) {
        // The small file is in and the first blocks of the big one are on the node when the user
        // cancels (the two travel side by side).
        if (p.current_path == "in/huge.bin" && p.done_files >= 1 && p.done_bytes > 5) cancel = true;
      },
      File_transfer::default_copy_options, local, {"first.txt", "huge.bin"}, remote, "in");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->phase, "cancelled");
  EXPECT_EQ(slurp(dir / "a/in/first.txt"), "first");
  EXPECT_FALSE(fs::exists(dir / "a/in/huge.bin"));
  for (auto& e : fs::directory_iterator(dir / "a/in"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".mox.")) << e.path();
  remote.close();
  local.close();
  client->close();
}

// Bytes that differ at every offset, so that a block landing in the wrong place shows.
std::string patterned(std::size_t n, unsigned salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u + salt) >> 13);
  return s;
}

// A file of many blocks (its size no multiple of one) and a tree of many small files, up to the
// node and back down, byte for byte.
TEST_F(CpTwoNodes, BigFileAndManySmallFilesBothWays) {
  const std::string big = patterned(37 * 524'288 + 4097, 7);
  std::ofstream(dir / "big.bin", std::ios::binary) << big;
  for (int i = 0; i < 1500; ++i) {
    const fs::path p = dir / "small" / ("d" + std::to_string(i % 12)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << patterned(std::size_t(1024 + (i * 733) % 7168), unsigned(i));
  }
  struct Leg {
    std::string args;
    fs::path big_lands, tree_lands;
  };
  const std::vector<Leg> legs = {
      {"big.bin @nodea:up/", dir / "a/up/big.bin", {}},
      {"@nodea:up/big.bin down.bin", dir / "down.bin", {}},
      {"small @nodea:up/", {}, dir / "a/up/small"},
      {"@nodea:up/small down-small", {}, dir / "down-small"},
  };
  for (const auto& leg : legs) {
    SCOPED_TRACE(leg.args);
    auto r = mox_cp(dir, leg.args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(parse_summary(r.out)) << r.out;
    if (!leg.big_lands.empty()) {
      EXPECT_TRUE(slurp(leg.big_lands) == big) << "the big file differs";
    }
    if (!leg.tree_lands.empty()) {
      EXPECT_TRUE(trees_equal(dir / "small", leg.tree_lands));
    }
  }
}

// A tree cancelled part way: every file under its own name is whole, the rest are not there, and
// no temporary file is left. The cancel comes once a quarter is in, as the groups of small files
// already on their way (two dozen of them) still land.
TEST_F(CpTwoNodes, TreeCancelledHalfWayLeavesOnlyWholeFiles) {
  constexpr int n = 400;
  for (int i = 0; i < n; ++i) {
    const fs::path p = dir / "many" / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << patterned(std::size_t(3000 + i * 997 % 200'000), unsigned(i));
  }
  auto conn = Node_rpc::connect_endpoint_direct({}, a->endpoint());
  ASSERT_TRUE(conn);
  std::shared_ptr<Node_rpc::NodeClient> client(std::move(conn->first));
  auto local = File_transfer::local_ops(dir.string());
  auto remote = File_transfer::remote_ops("@nodea", File_transfer::direct_runner(), Node_rpc::copy_node(client));
  std::atomic<bool> cancel{false};
  auto r = File_transfer::copy_many(
      &cancel, [&](const File_transfer::CopyProgress& p) { if (p.done_files >= n / 4) cancel = true; },
      File_transfer::default_copy_options, local, {"many"}, remote, "half/");
  remote.close();
  local.close();
  client->close();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->phase, "cancelled");
  int whole = 0;
  for (auto& e : fs::recursive_directory_iterator(dir / "a/half")) {
    const auto name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".mox.")) << e.path();
    if (!e.is_regular_file()) continue;
    ++whole;
    EXPECT_TRUE(slurp(e.path()) == slurp(dir / fs::relative(e.path(), dir / "a/half"))) << e.path();
  }
  EXPECT_GE(whole, n / 4);
  EXPECT_LT(whole, n);
}

// On a terminal the copy draws a progress line on standard error, redrawn in place and taken away
// before the summary; the summary on standard output stays the one line it always was.
TEST_F(CpTwoNodes, ProgressLineOnlyOnATerminal) {
  std::ofstream(dir / "p.bin", std::ios::binary) << patterned(9 * 524'288, 3);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << "no pseudo-terminal here";
  const fs::path out = dir / "tty-out.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::dup2(slave, 2);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::setenv("MOX_SETTINGS_FILE", (dir / "settings.cfg").c_str(), 1);
    ::unsetenv("MOX_REMOTE");
    ::execl(mox_bin.c_str(), mox_bin.c_str(), "remote", "cp", (dir / "p.bin").c_str(), "@nodea:p.bin", nullptr);
    ::_exit(127);
  }
  ::close(slave);
  std::string tty;
  char buf[4096];
  for (;;) {
    const ssize_t k = ::read(master, buf, sizeof buf);
    if (k <= 0) break;  // EIO once the child and its terminal are gone
    tty.append(buf, std::size_t(k));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << tty;
  EXPECT_NE(tty.find("\r"), std::string::npos) << tty;
  EXPECT_NE(tty.find("/1 files  "), std::string::npos) << tty;
  EXPECT_TRUE(tty.ends_with("\r\x1b[K")) << "the line is cleared at the end: " << tty;
  EXPECT_TRUE(parse_summary(slurp(out))) << slurp(out);

  // Not a terminal: nothing but the summary.
  auto plain = mox_cp(dir, "p.bin @nodea:p2.bin");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(parse_summary(plain.out)) << plain.out;
}

// Symbolic links are neither followed nor copied, nor are pipes: each is named on standard error
// and counted among the skipped, from a local tree and from a node's alike (the node's listing
// names what it does not serve).
TEST_F(CpTwoNodes, LinksAndPipesAreNamedNotCopied) {
  fs::create_directories(dir / "secret");
  std::ofstream(dir / "secret/key") << "outside the tree";
  for (const fs::path& root : {dir / "tree", dir / "a/src"}) {
    fs::create_directories(root / "sub");
    std::ofstream(root / "plain.txt") << "plain";
    std::ofstream(root / "sub/inner.txt") << "inner";
    fs::create_symlink(dir / "secret/key", root / "to-key");
    fs::create_directory_symlink(dir / "secret", root / "sub/to-dir");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  }
  struct Leg {
    std::string args;
    std::string shown;  // the source tree as the messages name it
    fs::path lands;
  };
  const std::vector<Leg> legs = {
      {"tree @nodea:up/", "tree", dir / "a/up/tree"},
      {"@nodea:src down", "src", dir / "down"},
  };
  for (const auto& leg : legs) {
    SCOPED_TRACE(leg.args);
    auto r = mox_cp(dir, leg.args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto sum = parse_summary(r.out);
    ASSERT_TRUE(sum) << r.out;
    EXPECT_EQ(sum->skipped, 3);
    for (const std::string& named : {leg.shown + "/to-key (symbolic link)", leg.shown + "/sub/to-dir (symbolic link)",
                                     leg.shown + "/pipe (not a regular file)"})
      EXPECT_NE(r.err.find("mox remote cp: not copied: " + named + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(leg.lands / "plain.txt"), "plain");
    EXPECT_EQ(slurp(leg.lands / "sub/inner.txt"), "inner");
    for (const char* gone : {"to-key", "sub/to-dir", "pipe"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(leg.lands / gone))) << gone;
  }
}

bool staged(const fs::path& p) { return p.filename().string().starts_with(".mox."); }

// The regular files under root, staged ones among them.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}
std::size_t landed_under(const fs::path& root) {
  const auto all = files_under(root);
  return std::size_t(std::ranges::count_if(all, [](const fs::path& p) { return !staged(p); }));
}

// A copy of 5,000 files stopped half way by a signal: the node is held still (SIGSTOP) once part
// of the tree is there, so that the copy is surely mid-way when the signal comes, then let go.
// Whatever lies under its own name is whole. An interrupted copy also takes its temporary files
// away; a killed one cannot, and leaves only those.
TEST_F(CpTwoNodes, TreeOf5000FilesStoppedBySignalLeavesOnlyWholeFiles) {
  constexpr int n = 5000;
  for (int i = 0; i < n; ++i) {
    const fs::path p = dir / "big-tree" / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << patterned(std::size_t(1024 + (i * 7919) % 7169), unsigned(i));
  }
  struct Case {
    int sig;
    bool temporaries_cleared;
  };
  for (const auto& c : {Case{SIGINT, true}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(c.sig);
    const fs::path lands = dir / "a" / ("stopped" + std::to_string(c.sig));
    const fs::path err = dir / ("stopped-err" + std::to_string(c.sig) + ".txt");
    const std::string to = "@nodea:" + lands.filename().string();
    const std::string from = (dir / "big-tree").string();
    const std::string settings = (dir / "settings.cfg").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::setenv("MOX_SETTINGS_FILE", settings.c_str(), 1);
      ::unsetenv("MOX_REMOTE");
      ::execl(mox_bin.c_str(), mox_bin.c_str(), "remote", "cp", from.c_str(), to.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The node is stopped as soon as a fifth of the files have landed.
    bool held = false;
    std::size_t landed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      landed = landed_under(lands);
      if (landed >= n / 5) {
        ::kill(a->pid, SIGSTOP);
        held = true;
        break;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    }
    landed = landed_under(lands);
    ::kill(pid, c.sig);
    if (held) ::kill(a->pid, SIGCONT);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(held) << "the copy ended before the node could be held";
    ASSERT_LT(landed, std::size_t(n)) << "the whole tree was there before the signal";
    if (c.sig == SIGINT) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << slurp(err);
      EXPECT_EQ(slurp(err), "mox remote cp error: cancelled\n");
    }
    std::size_t whole = 0, temporaries = 0;
    for (const auto& p : files_under(lands)) {
      if (staged(p)) {
        ++temporaries;
        continue;
      }
      ++whole;
      EXPECT_TRUE(slurp(p) == slurp(dir / "big-tree" / fs::relative(p, lands))) << p;
    }
    EXPECT_GE(whole, landed);
    EXPECT_LT(whole, std::size_t(n));
    if (c.temporaries_cleared) {
      EXPECT_EQ(temporaries, 0u);
    }
  }
}

TEST(CpNetns, NodeInAnotherNetworkNamespace) {
  if (!fs::exists(node_bin) || !fs::exists(mox_bin)) GTEST_SKIP() << "mox and mox-node are not built";
  Cp_netns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  const fs::path dir = work_dir();
  fs::remove_all(dir);
  fs::create_directories(dir / "far");
  Cp_node far(dir / "far", ns.inner_ip(), ns.name());
  ASSERT_TRUE(far.wait_ready()) << slurp(dir.string() + "/far.log");
  save_hosts(dir, {{"far", far.endpoint()}});
  make_tree(dir / "tree", 300);
  auto up = mox_cp(dir, "tree @far:t");
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(trees_equal(dir / "tree", dir / "far/t"));
  auto down = mox_cp(dir, "@far:t back");
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(trees_equal(dir / "tree", dir / "back"));
}

// The two sides of tests/tools/netns_pair.sh: namespaces joined through a path that delays every
// packet, held by processes whose ids name them.
class Delayed_pair {
 public:
  Delayed_pair(fs::path dir, int delay_ms) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      why_ = "the namespace pair needs root";
      return;
    }
    fs::create_directories(dir_);
    const std::string cmd = "bash " + MOX_SOURCE_DIR + "/tests/tools/netns_pair.sh up '" + dir_.string() + "' " +
                            std::to_string(delay_ms) + " >'" + (dir_ / "up.out").string() + "' 2>'" +
                            (dir_ / "up.err").string() + "'";
    const int st = std::system(cmd.c_str());
    up_ = true;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      why_ = "no namespace pair here: " + slurp(dir_ / "up.err");
      return;
    }
    std::istringstream in(slurp(dir_ / "up.out"));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const auto key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "A_PID") a_pid = std::stoi(value);
      if (key == "B_PID") b_pid = std::stoi(value);
      if (key == "B_IP") b_ip = value;
    }
    if (a_pid <= 0 || b_pid <= 0 || b_ip.empty()) why_ = "the pair printed no addresses";
  }
  ~Delayed_pair() {
    if (up_) (void)std::system(("bash " + MOX_SOURCE_DIR + "/tests/tools/netns_pair.sh down '" + dir_.string() + "'").c_str());
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  int a_pid = -1, b_pid = -1;
  std::string b_ip;

 private:
  fs::path dir_;
  std::string why_;
  bool up_ = false;
};

// argv started in the network namespace of ns_pid, its output going to out.
pid_t spawn_in(int ns_pid, const std::vector<std::string>& argv, const fs::path& out) {
  // Everything the child needs is made before the fork: it only calls what is safe there.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string ns = "/proc/" + std::to_string(ns_pid) + "/ns/net";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(o, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}
// The same, waited for: its exit status, or -1.
int run_in(int ns_pid, const std::vector<std::string>& argv, const fs::path& out) {
  const pid_t pid = spawn_in(ns_pid, argv, out);
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Trees and a file, up to a node across a path of about 11 ms round trip and back, over TCP and
// over QUIC, byte for byte: the windows and batches of the copy meet a real delay here.
TEST(CpDelayedPath, TreesAndAFileBothWaysOverTcpAndQuic) {
  if (!fs::exists(node_bin) || !fs::exists(mox_bin)) GTEST_SKIP() << "mox and mox-node are not built";
  const fs::path dir = work_dir();
  fs::remove_all(dir);
  Delayed_pair pair(dir / "pair", 5);
  if (!pair.ok()) GTEST_SKIP() << pair.why();
  for (int i = 0; i < 400; ++i) {
    const fs::path p = dir / "tree" / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << patterned(std::size_t(1024 + (i * 7919) % 7169), unsigned(i));
  }
  fs::create_directories(dir / "tree/nested/deeper");
  std::ofstream(dir / "tree/nested/deeper/leaf.txt") << "leaf";
  const std::string big = patterned(4 * 1024 * 1024 + 321, 11);
  std::ofstream(dir / "big.bin", std::ios::binary) << big;

  struct Case {
    std::string name;
    std::vector<std::string> serve;  // beyond the common options
    std::string scheme;
    std::vector<std::string> client;
  };
  const std::vector<Case> cases = {{"tcp", {}, "tcp", {}}, {"quic", {"--quic"}, "quic", {"--insecure"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / ("node-" + c.name);
    fs::create_directories(root);
    const std::string listen = pair.b_ip + ":" + std::to_string(20000 + ::getpid() % 20000);
    std::vector<std::string> serve = {node_bin, "serve", "--listen", listen, "--token", cp_token, "--root", root.string(),
                                      "--writable"};
    serve.insert(serve.end(), c.serve.begin(), c.serve.end());
    const pid_t node = spawn_in(pair.b_pid, serve, dir / ("node-" + c.name + ".log"));
    ASSERT_GT(node, 0);
    struct Stop {
      pid_t pid;
      ~Stop() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    } stop{node};
    const std::string ep = c.scheme + "://" + std::string(cp_token) + "@" + listen;
    auto remote = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {mox_bin, "remote"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.insert(argv.end(), {"-c", ep});
      argv.insert(argv.end(), c.client.begin(), c.client.end());
      return run_in(pair.a_pid, argv, dir / "last-run.txt");
    };
    bool ready = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !ready && std::chrono::steady_clock::now() < deadline;)
      ready = remote({"ls", "."}) == 0;
    ASSERT_TRUE(ready) << slurp(dir / ("node-" + c.name + ".log")) << slurp(dir / "last-run.txt");
    const std::vector<std::vector<std::string>> legs = {
        {"cp", (dir / "tree").string(), ":up/"},
        // Into directories that are not there yet: the tree's root is made with its parents.
        {"cp", (dir / "tree").string(), ":fresh/a/b/"},
        {"cp", (dir / "big.bin").string(), ":up/big.bin"},
        {"cp", ":up/tree", (dir / ("back-" + c.name)).string()},
        {"cp", ":up/big.bin", (dir / ("back-" + c.name + ".bin")).string()},
    };
    for (const auto& leg : legs) {
      ASSERT_EQ(remote(leg), 0) << leg[1] << " -> " << leg[2] << ": " << slurp(dir / "last-run.txt");
    }
    EXPECT_TRUE(trees_equal(dir / "tree", root / "up/tree"));
    EXPECT_TRUE(trees_equal(dir / "tree", root / "fresh/a/b/tree"));
    EXPECT_TRUE(trees_equal(dir / "tree", dir / ("back-" + c.name)));
    // A file where the tree wants a directory fails the copy and names that directory.
    fs::create_directories(root / "clash/tree");
    std::ofstream(root / "clash/tree/d3") << "in the way";
    EXPECT_EQ(remote({"cp", (dir / "tree").string(), ":clash/"}), 1);
    EXPECT_NE(slurp(dir / "last-run.txt").find("mkdir clash/tree/d3"), std::string::npos) << slurp(dir / "last-run.txt");
    EXPECT_EQ(slurp(root / "clash/tree/d3"), "in the way");
    EXPECT_TRUE(slurp(root / "up/big.bin") == big);
    EXPECT_TRUE(slurp(dir / ("back-" + c.name + ".bin")) == big);
  }
}

}  // namespace
