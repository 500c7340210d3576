// The daemon's host operations over a daemon core of the test's own: the local host on real files,
// a real shell and real processes; a real `mox-node serve` reached through its node client; and
// Janet scripts asking both through a real control server.
#include "mox_node_srv/commands/daemon_host_ops.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <format>
#include <mutex>
#include <optional>
#include <thread>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/commands/daemon_apps.hpp"
#include "mox_node_srv/commands/live_apps.hpp"
#include "mox_node_srv/commands/settings_token_gate.hpp"
#include "mox_node_srv/daemon/daemon_profiles.hpp"
#include "mox_node_srv/daemon/node_client_link.hpp"
#include "mox_node_srv/daemon/profile_dump.hpp"
#include "mox_node_srv/janet_ctl/plumb_rules.hpp"
#include "mox_node_srv/mux/handoff.hpp"
#include "mox_node_srv/node_rpc/connect.hpp"
#include "mjval_reader.hpp"
#include "node_child.hpp"
#include "owner_only_link.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Daemon_host_ops::DaemonHostOps;
using mjval_test::show;
using srv_test::Env_guard;
using srv_test::eventually;
using srv_test::slurp;
using srv_test::Temp_dir;
using srv_test::write_file;

// Sends numbered host operations through the handler and compares the printed answers. Ops_fixture
// builds the core, its apps and the handler over a temporary directory; Node_fixture adds a
// spawned node as the host "far"; Owner_only_fixture mounts more hosts on that connection and
// records the thread of each request. Operations that wait for the daemon thread or a bridge are
// asked from a second thread while the test drains and pumps. Others come from Janet scripts
// through a control server. Two-part arguments are joined by the zero byte held here.
const std::string nul(1, '\0');

struct Ops_fixture {
  Temp_dir t;
  // The canonical path is what a shell's pwd prints, so answers can be compared as text even when
  // the temporary directory is reached through a symbolic link.
  std::string root = fs::canonical(t.path()).string();
  Env_guard env;
  Mux::State_ptr mux = Mux::create(root, true, false);
  Daemon_core::DaemonState st;
  std::unique_ptr<Daemon_core::DaemonCore> core;
  std::unique_ptr<Daemon_apps::DaemonApps> apps;
  std::unique_ptr<Daemon_profiles::DaemonProfiles> profiles;
  std::unique_ptr<DaemonHostOps> ops;

  Ops_fixture() {
    // Points the settings file and the home directory into the temporary directory, away from
    // those of the user running the test.
    env.set("MOX_SETTINGS_FILE", root + "/settings.cfg").set("HOME", root + "/home");
    st.root = root;
    st.mux = mux.get();
    st.settings_path = root + "/settings.cfg";
    core = std::make_unique<Daemon_core::DaemonCore>(st);
    apps = std::make_unique<Daemon_apps::DaemonApps>(st, *core);
    profiles = std::make_unique<Daemon_profiles::DaemonProfiles>(*core, Daemon_profiles::default_hooks(*core));
    ops = std::make_unique<DaemonHostOps>(st, *core, *apps, *profiles);
  }
  ~Ops_fixture() {
    // The handler goes first, while the control server and the core it uses still exist. Several
    // tests have already reset it by now, which makes this a no-op.
    ops.reset();
    if (st.ctl) st.ctl->stop();
    profiles.reset();
    apps.reset();
    core.reset();
    Mux::request_shutdown(*mux);
  }
  std::string call(std::uint8_t op, const std::string& a, const std::string& b = "", const std::string& c = "") {
    // Runs the operation on the calling thread and blocks until it has an answer, so it does not
    // suit operations that wait for this thread.
    return show(ops->daemon_host_op_handler(op, a, b, c));
  }
  // What the daemon thread would run next: the queued run events.
  void drain() {
    // Executes queued run events in order and drops events of other kinds.
    while (auto e = core->pop_int())
      if (auto* r = std::get_if<Daemon_core::InternalEvent::Run>(&*e)) r->fn();
  }
};

struct Op_case {
  std::uint8_t op;
  std::string a, b, c, want;
};

// A mismatch is reported with its arguments and the remaining cases still run. The cases share one
// fixture, so a later one may rely on files an earlier one made.
void expect_cases(Ops_fixture& f, const std::vector<Op_case>& cases) {
  for (auto& c : cases)
    EXPECT_EQ(f.call(c.op, c.a, c.b, c.c), c.want) << int(c.op) << " a=" << c.a << " b=" << c.b << " c=" << c.c;
}

TEST(DaemonHostOps, TheLocalHostAnswersEverySubOperation) {
  Ops_fixture f;
  write_file(f.root + "/sub/a.txt", "alpha");
  // One byte above the cap, the smallest file that must be refused.
  write_file(f.root + "/big.bin", std::string(Daemon_host_ops::host_read_cap + 1, 'x'));
  const std::string ok_dir = "{:ok true :entries [{:name \"a.txt\" :dir false :size 5}]}";
  // Aliases are trimmed and lower-cased, but "@" is not stripped, hence "@@local" in the error.
  // The pid is checked before the signal name. For operation 9 the third argument is the working
  // directory, then after a zero byte the input: the directory is trimmed, the input keeps its
  // trailing blank. A rename needs exactly one zero byte; none or two is an error. The mkdir, MV
  // and rm cases work on the same directory in turn.
  expect_cases(f, {
      {3, "local", "sub", "", ok_dir},
      {3, "", "sub", "", ok_dir},
      {3, " LOCAL ", "sub", "", ok_dir},
      {3, "@local", "sub", "", "{:ok false :error \"host not connected: @@local\"}"},
      {3, "local", "sub/a.txt", "", "{:ok false :error \"not a directory\"}"},
      {4, "nowhere", "", "", "{:host \"nowhere\" :badge \"@nowhere\" :is-remote true :error \"host offline\"}"},
      {4, "local", "", "",
       "{:host \"local\" :badge \"local\" :is-remote false :daemon-build \"" + Mux::daemon_info(*f.mux).build_id +
           "\" :staged-build \"\" :jobs []}"},
      {6, "nowhere", "x", "y", "{:ok false :error \"host not connected: @nowhere\"}"},
      {6, "local", "abc", "nosuch", "{:ok false :error \"invalid PID\"}"},
      {6, "local", "4242", "nosuch", "{:ok false :error \"invalid signal: nosuch\"}"},
      {9, "local", "pwd", "", "{:ok true :exit-code 0 :output \"" + f.root + "\n\"}"},
      {9, "local", "cat; pwd", "sub" + nul, "{:ok true :exit-code 0 :output \"" + f.root + "/sub\n\"}"},
      {9, "local", "cat; pwd", " sub " + nul + "typed ", "{:ok true :exit-code 0 :output \"typed " + f.root + "/sub\n\"}"},
      {9, "local", "exit 3", "", "{:ok false :exit-code 3 :output \"\"}"},
      {9, "local", "true", "gone", "{:ok false :error \"not found: gone\"}"},
      {10, "local", "sub/a.txt", "", "{:ok true :path \"sub/a.txt\" :content \"alpha\"}"},
      {10, "local", "sub", "", "{:ok false :error \"is a directory\"}"},
      {10, "nowhere", "sub", "", "{:ok false :error \"host not connected: @nowhere\"}"},
      {11, "local", "new/w.txt", "written", "{:ok true :path \"new/w.txt\" :bytes 7}"},
      {17, "mkdir", "local", "d/e", "{:ok true :path \"d/e\" :bytes 0}"},
      {17, "MV", "local", "d/e" + nul + "d/f", "{:ok true :path \"d/f\" :bytes 0}"},
      {17, "rename", "local", "d/f", "<error vfs rename expects src\\0dst>"},
      {17, "rename", "local", "a" + nul + "b" + nul + "c", "<error vfs rename expects src\\0dst>"},
      {17, "rm", "local", "d/f", "{:ok true :path \"d/f\" :bytes 0}"},
      {17, "chmod", "local", "d", "<error unknown vfs op (expected stat|mkdir|rm|rename)>"},
      {17, "stat", "nowhere", "d", "{:ok false :error \"host not connected: @nowhere\"}"},
      {18, "", "", "", "<error unknown host_op sub_op>"},
      {0, "", "", "", "<error unknown host_op sub_op>"},
  });
  // The answers alone could be right without any effect, so the files are checked too; writing
  // new/w.txt also had to create its directory.
  EXPECT_EQ(slurp(f.root + "/new/w.txt"), "written");
  EXPECT_TRUE(fs::is_directory(f.root + "/d"));
  EXPECT_FALSE(fs::exists(f.root + "/d/f"));
  EXPECT_TRUE(f.call(10, "local", "big.bin").starts_with("{:ok false :error ")) << "8 MiB is the cap";
  // An empty alias means the local host here as well. The mode is taken from the file itself, so
  // the test does not depend on the umask, and the comparison stops before the modification time,
  // which varies.
  auto st = f.call(17, " Stat ", "", "sub/a.txt");
  EXPECT_TRUE(st.starts_with("{:ok true :name \"a.txt\" :path \"sub/a.txt\" :dir false :mode " +
                             std::to_string(static_cast<int>(fs::status(f.root + "/sub/a.txt").permissions() & fs::perms::mask)) +
                             " :size 5 :mtime-ns "))
      << st;
}

TEST(DaemonHostOps, SignalsReachARealProcessOnlyThroughAValidPidAndSignal) {
  Ops_fixture f;
  // If the program cannot be started, the child must leave by _exit, or it would go on running the
  // tests as a second process.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The signal name is accepted in lower case and with its "sig" prefix.
  EXPECT_EQ(f.call(6, "local", std::to_string(child), "sigterm"), "{:ok true}");
  int status = 0;
  // Waiting yields the cause of death, which proves that SIGTERM arrived; it also reaps the child.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Pid 0 and negative pids name process groups: the desktop's own among them.
  for (const char* pid : {"0", "-1", "1"}) EXPECT_TRUE(f.call(6, "local", pid, "KILL").starts_with("{:ok false")) << pid;
}

TEST(DaemonHostOps, DirectoryTreesAreRecordedAndListed) {
  Ops_fixture f;
  // The last argument is root, tab, filter, tab, and then one expanded directory per line. In "r",
  // "f", " a ", ".", "" and "b/c" the entries are trimmed and the empty one and "." fall away. A
  // panel id that is no number is answered with true but records nothing. The host need not be
  // connected, as "far" shows, and the listing comes in order of panel id.
  expect_cases(f, {
      {7, "x", "", "r", "true"},
      {7, "5", "", "src", "true"},
      {7, "6", " FAR ", "r\tf\t a \n.\n\nb/c", "true"},
      {7, "7", "local", "top\tonly filter", "true"},
      {16, "", "", "", "[{:panel-id 5 :host \"local\" :root \"src\"} {:panel-id 6 :host \"far\" :root \"r\"} "
                       "{:panel-id 7 :host \"local\" :root \"top\"}]"},
  });
  // The mirrors are guarded by the snapshot lock, so reading them directly needs it as well.
  std::lock_guard lk(f.core->snapshot_lock);
  // The listing above shows only id, host and root; filter and expanded directories can be checked
  // just here.
  EXPECT_EQ(f.core->dir_mirrors.at(6), (Daemon_core::DirMirror{"far", "r", "f", {"a", "b/c"}}));
  EXPECT_EQ(f.core->dir_mirrors.at(7), (Daemon_core::DirMirror{"local", "top", "only filter", {}}));
  EXPECT_EQ(f.core->dir_mirrors.at(5), (Daemon_core::DirMirror{"local", "src", "", {}}));
}

TEST(DaemonHostOps, HostsAndProfilesComeFromTheSnapshotTheSettingsAndTheProfilesDirectory) {
  Ops_fixture f;
  // The files are written after the core was built, so the saved host and the hint in the answer
  // show that they are read when asked for.
  write_file(f.root + "/settings.cfg", "theme=light\nhost=far\ttcp://s3cret@far:4433\n");
  write_file(f.root + "/.mox_remote", "  tcp://other:1\n");
  auto hosts = f.call(1, "");
  EXPECT_TRUE(hosts.starts_with("{:primary \"local\" :active-theme \"dark\" :connected [{:alias \"local\" :endpoint \"" +
                                f.root + "\" :root \"" + f.root + "\" :badge \"local\" :is-local true :is-primary true"))
      << hosts;
  EXPECT_NE(hosts.find(":saved-offline [{:alias \"far\" :endpoint \"tcp://far:4433\"}] :dot-remote-hint \"tcp://other:1\""),
            std::string::npos)
      << hosts;
  // The part of an endpoint before "@" is a token and must not turn up anywhere in the answer.
  EXPECT_EQ(hosts.find("s3cret"), std::string::npos);
  // This endpoint is the saved one, token included. It is already listed among the saved hosts, so
  // the hint becomes empty.
  write_file(f.root + "/.mox_remote", "tcp://s3cret@far:4433");
  EXPECT_NE(f.call(1, "").find(":dot-remote-hint \"\""), std::string::npos) << "a saved host's endpoint is no hint";

  auto dir = Workspace_cfg::Profile_dump::profiles_dir(f.st.settings_path);
  for (const char* name : {"work", "beta"}) write_file(dir + "/" + name + ".dump", "{}");
  {
    std::lock_guard lk(f.core->snapshot_lock);
    // "Work" is pending while work.dump lies on disk. The two merge without regard to case, the
    // pending spelling wins, and the sorting ignores case too: "beta" comes before "Work".
    f.core->pending_profile_names = {"Work", "zeta"};
  }
  EXPECT_EQ(f.call(2, ""), "{:active \"default\" :dir \"" + dir + "\" :saved [\"beta\" \"Work\" \"zeta\"]}");
}

TEST(DaemonHostOps, AgentToolsAreAskedOnceAndCachedByTheDaemonThread) {
  Ops_fixture f;
  auto first = f.call(12, "");
  ASSERT_TRUE(first.starts_with("{:ok true :host \"local\" :agents [")) << first;
  // The handler has answered but left the result to a queued event, because the request may come
  // from any thread while the context belongs to the daemon's.
  EXPECT_FALSE(f.core->local_ctx->agents_cache) << "the context is the daemon thread's to fill";
  f.drain();
  ASSERT_TRUE(f.core->local_ctx->agents_cache);
  // No real tool has this name, so finding it in the second answer proves that the cache was used
  // and the host was not asked again.
  f.core->local_ctx->agents_cache = Daemon_types::Agent_list{{"cached-tool"}};
  // Publishes the changed cache to the snapshot before the handler is asked again.
  f.core->sync_host_snapshot();
  EXPECT_EQ(f.call(12, "local"), "{:ok true :host \"local\" :agents [\"cached-tool\"]}");
}

// A command whose answer is no longer awaited is ended with the children it started.
TEST(DaemonHostOps, AStoppedCommandEndsWithItsChildren) {
  Ops_fixture f;
  std::stop_source stop;
  std::string answer;
  // The command blocks in wait, so it needs a thread of its own; the stop token is the handler's
  // way to learn that its answer is no longer wanted.
  std::jthread runner([&] {
    answer = show(f.ops->daemon_host_op_handler(9, "local", "sleep 300 & echo $! > child.pid; wait", ".", stop.get_token()));
  });
  // Waits for the newline and not just for the file, so that a half-written number is never
  // parsed.
  ASSERT_TRUE(eventually([&] { return slurp(f.root + "/child.pid").ends_with("\n"); }));
  const pid_t child = std::stoi(slurp(f.root + "/child.pid"));
  stop.request_stop();
  // The join comes before answer is read, as the other thread writes it without a lock.
  runner.join();
  EXPECT_TRUE(answer.starts_with("{:ok false :exit-code ")) << answer;
  EXPECT_NE(answer.find(Srv_common::msg_shell_stopped), std::string::npos) << answer;
  // Signal 0 only asks whether the process exists. An ended child counts as existing until it is
  // reaped, so the check is repeated.
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; })) << "the background child was left running";
}

// The daemon going away ends the commands its host operations started and refuses later ones.
TEST(DaemonHostOps, TeardownStopsRunningCommandsAndRefusesNewOnes) {
  Ops_fixture f;
  f.st.ctl = Janet_ctl::JanetCtlServer::start({.root = f.root});
  if (!f.st.ctl) GTEST_SKIP() << "no control server socket here";
  // Connects the control server to the handler; from here on a script's host calls reach it.
  f.ops->register_ctl_and_hello();
  const Mox_native_core::Janet::Oneshot_options opts{.ctl_sock = f.st.ctl->addr(), .root = f.root};
  Mox_native_core::JanetEvalResult running;
  std::jthread script([&] {
    running = Mox_native_core::Janet::eval_oneshot(
        R"((print ((mox/host-exec "local" "sleep 300 & echo $! > child.pid; wait") :output)))", opts);
  });
  // The pid file shows that the command is really running, so that the reset below meets an
  // operation in progress and not one yet to start.
  ASSERT_TRUE(eventually([&] { return slurp(f.root + "/child.pid").ends_with("\n"); }));
  const pid_t child = std::stoi(slurp(f.root + "/child.pid"));
  // Destroys the handler with a command in flight. If the command were not ended, the join below
  // would wait for the full sleep of 300 seconds.
  f.ops.reset();
  script.join();
  // The script itself succeeds: the stopped command is an ordinary answer to it, with the reason
  // in its output.
  ASSERT_TRUE(running.ok) << running.stderr;
  EXPECT_NE(running.stdout.find(Srv_common::msg_shell_stopped), std::string::npos) << running.stdout;
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; })) << "the command outlived the daemon";
  // The control server is still up, so the request arrives and has to be refused with a reason
  // instead of reaching the destroyed handler.
  auto later = Mox_native_core::Janet::eval_oneshot(R"((mox/host-read "local" "x"))", opts);
  EXPECT_FALSE(later.ok);
  EXPECT_NE(later.stderr.find("workspace daemon stopped"), std::string::npos) << later.stderr;
}

// Commands run by host operations take a thread each, and only a few at once: one more is refused
// at once with the reason, and the pool takes work again once the daemon has ended the ones running.
TEST(DaemonHostOps, RunningHostOperationsAreBoundedAndAFullPoolSaysSo) {
  Ops_fixture f;
  f.st.ctl = Janet_ctl::JanetCtlServer::start({.root = f.root});
  if (!f.st.ctl) GTEST_SKIP() << "no control server socket here";
  f.ops->register_ctl_and_hello();
  const Mox_native_core::Janet::Oneshot_options opts{.ctl_sock = f.st.ctl->addr(), .root = f.root};
  // Each script blocks in its own command, and one thread per script lets them fill the pool
  // together.
  std::vector<std::jthread> scripts;
  for (std::size_t i = 0; i < Janet_ctl::host_op_threads_max; ++i)
    scripts.emplace_back([&opts, i] {
      (void)Mox_native_core::Janet::eval_oneshot(
          std::format(R"((mox/host-exec "local" "sleep 300 & echo $! > child-{}.pid; wait"))", i), opts);
    });
  std::vector<pid_t> children;
  // All the pid files must be there before the next request; otherwise a free place might still
  // let it through.
  for (std::size_t i = 0; i < Janet_ctl::host_op_threads_max; ++i) {
    const std::string pid_file = std::format("{}/child-{}.pid", f.root, i);
    ASSERT_TRUE(eventually([&] { return slurp(pid_file).ends_with("\n"); })) << pid_file;
    children.push_back(std::stoi(slurp(pid_file)));
  }
  EXPECT_EQ(f.st.ctl->host_ops.running(), Janet_ctl::host_op_threads_max);
  // One request above the limit. A file called "refused" would betray that the command ran in
  // spite of the error.
  auto refused = Mox_native_core::Janet::eval_oneshot(R"((mox/host-exec "local" "touch refused"))", opts);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.stderr.find(std::format("host_op: {} host operations are running already; try again once one has ended",
                                            Janet_ctl::host_op_threads_max)),
            std::string::npos)
      << refused.stderr;
  EXPECT_FALSE(fs::exists(f.root + "/refused"));
  // Ends the running commands, which lets the scripts return; clear joins their threads and would
  // otherwise wait for the sleeps.
  f.ops.reset();
  scripts.clear();
  for (auto child : children) EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; })) << child;
  // The count falls when the operation threads finish, which may be slightly after the scripts
  // have their answers.
  EXPECT_TRUE(eventually([&] { return f.st.ctl->host_ops.running() == 0; }));
}

// The rule matches the action tokens in every panel, as the settings program's own registration of
// it does; which panel may hand which token to the program is decided where tokens are dispatched.
TEST(DaemonHostOps, TheSettingsActionRuleMatchesTheActionTokensAndTheirReach) {
  auto rule = Daemon_host_ops::settings_actions_rule();
  for (auto [title, badge] : {std::pair{"+Settings", "SETTINGS"}, std::pair{"notes.txt", ""}}) {
    // The token may stand alone or carry an argument after a colon, but its name must match as a
    // whole: "@size:+1" matches, "@sizes" and "@dirs:x" do not, and neither does a token without
    // "@".
    for (const char* yes : {"@size:+1", "@dir", "@del-pref:ui/wrap-lines", "@connect:tcp://h:1"})
      EXPECT_TRUE(Janet_ctl::rule_matches(title, badge, rule, yes).has_value()) << yes << " in " << title;
    for (const char* no : {"@sizes", "size:+1", "@", "@dirs:x"})
      EXPECT_FALSE(Janet_ctl::rule_matches(title, badge, rule, no).has_value()) << no << " in " << title;
  }
  using Daemon_apps::Token_reach;
  // These show something, while the second list alters settings or hosts. A token that is not
  // known falls into the second class, and names are compared without regard to case.
  for (const char* opens : {"@dir:local", "@Inspect", "@git:box", "@lesson:3", "@run:make", "@transfer", "@new:x"})
    EXPECT_EQ(Daemon_apps::reach_of_settings_token(opens), Token_reach::Opens) << opens;
  for (const char* changes : {"@theme:light", "@size:+", "@upgrade:box", "@connect", "@forget:far", "@dump:x",
                              "@default-agent:pi", "@del-pref:k", "@unknown"})
    EXPECT_EQ(Daemon_apps::reach_of_settings_token(changes), Token_reach::Changes) << changes;
}

enum class Transport { Stdio, Tcp };

// `mox-node serve` over its two pipes, or listening on loopback TCP, mounted as the host "far".
struct Node_fixture : Ops_fixture {
  std::unique_ptr<Child> node;
  std::shared_ptr<Node_client_link::Link> link;
  std::string node_root;
  // Returns false when the binary is absent or the node cannot be reached, and callers then skip.
  // The host is mounted only once a client exists.
  bool start(Transport how = Transport::Stdio) {
    const std::string bin = MOX_BINARY_DIR + "/bin/mox-node";
    if (!fs::exists(bin)) return false;
    fs::create_directories(root + "/node");
    node_root = fs::canonical(root + "/node").string();
    std::unique_ptr<Node_rpc::NodeClient> client;
    if (how == Transport::Stdio) {
      node = std::make_unique<Stdio_node>(bin, node_root);
      if (node->pid <= 0) return false;
      // The descriptors leave the node object, so that the closer below is what closes them.
      const int r = std::exchange(node->from, -1), w = std::exchange(node->to, -1);
      auto c = Node_rpc::of_fds("stdio", r, w, [r, w] {
        ::close(r);
        ::close(w);
      });
      if (!c) return false;
      client = std::move(*c);
    } else {
      const int port = Tcp_node::free_port();
      const std::string token = "0123456789abcdef0123456789abcdef";
      node = std::make_unique<Child>(std::vector<std::string>{bin, "serve", "--listen", "127.0.0.1:" + std::to_string(port),
                                                              "--token", token, "--writable", "--root", node_root},
                                     std::vector<std::string>{});
      const std::string endpoint = "tcp://" + token + "@127.0.0.1:" + std::to_string(port);
      // The node needs a moment before it listens, so connecting is retried. An early exit of the
      // node also ends the wait, and the check of client tells that case from success.
      if (!eventually([&] {
            auto c = Node_rpc::connect_endpoint_direct({}, endpoint);
            if (c) client = std::move(c->first);
            return c.has_value() || node->exited();
          }) || !client)
        return false;
    }
    link = std::make_shared<Node_client_link::Link>(std::shared_ptr<Node_rpc::NodeClient>(std::move(client)));
    // The mounted endpoint is stripped of its token, since answers print it.
    core->mount_remote_host(nullptr, "far", Node_rpc::endpoint_without_token(link->endpoint()), false, link);
    return true;
  }
  ~Node_fixture() {
    // Runs before the base class takes the core apart, so the connection is already closed when
    // the hosts go. A start that failed leaves link null.
    if (link) link->client().close();
  }
};

class DaemonHostOpsNode : public testing::TestWithParam<Transport> {};

TEST_P(DaemonHostOpsNode, ARealNodeAnswersLikeTheLocalHost) {
  Node_fixture f;
  if (!f.start(GetParam())) GTEST_SKIP() << "mox-node is not built or could not be reached";
  write_file(f.node_root + "/sub/a.txt", "alpha");
  const std::string n = f.node_root;
  // The same operations as on the local host, with the answers naming the node's own root. The
  // alias is matched without regard to case, and the mkdir, mv and remove cases again depend on
  // their order.
  expect_cases(f, {
      {3, "FAR", "sub", "", "{:ok true :entries [{:name \"a.txt\" :dir false :size 5}]}"},
      {9, "far", "cat; pwd", "sub" + nul + "typed ", "{:ok true :exit-code 0 :output \"typed " + n + "/sub\n\"}"},
      {9, "far", "exit 4", "", "{:ok false :exit-code 4 :output \"\"}"},
      {10, "far", "sub/a.txt", "", "{:ok true :path \"sub/a.txt\" :content \"alpha\"}"},
      {11, "far", "new/w.txt", "written", "{:ok true :path \"new/w.txt\" :bytes 7}"},
      {17, "mkdir", "far", "d/e", "{:ok true :path \"d/e\" :bytes 0}"},
      {17, "mv", "far", "d/e" + nul + "d/f", "{:ok true :path \"d/f\" :bytes 0}"},
      {17, "remove", "far", "d/f", "{:ok true :path \"d/f\" :bytes 0}"},
      {6, "far", "x1", "TERM", "{:ok false :error \"invalid PID\"}"},
      {4, "far", "", "", "{:host \"far\" :badge \"@far\" :is-remote true :daemon-build \"\" :staged-build \"\" :jobs []}"},
  });
  EXPECT_EQ(slurp(n + "/new/w.txt"), "written");
  EXPECT_TRUE(fs::is_directory(n + "/d"));
  EXPECT_FALSE(fs::exists(n + "/d/e"));
  // Only the beginning is compared: mode, size and time follow, and the machine's figures in the
  // next answers vary as well.
  auto st = f.call(17, "stat", "far", "sub/a.txt");
  EXPECT_TRUE(st.starts_with("{:ok true :name \"a.txt\" :path \"sub/a.txt\" :dir false :mode ")) << st;
  auto mon = f.call(5, "far", "mem", "");
  EXPECT_TRUE(mon.starts_with("{:ok true :hostname ")) << mon;
  auto agents = f.call(12, "far");
  EXPECT_TRUE(agents.starts_with("{:ok true :host \"far\" :agents [")) << agents;
}

// The generator supplies readable names for the two runs; test names may hold letters and digits
// only, hence "LoopbackTcp" without a separator.
INSTANTIATE_TEST_SUITE_P(Transports, DaemonHostOpsNode, testing::Values(Transport::Stdio, Transport::Tcp),
                         [](const auto& i) { return i.param == Transport::Stdio ? "Stdio" : "LoopbackTcp"; });

// Hosts over links that only their owner's thread may use (the desktop's, which pumps their
// bridges; this test's thread here), all over the one real node connection of the fixture.
struct Owner_only_fixture : Node_fixture {
  // Host and thread of every request to the node; shared with the links, which the core keeps.
  struct Seen {
    std::mutex lock;
    std::vector<std::pair<std::string, std::thread::id>> calls;
  };
  // Shared because the core, which keeps the links, is destroyed by the base class after this
  // struct's own members are gone.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<std::shared_ptr<Node_rpc::Remote_bridge::RemoteBridge>> loops;

  Daemon_core::Host_ptr mount(const std::string& alias) {
    // Wraps the fixture's one link so that the host's alias and the current thread are noted when
    // a request passes. start must have succeeded first, as link is dereferenced here.
    auto owner_only = owner_only_link(*link, link->endpoint(), [seen = seen, alias](std::string_view) {
      std::lock_guard lk(seen->lock);
      seen->calls.emplace_back(alias, std::this_thread::get_id());
    });
    auto ctx = core->mount_remote_host(nullptr, alias, Node_rpc::endpoint_without_token(link->endpoint()), false, owner_only);
    // Keeps the bridge's loop so that the test can pump it; the position in loops is the order of
    // mounting.
    loops.push_back(std::get<Daemon_types::Remote_transport>(ctx->transport).bridge->loop);
    return ctx;
  }
  // Nobody pumps the bridges past the test: the hosts' workers must not wait on them for ever.
  ~Owner_only_fixture() {
    for (auto& l : loops)
      if (l) Node_rpc::Remote_bridge::close(*l);
  }
  // One request made on a thread of its own, as the control server makes it, while this thread
  // pumps the bridges and runs what is queued for the daemon thread.
  std::string call_pumped(std::uint8_t op, const std::string& a, const std::string& b = "", const std::string& c = "") {
    std::string answer;
    std::atomic<bool> done{false};
    // The handler waits for work done on the test's thread, so calling it there directly would
    // never finish.
    std::jthread asker([&] {
      answer = show(ops->daemon_host_op_handler(op, a, b, c));
      done = true;
    });
    bool answered = eventually([&] {
      // Pumping carries out the requests to the node on this thread, and draining runs what was
      // queued for the daemon; an operation may need both before it can answer.
      for (auto& l : loops) Node_rpc::Remote_bridge::pump(*l);
      drain();
      return done.load();
    });
    // The asker is joined on return, so after a timeout closing the bridges is what releases it.
    if (!answered)
      for (auto& l : loops) Node_rpc::Remote_bridge::close(*l);  // lets the asker end
    EXPECT_TRUE(answered) << "request " << int(op) << " was never answered";
    return answer;
  }
  std::size_t asked(const std::string& alias) {
    // Under the lock, since the recorder may be adding an entry.
    std::lock_guard lk(seen->lock);
    return std::size_t(std::ranges::count(seen->calls, alias, &std::pair<std::string, std::thread::id>::first));
  }
};

// A process that sleeps until it is signalled; killed and reaped with the test at the latest.
struct Sleeper {
  // The fork happens while the members are initialised, so the constructor's body runs in both
  // processes; the child leaves it through exec or _exit and never returns to the test.
  pid_t pid = ::fork();
  std::optional<int> status;
  Sleeper() {
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "300", nullptr);
      ::_exit(127);
    }
  }
  ~Sleeper() {
    // Once the status is known the process has been reaped and its pid may belong to another, so
    // it must not be signalled any more.
    if (pid <= 0 || status) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool ended() {
    int st = 0;
    // Asks without blocking and keeps the result: a reaped process can be waited for only once, so
    // later calls answer from status.
    if (!status && ::waitpid(pid, &st, WNOHANG) == pid) status = st;
    return status.has_value();
  }
};

// Every operation on a remote host asks its node on the host's bridge, never from the thread the
// request came on: two threads never use one link at once. Once the host's bridge is closed (its
// teardown) or its connection is gone, each says so and nothing reaches the node.
TEST(DaemonHostOps, ARemoteHostIsAskedOnlyOnItsBridgeAndSaysWhenItCannotBe) {
  Owner_only_fixture f;
  if (!f.start(Transport::Tcp)) GTEST_SKIP() << "mox-node is not built or could not be reached";
  // Both hosts share one connection but have separate bridges, so "box" can lose its bridge while
  // "gone" still has everything.
  f.mount("box");
  f.mount("gone");
  write_file(f.node_root + "/sub/a.txt", "alpha");
  const std::string n = f.node_root;
  // The first process is to receive a signal through the node; the second is named in requests
  // that must be refused and has to survive.
  Sleeper target, bystander;
  ASSERT_GT(target.pid, 0);
  ASSERT_GT(bystander.pid, 0);

  struct Pumped_case {
    std::uint8_t op;
    std::string a, b, c, want;
    bool prefix = false;
  };
  // Answers with varying figures are compared by their beginning, the others in full.
  auto run = [&](const std::vector<Pumped_case>& cases) {
    for (auto& k : cases) {
      auto got = f.call_pumped(k.op, k.a, k.b, k.c);
      if (k.prefix) EXPECT_TRUE(got.starts_with(k.want)) << int(k.op) << " " << k.a << " " << k.b << "\n" << got;
      else EXPECT_EQ(got, k.want) << int(k.op) << " " << k.a << " " << k.b;
    }
  };
  run({
      {3, "box", "sub", "", "{:ok true :entries [{:name \"a.txt\" :dir false :size 5}]}"},
      {4, "box", "", "", "{:host \"box\" :badge \"@box\" :is-remote true :daemon-build \"\" :staged-build \"\" :jobs []}"},
      {5, "box", "mem", "", "{:ok true :hostname ", true},
      {6, "box", std::to_string(target.pid), "TERM", "{:ok true}"},
      {9, "box", "cat; pwd", "sub" + nul + "typed ", "{:ok true :exit-code 0 :output \"typed " + n + "/sub\n\"}"},
      {10, "box", "sub/a.txt", "", "{:ok true :path \"sub/a.txt\" :content \"alpha\"}"},
      {11, "box", "new/w.txt", "written", "{:ok true :path \"new/w.txt\" :bytes 7}"},
      {12, "box", "", "", "{:ok true :host \"box\" :agents [", true},
      {17, "mkdir", "box", "d/e", "{:ok true :path \"d/e\" :bytes 0}"},
      {17, "mv", "box", "d/e" + nul + "d/f", "{:ok true :path \"d/f\" :bytes 0}"},
      {17, "stat", "box", "sub/a.txt", "{:ok true :name \"a.txt\" :path \"sub/a.txt\" :dir false :mode ", true},
      {17, "rm", "box", "d/f", "{:ok true :path \"d/f\" :bytes 0}"},
  });
  ASSERT_TRUE(eventually([&] { return target.ended(); })) << "the signal never reached the process";
  EXPECT_TRUE(WIFSIGNALED(*target.status) && WTERMSIG(*target.status) == SIGTERM);
  EXPECT_EQ(slurp(n + "/new/w.txt"), "written");
  EXPECT_FALSE(fs::exists(n + "/d/f"));
  auto inspected = f.call_pumped(13, "");
  EXPECT_NE(inspected.find("{:alias \"box\" :endpoint "), std::string::npos) << inspected;
  EXPECT_EQ(inspected.find(":status \"degraded\""), std::string::npos) << "the node answered its ping: " << inspected;
  {
    // The lock ends with this block. The pumped requests below take it on this same thread, and
    // holding it would block them for good.
    std::lock_guard lk(f.seen->lock);
    EXPECT_FALSE(f.seen->calls.empty());
    for (auto& [host, t] : f.seen->calls)
      EXPECT_EQ(t, std::this_thread::get_id()) << "a request to " << host << " went to the node from another thread";
  }

  // Whatever the host could still be asked, the answer is the reason it was not, never a success.
  auto refused = [&](const std::string& host, const std::string& why) {
    const std::string err = "{:ok false :error \"" + why + "\"}";
    // The number of recorded requests before the refused ones; it must not change, or something
    // did reach the node.
    const auto before = f.asked(host);
    // Operation 4 describes a host, so it keeps host and badge and adds the error; the others
    // answer with a plain failure. The commands would leave files behind if they ran after all.
    std::vector<Pumped_case> cases{
        {3, host, "sub", "", err},
        {4, host, "", "", "{:host \"" + host + "\" :badge \"@" + host + "\" :error \"" + why + "\"}"},
        {5, host, "mem", "", err},
        {6, host, std::to_string(bystander.pid), "KILL", err},
        {9, host, "touch ran", "", err},
        {10, host, "sub/a.txt", "", err},
        {11, host, "late.txt", "late", err},
        {17, "mkdir", host, "late", err},
        {17, "rm", host, "sub/a.txt", err},
        {17, "stat", host, "sub", err},
    };
    // Agent tools once listed are answered from the host's cache.
    if (!f.core->get_host_opt(host)->agents_cache) cases.push_back({12, host, "", "", err});
    run(cases);
    EXPECT_EQ(f.asked(host), before) << "a host that could not be asked was asked";
    auto row = f.call_pumped(13, "");
    auto at = row.find("{:alias \"" + host + "\"");
    ASSERT_NE(at, std::string::npos) << row;
    // Cuts the row at its closing brace so that another host's latency cannot satisfy the search;
    // -1.00 means that none was measured.
    EXPECT_NE(row.substr(at, row.find('}', at) - at).find(":latency-ms -1.00 "), std::string::npos) << row;
  };
  // Index 0 is "box", mounted first. Its bridge is tested while the connection is still up, so the
  // refusal can only come from the closed bridge.
  Node_rpc::Remote_bridge::close(*f.loops.at(0));
  refused("box", std::string(Node_rpc::Remote_bridge::msg_closed));
  // Ends the shared connection while the bridge of "gone" stays open, which is the other reason a
  // host cannot be asked.
  f.link->client().close();
  refused("gone", std::string(Daemon_types::msg_not_connected));
  EXPECT_FALSE(bystander.ended()) << "a refused signal was sent";
  for (auto* p : {"/ran", "/late.txt", "/late"}) EXPECT_FALSE(fs::exists(n + p)) << p;
  EXPECT_TRUE(fs::exists(n + "/sub/a.txt"));
}

// Introspection asks the daemon thread for its app tables: the test's thread is that thread.
std::string introspect_pumped(Node_fixture& f, const std::string& mode) {
  std::string answer;
  std::atomic<bool> done{false};
  // Asked from a second thread, because the answer needs work that this thread performs in the
  // loop below. There is no time limit: the loop ends once the handler has answered.
  std::jthread asker([&] {
    answer = show(f.ops->daemon_host_op_handler(13, mode, "", ""));
    done = true;
  });
  while (!done) f.drain();
  return answer;
}

TEST(DaemonHostOps, IntrospectionListsHostsAppsAndCountsWithOrWithoutPings) {
  Node_fixture f;
  if (!f.start()) GTEST_SKIP() << "mox-node is not built";
  auto far = f.core->get_host_opt("far");
  // Puts an app into the remote host's table by hand, so the listing has a known entry without a
  // script running on the node.
  far->janet_apps["game.janet"] = std::make_shared<Daemon_types::Janet_app>(Daemon_types::Janet_app{
      "game.janet", "game.janet", "", 0.0, Daemon_types::RemoteJanetApp{false, true, {"Board"}, 0}});
  // The mode is trimmed and matched without regard to case. Without pings the process size is
  // reported as 0 and the remote latency as -1.00, while the local host has 0.00 and both still
  // count as online.
  auto quiet = introspect_pumped(f, " No-Ping ");
  EXPECT_TRUE(quiet.starts_with("{:gc {:pid " + std::to_string(::getpid()) + " :rss-kb 0 :live-heap-kb ")) << quiet;
  for (const std::string& part : std::vector<std::string>{
           ":minor-collections 0 :major-collections 0 :compactions 0} :vm-count 1 :acp-count 0 :proc-count 0 "
           ":plumb-rule-count 0 :vms [{:id 1000 :name \"game.janet\" :host \"far\" :kind \"remote-app\" :domain-id 0 "
           ":busy true :inbox-len 0 :panels [{:id 0 :title \"Board\"}]}] :panel-count 0 :total-panel-bytes 0 :panels [] "
           ":hosts [{:alias \"local\" :endpoint \"" + f.root + "\" :transport \"local\" :is-local true :latency-ms 0.00 "
           ":running-jobs 0 :build-id \"" + Mux::daemon_info(*f.mux).build_id + "\" :status \"online\"} {:alias \"far\" :endpoint \"stdio\" :transport \"ssh\" "
           ":is-local false :latency-ms -1.00 :running-jobs 0 :build-id \"\" :status \"online\"}] :timestamp "})
    EXPECT_NE(quiet.find(part), std::string::npos) << part << "\n" << quiet;
  auto pinged = introspect_pumped(f, "");
  // The blank after the 0 keeps the search from matching the beginning of a longer figure.
  EXPECT_EQ(pinged.find(":rss-kb 0 "), std::string::npos) << "outside no-ping the process's own size is sampled";
  EXPECT_NE(pinged.find(":is-local false :latency-ms "), std::string::npos) << pinged;
  EXPECT_EQ(pinged.find(":latency-ms -1.00"), std::string::npos) << "the node answered: " << pinged;
}

// The prelude's wrappers through a real control server, on both hosts.
TEST(DaemonHostOps, JanetScriptsReachBothHostsThroughTheControlServer) {
  Node_fixture f;
  if (!f.start()) GTEST_SKIP() << "mox-node is not built";
  f.st.ctl = Janet_ctl::JanetCtlServer::start({.root = f.root});
  if (!f.st.ctl) GTEST_SKIP() << "no control server socket here";
  f.ops->register_ctl_and_hello();
  write_file(f.root + "/here.txt", "local text");
  write_file(f.node_root + "/there.txt", "remote text");
  // The script's show prints keys in sorted order, because tables have none of their own and the
  // expected lines are compared as text. The file written on "far" is renamed before the listing,
  // so the listing must show the new name.
  auto r = Mox_native_core::Janet::eval_oneshot(R"(
(defn show [v]
  (cond
    (dictionary? v) (string "{" (string/join (map |(string $ " " (show (get v $))) (sort (keys v))) " ") "}")
    (indexed? v) (string "[" (string/join (map show v) " ") "]")
    (string/format "%q" v)))
(print ((mox/host-read "local" "here.txt") :content))
(print ((mox/host-read "far" "there.txt") :content))
(print (show (mox/host-exec "far" "cat" :stdin "piped")))
(print (show (mox/host-exec "local" "pwd" :cwd ".")))
(print (show (mox/host-write "far" "made.txt" "new")))
(print (show (mox/vfs-rename "far" "made.txt" "moved.txt")))
(print (show (mox/host-ls "far" ".")))
(print (show (mox/host-signal "far" "nope")))
(print (show (mox/host-dir-sync 3 "far" "." "" [])))
(print (show (mox/dir-panels)))
(print (show (mox/workspace-action "nothing-here")))
)",
                                                {.ctl_sock = f.st.ctl->addr(), .root = f.root});
  // A call that raises an error ends the script, so this already shows that none did; "nope" as a
  // pid comes back as an ordinary failure value.
  ASSERT_TRUE(r.ok) << r.stderr;
  for (auto& line : std::vector<std::string>{
           "local text\n", "remote text\n", "{exit-code 0 ok true output \"piped\"}\n",
           "{exit-code 0 ok true output \"" + f.root + "\\n\"}\n",
           "{bytes 3 ok true path \"made.txt\"}\n",
           "{bytes 0 ok true path \"moved.txt\"}\n",
           "{error \"invalid PID\" ok false}\n", "true\n", "[{host \"far\" panel-id 3 root \".\"}]\n"})
    EXPECT_NE(r.stdout.find(line), std::string::npos) << line << "\n" << r.stdout;
  // The listing is searched for one entry, because the node's directory also holds there.txt. Size
  // 3 is the length of "new".
  EXPECT_NE(r.stdout.find("{dir false name \"moved.txt\" size 3}"), std::string::npos) << r.stdout;
  EXPECT_EQ(slurp(f.node_root + "/moved.txt"), "new");
}

}  // namespace
