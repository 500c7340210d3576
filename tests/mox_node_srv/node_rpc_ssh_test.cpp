// Reaching a node through the system's ssh client: bundle classification and discovery, the
// ssh command line and remote scripts, and whole connects against a real sshd on a loopback
// port that serves a home directory of the test's own.
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "netns_fixture.hpp"
#include "srv_common_fixture.hpp"
#include "mox_native_core/native_core.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/hot_upgrade.hpp"
#include "mox_node_srv/node_rpc/node_bundle.hpp"
#include "mox_node_srv/node_rpc/ssh_connect.hpp"
#include "mox_node_srv/node_rpc/ssh_process.hpp"
#include "mox_node_srv/node_rpc/sys_sync.hpp"
#include "mox_node_srv/srv_common/home.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include "test_files.hpp"
#include "test_paths.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace Node_rpc;

namespace {

constexpr auto wait_limit = std::chrono::seconds(30);

struct Ssh_dir {
  fs::path path;
  Ssh_dir() {
    std::string tmpl = (fs::path(MOX_BINARY_DIR) / "tmp-ssh-XXXXXX").string();
    fs::create_directories(MOX_BINARY_DIR);
    path = ::mkdtemp(tmpl.data());
  }
  ~Ssh_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file_perms(const fs::path& p, std::string_view bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode);
}

using Mox_test::slurp;

constexpr auto exec_mode = fs::perms::owner_all;

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> store = args;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Exit status and standard output (standard error joined to it).
std::pair<int, std::string> run_output(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  if (rc != 0) return {-1, out};
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string elf_header(std::uint16_t machine) {
  std::string h(20, '\0');
  h.replace(0, 4, "\x7f" "ELF");
  h[18] = char(machine & 0xff);
  h[19] = char(machine >> 8);
  return h;
}

std::string macho_header(std::uint32_t cpu) {
  std::string h = "\xcf\xfa\xed\xfe";
  for (int i = 0; i < 4; ++i) h.push_back(char((cpu >> (8 * i)) & 0xff));
  return h;
}

// The children of this process running the given program, zombies included.
int children_named(std::string_view comm) {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string stat = slurp(d.path() / "stat");
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && stat.substr(open + 1, close - open - 1) == comm) ++n;
  }
  return n;
}

// Bytes the one ssh child of this process has read so far: what the SSH link carried.
std::optional<long long> ssh_child_rchar() {
  const std::string me = std::to_string(::getpid());
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string stat = slurp(d.path() / "stat");
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos || stat.substr(open + 1, close - open - 1) != "ssh")
      continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me) continue;
    std::istringstream io(slurp(d.path() / "io"));
    std::string key;
    long long value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
  }
  return std::nullopt;
}

int ssh_logs_in(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("mox_ssh_err_")) ++n;
  return n;
}

bool eventually(const std::function<bool()>& f) { return srv_test::eventually(f, wait_limit); }

TEST(NodeRpcSshBundles, SniffsPlatformFromContent) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* os;
    const char* arch;
  };
  const std::vector<Case> cases = {
      {"elf x86_64", elf_header(62), "linux", "x86_64"},
      {"elf aarch64", elf_header(183), "linux", "aarch64"},
      {"elf arm keeps fallback arch", elf_header(40), "linux", "fb-arch"},
      {"elf too short", elf_header(62).substr(0, 19), "fb-os", "fb-arch"},
      {"mach-o arm64", macho_header(0x0100000C), "darwin", "aarch64"},
      {"mach-o x86_64", macho_header(0x01000007), "darwin", "x86_64"},
      {"mach-o other cpu", macho_header(7), "darwin", "fb-arch"},
      {"pe", "MZ", "windows", "fb-arch"},
      {"script", "#!/bin/sh\n", "fb-os", "fb-arch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [os, arch] = sniff_binary_os_arch("fb-os", "fb-arch", c.bytes);
    EXPECT_EQ(os, c.os);
    EXPECT_EQ(arch, c.arch);
  }
}

TEST(NodeRpcSshBundles, DiscoveryKeepsOneBundlePerContentAndTheTableOrder) {
  Ssh_dir t;
  Env home("HOME", t.path.string());
  Env node_bin("MOX_NODE_BIN", std::nullopt);
  const fs::path dist = t.path / "dist";
  Env bundle_dir("MOX_NODE_BUNDLE_DIR", "  " + dist.string() + " ");
  const std::string arm_a = elf_header(183) + "first";
  const std::string arm_b = elf_header(183) + "second";
  write_file_perms(dist / "mox-node-linux-arm64", arm_b);
  write_file_perms(dist / "mox-node-linux-aarch64", arm_a);
  // A linux-named file holding a Mac binary is filed under the Mac.
  write_file_perms(dist / "mox-node-linux-x86_64", macho_header(0x0100000C) + "mac");
  // The same bytes under a second name and in the home's dist directory count once.
  write_file_perms(dist / "mox-node-darwin-arm64", macho_header(0x0100000C) + "mac");
  write_file_perms(t.path / ".cache/mox/dist/mox-node-macos-arm64", macho_header(0x0100000C) + "mac");
  write_file_perms(dist / "mox-node-freebsd-x86_64", "");  // empty files are skipped

  auto bundles = discover_node_bundles(std::nullopt);
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(bundles[0].bundle.os, "darwin");
  EXPECT_EQ(bundles[0].bundle.arch, "aarch64");
  EXPECT_EQ(read_bundle_bytes(bundles[1]).value_or(""), arm_a);
  EXPECT_EQ(read_bundle_bytes(bundles[2]).value_or(""), arm_b);
  const std::string h = Srv_common::blake3_hex(16, arm_a);
  EXPECT_EQ(bundles[1].bundle.hash16, h);
  EXPECT_EQ(bundles[1].bundle.rel_path, ".cache/mox/bin/mox-node-linux-aarch64-" + h);

  auto primary = primary_bundles_by_target(bundles);
  ASSERT_EQ(primary.size(), 2u);
  EXPECT_EQ(primary[1].hash16, h);
  auto staged = staged_tuples_of_bundles(bundles);
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[1].remote_path, "~/.cache/mox/bin/mox-node-linux-aarch64-" + h);

  // A given node binary comes first and falls back to the local platform.
  write_file_perms(t.path / "given", "#!/bin/sh\n");
  auto with_given = discover_node_bundles((t.path / "given").string());
  ASSERT_EQ(with_given.size(), 4u);
  const auto [los, larch] = Mox_native_core::host_os_arch();
  EXPECT_EQ(with_given[0].bundle.os, los);
  EXPECT_EQ(with_given[0].bundle.arch, larch);
}

// A bundle's hash is remembered by the file's identity, and only once the file has been left
// alone for a while: a file rewritten in place at once, to the same size, is hashed again. A
// remembered hash that does not fit the bytes never gets them uploaded under its name.
TEST(NodeRpcSshBundles, AHashIsRememberedOnlyForTheFileAsItWas) {
  Ssh_dir t;
  Env home("HOME", t.path.string());
  const fs::path f = t.path / "node";
  write_file_perms(f, elf_header(62) + "one");
  auto first = bundle_of_file("linux", "x86_64", f.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bundle.hash16, Srv_common::blake3_hex(16, elf_header(62) + "one"));
  std::ofstream(f, std::ios::binary | std::ios::in | std::ios::out) << elf_header(62) + "two";
  auto rewritten = bundle_of_file("linux", "x86_64", f.string());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->bundle.hash16, Srv_common::blake3_hex(16, elf_header(62) + "two"));
  EXPECT_EQ(read_bundle_bytes(*rewritten).value_or(""), elf_header(62) + "two");
  auto stale = read_bundle_bytes(*first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "local mox-node bundle " + f.string() + " changed or went away while connecting");

  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  write_file_perms(t.path / ".cache/mox/bundle-hashes",
             std::format("feedfacefeedface {} {} {} {} {} {}\n", st.st_dev, st.st_ino, st.st_size,
                         st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                         st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec, f.string()));
  auto remembered = bundle_of_file("linux", "x86_64", f.string());
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->bundle.hash16, "feedfacefeedface");
  EXPECT_FALSE(read_bundle_bytes(*remembered));
}

TEST(NodeRpcSshBundles, NeverTakesANodeFromTheWorkingDirectory) {
  Ssh_dir t;
  Env home("HOME", t.path.string());
  Env node_bin("MOX_NODE_BIN", std::nullopt);
  Env bundle_dir("MOX_NODE_BUNDLE_DIR", std::nullopt);
  for (const char* p : {"mox-node", "build/bin/mox-node", "build/mox-node", "bin/mox-node", "mox-node-linux-x86_64"})
    write_file_perms(t.path / p, elf_header(62) + "planted", exec_mode);
  const fs::path old = fs::current_path();
  fs::current_path(t.path);
  auto located = locate_local_mox_node_path();
  auto bundles = discover_node_bundles(std::nullopt);
  fs::current_path(old);
  EXPECT_FALSE(located) << *located;
  for (const auto& b : bundles) EXPECT_NE(read_bundle_bytes(b).value_or(""), elf_header(62) + "planted");
}

TEST(NodeRpcSshProcess, ProgramChoiceAndCommandLine) {
  {
    Env cmd("MOX_SSH_CMD", "/nonexistent/my-ssh");
    auto r = resolve_ssh_program(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(connect_error_text(r.error()), "OpenSSH client not found on PATH: /nonexistent/my-ssh");
    auto given = resolve_ssh_program("/bin/sh");
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, "/bin/sh");
  }
  SshEndpoint e;
  e.target = "me@box";
  e.port = 2222;
  const std::vector<std::string> expect = {"ssh", "-T", "-o", "IPQoS=lowdelay", "-o", "ConnectTimeout=10",
                                           "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3",
                                           "-p", "2222", "--", "me@box", "sh -c 'echo '\"'\"'hi'\"'\"''"};
  EXPECT_EQ(ssh_stdio_args("ssh", e, "echo 'hi'"), expect);
  e.port.reset();
  auto no_port = ssh_stdio_args("ssh", e, "true");
  EXPECT_EQ(std::ranges::count(no_port, std::string("-p")), 0);
}

TEST(NodeRpcSshScripts, ServeArgumentsAndRoots) {
  struct Case {
    const char* root;
    const char* session;
    bool read_only;
    std::optional<std::string> idle;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {".", "default", false, std::nullopt, "serve --stdio --root . --writable"},
      {"", "", true, std::nullopt, "serve --stdio --root ."},
      {"~", "default", false, std::nullopt, "serve --stdio --root \"$HOME\" --writable"},
      {"~/my proj", "work", false, std::nullopt, "serve --stdio --session 'work' --root \"$HOME\"/'my proj' --writable"},
      {"/srv/a'b", "default", true, "30", "serve --stdio --idle-timeout '30' --root '/srv/a'\"'\"'b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    Env idle("MOX_MUX_IDLE_TIMEOUT", c.idle);
    SshEndpoint e;
    e.target = "box";
    e.root = c.root;
    e.session = c.session;
    e.read_only = c.read_only;
    EXPECT_EQ(build_serve_args_sh(e), c.expect);
  }
}

// The remote scripts run by a real /bin/sh with a fake uname, and print the provisioning line.
TEST(NodeRpcSshScripts, BootstrapNormalisesThePlatformAndReportsThePathNode) {
  Ssh_dir t;
  struct Case {
    const char* s;
    const char* m;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"Linux", "amd64", "MOXP linux x86_64 "},
      {"Darwin", "arm64", "MOXP darwin aarch64 "},
      {"MINGW64_NT-10.0", "x86_64", "MOXP windows x86_64 "},
      {"CYGWIN_NT-10.0", "x86_64", "MOXP windows x86_64 "},
      {"FreeBSD", "amd64", "MOXP freebsd x86_64 "},
      {"linux-gnu", "aarch64", "MOXP linux aarch64 "},
      {"SunOS", "sparc64", "MOXP sunos sparc64 "},
  };
  SshEndpoint e;
  e.target = "box";
  NodeBundle b{"linux", "x86_64", "0123456789abcdef", ".cache/mox/bin/mox-node-linux-x86_64-0123456789abcdef"};
  const std::string script = build_optimistic_bootstrap_sh({b}, e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    write_file_perms(t.path / "bin/uname",
               std::format("#!/bin/sh\ncase \"$1\" in -s) echo '{}';; -m) echo '{}';; esac\n", c.s, c.m), exec_mode);
    const fs::path out = t.path / "out";
    const std::string cmd = std::format("HOME='{}' PATH='{}/bin:/usr/bin:/bin' /bin/sh -c \"$0\" > '{}'",
                                        t.path.string(), t.path.string(), out.string());
    ASSERT_EQ(run({"/bin/sh", "-c", cmd, script}), 0);
    EXPECT_EQ(slurp(out), std::string(c.expect) + "\n");
  }
  // A node on the remote PATH is named in the line.
  write_file_perms(t.path / "bin/mox-node", "#!/bin/sh\nexit 1\n", exec_mode);
  const fs::path out = t.path / "out";
  const std::string cmd = std::format("HOME='{}' PATH='{}/bin:/usr/bin:/bin' /bin/sh -c \"$0\" > '{}'",
                                      t.path.string(), t.path.string(), out.string());
  ASSERT_EQ(run({"/bin/sh", "-c", cmd, script}), 0);
  EXPECT_EQ(slurp(out), "MOXP sunos sparc64 " + (t.path / "bin/mox-node").string() + "\n");
  // A failing self-check in the checked start is reported on one line.
  write_file_perms(t.path / "bin/bad", "#!/bin/sh\necho 'bad\r\nabi' >&2\nexit 3\n", exec_mode);
  const std::string checked = build_checked_exec_sh("'" + (t.path / "bin/bad").string() + "'", e);
  ASSERT_EQ(run({"/bin/sh", "-c", std::format("/bin/sh -c \"$0\" > '{}'", out.string()), checked}), 0);
  EXPECT_EQ(slurp(out), "MOXF bad  abi\n");
}

// On Linux a warm start reads the platform from /proc: the cached node is started without a
// single uname, and only the provisioning line asks uname.
TEST(NodeRpcSshScripts, BootstrapStartsTheCachedNodeWithoutUname) {
  if (::access("/proc/sys/kernel/arch", R_OK) != 0) GTEST_SKIP() << "this kernel shows no /proc/sys/kernel/arch";
  Ssh_dir t;
  const auto [os, arch] = Mox_native_core::host_os_arch();
  NodeBundle b{os, arch, "0123456789abcdef", ".cache/mox/bin/mox-node-" + os + "-" + arch + "-0123456789abcdef"};
  const fs::path marker = t.path / "uname-ran";
  write_file_perms(t.path / "bin/uname", std::format("#!/bin/sh\n: > '{}'\necho SunOS\n", marker.string()), exec_mode);
  write_file_perms(t.path / b.rel_path, "#!/bin/sh\n[ \"$1\" = --self-check ] && exit 0\necho \"served $*\"\n", exec_mode);
  SshEndpoint e;
  e.target = "box";
  const std::string script = build_optimistic_bootstrap_sh({b}, e);
  const fs::path out = t.path / "out";
  const std::string cmd = std::format("HOME='{}' PATH='{}/bin:/usr/bin:/bin' /bin/sh -c \"$0\" > '{}'",
                                      t.path.string(), t.path.string(), out.string());
  ASSERT_EQ(run({"/bin/sh", "-c", cmd, script}), 0);
  EXPECT_EQ(slurp(out), "served serve --stdio --root . --writable\n");
  EXPECT_FALSE(fs::exists(marker));
  // Without a node to start, the line names uname's platform.
  fs::remove(t.path / b.rel_path);
  ASSERT_EQ(run({"/bin/sh", "-c", cmd, script}), 0);
  EXPECT_EQ(slurp(out), "MOXP sunos SunOS \n");
  EXPECT_TRUE(fs::exists(marker));
}

// A node speaking the old protocol cannot be built here: its link and the redials are fakes that
// record what was asked of them.
TEST(NodeRpcSshLegacyUpgrade, WithFakeOldNodeTriesEachStagedPathThenRedials) {
  struct Fake {
    std::vector<std::string> asked;
    int closed = 0;
  };
  auto make_link = [](Fake& f, bool legacy, std::string accepting) {
    auto l = std::make_shared<NodeLink>();
    l->legacy = legacy;
    l->send_and_recv = [&f, accepting](const Push_fn*, std::optional<int>, std::string_view req) -> std::string {
      f.asked.emplace_back(req);
      if (req.size() > 5 && req.substr(5) == accepting) return std::string(1, '\x7f');
      if (req.substr(5) == "broken") throw Lost_link("gone");
      return std::string("\xff\x02\x00\x00\x00no", 7);
    };
    l->close = [&f] { ++f.closed; };
    return l;
  };
  struct Case {
    const char* name;
    bool legacy;
    std::vector<std::string> paths;
    std::string accepting;  // the path the old node takes
    int legacy_redials;     // redials answering the old node before a new one (-1: never a new one, 99: all fail)
    std::vector<std::string> expect_asked;
    const char* expect;     // "same", "fresh", "legacy redial"
  };
  const Case cases[] = {
      {"a current node is left alone", false, {"/a"}, "/a", 0, {}, "same"},
      {"nothing staged", true, {}, "", 0, {}, "same"},
      {"every path refused or broken", true, {"/a", "broken"}, "", 0, {"/a", "broken"}, "same"},
      {"second path taken, old node answers twice", true, {"/a", "/b", "/c"}, "/b", 2, {"/a", "/b"}, "fresh"},
      {"no new node in time: an old one is taken", true, {"/a"}, "/a", -1, {"/a"}, "legacy redial"},
      {"no node at all: the closed link is kept", true, {"/a"}, "/a", 99, {"/a"}, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    Fake redialled;
    auto link = make_link(f, c.legacy, c.accepting);
    int redials = 0;
    Link_ptr last;
    Redial_fn redial = [&]() -> std::expected<Link_ptr, std::string> {
      ++redials;
      if (c.legacy_redials == 99) return std::unexpected(std::string("refused"));
      last = make_link(redialled, c.legacy_redials < 0 || redials <= c.legacy_redials, "");
      return last;
    };
    Link_ptr got = try_upgrade_legacy_conn(link, redial, c.paths);
    std::vector<std::string> asked;
    for (const auto& a : f.asked) {
      ASSERT_GE(a.size(), 5u);
      EXPECT_EQ(static_cast<std::uint8_t>(a[0]), 0x7e);
      asked.push_back(a.substr(5));
    }
    EXPECT_EQ(asked, c.expect_asked);
    const std::string_view expect = c.expect;
    if (expect == "same" || expect == "closed") {
      EXPECT_EQ(got, link);
      EXPECT_EQ(f.closed, expect == "closed" ? 1 : 0);
      if (expect == "same") {
        EXPECT_EQ(redials, 0);
      }
    } else {
      EXPECT_EQ(f.closed, 1);
      EXPECT_EQ(got, last);
      EXPECT_EQ(got->legacy, expect == "legacy redial");
      // Every old node answering in between was let go; the one taken stays open.
      EXPECT_EQ(redialled.closed, redials - 1);
      if (expect == "fresh") {
        EXPECT_EQ(redials, c.legacy_redials + 1);
      }
    }
  }
}

// A real sshd as this user on a loopback port, or on the address of a network namespace it runs
// in; the remote side gets its own HOME and PATH.
class Sshd {
 public:
  Ssh_dir dir;
  fs::path home, rbin, ssh_wrapper, tmp;
  int port = 0;
  std::string user;
  std::string addr;
  std::string skip;

  explicit Sshd(std::string address = "127.0.0.1", const std::optional<std::string>& netns = std::nullopt,
                std::string remote_env = "")
      : addr(std::move(address)) {
    home = dir.path / "home";
    rbin = dir.path / "rbin";
    tmp = dir.path / "tmp";
    fs::create_directories(home / "work");
    fs::create_directories(rbin);
    fs::create_directories(tmp);
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh") || !fs::exists("/usr/bin/ssh-keygen")) {
      skip = "OpenSSH server or client not installed";
      return;
    }
    if (::getuid() == 0) fs::create_directories("/run/sshd");
    const std::string d = dir.path.string();
    if (run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"}) != 0 ||
        run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"}) != 0) {
      skip = "ssh-keygen failed";
      return;
    }
    fs::copy_file(dir.path / "id.pub", dir.path / "authorized_keys");
    user = std::getenv("USER") ? std::getenv("USER") : (::getuid() == 0 ? "root" : "");
    port = free_port();
    write_file_perms(dir.path / "sshd_config",
               std::format("Port {0}\nListenAddress {5}\nHostKey {1}/host_key\nPidFile {1}/sshd.pid\n"
                           "AuthorizedKeysFile {1}/authorized_keys\nStrictModes no\nUsePAM no\n"
                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin yes\n"
                           "SetEnv HOME={2} PATH={3}:/usr/bin:/bin TMPDIR={4}{6}\n",
                           port, d, home.string(), rbin.string(), tmp.string(), addr,
                           remote_env.empty() ? "" : " " + remote_env));
    write_file_perms(dir.path / "ssh_config",
               std::format("Host *\n  HostName {1}\n  IdentityFile {0}/id\n  IdentitiesOnly yes\n"
                           "  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n"
                           "  BatchMode yes\n",
                           d, addr));
    ssh_wrapper = dir.path / "ssh";
    write_file_perms(ssh_wrapper, std::format("#!/bin/sh\nexec /usr/bin/ssh -F '{}/ssh_config' \"$@\"\n", d), exec_mode);
    proc_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-E", d + "/sshd.log", "-f",
                                                             d + "/sshd_config"},
                                    std::vector<std::string>{}, netns);
    if (proc_->pid < 0) {
      skip = "sshd did not start";
      return;
    }
    if (!eventually([&] { return ssh_true() || proc_->exited(); }) || proc_->exited())
      skip = "sshd did not accept the test key: " + slurp(dir.path / "sshd.log");
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::string endpoint() const { return std::format("ssh://{}@{}:{}/~/work", user, addr, port); }
  SshEndpoint ssh_endpoint() const {
    SshEndpoint e;
    e.target = user + "@" + addr;
    e.port = port;
    e.root = "~/work";
    return e;
  }
  bool ssh_true() const {
    return run({ssh_wrapper.string(), "-p", std::to_string(port), user + "@" + addr, "true"}) == 0;
  }

 private:
  std::unique_ptr<Child> proc_;
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int p = ntohs(a.sin_port);
    ::close(fd);
    return p;
  }
};

class NodeRpcSshConnect : public ::testing::Test {
 protected:
  virtual std::unique_ptr<Sshd> start_sshd() { return std::make_unique<Sshd>(); }

  void SetUp() override {
    if (!fs::exists(node_)) GTEST_SKIP() << "mox-node is not built";
    sshd_ = start_sshd();
    if (!sshd_->skip.empty()) GTEST_SKIP() << sshd_->skip;
    envs_.push_back(std::make_unique<Env>("HOME", (sshd_->dir.path / "local-home").string()));
    envs_.push_back(std::make_unique<Env>("TMPDIR", (sshd_->dir.path / "local-tmp").string()));
    fs::create_directories(sshd_->dir.path / "local-tmp");
    envs_.push_back(std::make_unique<Env>("MOX_NODE_BIN", node_));
    envs_.push_back(std::make_unique<Env>("MOX_NODE_BUNDLE_DIR", std::nullopt));
    envs_.push_back(std::make_unique<Env>("MOX_SSH_CMD", sshd_->ssh_wrapper.string()));
    envs_.push_back(std::make_unique<Env>("MOX_MUX_IDLE_TIMEOUT", "5"));
    envs_.push_back(std::make_unique<Env>("MOX_NO_QUIC", std::nullopt));
    write_file_perms(sshd_->home / "work/hello.txt", "over ssh");
  }

  void TearDown() override {
    if (HasFailure() && sshd_) std::fprintf(stderr, "sshd log:\n%s\n", slurp(sshd_->dir.path / "sshd.log").c_str());
  }

  std::expected<Connected, ConnectError> connect(std::optional<std::string> node_bin = std::nullopt) {
    Endpoint_opts o;
    o.node_bin = std::move(node_bin);
    return connect_endpoint_direct(o, sshd_->endpoint());
  }

  // A connect for a few requests, which stays on the ssh channel, with requests sent ahead.
  std::expected<Connected, ConnectError> connect_sending_ahead(std::vector<std::string> ahead) {
    Endpoint_opts o;
    o.lane = false;
    o.ahead = std::move(ahead);
    return connect_endpoint_direct(o, sshd_->endpoint());
  }

  // The connected node serves the remote root, then the ssh process and its log go away on close.
  // On the fast lane the ssh process stays beneath the QUIC link, and the endpoint stays the SSH one.
  void expect_serves_and_closes(Connected& c, std::string_view transport = "quic",
                                std::optional<SshEndpoint> e = std::nullopt) {
    auto r = read_file(*c.first, "hello.txt");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "over ssh");
    EXPECT_EQ(c.first->transport(), transport);
    EXPECT_EQ(c.first->endpoint(), format_ssh_endpoint(e.value_or(sshd_->ssh_endpoint())));
    EXPECT_TRUE(eventually([] { return children_named("ssh") == 1; })) << children_named("ssh");
    c.first->close();
    const fs::path logs = sshd_->dir.path / "local-tmp";
    EXPECT_TRUE(eventually([&] { return children_named("ssh") == 0 && ssh_logs_in(logs) == 0; }))
        << children_named("ssh") << " ssh children, " << ssh_logs_in(logs) << " logs";
  }

  fs::path cached_path() const {
    auto b = bundle_of_file("linux", "x86_64", node_);
    return sshd_->home / b->bundle.rel_path;
  }

  const std::string node_ = MOX_BINARY_DIR + "/bin/mox-node";
  std::unique_ptr<Sshd> sshd_;
  std::vector<std::unique_ptr<Env>> envs_;
};

TEST_F(NodeRpcSshConnect, UploadsOnceThenStartsTheCachedNode) {
  auto first = connect();
  ASSERT_TRUE(first) << connect_error_text(first.error());
  auto* up = std::get_if<Connect_report::Ssh_uploaded>(&first->second);
  ASSERT_NE(up, nullptr) << first->second.index();
  EXPECT_EQ(up->bytes, static_cast<std::int64_t>(fs::file_size(node_)));
  EXPECT_EQ("~/" + fs::relative(cached_path(), sshd_->home).string(), up->remote_path);
  EXPECT_EQ(fs::status(cached_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(slurp(cached_path()), slurp(node_));
  expect_serves_and_closes(*first);

  auto second = connect();
  ASSERT_TRUE(second) << connect_error_text(second.error());
  auto* cached = std::get_if<Connect_report::Ssh_cached>(&second->second);
  ASSERT_NE(cached, nullptr) << second->second.index();
  EXPECT_EQ(cached->remote_path, up->remote_path);
  // A redial starts the cached node again; it never uploads, so a missing binary stays missing.
  auto again = second->first->dial_fresh();
  ASSERT_TRUE(again && *again) << (again ? again->error() : "no dialer");
  (**again)->close();
  fs::rename(cached_path(), cached_path().string() + ".away");
  auto missing = second->first->dial_fresh();
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error(), "remote mox-node binary missing");
  fs::rename(cached_path().string() + ".away", cached_path());
  expect_serves_and_closes(*second);

  // A damaged cached binary fails its self-check and is replaced. It is swapped in by a rename,
  // as the node's daemon may still be running from the old file.
  write_file_perms(cached_path().string() + ".bad", "#!/bin/sh\nexit 1\n", exec_mode);
  fs::rename(cached_path().string() + ".bad", cached_path());
  auto third = connect();
  ASSERT_TRUE(third) << connect_error_text(third.error());
  EXPECT_TRUE(std::holds_alternative<Connect_report::Ssh_uploaded>(third->second)) << third->second.index();
  EXPECT_EQ(slurp(cached_path()), slurp(node_));
  expect_serves_and_closes(*third);
}

// A command sent with the hello, ahead of the node's greeting, runs once and its answer goes to
// the first call of it: on a warm connect the node runs it before the client asks; on the first
// connect the shell that reports the platform drops it, and the call sends it to the uploaded node.
TEST_F(NodeRpcSshConnect, ACommandSentAheadOfTheGreetingRunsOnceAndAnswersItsCall) {
  const std::string command = "echo ran >> ahead.log; echo answered";
  const auto request = Exec_req{".", command, ""}.encode();
  auto runs = [&] {
    std::ifstream f(sshd_->home / "work/ahead.log");
    std::string line;
    int n = 0;
    while (std::getline(f, line)) ++n;
    return n;
  };
  for (const bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm" : "first");
    auto c = connect_sending_ahead({request});
    ASSERT_TRUE(c) << connect_error_text(c.error());
    EXPECT_EQ(std::holds_alternative<Connect_report::Ssh_cached>(c->second), warm) << c->second.index();
    if (warm) {
      EXPECT_TRUE(eventually([&] { return runs() == 2; })) << "the node did not run what came ahead";
    }
    auto r = exec_command(*c->first, ".", command, "");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->output, "answered\n");
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(runs(), warm ? 2 : 1);
    expect_serves_and_closes(*c, "ssh");
  }
  // A request over the frame bound is not sent ahead, where it would end the link: its call
  // refuses it and the link serves on.
  const std::string huge(16 << 20, 'x');
  auto c = connect_sending_ahead({Exec_req{".", "cat", huge}.encode()});
  ASSERT_TRUE(c) << connect_error_text(c.error());
  auto refused = exec_command(*c->first, ".", "cat", huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("over the 16 MiB limit"), std::string::npos) << refused.error().text;
  expect_serves_and_closes(*c, "ssh");
}

// Which link carries the requests is seen from outside: a file read through a link on the node's
// QUIC listener passes the ssh process by, one read over SSH goes through it.
TEST_F(NodeRpcSshConnect, MovesToTheFastLaneUnlessQuicIsOffOrTheHostHasNoUdpAddress) {
  constexpr long long big = 2 << 20;
  write_file_perms(sshd_->home / "work/big.bin", std::string(big, 'q'));
  struct Case {
    const char* name;
    std::optional<std::string> no_quic_env;
    bool no_quic_flag;
    const char* host;  // ssh maps every name to the server's loopback address
    const char* transport;
  };
  const Case cases[] = {
      {"fast lane", std::nullopt, false, "127.0.0.1", "quic"},
      {"MOX_NO_QUIC=1", "1", false, "127.0.0.1", "ssh"},
      {"MOX_NO_QUIC other than 1", "yes", false, "127.0.0.1", "quic"},
      {"no-quic flag", std::nullopt, true, "127.0.0.1", "ssh"},
      {"a host name without an address", std::nullopt, false, "no-udp.invalid", "ssh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env("MOX_NO_QUIC", c.no_quic_env);
    Endpoint_opts o;
    o.no_quic = c.no_quic_flag;
    SshEndpoint e = sshd_->ssh_endpoint();
    e.target = sshd_->user + "@" + c.host;
    auto conn = connect_endpoint_direct(o, std::format("ssh://{}:{}/~/work", e.target, sshd_->port));
    ASSERT_TRUE(conn) << connect_error_text(conn.error());
    const auto before = ssh_child_rchar();
    ASSERT_TRUE(before);
    auto r = read_file(*conn->first, "big.bin");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(static_cast<long long>(r->size()), big);
    const auto through_ssh = *ssh_child_rchar() - *before;
    if (std::string_view(c.transport) == "quic") {
      EXPECT_LT(through_ssh, big / 8) << "the file came through the ssh process";
    } else {
      EXPECT_GT(through_ssh, big) << "the file did not come through the ssh process";
    }
    expect_serves_and_closes(*conn, c.transport, e);
  }
}

// `remote cp` over a real sshd, on the ssh channel itself and on the fast lane: a tree of small
// files and a file of many blocks up to the node and back, byte for byte, and `remote cat` of a
// file past the whole-file read limit.
TEST_F(NodeRpcSshConnect, CopiesTreesAndBigFilesBothWaysAndCatsPastTheReadLimit) {
  const fs::path local = sshd_->dir.path / "local";
  std::string big(9 * 1024 * 1024 + 4099, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  write_file_perms(local / "src/big.bin", big);
  for (int i = 0; i < 300; ++i)
    write_file_perms(local / "src" / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i)),
               std::string(std::size_t(1024 + i * 37 % 7000), char('a' + i % 26)));
  const auto same_tree = [](const fs::path& a, const fs::path& b) { return run({"/usr/bin/diff", "-r", a.string(), b.string()}) == 0; };
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  const Case cases[] = {{"ssh channel", {"--no-quic"}}, {"fast lane", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string up = std::string("up-") + (c.flags.empty() ? "lane" : "ssh");
    auto cp = [&](const std::string& from, const std::string& to) {
      std::vector<std::string> argv{node_, "remote", "cp", "--connect", sshd_->endpoint()};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      argv.push_back(from);
      argv.push_back(to);
      return run_output(argv);
    };
    auto there = cp((local / "src").string(), ":" + up + "/");
    ASSERT_EQ(there.first, 0) << there.second;
    EXPECT_TRUE(same_tree(local / "src", sshd_->home / "work" / up / "src"));
    auto back = cp(":" + up + "/src", (local / ("back-" + up)).string());
    ASSERT_EQ(back.first, 0) << back.second;
    EXPECT_TRUE(same_tree(local / "src", local / ("back-" + up)));

    std::vector<std::string> cat{node_, "remote", "cat", "--connect", sshd_->endpoint()};
    cat.insert(cat.end(), c.flags.begin(), c.flags.end());
    cat.push_back(up + "/src/big.bin");
    auto got = run_output(cat);
    EXPECT_EQ(got.first, 0);
    EXPECT_TRUE(got.second == big) << got.second.size() << " bytes, not " << big.size();
  }
}

// The node's copy of the system scripts follows the local ones: a script changed here reaches
// the node before the first request that may run one, and a node already in sync needs only the
// probe.
TEST_F(NodeRpcSshConnect, BringsTheNodesSystemScriptsUpToTheLocalOnes) {
  const std::string changed = "# changed on this machine\n(defn mux-main [& args] nil)\n";
  write_file_perms(sshd_->dir.path / "local-home/.mox/sys/mux.janet", changed);
  auto c = connect();
  ASSERT_TRUE(c) << connect_error_text(c.error());
  ASSERT_TRUE(mux_get_session(*c->first)) << "a request that runs the node's scripts";
  EXPECT_EQ(slurp(sshd_->home / ".mox/sys/mux.janet"), changed);
  auto again = sync_sys_janet_conn(std::nullopt, sys_sync_timeout_ms, *c->first->link());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, 0);
  expect_serves_and_closes(*c);
}

// The multiplexer daemon behind an SSH link replaces its executable in place while a link of
// the default kind, on the QUIC fast lane, asks it to: through the typed call and through
// `mox remote mux-upgrade`. Its programs run on, and the client keeps working.
TEST_F(NodeRpcSshConnect, TheDaemonBehindAFastLaneUpgradesInPlace) {
  auto build = [&](std::string_view tag) {
    const fs::path b = sshd_->dir.path / std::format("mox-node-{}", tag);
    fs::copy_file(node_, b, fs::copy_options::overwrite_existing);
    std::ofstream(b, std::ios::app | std::ios::binary) << tag;
    fs::permissions(b, exec_mode);
    return b.string();
  };
  auto c = connect();
  ASSERT_TRUE(c) << connect_error_text(c.error());
  ASSERT_EQ(c->first->transport(), "quic");
  auto job = mux_spawn(*c->first, "keep", false, Mux::Background{}, ".", "sleep 600", "");
  ASSERT_TRUE(job) << job.error().text;
  // The job leads its own process group: the shell and the program it started both go, so the
  // daemon sees its output end and can go idle.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 1) ::kill(-pid, SIGTERM);
    }
  } reap{static_cast<pid_t>(job->summary.pid)};
  auto before = mux_daemon_info(*c->first);
  ASSERT_TRUE(before) << before.error().text;

  auto up = mux_hot_upgrade(*c->first, build("second"));
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_NE(up->build_id, before->build_id);
  EXPECT_EQ(up->running_jobs, 1);
  EXPECT_EQ(::kill(reap.pid, 0), 0) << "the job was lost in the upgrade";
  auto r = read_file(*c->first, "hello.txt");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "over ssh");
  auto session = mux_get_session(*c->first);
  ASSERT_TRUE(session) << session.error().text;
  ASSERT_EQ(session->jobs.size(), 1u);
  EXPECT_EQ(session->jobs[0].id, job->summary.id);
  c->first->close();

  const auto [status, out] = run_output({MOX_BINARY_DIR + "/bin/mox", "remote", "mux-upgrade", "--connect",
                                         sshd_->endpoint(), "--target-exe", build("third"), "--yes"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("upgraded: true\nold_build_id: " + up->build_id + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("running_jobs_preserved: 1\n"), std::string::npos) << out;
  EXPECT_EQ(::kill(reap.pid, 0), 0) << "the job was lost in the second upgrade";
  EXPECT_TRUE(eventually([] { return children_named("ssh") == 0; }));
}

// A node from before this protocol version cannot be built here: a small script stands in for
// one, started from the node cache as a real one would be. It records what it is asked; asked to
// replace itself, it puts the real node in its place as an old node's daemon would.
class NodeRpcSshOldNode : public NodeRpcSshConnect {
 protected:
  void plant(std::string_view mode) {
    // Put in place by a rename: the real node may still run from the cached file.
    const fs::path fake = cached_path().string() + ".fake";
    write_file_perms(fake, std::format(R"(#!/usr/bin/python3
import os, shutil, struct, sys
mode, real, log = {}, {}, {}
if sys.argv[1:2] == ["--self-check"]: sys.exit(0)
inp, out = sys.stdin.buffer, sys.stdout.buffer
def note(t):
    with open(log, "a") as f: f.write(t + "\n")
def s32(b): return struct.pack("<I", len(b)) + b
def send(p):
    out.write(struct.pack("<I", len(p)) + p); out.flush()
def read(n):
    b = b""
    while len(b) < n:
        c = inp.read(n - len(b))
        if not c: sys.exit(0)
        b += c
    return b
read(16)
legacy = mode.startswith("legacy")
send(b"\x01" + (b"" if legacy else b"\x01") + s32(b"oldbox") + s32(b"/srv"))
while True:
    p = read(struct.unpack("<I", read(4))[0])
    rid, p = (b"", p) if legacy else (p[:4], p[4:])
    op = p[0]
    if op == 0x7e:
        path = p[5:].decode()
        note("7e " + path)
        if mode == "legacy-accept":
            send(b"\x7f")
            shutil.copy(real, sys.argv[0] + ".new")
            os.replace(sys.argv[0] + ".new", sys.argv[0])
            sys.exit(0)
        send(b"\xff" + s32(b"refused"))
    elif op == 0x68:
        note("68 %d" % p[5 + struct.unpack("<I", p[1:5])[0]])
    else:
        note("%02x" % op)
        send(rid + b"\xff" + s32(b"not here"))
)",
                                 py(mode), py(node_), py((sshd_->home / "fake.log").string())),
               exec_mode);
    fs::rename(fake, cached_path());
  }
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(sshd_->home / "fake.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::string py(std::string_view s) { return std::format("\"{}\"", s); }
  std::string staged_path() const { return "~/" + fs::relative(cached_path(), sshd_->home).string(); }
};

TEST_F(NodeRpcSshOldNode, IsAskedToReplaceItselfWithTheStagedNode) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* mode;
    bool legacy_after;
    const char* transport;
  };
  for (const Case& k : {Case{"legacy-accept", false, "quic"}, Case{"legacy-refuse", true, "ssh"}}) {
    SCOPED_TRACE(k.mode);
    fs::remove(sshd_->home / "fake.log");
    plant(k.mode);
    auto c = connect();
    ASSERT_TRUE(c) << connect_error_text(c.error());
    EXPECT_TRUE(std::holds_alternative<Connect_report::Ssh_cached>(c->second)) << c->second.index();
    // The old node hears the upgrade request, and before it the fast lane's request and the
    // sync's probe that went ahead of its greeting, which it reads as requests without ids (the
    // opcode the id's first byte): no fast-lane offer, no script sync.
    EXPECT_EQ(asked(), (std::vector<std::string>{"01", "02", "7e " + staged_path()}));
    EXPECT_EQ(c->first->is_legacy_v10(), k.legacy_after);
    if (k.legacy_after) {
      EXPECT_EQ(c->first->transport(), k.transport);
      c->first->close();
      EXPECT_TRUE(eventually([] { return children_named("ssh") == 0; }));
    } else {
      EXPECT_EQ(slurp(cached_path()), slurp(node_));
      expect_serves_and_closes(*c, k.transport);
    }
  }
}

// A node of the old protocol reads a request sent ahead of its greeting as one without an id and
// answers it with an error, which is read and dropped: the upgrade request and the command each
// get their own answer.
TEST_F(NodeRpcSshOldNode, AnswersToWhatWentAheadOfTheGreetingAreDropped) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  plant("legacy-refuse");
  auto c = connect_sending_ahead({Exec_req{".", "true", ""}.encode()});
  ASSERT_TRUE(c) << connect_error_text(c.error());
  ASSERT_TRUE(c->first->is_legacy_v10());
  auto r = exec_command(*c->first, ".", "true", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "not here");
  // The first byte of each id read as an opcode: the command's, then the sync probe's.
  EXPECT_EQ(asked(), (std::vector<std::string>{"01", "02", "7e " + staged_path(), "50"}));
  c->first->close();
  EXPECT_TRUE(eventually([] { return children_named("ssh") == 0; }));
}

// The script sync is bounded: a node that never answers it does not hold the connect.
TEST_F(NodeRpcSshOldNode, ANodeThatNeverAnswersTheSyncDoesNotHoldTheConnect) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  plant("silent");
  auto c = connect();
  ASSERT_TRUE(c) << connect_error_text(c.error());
  EXPECT_TRUE(std::holds_alternative<Connect_report::Ssh_cached>(c->second)) << c->second.index();
  // Closing waits for the sync's time-out; the node heard the fast lane's request and the probe,
  // both sent ahead of its greeting.
  c->first->close();
  EXPECT_EQ(asked(), (std::vector<std::string>{"6a", "68 0"}));
  EXPECT_TRUE(eventually([] { return children_named("ssh") == 0; }));
}

TEST_F(NodeRpcSshConnect, ABundleFailingItsSelfCheckGivesWayToTheNext) {
  const fs::path bad = sshd_->dir.path / "bad-node";
  write_file_perms(bad, "#!/bin/sh\necho 'mox-node: wrong ABI' >&2\nexit 1\n", exec_mode);
  auto c = connect(bad.string());
  ASSERT_TRUE(c) << connect_error_text(c.error());
  auto* up = std::get_if<Connect_report::Ssh_uploaded>(&c->second);
  ASSERT_NE(up, nullptr) << c->second.index();
  EXPECT_EQ(up->bytes, static_cast<std::int64_t>(fs::file_size(node_)));
  expect_serves_and_closes(*c);

  // With only the broken bundle, the failure names it and carries its error output.
  Env no_node("MOX_NODE_BIN", std::nullopt);
  auto only_bad = connect(bad.string());
  ASSERT_FALSE(only_bad);
  const std::string text = connect_error_text(only_bad.error());
  EXPECT_TRUE(std::holds_alternative<Connect_error::Handshake_failed>(only_bad.error()));
  EXPECT_TRUE(text.starts_with("uploaded mox-node (~/.cache/mox/bin/mox-node-")) << text;
  EXPECT_NE(text.find("mox-node: wrong ABI"), std::string::npos) << text;
}

TEST_F(NodeRpcSshConnect, UsesANodeOnTheRemotePathWhenNoBundleFits) {
  Env no_node("MOX_NODE_BIN", std::nullopt);
  fs::create_symlink(node_, sshd_->rbin / "mox-node");
  auto c = connect();
  ASSERT_TRUE(c) << connect_error_text(c.error());
  auto* sys = std::get_if<Connect_report::Ssh_system_path>(&c->second);
  ASSERT_NE(sys, nullptr) << c->second.index();
  EXPECT_EQ(sys->remote_path, (sshd_->rbin / "mox-node").string());
  expect_serves_and_closes(*c);
}

TEST_F(NodeRpcSshConnect, ARemotePlatformWithoutBundleNamesBothPlatforms) {
  write_file_perms(sshd_->rbin / "uname", "#!/bin/sh\ncase \"$1\" in -s) echo SunOS;; -m) echo sparc64;; esac\n", exec_mode);
  auto c = connect();
  ASSERT_FALSE(c);
  ASSERT_TRUE(std::holds_alternative<Connect_error::Connect_failed>(c.error()));
  const auto [los, larch] = Mox_native_core::host_os_arch();
  EXPECT_EQ(connect_error_text(c.error()),
            std::format("remote host {}@127.0.0.1 is sunos-sparc64 (local is {}-{}); build or place a headless binary "
                        "at ~/.cache/mox/dist/mox-node-sunos-sparc64 (`bash scripts/build-portable-node.sh` or "
                        "`--node-bin`) or install mox-node on the remote host",
                        sshd_->user, los, larch));
  EXPECT_TRUE(eventually([&] { return children_named("ssh") == 0; }));
}

TEST_F(NodeRpcSshConnect, UploadFailureCarriesTheRemoteError) {
  write_file_perms(sshd_->home / ".cache/mox", "not a directory");
  auto b = bundle_of_file("linux", "x86_64", node_);
  ASSERT_TRUE(b);
  auto r = upload_node_over_ssh(sshd_->ssh_wrapper.string(), sshd_->ssh_endpoint(), b->bundle, *read_bundle_bytes(*b));
  ASSERT_FALSE(r);
  const std::string text = connect_error_text(r.error());
  EXPECT_TRUE(text.starts_with(std::format("failed to upload mox-node over SSH to {}@127.0.0.1 (exit 1): ", sshd_->user)))
      << text;
  EXPECT_NE(text.find("mkdir"), std::string::npos) << text;
  EXPECT_EQ(ssh_logs_in(sshd_->dir.path / "local-tmp"), 0);
}

// A link beneath a fast lane is not read again, so an ssh that ends on its own (its session
// dropped, the remote relay gone) is seen by nothing but its exit: it is reaped then, while its
// link is still open, and closing the link later signals nothing.
TEST_F(NodeRpcSshConnect, AnSshThatEndsOnItsOwnIsReapedBeforeItsLinkCloses) {
  auto link = spawn_ssh_stdio(sshd_->ssh_wrapper.string(), sshd_->ssh_endpoint(), "exit 0");
  ASSERT_TRUE(link) << connect_error_text(link.error());
  EXPECT_TRUE(eventually([] { return children_named("ssh") == 0; })) << children_named("ssh") << " ssh children";
  // The error log has no name once its ssh holds it, so that a client killed now leaves none.
  EXPECT_EQ(ssh_logs_in(sshd_->dir.path / "local-tmp"), 0);
  link->close();
  EXPECT_TRUE(eventually([&] { return ssh_logs_in(sshd_->dir.path / "local-tmp") == 0; }));
}

// Every build has a name of its own in the remote cache, so uploads would pile them up: one leaves
// the new build and the newest one before it of that platform, and nothing else is touched.
TEST_F(NodeRpcSshConnect, AnUploadKeepsTheNewBuildAndTheOneBeforeIt) {
  auto b = bundle_of_file("linux", "x86_64", node_);
  ASSERT_TRUE(b);
  const fs::path bin = sshd_->home / ".cache/mox/bin";
  const std::string prefix = std::format("mox-node-{}-{}-", b->bundle.os, b->bundle.arch);
  const std::vector<std::string> older = {prefix + "1111111111111111", prefix + "2222222222222222",
                                          prefix + "3333333333333333"};  // newest first
  const std::vector<std::string> others = {"mox-node-darwin-aarch64-4444444444444444", "mox-node", "notes.txt"};
  const auto now = fs::file_time_type::clock::now();
  for (std::size_t i = 0; i < older.size(); ++i) {
    write_file_perms(bin / older[i], "an older build", exec_mode);
    fs::last_write_time(bin / older[i], now - std::chrono::hours(1 + i));
  }
  for (const auto& o : others) {
    write_file_perms(bin / o, "not a build of this platform", exec_mode);
    fs::last_write_time(bin / o, now - std::chrono::hours(9));
  }
  auto r = upload_node_over_ssh(sshd_->ssh_wrapper.string(), sshd_->ssh_endpoint(), b->bundle, *read_bundle_bytes(*b));
  ASSERT_TRUE(r) << connect_error_text(r.error());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(bin)) left.insert(e.path().filename().string());
  std::set<std::string> want(others.begin(), others.end());
  want.insert(fs::path(b->bundle.rel_path).filename().string());
  want.insert(older.front());
  EXPECT_EQ(left, want);
  EXPECT_EQ(slurp(cached_path()), slurp(node_));
}

}  // namespace

namespace {

// What the remote node prints before it goes away reaches the user in the failure text.
TEST_F(NodeRpcSshConnect, TheRemoteErrorOutputEndsTheFailureText) {
  Endpoint_opts o;
  auto c = connect_endpoint_direct(o, std::format("ssh://{}@127.0.0.1:{}/~/no-such-dir", sshd_->user, sshd_->port));
  ASSERT_FALSE(c);
  const std::string text = connect_error_text(c.error());
  EXPECT_TRUE(text.starts_with("connection closed during handshake: ")) << text;
  EXPECT_NE(text.find("no-such-dir"), std::string::npos) << text;
  EXPECT_TRUE(eventually([&] { return ssh_logs_in(sshd_->dir.path / "local-tmp") == 0; }));
}

}  // namespace

namespace {

// The same connect with the server in a network namespace of its own, reached over a veth pair:
// the node is uploaded once and started from the cache after that, and the fast lane crosses the
// pair too.
class NodeRpcSshNetns : public NodeRpcSshConnect {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<Netns>("s", 202);
    if (!netns_->ok()) GTEST_SKIP() << netns_->why();
    NodeRpcSshConnect::SetUp();
  }
  std::unique_ptr<Sshd> start_sshd() override { return std::make_unique<Sshd>(netns_->inner_ip(), netns_->name()); }
  void TearDown() override {
    NodeRpcSshConnect::TearDown();
    // The node's daemon runs in the namespace until its idle time-out: it goes before the namespace.
    sshd_.reset();
  }

  std::unique_ptr<Netns> netns_;
};

TEST_F(NodeRpcSshNetns, UploadsOnceThenStartsTheCachedNode) {
  auto first = connect();
  ASSERT_TRUE(first) << connect_error_text(first.error());
  auto* up = std::get_if<Connect_report::Ssh_uploaded>(&first->second);
  ASSERT_NE(up, nullptr) << first->second.index();
  EXPECT_EQ(up->bytes, static_cast<std::int64_t>(fs::file_size(node_)));
  expect_serves_and_closes(*first);

  auto second = connect();
  ASSERT_TRUE(second) << connect_error_text(second.error());
  auto* cached = std::get_if<Connect_report::Ssh_cached>(&second->second);
  ASSERT_NE(cached, nullptr) << second->second.index();
  EXPECT_EQ(cached->remote_path, up->remote_path);
  expect_serves_and_closes(*second);
}

}  // namespace

namespace {

// The bootstrap tries every cached build of the platform in the order given, so that a host the
// first cannot start on starts the next without an upload.
TEST(NodeRpcSshScripts, BootstrapStartsTheFirstCachedBuildThatPassesItsSelfCheck) {
  Ssh_dir t;
  const auto [os, arch] = Mox_native_core::host_os_arch();
  auto bundle = [&](std::string_view hash) {
    return NodeBundle{os, arch, std::string(hash), std::format(".cache/mox/bin/mox-node-{}-{}-{}", os, arch, hash)};
  };
  const NodeBundle first = bundle("1111111111111111"), second = bundle("2222222222222222");
  const NodeBundle other{"darwin", "aarch64", "3333333333333333", ".cache/mox/bin/mox-node-darwin-aarch64-3333333333333333"};
  const std::string ok = "#!/bin/sh\n[ \"$1\" = --self-check ] && exit 0\necho \"$0 $1\"\n";
  const std::string broken = "#!/bin/sh\nexit 127\n";
  struct Case {
    const char* name;
    std::optional<std::string> first, second;  // the cached files; none when missing
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"first starts", ok, ok, "$HOME/" + first.rel_path + " serve\n"},
      // This client's own build not there yet: it is uploaded, even where an older one could start.
      {"first missing", std::nullopt, ok, std::format("MOXP {} {} \n", os, arch)},
      {"first fails its self-check", broken, ok, "$HOME/" + second.rel_path + " serve\n"},
      {"none starts", broken, broken, std::format("MOXP {} {} \n", os, arch)},
  };
  SshEndpoint e;
  e.target = "box";
  const std::string script = build_optimistic_bootstrap_sh({other, first, second}, e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [b, text] : {std::pair{&first, c.first}, std::pair{&second, c.second}}) {
      fs::remove(t.path / b->rel_path);
      if (text) write_file_perms(t.path / b->rel_path, *text, exec_mode);
    }
    const fs::path out = t.path / "out";
    const std::string cmd = std::format("HOME='{}' PATH=/usr/bin:/bin /bin/sh -c \"$0\" > '{}'", t.path.string(),
                                        out.string());
    ASSERT_EQ(run({"/bin/sh", "-c", cmd, script}), 0);
    std::string got = slurp(out);
    if (auto at = got.find(t.path.string()); at != std::string::npos) got.replace(at, t.path.string().size(), "$HOME");
    EXPECT_EQ(got, c.expect);
  }
}

// A passed self-check is remembered beside the build: the next start runs the node alone, and a
// file put in the build's place afterwards is checked again (and, failing, provisioned anew).
TEST(NodeRpcSshScripts, BootstrapChecksABuildOnceUntilItsFileChanges) {
  Ssh_dir t;
  const auto [os, arch] = Mox_native_core::host_os_arch();
  const NodeBundle b{os, arch, "0123456789abcdef", std::format(".cache/mox/bin/mox-node-{}-{}-0123456789abcdef", os, arch)};
  const fs::path checks = t.path / "checks";
  auto node = [&](int code) {
    return std::format("#!/bin/sh\nif [ \"$1\" = --self-check ]; then echo >> '{}'; exit {}; fi\necho served\n",
                       checks.string(), code);
  };
  const fs::path bin = t.path / b.rel_path;
  write_file_perms(bin, node(0), exec_mode);
  // Uploaded a while ago, as a cached build is.
  fs::last_write_time(bin, fs::file_time_type::clock::now() - std::chrono::hours(1));
  SshEndpoint e;
  e.target = "box";
  const std::string script = build_optimistic_bootstrap_sh({b}, e);
  const fs::path out = t.path / "out";
  auto start = [&] {
    const std::string cmd = std::format("HOME='{}' PATH=/usr/bin:/bin /bin/sh -c \"$0\" > '{}'", t.path.string(),
                                        out.string());
    EXPECT_EQ(run({"/bin/sh", "-c", cmd, script}), 0);
    return slurp(out);
  };
  auto checked = [&] { return std::ranges::count(slurp(checks), '\n'); };
  EXPECT_EQ(start(), "served\n");
  EXPECT_EQ(checked(), 1);
  EXPECT_EQ(start(), "served\n");
  EXPECT_EQ(checked(), 1);
  write_file_perms(bin.string() + ".new", node(1), exec_mode);
  fs::rename(bin.string() + ".new", bin);
  EXPECT_EQ(start(), std::format("MOXP {} {} \n", os, arch));
  EXPECT_EQ(checked(), 2);
}

// A host the build root's own mox-node cannot start on, as on an older distribution that lacks
// one of its libraries (here the library is there but broken): the node on its PATH and the
// dynamic build fail their self-checks, the statically linked bundle is uploaded and serves, and
// the next connect starts it from the remote cache without an upload.
class NodeRpcSshPortable : public NodeRpcSshConnect {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("MOX_PORTABLE_NODE"); p && *p) bundle_ = p;
    if (!fs::exists(bundle_))
      GTEST_SKIP() << "no portable node bundle at " << bundle_.string()
                   << " (build it with `bash scripts/build-portable-node.sh`)";
    broken_libs_ = fs::path(MOX_BINARY_DIR) / "test_artifacts/ssh_portable/broken-libs";
    fs::create_directories(broken_libs_);
    write_file_perms(broken_libs_ / "libngtcp2_crypto_ossl.so.0", "not a library");
    NodeRpcSshConnect::SetUp();
    if (IsSkipped()) return;
    dist_ = sshd_->dir.path / "dist";
    fs::create_directories(dist_);
    fs::copy_file(bundle_, dist_ / "mox-node-linux-x86_64");
    envs_.push_back(std::make_unique<Env>("MOX_NODE_BUNDLE_DIR", dist_.string()));
    fs::create_symlink(node_, sshd_->rbin / "mox-node");
  }
  std::unique_ptr<Sshd> start_sshd() override {
    return std::make_unique<Sshd>("127.0.0.1", std::nullopt, "LD_LIBRARY_PATH=" + broken_libs_.string());
  }

  fs::path bundle_ = MOX_SOURCE_DIR + "/build/portable-linux-x86_64/mox-node-linux-x86_64";
  fs::path broken_libs_, dist_;
};

TEST_F(NodeRpcSshPortable, GetsTheStaticBundleUploadedOnceAndStartedFromTheCacheAfter) {
  // The dynamic build really cannot start there.
  const auto [path_status, path_out] = run_output(
      {sshd_->ssh_wrapper.string(), "-p", std::to_string(sshd_->port), sshd_->user + "@127.0.0.1", "mox-node --self-check"});
  ASSERT_NE(path_status, 0) << path_out;

  const auto b = bundle_of_file("linux", "x86_64", (dist_ / "mox-node-linux-x86_64").string());
  ASSERT_TRUE(b);
  const fs::path cached = sshd_->home / b->bundle.rel_path;
  auto first = connect();
  ASSERT_TRUE(first) << connect_error_text(first.error());
  auto* up = std::get_if<Connect_report::Ssh_uploaded>(&first->second);
  ASSERT_NE(up, nullptr) << first->second.index();
  EXPECT_EQ(up->remote_path, "~/" + b->bundle.rel_path);
  EXPECT_EQ(up->bytes, static_cast<std::int64_t>(fs::file_size(bundle_)));
  EXPECT_EQ(slurp(cached), slurp(bundle_));
  auto info = mux_daemon_info(*first->first);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(fs::path(info->self_exe).filename(), cached.filename());
  const auto uploaded_at = fs::last_write_time(cached);
  expect_serves_and_closes(*first);

  auto second = connect();
  ASSERT_TRUE(second) << connect_error_text(second.error());
  EXPECT_TRUE(std::holds_alternative<Connect_report::Ssh_cached>(second->second)) << second->second.index();
  EXPECT_EQ(fs::last_write_time(cached), uploaded_at);
  expect_serves_and_closes(*second);

  // The bundle chosen by hand is the one an upgrade compares against: the daemon already runs it.
  const auto [status, out] = run_output({MOX_BINARY_DIR + "/bin/mox", "remote", "mux-upgrade", "--connect",
                                         sshd_->endpoint(), "--node-bin", bundle_.string(), "--yes"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("upgraded: false\nstatus: up_to_date\nbuild_id: " + b->bundle.hash16 + "\n"), std::string::npos)
      << out;
}

}  // namespace
