// The multiplexer daemon behind real `mox-node serve --stdio` links: address files, sharing,
// idle exit, and the in-place hand-off to a second build of the node program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mox_native_core/native_core.hpp"

#include "env_guard.hpp"
#include "mox_node_srv/mux/state.hpp"
#include "mox_node_srv/node_rpc/calls.hpp"
#include "mox_node_srv/node_rpc/hot_upgrade.hpp"
#include "mox_node_srv/node_rpc/mux_daemon.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/quic_client.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_proto/wire.hpp"
#include "reply_limit.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"
#include "test_artifacts.hpp"

namespace fs = std::filesystem;
using namespace Node_rpc;

namespace {

using Mox_test_paths::node_bin;

// Must be called while a test is running, because the directory takes its name from the current
// test and there is none outside one. It is emptied first, so address files of an earlier run are
// not mistaken for this run's.
fs::path test_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path d = fs::path(MOX_BINARY_DIR) / "test_artifacts/mux_daemon" / info->name();
  fs::remove_all(d);
  fs::create_directories(d);
  Mox_test::remove_when_passed(d);
  return d;
}

// The mode is set separately because the one given by create_directories depends on the umask. A
// multiplexer directory that others can enter is refused, so without this the links would fail to
// start.
fs::path private_dir(const fs::path& p) {
  fs::create_directories(p);
  ::chmod(p.c_str(), 0700);
  return p;
}

// A bound only for a peer that has wedged.
template <class F>
bool wait_for(F&& cond) {
  // The limit is in milliseconds and the division drops any fraction of a second: 2500 would give
  // 2 seconds.
  return srv_test::eventually(std::forward<F>(cond), std::chrono::seconds(Test_waits::reply_limit_ms / 1000));
}

// Signal 0 delivers nothing and only tests that the process exists. The guard matters because kill
// gives 0 and -1 a wider meaning than one process, and the tests use -1 for a pid not yet known. A
// process that has exited still counts as alive until its parent reaps it.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// `mox-node serve --stdio` children of the test; each link is one process with two pipes.
class Stdio_links {
 public:
  // The directory reaches the node programs through their environment, so the links of one
  // instance look for address files in the same place and can find each other's daemons.
  Stdio_links(std::string bin, std::string root, std::string mux_dir) : bin_(std::move(bin)), root_(std::move(root)) {
    env_ = "MOX_MUX_DIR=" + mux_dir;
  }
  ~Stdio_links() {
    std::lock_guard lk(mu_);
    for (auto pid : pids_) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }

  // Starts one node process, connects its standard input and output to two pipes and performs the
  // handshake over them. It runs for a first connection and again for each redial, possibly from
  // several threads at once. The extra arguments follow the common ones.
  std::expected<Link_ptr, std::string> dial(const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    // The first pipe carries data to the node, the second from it. Close-on-exec is needed because
    // other threads may fork at the same moment: a child that inherited another link's write end
    // would keep that link's node from ever seeing end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
    std::vector<std::string> args = {bin_, "serve", "--stdio", "--root", root_};
    if (writable) args.push_back("--writable");
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer into the strings of args, so args must be complete before this and stay
    // unchanged until execve. Both arrays are built before the fork, since a child forked from a
    // threaded process may not allocate memory reliably.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    std::vector<std::string> own = node_env;
    own.push_back(env_);
    // The comparison includes the equals sign, so "HOME=/x" replaces HOME but leaves a variable
    // such as HOMEPAGE alone.
    auto overridden = [&own](std::string_view e) {
      return std::ranges::any_of(own, [e](const std::string& o) { return e.starts_with(o.substr(0, o.find('=') + 1)); });
    };
    // The test's own value is left out wherever the node gets another one. A name listed twice
    // would leave it to the reader which value counts.
    for (auto& e : own) envp.push_back(e.data());
    for (char** e = environ; *e; ++e)
      if (!overridden(*e)) envp.push_back(*e);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    // The duplicates at 0 and 1 do not carry the close-on-exec flag, so they survive execve while
    // the original pipe ends close. If execve fails, _exit leaves without running the test
    // program's exit handlers or flushing its buffers a second time.
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    {
      // Recorded before the handshake, so that a process whose handshake fails is still ended and
      // reaped by the destructor.
      std::lock_guard lk(mu_);
      pids_.push_back(pid);
    }
    Fd_handshake_opts o;
    o.transport = "ssh";
    o.endpoint = "stdio";
    // As over ssh, the node's greeting comes only after it has started and found or started its
    // session's daemon, which beside a parallel run of sanitised programs outlasts a direct
    // link's bound.
    o.timeout_ms = Test_waits::reply_limit_ms;
    // The pipes are named from the node's side: what it writes to out is what this end reads.
    o.in_fd = out[0];
    o.out_fd = in[1];
    // The closer may be copied and called more than once, and its copies share this flag. Without
    // it a second call could close a descriptor number that has since been given to something
    // else.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    o.closer = [r = out[0], w = in[1], closed] {
      if (closed->exchange(true)) return;
      ::close(w);
      ::close(r);
    };
    auto h = handshake_fds_or_provision(std::move(o));
    // A handshake that ends in anything but a result counts as a failure here.
    auto* res = std::get_if<Handshake::Result>(&h);
    if (!res) return std::unexpected(std::string("no handshake result"));
    if (!res->link) return std::unexpected(connect_error_text(res->link.error()));
    return *res->link;
  }

  std::unique_ptr<NodeClient> client(const std::vector<std::string>& extra = {}) {
    auto l = dial(extra);
    if (!l) {
      ADD_FAILURE() << l.error();
      return nullptr;
    }
    // The redial function keeps a copy of the extra arguments, so a reconnect reaches the same
    // session with a new node process. It also holds this object's address, so a client must not
    // redial after the links object is gone.
    return make_client(*l, Redial_fn([this, extra] { return dial(extra); }));
  }

  // Read at every dial, redials included. A test that clears it for one client and sets it again
  // must expect a later reconnect of that client to be writable.
  bool writable = true;
  // NAME=value entries the node programs get in place of the test's own.
  std::vector<std::string> node_env;

 private:
  std::string bin_;
  std::string root_;
  std::string env_;
  // Guards pids_ alone. The two public fields have no lock and must not be changed while another
  // thread dials.
  std::mutex mu_;
  std::vector<pid_t> pids_;
};

// The daemons whose address files are in the directory, by their command lines: they are not the
// test's children, and outlive it when they are not told to stop.
std::vector<pid_t> daemons_of(const fs::path& mux_dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the entries of /proc that are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process that ends while it is read fails the read (ESRCH), which
    // the stream library reports by throwing.
    std::string cmd;
    if (int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, std::size_t(n));
      ::close(fd);
    }
    // The kernel separates the arguments in cmdline with NUL bytes, so this matches the flag and
    // the start of its value together. The closing slash keeps a directory "/t/mux" from matching
    // a daemon of "/t/mux2".
    const std::string want = std::string("--addr-file") + '\0' + mux_dir.string() + "/";
    if (cmd.find(want) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Asks each session's daemon to shut down; a daemon that could not be asked (a link that failed
// to start, a test that gave up half-way) is ended by signal, so that none idles on after the test.
void stop_daemons(const fs::path& mux_dir, Stdio_links& links, const std::vector<std::vector<std::string>>& sessions) {
  // An entry is the list of extra arguments that selects a session. Where that session's daemon
  // has already ended, the dial starts another, which is then shut down in turn.
  for (const auto& s : sessions) {
    auto c = links.client(s);
    if (c) (void)mux_shutdown(*c);
  }
  if (!wait_for([&] { return daemons_of(mux_dir).empty(); }))
    for (pid_t pid : daemons_of(mux_dir)) ::kill(pid, SIGKILL);
}

TEST(MuxDaemonAddrFile, OneFilePerCombinationInAPrivateDirectory) {
  const fs::path d = test_dir();
  const fs::path mine = private_dir(d / "mine");
  Env mux("MOX_MUX_DIR", mine.string());
  auto base = mux_addr_file_for("default", true, "/r", false);
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(fs::path(*base).parent_path(), mine);
  EXPECT_TRUE(fs::path(*base).filename().string().starts_with("mux-"));
  // The name is 25 characters long: 4 for "mux-", 16 in the middle and 5 for ".addr". Only the
  // length is compared, so the middle may hold other characters than the sample's.
  EXPECT_EQ(fs::path(*base).filename().string().size(), std::string("mux-0123456789abcdef.addr").size());
  EXPECT_EQ(mux_addr_file_for("", true, "/r", false), base) << "an empty session is the default one";
  struct Case {
    const char* session;
    bool confined;
    const char* root;
    bool writable;
  };
  // Each case changes one of the four inputs and leaves the other three as in base, so an input
  // that did not enter the file name would show up here.
  for (const auto& k : std::vector<Case>{{"other", true, "/r", false},
                                         {"default", false, "/r", false},
                                         {"default", true, "/r2", false},
                                         {"default", true, "/r", true}}) {
    SCOPED_TRACE(k.session);
    auto other = mux_addr_file_for(k.session, k.confined, k.root, k.writable);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *base);
  }
}

TEST(MuxDaemonAddrFile, DirectoriesOthersCanReachAreRefused) {
  const fs::path d = test_dir();
  const fs::path home = d / "home";
  fs::create_directories(home);
  Env h("HOME", home.string());
  {
    // A directory that cannot be made falls back to the home directory's cache.
    Env mux("MOX_MUX_DIR", "/dev/null/cannot");
    // Nothing can be created below /dev/null, even by root. This is the case that falls back; a
    // directory that exists but is too open gives an error further down and is not quietly
    // replaced by another.
    auto a = mux_addr_file_for("default", true, "/r", false);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(fs::path(*a).parent_path(), home / ".cache/mox/mux");
  }
  const fs::path open_dir = d / "open";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  {
    Env mux("MOX_MUX_DIR", open_dir.string());
    auto a = mux_addr_file_for("default", true, "/r", false);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("refusing multiplexer directory " + open_dir.string()), std::string::npos) << a.error();
    if (fs::exists(node_bin)) {
      // The standard-input entry refuses too, rather than serving through a planted socket.
      const fs::path err = d / "stdio.err";
      const std::string cmd = "MOX_MUX_DIR=" + open_dir.string() + " " + node_bin + " serve --stdio --root " +
                              d.string() + " </dev/null >/dev/null 2>" + err.string();
      const int st = std::system(cmd.c_str());
      // system returns a wait status, not an exit code, so the status is first checked for a
      // normal exit. Exit code 1 together with the message below shows a refusal and not a crash.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
      std::ifstream f(err);
      const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("refusing multiplexer directory " + open_dir.string()), std::string::npos) << text;
    }
  }
  {
    // No usable home: the temporary directory's per-user folder, which someone else prepared.
    Env mux("MOX_MUX_DIR", std::nullopt);
    Env nohome("HOME", "/dev/null/none");
    const fs::path tmp = d / "tmp";
    Env t("TMPDIR", tmp.string());
    const fs::path planted = tmp / ("mox-mux-" + std::to_string(::getuid()));
    fs::create_directories(planted);
    ::chmod(planted.c_str(), 0777);
    // The same directory is refused with mode 0777 and accepted with 0700 just below, so it is the
    // mode that decides and not the place.
    EXPECT_FALSE(mux_addr_file_for("default", true, "/r", false));
    ::chmod(planted.c_str(), 0700);
    auto a = mux_addr_file_for("default", true, "/r", false);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(fs::path(*a).parent_path(), planted);
  }
}

class MuxDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before links_ is set and the test body does not run, but TearDown still
    // does. That is why TearDown checks the pointer.
    if (!fs::exists(node_bin)) GTEST_SKIP() << "mox-node is not built";
    dir_ = test_dir();
    mux_dir_ = private_dir(dir_ / "mux");
    root_ = dir_ / "root";
    fs::create_directories(root_);
    links_ = std::make_unique<Stdio_links>(node_bin, root_.string(), mux_dir_.string());
  }
  void TearDown() override {
    // The order matters: stopping the daemons dials new links, so links_ must still exist.
    // Resetting it afterwards ends the node processes, including those just started.
    if (links_) stop_daemons(mux_dir_, *links_, sessions_);
    links_.reset();
  }
  // Counts address files only; neighbours such as a hand-off file, which ends in ".handoff", are
  // left out.
  std::vector<std::string> addr_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mux_dir_))
      if (e.path().extension() == ".addr" && e.path().filename().string().starts_with("mux-")) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_, mux_dir_, root_;
  std::unique_ptr<Stdio_links> links_;
  // The sessions TearDown asks to shut down; the empty entry is the default one. A test that
  // starts another session adds it here, or its daemon is killed only after the full wait for it
  // to end.
  std::vector<std::vector<std::string>> sessions_ = {{}};
};

TEST_F(MuxDaemon, LinksOfOneSessionShareADaemonWhoseJobsOutliveThem) {
  // Added before the first dial, so an assertion that ends the test early still leaves TearDown
  // knowing about this session.
  sessions_.push_back({"--session", "other"});
  auto a = links_->client();
  auto b = links_->client();
  auto other = links_->client({"--session", "other"});
  ASSERT_TRUE(a && b && other);
  auto info_a = mux_daemon_info(*a);
  auto info_b = mux_daemon_info(*b);
  auto info_o = mux_daemon_info(*other);
  ASSERT_TRUE(info_a && info_b && info_o);
  EXPECT_TRUE(info_a->can_hot_exec);
  EXPECT_EQ(info_a->pid, info_b->pid);
  EXPECT_NE(info_a->pid, info_o->pid);
  EXPECT_EQ(addr_files().size(), 2u) << ::testing::PrintToString(addr_files());

  // The job has to outlast the test, so that finding it still running says something about the
  // daemon and not about timing.
  auto job = mux_spawn(*a, "keep", false, Mux::Background{}, ".", "echo started; sleep 600", "");
  ASSERT_TRUE(job) << job.error().text;
  auto seen_b = mux_get_session(*b);
  ASSERT_TRUE(seen_b);
  ASSERT_EQ(seen_b->jobs.size(), 1u);
  EXPECT_EQ(seen_b->jobs[0].id, job->summary.id);
  auto seen_o = mux_get_session(*other);
  ASSERT_TRUE(seen_o);
  EXPECT_TRUE(seen_o->jobs.empty());

  // With both clients gone, no client of the default session is left. The later one must find the
  // same pid and the same job, so the state lives in the daemon and not in a link.
  a.reset();
  b.reset();
  auto later = links_->client();
  ASSERT_TRUE(later);
  // The job's output reaches the daemon at its own pace, so the read is repeated until the text is
  // there. An absent exit code means the job still runs.
  ASSERT_TRUE(wait_for([&] {
    auto out = mux_read_job_output(*later, static_cast<std::uint32_t>(job->summary.id), 4096);
    return out && out->text == "started\n" && !out->summary.exit_code;
  }));
  auto info = mux_daemon_info(*later);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, info_a->pid);
  EXPECT_EQ(info->running_jobs, 1);
}

TEST_F(MuxDaemon, ItsLinksShareOneFastLaneIntoTheDaemon) {
  auto a = links_->client();
  auto b = links_->client();
  ASSERT_TRUE(a && b);
  // Sent as a raw request so that the two replies can be compared byte for byte. A daemon that
  // opened a listener for each link would answer differently.
  const std::string offer_a = a->link()->send_and_recv(nullptr, 5000, std::string(1, '\x6a'));
  const std::string offer_b = b->link()->send_and_recv(nullptr, 5000, std::string(1, '\x6a'));
  auto offer = decode_fast_lane_reply(offer_a);
  ASSERT_TRUE(offer) << offer_a;
  EXPECT_EQ(offer_a, offer_b) << "every link of the daemon is offered the same listener";
  auto job = mux_spawn(*b, "lane", false, Mux::Background{}, ".", "echo over; sleep 600", "");
  ASSERT_TRUE(job) << job.error().text;
  // The link that asked first goes; the lane belongs to the daemon and stays.
  a.reset();
  // The token, the certificate and the port come from the offer; the host does not, and here it is
  // the local machine.
  Quic_conn_opts o;
  o.token = offer->token;
  o.pinned_pem = offer->cert_pem;
  o.host = "127.0.0.1";
  o.port = offer->port;
  auto quic = connect_quic_conn(o);
  ASSERT_TRUE(quic) << connect_error_text(quic.error());
  auto qc = make_client(*quic);
  auto seen = mux_get_session(*qc);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->jobs.size(), 1u);
  // The job was started through b's pipes and is seen over QUIC, so both ways lead into one
  // multiplexer.
  EXPECT_EQ(seen->jobs[0].id, job->summary.id);
  auto over_quic = mux_daemon_info(*qc);
  auto over_stdio = mux_daemon_info(*b);
  ASSERT_TRUE(over_quic && over_stdio);
  EXPECT_EQ(over_quic->pid, over_stdio->pid);
  qc->close();
}

TEST_F(MuxDaemon, LinksStartingAtOnceStartOneDaemon) {
  // A starter that fails leaves -1 in its slot. If one fails, the slots differ; if all fail they
  // are equal, which the later check for a positive pid catches.
  std::vector<std::int64_t> pids(6, -1);
  {
    // Leaving this scope joins the threads, so every slot is written before it is read. The vector
    // has its final size already, and each thread touches one element.
    std::vector<std::jthread> starters;
    for (std::size_t i = 0; i < pids.size(); ++i)
      starters.emplace_back([&, i] {
        auto c = links_->client();
        if (!c) return;
        if (auto info = mux_daemon_info(*c)) pids[i] = info->pid;
      });
  }
  for (auto pid : pids) EXPECT_EQ(pid, pids[0]);
  EXPECT_GT(pids[0], 0);
  EXPECT_EQ(addr_files().size(), 1u) << ::testing::PrintToString(addr_files());
}

TEST_F(MuxDaemon, StaleAddressEphemeralLinksIdleExitAndShutdown) {
  // A leftover address naming a dead socket is replaced by a new daemon's.
  Env mux("MOX_MUX_DIR", mux_dir_.string());
  // The arguments must be those the links use, a canonical root and a writable node, because each
  // of them changes the file name. Otherwise the stale address would be planted where no link
  // looks.
  auto addr = mux_addr_file_for("idle", true, fs::canonical(root_).string(), true);
  ASSERT_TRUE(addr) << addr.error();
  std::ofstream(*addr) << "/nonexistent/socket\n";
  sessions_.push_back({"--session", "idle"});

  auto eph = links_->client({"--ephemeral", "--session", "eph"});
  ASSERT_TRUE(eph);
  ASSERT_TRUE(mux_daemon_info(*eph));
  // The one file counted is the stale address planted above.
  EXPECT_EQ(addr_files().size(), 1u) << "an ephemeral link starts no daemon";

  pid_t idle_pid = -1;
  {
    // The client lives in this scope only. Its link must end before the daemon can become idle and
    // the 0.3 seconds can run out.
    auto c = links_->client({"--session", "idle", "--idle-timeout", "0.3"});
    ASSERT_TRUE(c);
    auto info = mux_daemon_info(*c);
    ASSERT_TRUE(info) << info.error().text;
    idle_pid = static_cast<pid_t>(info->pid);
    EXPECT_NE(std::ifstream(*addr).rdbuf(), nullptr);
  }
  EXPECT_TRUE(wait_for([&] { return !alive(idle_pid); })) << "the idle daemon ended";
  EXPECT_TRUE(wait_for([&] { return !fs::exists(*addr); })) << "and removed its own address file";

  auto c = links_->client();
  ASSERT_TRUE(c);
  auto info = mux_daemon_info(*c);
  ASSERT_TRUE(info);
  ASSERT_TRUE(mux_shutdown(*c));
  EXPECT_TRUE(wait_for([&] { return !alive(static_cast<pid_t>(info->pid)); }));

  // SIGTERM ends a daemon as a shutdown does: its jobs are stopped and its address file goes.
  auto t = links_->client({"--session", "term"});
  ASSERT_TRUE(t);
  auto term = mux_daemon_info(*t);
  ASSERT_TRUE(term);
  auto term_addr = mux_addr_file_for("term", true, fs::canonical(root_).string(), true);
  ASSERT_TRUE(term_addr && fs::exists(*term_addr));
  ASSERT_EQ(::kill(static_cast<pid_t>(term->pid), SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return !alive(static_cast<pid_t>(term->pid)); }));
  // Checked without waiting: the daemon has to remove its address file before its process ends.
  EXPECT_FALSE(fs::exists(*term_addr));
}

// A second build of the node program: the same program with different bytes, so a different
// build id.
std::string second_build(const fs::path& dir) {
  const fs::path b = dir / "mox-node-b";
  fs::copy_file(node_bin, b, fs::copy_options::overwrite_existing);
  // The loader goes by the headers at the front of the program, so bytes added at the end change
  // the file's contents but not how it runs.
  std::ofstream(b, std::ios::app | std::ios::binary) << "second build";
  ::chmod(b.c_str(), 0755);
  return b.string();
}

TEST_F(MuxDaemon, HotUpgradeKeepsJobsAndTheirOutputAcrossExecv) {
  const std::string b = second_build(dir_);
  auto c = links_->client();
  ASSERT_TRUE(c);
  auto old = mux_daemon_info(*c);
  ASSERT_TRUE(old);
  auto marked = mux_spawn(*c, "", false, Mux::Background{}, ".", "echo before; sleep 600", "");
  ASSERT_TRUE(marked) << marked.error().text;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(mux_spawn(*c, "", false, Mux::Background{}, ".", "sleep 600", ""));
  // The old process must have taken in this output before the hand-off. Otherwise the new one
  // could read it from the job itself and the test would not show that stored output is carried
  // over.
  ASSERT_TRUE(wait_for([&] {
    auto out = mux_read_job_output(*c, static_cast<std::uint32_t>(marked->summary.id), 4096);
    return out && out->text == "before\n";
  }));
  // The client has to reconnect after the hand-off, and a higher generation afterwards shows that
  // it did.
  const auto gen = c->conn_gen();

  auto fresh = mux_hot_upgrade(*c, b);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->build_id, Mux::build_id_of_files({b}));
  EXPECT_NE(fresh->build_id, old->build_id);
  EXPECT_EQ(fresh->pid, old->pid) << "execv keeps the process";
  // The marked job and the 100 sleeping ones make 101.
  EXPECT_EQ(fresh->running_jobs, 101);
  EXPECT_GT(c->conn_gen(), gen);

  auto session = mux_get_session(*c);
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_EQ(session->jobs.size(), 101u);
  for (const auto& j : session->jobs) EXPECT_FALSE(j.exit_code) << "job " << j.id << " was lost";
  auto out = mux_read_job_output(*c, static_cast<std::uint32_t>(marked->summary.id), 4096);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->text, "before\n");
}

// The new process starts with the scripts of its own build; the client sends its own again on the
// new link, where they used to be left behind with the old process.
TEST_F(MuxDaemon, HotUpgradeSendsTheClientsScriptsToTheNewProcess) {
  const std::string b = second_build(dir_);
  const fs::path node_sys = dir_ / "node-sys";
  const fs::path mine = dir_ / "client-sys";
  fs::create_directories(mine);
  const std::string text = "(def sent-by-the-client true)\n";
  std::ofstream(mine / "mux.janet") << text;
  // Must be set before the first dial, which reads it. The nodes write their scripts to one
  // directory while the test, as the client, reads its own from another, so the text found later
  // shows which side it came from.
  links_->node_env = {"MOX_SYS_DIR=" + node_sys.string()};
  Env client_sys("MOX_SYS_DIR", mine.string());
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  auto c = links_->client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(mux_daemon_info(*c));
  ASSERT_TRUE(wait_for([&] { return !read(node_sys / "mux.janet").empty(); })) << "the daemon wrote its own scripts";
  // The daemon's own script has to be there and be different first, or finding the client's text
  // at the end would prove nothing.
  EXPECT_NE(read(node_sys / "mux.janet"), text);

  auto fresh = mux_hot_upgrade(*c, b);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->build_id, Mux::build_id_of_files({b}));
  // Read without waiting: the client's scripts must have arrived by the time the upgrade call
  // returns.
  EXPECT_EQ(read(node_sys / "mux.janet"), text);
}

TEST_F(MuxDaemon, FailedHandOffsAreReportedAndTheOldDaemonServesOn) {
  const std::string b = second_build(dir_);
  auto c = links_->client();
  ASSERT_TRUE(c);
  auto old = mux_daemon_info(*c);
  ASSERT_TRUE(old);
  auto job = mux_spawn(*c, "", false, Mux::Background{}, ".", "sleep 600", "");
  ASSERT_TRUE(job);

  const fs::path broken = dir_ / "broken-node";
  std::ofstream(broken) << "#!/bin/sh\necho nope\nexit 1\n";
  ::chmod(broken.c_str(), 0755);
  auto refused = mux_hot_upgrade(*c, broken.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "staged binary " + broken.string() + " failed --self-check (exit 1): nope");
  // A path of blanks counts as no path at all.
  EXPECT_TRUE(mux_hot_upgrade(*c, "  ").error().text == std::string(msg_no_staged_bundle));

  // The hand-off file's place is taken by a directory: the state cannot be written.
  Env mux("MOX_MUX_DIR", mux_dir_.string());
  auto addr = mux_addr_file_for("default", true, fs::canonical(root_).string(), true);
  ASSERT_TRUE(addr);
  // The directory is given an entry of its own, so neither opening the path for writing nor a
  // plain removal can clear the way.
  fs::create_directories(*addr + ".handoff/x");
  auto failed = mux_hot_upgrade(*c, b);
  // The old daemon is never taken for a new one: the time-out names it, or, when it answered just
  // as the window closed, the answer is its own, with the old build.
  if (failed) {
    EXPECT_EQ(failed->build_id, old->build_id);
    EXPECT_EQ(failed->pid, old->pid);
  } else {
    EXPECT_NE(failed.error().text.find(std::string(msg_reconnect_timeout)), std::string::npos) << failed.error().text;
    EXPECT_NE(failed.error().text.find("hand-off did not take place"), std::string::npos) << failed.error().text;
  }
  fs::remove_all(*addr + ".handoff");

  // A new link goes by the address file, so it shows which daemon now holds the session, whatever
  // became of the first client's connection.
  auto again = links_->client();
  ASSERT_TRUE(again);
  auto info = mux_daemon_info(*again);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->build_id, old->build_id);
  EXPECT_EQ(info->pid, old->pid);
  auto session = mux_get_session(*again);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->jobs.size(), 1u);
  EXPECT_FALSE(session->jobs[0].exit_code);

  // A read-only node refuses, and the link that asked stays as it was. Its daemon ends by itself
  // once idle, since a read-only link may not stop it.
  links_->writable = false;
  auto ro = links_->client({"--idle-timeout", "0.5"});
  // Set back at once, because TearDown dials with this flag and needs a writable link to shut the
  // other daemon down.
  links_->writable = true;
  ASSERT_TRUE(ro);
  const auto gen = ro->conn_gen();
  auto ro_refused = mux_hot_upgrade(*ro, b);
  ASSERT_FALSE(ro_refused);
  EXPECT_EQ(ro_refused.error().text, "mox-node started read-only (pass --writable)");
  EXPECT_TRUE(mux_daemon_info(*ro));
  // An unchanged generation means the refusal came before the client gave up its connection.
  EXPECT_EQ(ro->conn_gen(), gen);
}

// A daemon of the first protocol version on the session's address: it greets with the legacy
// welcome and, asked to, gives its place up.
class Legacy_daemon {
 public:
  // The address is written only once the socket listens, so a link that reads the file can
  // connect. When listening fails there is no file and no thread, and listening() tells the test
  // so.
  explicit Legacy_daemon(const std::string& addr_file) : addr_file_(addr_file) {
    auto l = Mox_native_core::Ipc::listen();
    if (!l) return;
    server_ = std::move(l->first);
    std::ofstream(addr_file) << l->second << "\n";
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  bool listening() const { return bool(server_); }
  std::string upgrade_target() {
    std::lock_guard lk(mu_);
    return target_;
  }

 private:
  void serve(std::stop_token st) {
    namespace Ipc = Mox_native_core::Ipc;
    while (!st.stop_requested()) {
      // The short poll lets the loop notice a stop request within about 20 ms while no one
      // connects.
      if (Mox_native_core::poll_fd(Ipc::server_fd(server_), false, 20) != Mox_native_core::Poll_result::Ready) continue;
      auto conn = Ipc::accept(server_);
      if (!conn) continue;
      // The first message is the client's preamble; it has to arrive, but its contents are not
      // looked at.
      if (!std::holds_alternative<Ipc::Message>(Ipc::recv(*conn, 5000))) continue;
      std::string welcome(1, '\x01');
      Mox_proto::add_str32(welcome, "legacy-host");
      Mox_proto::add_str32(welcome, "/legacy-root");
      Ipc::send(*conn, welcome);
      auto r = Ipc::recv(*conn, 5000);
      auto* m = std::get_if<Ipc::Message>(&r);
      // Any other message, a time-out or a closed link sends the loop back to wait for the next
      // connection, and the daemon keeps its place.
      if (!m || m->bytes.empty() || std::uint8_t(m->bytes[0]) != 0x7e) continue;
      auto path = Mox_proto::rd_str32(m->bytes, 1);
      {
        std::lock_guard lk(mu_);
        // "?" marks a request whose path could not be read, which keeps it apart from the empty
        // string that means no request came.
        target_ = path ? path->value : "?";
      }
      std::string ok(1, '\x7f');
      Mox_proto::add_str32(ok, target_);
      Mox_proto::add_u32(ok, 1);
      Ipc::send(*conn, ok);
      // The file goes before the connection closes, so a peer that waits for the close finds the
      // address already free.
      fs::remove(addr_file_);
      Ipc::conn_close(*conn);
      return;
    }
  }

  std::string addr_file_;
  Mox_native_core::Ipc::Server server_;
  std::mutex mu_;
  std::string target_;
  // Declared last so that it is destroyed first: its destructor requests the stop and joins while
  // the socket, the mutex and the target still exist.
  std::jthread thread_;
};

TEST_F(MuxDaemon, LegacyDaemonIsReplacedByTheRunningProgramOnWritableLinks) {
  Env mux("MOX_MUX_DIR", mux_dir_.string());
  const std::string root = fs::canonical(root_).string();
  sessions_.push_back({"--session", "legacy"});
  {
    // The writable flag is part of the address, so the read-only link and the writable one below
    // meet different legacy daemons.
    auto ro_addr = mux_addr_file_for("legacy", true, root, false);
    ASSERT_TRUE(ro_addr);
    Legacy_daemon old(*ro_addr);
    ASSERT_TRUE(old.listening());
    links_->writable = false;
    auto c = links_->client({"--session", "legacy"});
    links_->writable = true;
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->is_legacy_v10()) << "a read-only link passes the legacy welcome through";
    EXPECT_EQ(c->remote_root(), "/legacy-root");
    EXPECT_EQ(old.upgrade_target(), "");
  }
  auto addr = mux_addr_file_for("legacy", true, root, true);
  ASSERT_TRUE(addr);
  Legacy_daemon old(*addr);
  ASSERT_TRUE(old.listening());
  auto c = links_->client({"--session", "legacy"});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->is_legacy_v10()) << "the client meets the new daemon's welcome";
  EXPECT_EQ(c->remote_root(), root);
  // The path the old daemon was asked to switch to is the canonical one of the program the links
  // themselves run.
  EXPECT_EQ(old.upgrade_target(), fs::canonical(node_bin).string());
  auto info = mux_daemon_info(*c);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_TRUE(info->can_hot_exec);
}

TEST_F(MuxDaemon, PanelMirrorAndEventCallsAgainstTheDaemon) {
  auto c = links_->client();
  ASSERT_TRUE(c);
  auto panel = [](std::int64_t id, std::string body) {
    Mux::MuxPersistedPanel p;
    p.id = id;
    p.title = "p" + std::to_string(id);
    p.body = std::move(body);
    return p;
  };
  auto rev = mux_sync_panels(*c, true, false, {panel(1001, "one"), panel(1002, "two")});
  ASSERT_TRUE(rev) << rev.error().text;
  auto s = mux_get_session(*c);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->has_session);
  ASSERT_EQ(s->panels.size(), 2u);
  EXPECT_EQ(s->panels[1].body, "two");

  // The call names every panel that should exist but carries only those that changed. Panel 1001
  // is listed without a body and stays as the node knows it.
  auto delta = mux_sync_panels_delta(*c, false, false, {1001, 1002}, {panel(1002, "two, changed")});
  ASSERT_TRUE(delta) << delta.error().text;
  EXPECT_FALSE(delta->full_sync_needed);
  auto unknown = mux_sync_panels_delta(*c, false, false, {1001, 1002, 1003}, {});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->full_sync_needed) << "a panel the node never saw needs a full sync";
  auto closed = mux_close_panel(*c, 1001);
  ASSERT_TRUE(closed);
  s = mux_get_session(*c);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->panels.size(), 1u);
  EXPECT_EQ(s->panels[0].body, "two, changed");

  // Taken after the panel changes, so the first event after this cursor is the start of the job
  // spawned next.
  const auto cursor = static_cast<std::uint32_t>(s->rev);
  auto job = mux_spawn(*c, "", false, Mux::Background{}, ".", "echo hi", "");
  ASSERT_TRUE(job);
  auto events = mux_poll_events(*c, cursor);
  ASSERT_TRUE(events) << events.error().text;
  EXPECT_FALSE(events->reset);
  ASSERT_FALSE(events->events.empty());
  auto* started = std::get_if<Mux::Job_started>(&events->events.front());
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->summary.id, job->summary.id);
  auto ui = mux_exchange_ui_bridge(*c, {});
  ASSERT_TRUE(ui) << ui.error().text;
}

TEST_F(MuxDaemon, PushesCrossTheRelayUnchanged) {
  auto c = links_->client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->supports_push());
  std::vector<std::string> pushes;
  c->set_push_handler([&](std::string_view p) { pushes.emplace_back(p); });
  ASSERT_TRUE(mux_get_session(*c));  // makes this link the multiplexer's push receiver
  auto job = mux_spawn(*c, "", false, Mux::Background{}, ".", "echo pushed", "");
  ASSERT_TRUE(job);
  // Pushes of other kinds may arrive as well, so the whole list is searched on each pass.
  EXPECT_TRUE(wait_for([&] {
    c->poll_pushes();
    for (const auto& p : pushes)
      if (!p.empty() && std::uint8_t(p[0]) == 0x79 && p.find("pushed") != std::string::npos) return true;
    return false;
  })) << pushes.size() << " pushes";
}

}  // namespace

namespace {

// Bytes that differ from one offset to the next, so that a frame cut or joined in the wrong place
// reads back different.
std::string patterned(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& ch : s) {
    // The arithmetic wraps at 32 bits by design. The top byte is used because the low bits of such
    // a sequence repeat after a few steps. Callers use different seeds, so data delivered to the
    // wrong one does not compare equal.
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace

// The relay passes on whole frames as they came, several to a read and a write: bursts of small
// requests, frames many times a pipe's size, and both from several callers at once must come
// back whole and to the caller that asked.
TEST_F(MuxDaemon, BurstsAndLargeFramesCrossTheRelayWhole) {
  auto c = links_->client();
  ASSERT_TRUE(c);
  auto link = c->link();
  ASSERT_TRUE(link->send_batch);
  const std::string info_req(1, static_cast<char>(op_byte(NodeOpcode::mux_daemon_info)));
  // Returns its verdict so that the threads below can use it as well, where a fatal assertion
  // would not end the test.
  auto check_burst = [&](std::size_t n) {
    auto replies = link->send_batch(30'000, std::vector<std::string>(n, info_req), true);
    EXPECT_EQ(replies.size(), n);
    for (const auto& r : replies)
      if (r.empty() || std::uint8_t(r[0]) != reply_byte(NodeOpcode::mux_daemon_info)) return false;
    return replies.size() == n;
  };
  EXPECT_TRUE(check_burst(400));

  // 3 << 20 is 3,145,728 bytes, 48 times the usual Linux pipe capacity of 64 KiB, so the frame
  // cannot pass in one write.
  const std::string big = patterned(3u << 20, 1);
  auto put = put_file_legacy(*c, "big.bin", big);
  ASSERT_TRUE(put) << put.error().text;
  auto back = read_file_legacy(*c, "big.bin");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_TRUE(*back == big) << back->size();

  // Integers and not bool, because vector<bool> packs its elements and threads writing
  // neighbouring ones would race. A slot becomes 1 only when its caller has finished both rounds.
  std::vector<int> ok(3, 0);
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 3; ++t)
      callers.emplace_back([&, t] {
        const std::string name = std::format("f{}.bin", t);
        // The sizes are 1,572,864, 1,576,961 and 1,581,058 bytes, so the callers' frames end at
        // different offsets while they share one link.
        const std::string data = patterned((3u << 19) + 4097u * unsigned(t), 10 + unsigned(t));
        for (int round = 0; round < 2; ++round) {
          if (!check_burst(100)) return;
          if (!put_file_legacy(*c, name, data)) return;
          auto got = read_file_legacy(*c, name);
          if (!got || *got != data) return;
        }
        ok[std::size_t(t)] = 1;
      });
  }
  EXPECT_EQ(ok, std::vector<int>(3, 1));
}

// A frame over the bound ends the link it came on, and only that link: the daemon serves the next.
TEST_F(MuxDaemon, AFrameOverTheBoundEndsItsLinkAlone) {
  auto c = links_->client();
  ASSERT_TRUE(c);
  auto before = mux_daemon_info(*c);
  ASSERT_TRUE(before);
  auto link = c->link();
  // One byte over the largest payload allowed, the smallest frame that has to be refused.
  const std::string huge(Srv_common::max_frame_payload + 1, 'x');
  EXPECT_THROW((void)link->send_and_recv(nullptr, 30'000, huge), Lost_link);
  EXPECT_TRUE(wait_for([&] { return link->is_closed(); }));
  auto next = links_->client();
  ASSERT_TRUE(next);
  auto after = mux_daemon_info(*next);
  ASSERT_TRUE(after);
  // The same pid shows that the daemon lived through it and was not started anew for the second
  // link.
  EXPECT_EQ(after->pid, before->pid);
}
