// The statically linked node bundle (scripts/build-portable-node.sh) as a host without any of the
// build root's libraries meets it: alone in an otherwise empty root directory, with nothing but
// /proc and /dev mounted, where it must start, check itself, serve files and commands over TCP
// and look names up without the system's name services.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../mox_node_srv/node_child.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* portable_token = "0123456789abcdef0123456789abcdef";
using Mox_test_paths::mox_bin;

// Where the build script leaves the bundle of this platform; MOX_PORTABLE_NODE names another.
fs::path bundle_path() {
  if (const char* p = std::getenv("MOX_PORTABLE_NODE"); p && *p) return p;
  return MOX_SOURCE_DIR + "/build/portable-linux-x86_64/mox-node-linux-x86_64";
}

using Mox_test::slurp;

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a program to its end; standard error joins standard output.
Ran run(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  Ran r;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, std::size_t(n));
  ::close(fds[0]);
  if (rc != 0) return r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The command line that runs ARGS chrooted into ROOT, in a mount namespace of its own where only
// /proc and /dev are mounted inside. Inside a build root "/" is no mount point and cannot be made
// private; the namespace that root was entered through already is.
std::vector<std::string> in_root(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> v = {"/usr/bin/unshare", "--mount", "--propagation", "unchanged", "--", "/bin/sh", "-c",
                                "{ ! mountpoint -q / || mount --make-rprivate /; } && "
                                "mount --rbind /proc \"$0/proc\" && mount --rbind /dev \"$0/dev\" && "
                                "exec /usr/sbin/chroot \"$0\" \"$@\"",
                                root.string()};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// Loopback ports as the node tests find them.
using Mox_test::free_port;
using Mox_test::port_open;

// What the loader would need: a program interpreter, or shared libraries named in the dynamic
// section. Empty for a statically linked executable.
std::vector<std::string> load_needs(const std::string& image) {
  std::vector<std::string> needs;
  if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, 4, "\x7f" "ELF") != 0) return {"not an ELF file"};
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  auto phdr = [&](int i) {
    Elf64_Phdr ph{};
    const std::size_t off = eh.e_phoff + std::size_t(i) * eh.e_phentsize;
    if (off + sizeof ph <= image.size()) std::memcpy(&ph, image.data() + off, sizeof ph);
    return ph;
  };
  for (int i = 0; i < eh.e_phnum; ++i) {
    const Elf64_Phdr ph = phdr(i);
    if (ph.p_type == PT_INTERP) needs.push_back("interpreter " + std::string(image.data() + ph.p_offset));
    if (ph.p_type != PT_DYNAMIC) continue;
    for (std::size_t off = ph.p_offset; off + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, image.data() + off, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED) needs.push_back("a shared library");
    }
  }
  return needs;
}

class PortableNode : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = bundle_path();
    if (!fs::exists(bundle_))
      GTEST_SKIP() << "no portable node bundle at " << bundle_.string()
                   << " (build it with `bash scripts/build-portable-node.sh`)";
    work_ = fs::path(MOX_BINARY_DIR) / "test_artifacts/portable_node" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work_);
    fs::create_directories(work_);
  }

  // An otherwise empty root holding the bundle as /mox-node and the mount points of /proc and /dev.
  fs::path make_root() {
    if (::getuid() != 0) return {};
    const fs::path root = work_ / "root";
    fs::create_directories(root / "proc");
    fs::create_directories(root / "dev");
    fs::copy_file(bundle_, root / "mox-node");
    fs::permissions(root / "mox-node", fs::perms::owner_all);
    return root;
  }

  fs::path bundle_;
  fs::path work_;
};

TEST_F(PortableNode, IsOneExecutableThatNeedsNoLoader) {
  EXPECT_EQ(load_needs(slurp(bundle_)), std::vector<std::string>{});
  const Ran r = run({bundle_.string(), "version"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "mox-node 0.1.0 (protocol v1.1)\n");
}

TEST_F(PortableNode, ChecksItselfAloneInAnEmptyRoot) {
  const fs::path root = make_root();
  if (root.empty()) GTEST_SKIP() << "an empty root needs root (chroot)";
  for (const auto& args : {std::vector<std::string>{"/mox-node", "--self-check"},
                           std::vector<std::string>{"/mox-node", "serve", "--self-check"}}) {
    SCOPED_TRACE(args.back());
    const Ran r = run(in_root(root, args));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "mox-node 0.1.0 ready\n");
  }
}

// Nothing in the root answers for names: localhost and numeric addresses still work, and a name
// it cannot look up is named in the failure, with where it looked.
TEST_F(PortableNode, ServesOverTcpFromAnEmptyRootAndResolvesWithoutNameServices) {
  const fs::path root = make_root();
  if (root.empty()) GTEST_SKIP() << "an empty root needs root (chroot)";
  if (!fs::exists(mox_bin)) GTEST_SKIP() << "mox is not built";
  fs::create_directories(root / "data");
  std::ofstream(root / "data/hello.txt") << "from the empty root\n";
  // Programs a node runs start through /bin/sh and keep their output in /tmp: a statically
  // linked shell and that directory are all that is added for them.
  const bool shell = fs::exists("/bin/busybox") && load_needs(slurp("/bin/busybox")).empty();
  if (shell) {
    fs::create_directories(root / "bin");
    fs::copy_file("/bin/busybox", root / "bin/sh");
    fs::create_directories(root / "tmp");
    fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit);
  }

  const int port = free_port();
  const std::string log = (work_ / "node.log").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    auto args = in_root(root, {"/mox-node", "serve", "--listen", std::format("localhost:{}", port), "--token", portable_token,
                               "--root", "/data", "--writable"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } stop{pid};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!port_open(port) && std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    ASSERT_NE(::waitpid(pid, &st, WNOHANG), pid) << slurp(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(port_open(port)) << slurp(log);

  const std::string endpoint = std::format("tcp://{}@127.0.0.1:{}", portable_token, port);
  const Ran cat = run({mox_bin, "remote", "cat", "--connect", endpoint, "hello.txt"});
  EXPECT_EQ(cat.status, 0) << cat.out;
  EXPECT_EQ(cat.out, "from the empty root\n");
  if (shell) {
    const Ran exec = run({mox_bin, "remote", "exec", "--connect", endpoint, "echo $((6 * 7)) in $(pwd)"});
    EXPECT_EQ(exec.status, 0) << exec.out;
    EXPECT_EQ(exec.out, "42 in /data\n");
  }

  // The node as a client inside the root: localhost and a numeric address reach the server, a
  // name nothing there can answer for fails naming it.
  struct Case {
    std::string host;
    int status;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"localhost", 0, "from the empty root\n"},
      {"127.0.0.1", 0, "from the empty root\n"},
      {"no-such-host.invalid", 2,
       std::format("cannot resolve no-such-host.invalid:{} (this statically linked mox-node looks names up in "
                   "/etc/hosts and DNS only)",
                   port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Ran r = run(in_root(root, {"/mox-node", "remote", "cat", "--connect",
                                     std::format("tcp://{}@{}:{}", portable_token, c.host, port), "hello.txt"}));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
  }
  if (HasFailure()) std::fprintf(stderr, "node log:\n%s\n", slurp(log).c_str());
}

}  // namespace

namespace {

// The 64-bit ARM bundle (`bash scripts/build-portable-node.sh --arch aarch64`) on this machine's
// user-mode emulator: one executable for that processor that needs no loader, and checks itself.
TEST(PortableNodeAarch64, ChecksItselfUnderTheEmulator) {
  fs::path bundle = MOX_SOURCE_DIR + "/build/portable-linux-aarch64/mox-node-linux-aarch64";
  if (const char* p = std::getenv("MOX_PORTABLE_NODE_AARCH64"); p && *p) bundle = p;
  if (!fs::exists(bundle))
    GTEST_SKIP() << "no aarch64 node bundle at " << bundle.string()
                 << " (build it with `bash scripts/build-portable-node.sh --arch aarch64`)";
  const std::string qemu = "/usr/bin/qemu-aarch64";
  if (!fs::exists(qemu)) GTEST_SKIP() << "no user-mode emulator at " << qemu << " (Debian's qemu-user)";
  const std::string image = slurp(bundle);
  ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  EXPECT_EQ(eh.e_machine, EM_AARCH64);
  EXPECT_EQ(load_needs(image), std::vector<std::string>{});
  for (const auto& args : {std::vector<std::string>{qemu, bundle.string(), "--self-check"},
                           std::vector<std::string>{qemu, bundle.string(), "serve", "--self-check"}}) {
    SCOPED_TRACE(args.back());
    const Ran r = run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "mox-node 0.1.0 ready\n");
  }
}

}  // namespace
