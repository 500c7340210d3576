// Copying to a node over loopback: `mox remote cp` of a 1 GB file and of a 10,000-file tree to a
// real `mox-node serve` on TCP, each alternated with `scp -r` and with `rsync -a` over a real
// sshd on the same machine doing the same copy. Goal: mox at least as fast as scp on both.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mox_node_srv/node_rpc/connect.hpp"
#include "side_by_side.hpp"

// Passed to posix_spawn so that the children inherit this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string mox_bin = MOX_BINARY_DIR "/bin/mox";
const std::string node_bin = MOX_BINARY_DIR "/bin/mox-node";
constexpr const char* token = "bench0bench0bench0bench0bench000";
constexpr int big_rounds = 3;
constexpr int tree_rounds = 3;
// Not a multiple of the 1 MiB block used to write it: 953 whole blocks make 999,292,928 bytes, and
// a last piece of 707,072 completes the file.
constexpr std::int64_t big_bytes = 1'000'000'000;
constexpr int tree_files = 10'000;
// scp speaks SFTP to the server by default.
constexpr const char* sftp_server = "/usr/lib/openssh/sftp-server";

bool have(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Answers the child's pid, or -1 if it could not be started. posix_spawn does not search PATH, so
// args[0] has to be a path to the program. The argument pointers refer to the strings in args,
// which outlive the call.
pid_t spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A failed start and a death by signal both give -1, so callers need only compare with 0.
int run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Binding with port 0 lets the kernel pick an unused port, which getsockname reads back. The
// socket is then closed so that the server can bind the number itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The temporary stream closes at the end of its statement, so the text is written out before the
// mode is set.
void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

// The bytes and files below a path, to check that each side delivered the same thing.
std::pair<std::int64_t, std::int64_t> tally(const fs::path& p) {
  std::int64_t bytes = 0, files = 0;
  if (fs::is_regular_file(p)) return {std::int64_t(fs::file_size(p)), 1};
  // A missing path gives -1, which keeps it distinct from an empty directory with its 0 bytes and
  // 0 files.
  if (!fs::exists(p)) return {-1, -1};
  for (auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) {
      bytes += std::int64_t(e.file_size());
      ++files;
    }
  return {bytes, files};
}

// The work directory: the sources, a node root and an sshd of this user whose copies land there.
struct Bench_env {
  fs::path dir, node_root, ssh;
  std::string user, ssh_target;
  int ssh_port = 0, node_port = 0;
  // -1 means not started, and the destructor skips it.
  pid_t sshd = -1, node = -1;
  // Empty when the sshd is ready; otherwise the reason that versus reports when it skips.
  std::string why_not_ssh;

  // The directory comes first because everything else lives below it. mkdtemp replaces the X's in
  // place, hence the writable string.
  Bench_env() {
    std::string tmpl = (fs::temp_directory_path() / "mox-bench-cp-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    node_root = dir / "node";
    fs::create_directories(node_root);
    make_sources();
    start_node();
    start_sshd();
  }
  ~Bench_env() {
    for (pid_t p : {sshd, node})
      if (p > 0) {
        ::kill(p, SIGTERM);
        // Waiting reaps the server and makes sure it has exited before its files are removed.
        waitpid(p, nullptr, 0);
      }
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void make_sources() {
    {
      std::ofstream big(dir / "big.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      // The low byte of i * 131 repeats every 256 bytes; mixing in i >> 9 changes the pattern
      // every 512. Byte 0 is 0, for instance, and byte 512 is 1.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 9));
      for (std::int64_t left = big_bytes; left > 0; left -= std::int64_t(block.size()))
        big.write(block.data(), std::streamsize(std::min<std::int64_t>(left, std::int64_t(block.size()))));
    }
    // 50 and 7 share no factor, so the files spread over all 350 directory pairs, 28 or 29 in
    // each. File 123 goes to d23/e4/f123.txt.
    for (int i = 0; i < tree_files; ++i) {
      const fs::path p = dir / "tree" / ("d" + std::to_string(i % 50)) / ("e" + std::to_string(i % 7)) /
                         ("f" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      // Sizes run from 200 to 3999 bytes. For file 123, 123 * 37 is 4551, which leaves 751 modulo
      // 3800, so it holds 951 bytes of the letter t.
      std::ofstream(p, std::ios::binary) << std::string(std::size_t(200 + (i * 37) % 3800), char('a' + i % 26));
    }
  }

  void start_node() {
    node_port = free_port();
    node = spawn({node_bin, "serve", "--listen", "127.0.0.1:" + std::to_string(node_port), "--token", token, "--root",
                  node_root.string(), "--writable"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // A successful connection shows that the node is listening. It is closed at once so that it
      // does not stay open during the copies.
      if (auto c = Node_rpc::connect_endpoint_direct({}, endpoint())) {
        c->first->close();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string endpoint() const { return std::format("tcp://{}@127.0.0.1:{}", token, node_port); }

  // Sets up an sshd on loopback with its keys and configuration in the work directory, so the
  // user's own SSH files are not involved.
  void start_sshd() {
    if (!have("/usr/sbin/sshd") || !have("/usr/bin/scp")) {
      why_not_ssh = "sshd or scp is not installed";
      return;
    }
    // An sshd run by root needs this directory for privilege separation and may not find it where
    // no system sshd has been started.
    if (::getuid() == 0) fs::create_directories("/run/sshd");
    const std::string d = dir.string();
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"});
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"});
    // Makes the key generated just above the one that this sshd accepts for login.
    fs::copy_file(dir / "id.pub", dir / "authorized_keys");
    user = std::getenv("USER") ? std::getenv("USER") : (::getuid() == 0 ? "root" : "");
    ssh_port = free_port();
    // StrictModes is off because the key file lies below a temporary directory, whose ownership
    // and modes sshd could otherwise object to.
    write_file(dir / "sshd_config",
               std::format("Port {0}\nListenAddress 127.0.0.1\nHostKey {1}/host_key\nPidFile {1}/sshd.pid\n"
                           "AuthorizedKeysFile {1}/authorized_keys\nStrictModes no\nUsePAM no\n"
                           "PasswordAuthentication no\nPermitRootLogin yes\nSubsystem sftp {2}\n",
                           ssh_port, d, sftp_server),
               fs::perms::owner_read | fs::perms::owner_write);
    // The host key is new in each work directory, so known hosts go to /dev/null instead of the
    // user's list. BatchMode makes ssh fail rather than stop at a prompt.
    write_file(dir / "ssh_config",
               std::format("Host *\n  Port {1}\n  IdentityFile {0}/id\n  IdentitiesOnly yes\n"
                           "  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n"
                           "  BatchMode yes\n",
                           d, ssh_port),
               fs::perms::owner_read | fs::perms::owner_write);
    ssh = dir / "ssh";
    // scp's -S takes a program and no arguments, so a small script supplies the configuration
    // file. rsync uses the same script, and it must be executable.
    write_file(ssh, std::format("#!/bin/sh\nexec /usr/bin/ssh -F '{}/ssh_config' \"$@\"\n", d), fs::perms::owner_all);
    // With -D sshd stays in the foreground, so the pid kept here is the server's own and the
    // destructor can stop it.
    sshd = spawn({"/usr/sbin/sshd", "-D", "-f", d + "/sshd_config"});
    ssh_target = user + "@127.0.0.1";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Running a command through the wrapper tests the whole login, keys and configuration
    // included, not just an open port.
    while (run({ssh.string(), ssh_target, "true"}) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        why_not_ssh = "the loopback sshd did not answer";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Each side copies the source into a fresh directory of the node root and answers what landed.
  std::pair<std::int64_t, std::int64_t> mox_cp(const std::string& src, const std::string& out) {
    fs::remove_all(node_root / out);
    fs::create_directories(node_root / out);
    // The target is written relative to the node's root, whereas scp and rsync get the full path
    // of the same directory. A failed copy answers -2, which no tally can produce, so it never
    // equals the expected result.
    if (run({mox_bin, "remote", "cp", "--connect", endpoint(), (dir / src).string(), ":" + out + "/"}) != 0)
      return {-2, -2};
    return landed(out, src);
  }
  std::pair<std::int64_t, std::int64_t> scp(const std::string& src, const std::string& out) {
    fs::remove_all(node_root / out);
    fs::create_directories(node_root / out);
    // -r is needed for the tree, and -p also carries over times and modes, as rsync's -a does.
    if (run({"/usr/bin/scp", "-q", "-r", "-p", "-S", ssh.string(), (dir / src).string(),
             ssh_target + ":" + (node_root / out).string() + "/"}) != 0)
      return {-2, -2};
    return landed(out, src);
  }
  std::pair<std::int64_t, std::int64_t> rsync(const std::string& src, const std::string& out) {
    fs::remove_all(node_root / out);
    fs::create_directories(node_root / out);
    // The source has no trailing slash, so rsync creates the directory itself inside the target,
    // where landed looks for it.
    if (run({"/usr/bin/rsync", "-a", "-e", ssh.string(), (dir / src).string(),
             ssh_target + ":" + (node_root / out).string() + "/"}) != 0)
      return {-2, -2};
    return landed(out, src);
  }
  // Counts first and then deletes the copy, so that copies do not pile up on the disk. The three
  // tools share this step, which puts the same extra work on both sides.
  std::pair<std::int64_t, std::int64_t> landed(const std::string& out, const std::string& src) {
    auto t = tally(node_root / out / src);
    fs::remove_all(node_root / out);
    return t;
  }
};

// Built by the first benchmark that needs it and shared by the rest, so sources and servers are
// set up once. Its destructor runs at normal exit.
Bench_env& env() {
  static Bench_env e;
  return e;
}

// Runs one source through mox and the other tool. The other tool's name also becomes its counter
// name and part of its target directory, and it selects the rsync check.
template <class Other>
void versus(benchmark::State& state, const std::string& src, int rounds, const std::string& other_name, Other other) {
  auto& e = env();
  if (!e.why_not_ssh.empty()) {
    state.SkipWithError(e.why_not_ssh.c_str());
    return;
  }
  if (other_name == "rsync" && !have("/usr/bin/rsync")) {
    state.SkipWithError("rsync is not installed");
    return;
  }
  // The source is tallied once as the yardstick for both sides: for big.bin that is 1,000,000,000
  // bytes in 1 file.
  const auto want = tally(e.dir / src);
  side_by_side::compare(
      state, rounds, "mox_cp",
      [&](side_by_side::Stopwatch&) {
        auto got = e.mox_cp(src, "by-mox");
        return got == want;
      },
      other_name,
      [&](side_by_side::Stopwatch&) {
        auto got = other(e, src, "by-" + other_name);
        return got == want;
      });
  state.counters["bytes"] = double(want.first);
  state.counters["files"] = double(want.second);
}

void BM_cp_1gb_file_vs_scp(benchmark::State& state) {
  versus(state, "big.bin", big_rounds, "scp", [](Bench_env& e, auto& s, auto o) { return e.scp(s, o); });
}
void BM_cp_1gb_file_vs_rsync(benchmark::State& state) {
  versus(state, "big.bin", big_rounds, "rsync", [](Bench_env& e, auto& s, auto o) { return e.rsync(s, o); });
}
void BM_cp_10k_tree_vs_scp(benchmark::State& state) {
  versus(state, "tree", tree_rounds, "scp", [](Bench_env& e, auto& s, auto o) { return e.scp(s, o); });
}
void BM_cp_10k_tree_vs_rsync(benchmark::State& state) {
  versus(state, "tree", tree_rounds, "rsync", [](Bench_env& e, auto& s, auto o) { return e.rsync(s, o); });
}

}  // namespace

// One iteration is enough here, because the number of rounds is handed to compare.
BENCHMARK(BM_cp_1gb_file_vs_scp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cp_1gb_file_vs_rsync)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cp_10k_tree_vs_scp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cp_10k_tree_vs_rsync)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
