// A Janet script run by `mox janet run` in a headless desktop's workspace reaches the local host
// and a connected `mox-node serve` through the workspace daemon's host operations: the prelude's
// mox/host-* and mox/vfs-* wrappers, the copy jobs between hosts, and the exact tables they answer.
#include "child_start.hpp"
#include "headless_desktop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <format>
#include <vector>
#include "loopback_port.hpp"
#include "test_paths.hpp"

namespace {

// Scripts print what the host operations answer, and the tests compare those lines with exact text
// and then look at the files on disk. This fixture has the local host alone; JanetHostOpsRemote
// adds a mox-node child process on a loopback port, which connect_prelude makes the script connect
// before its own calls. Each test waits for .mox_ctl, lays out its files and only then runs its
// one script. The scripts' `show` sorts a table's keys, so the expected text does not depend on
// table order.
class JanetHostOpsDesktop : public Headless_desktop::Janet_fixture {
 protected:
  JanetHostOpsDesktop()
      : Janet_fixture(std::filesystem::path(MOX_BINARY_DIR) / ("janet-host-ops-desktop-" + std::to_string(::getpid()))) {}
};

TEST_F(JanetHostOpsDesktop, EveryWrapperAnswersForTheLocalHost) {
  // The daemon advertises its control server once it runs; before that a script would get a
  // control server of its own.
  ASSERT_TRUE(Headless_desktop::eventually([&] { return std::filesystem::exists(root_ / ".mox_ctl"); }));
  std::filesystem::create_directories(root_ / "sub");
  std::ofstream(root_ / "sub/a.txt") << "alpha";
  // The shell's pwd is compared with this path, so links in it are resolved first; canonical needs
  // the folder to exist, which SetUp has seen to.
  const std::string root = std::filesystem::canonical(root_).string();
  const auto [status, out] = run_script(R"(
(defn show [v]
  (cond
    (dictionary? v) (string "{" (string/join (map |(string $ " " (show (get v $))) (sort (keys v))) " ") "}")
    (indexed? v) (string "[" (string/join (map show v) " ") "]")
    (string/format "%q" v)))
(def h (mox/hosts))
(def me (first (h :connected)))
(print "hosts " (h :primary) " " (length (h :connected)) " " (me :alias) " " (me :is-local) " " (me :is-primary))
(print "ls " (show (mox/host-ls "local" "sub")))
(print "exec " (show (mox/host-exec "" "cat; pwd" :cwd "sub" :stdin "in ")))
(print "read " (show (mox/host-read "LOCAL" "sub/a.txt")))
(print "write " (show (mox/host-write "local" "w.txt" "hello")))
(print "signal " (show (mox/host-signal "local" "pid?")))
(print "mkdir " (show (mox/vfs-mkdir "local" "x/y")))
(print "rename " (show (mox/vfs-rename "local" "w.txt" "x/w.txt")))
(def st (mox/vfs-stat "local" "x/w.txt"))
(print "stat " (st :ok) " " (st :name) " " (st :size) " " (st :dir))
(print "rm " (show (mox/vfs-rm "local" "x/y")))
(print "offline " (show (mox/mux-status "nowhere")))
(print "mux " (show (mox/mux-status)))
(print "sync " (show (mox/host-dir-sync 9 "" "sub" "f" ["a"])))
(print "trees " (show (filter |(= ($ :panel-id) 9) (mox/dir-panels))))
(print "unknown " (show (mox/host-read "@local" "x")))
(print "agents " ((mox/host-agents) :ok))
(print "sysmon " ((mox/host-sysmon "local") :ok))
)");
  ASSERT_EQ(status, 0) << out;
  // The input "in " has no newline, so cat's output runs straight into pwd's: "in <root>/sub".
  // Both "" and "LOCAL" are expected to reach the local host, while "@local" is taken as an alias
  // with the sign in it, hence the doubled @@ in the error.
  for (const std::string& line : std::vector<std::string>{
           std::string("hosts local 1 local true true\n"),
           std::string("ls {entries [{dir false name \"a.txt\" size 5}] ok true}\n"),
           "exec {exit-code 0 ok true output \"in " + root + "/sub\\n\"}\n",
           "read {content \"alpha\" ok true path \"sub/a.txt\"}\n",
           "write {bytes 5 ok true path \"w.txt\"}\n",
           std::string("signal {error \"invalid PID\" ok false}\n"),
           "mkdir {bytes 0 ok true path \"x/y\"}\n",
           "rename {bytes 0 ok true path \"x/w.txt\"}\n",
           std::string("stat true w.txt 5 false\n"),
           "rm {bytes 0 ok true path \"x/y\"}\n",
           std::string("offline {badge \"@nowhere\" error \"host offline\" host \"nowhere\" is-remote true}\n"),
           std::string("sync true\n"),
           std::string("trees [{host \"local\" panel-id 9 root \"sub\"}]\n"),
           std::string("unknown {error \"host not connected: @@local\" ok false}\n"),
           std::string("agents true\n"),
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The local multiplexer names its build.
  const auto mux_at = out.find("mux {badge \"local\" daemon-build \"");
  // This must stop the test on failure: compare throws std::out_of_range when it is given npos as
  // a position.
  ASSERT_NE(mux_at, std::string::npos) << out;
  // The literal is 34 characters long, the prefix found above plus a closing quote, so a match
  // would mean an empty build name.
  EXPECT_NE(out.compare(mux_at, 34, "mux {badge \"local\" daemon-build \"\""), 0) << out;
  // The search starts at mux_at because the build name between the two parts may be anything.
  EXPECT_NE(out.find("\" host \"local\" is-remote false jobs [] staged-build \"\"}\n", mux_at), std::string::npos) << out;
  EXPECT_EQ(Headless_desktop::slurp(root_ / "x/w.txt"), "hello");
}

// The same show as above, shared by the scripts below.
constexpr std::string_view show_fn = R"((defn show [v]
  (cond
    (dictionary? v) (string "{" (string/join (map |(string $ " " (show (get v $))) (sort (keys v))) " ") "}")
    (indexed? v) (string "[" (string/join (map show v) " ") "]")
    (string/format "%q" v)))
)";

using Mox_test::free_port;
using Mox_test::port_open;

// The desktop with a real `mox-node serve` on loopback beside it, serving a root of its own; the
// scripts connect it as @box with the Connect word.
class JanetHostOpsRemote : public JanetHostOpsDesktop {
 protected:
  void SetUp() override {
    JanetHostOpsDesktop::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only; without this check the
    // node would be started beside a desktop that never came up.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(node_root());
    port_ = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string root = node_root().string();
    // Made before the fork: the child only execs.
    const std::string exe = MOX_BINARY_DIR + "/bin/mox-node";
    node_pid_ = ::fork();
    if (node_pid_ == 0) {
      ::unsetenv("MOX_NODE_TOKEN");
      ::execl(exe.c_str(), "mox-node", "serve", "--listen", listen.c_str(), "--token", "jh-tok",
              "--root", root.c_str(), "--writable", nullptr);
      ::_exit(127);
    }
    // wait_ready gives an empty string once the port accepts, and otherwise the reason, which the
    // failed comparison prints.
    ASSERT_EQ(Child_start::wait_ready(node_pid_, [&] { return port_open(port_); }), "") << "mox-node did not listen";
  }
  // The desktop quits first, while the node it may be connected to still runs. The blocking
  // waitpid then collects the node, so that no child outlives the test.
  void TearDown() override {
    JanetHostOpsDesktop::TearDown();
    if (node_pid_ > 0) {
      ::kill(node_pid_, SIGTERM);
      ::waitpid(node_pid_, nullptr, 0);
    }
  }
  // A sibling of root_, not a folder inside it, so a file found in one host's tree cannot be
  // mistaken for one in the other's.
  std::filesystem::path node_root() const { return root_.string() + "-node"; }

  // Connects @box and waits until the daemon lists it among the connected hosts.
  std::string connect_prelude() const {
    // show_fn is joined on outside std::format because its own braces would be read as fields; any
    // brace added to the formatted part has to be doubled. port_ must be set by now, so this is
    // called from test bodies, after SetUp.
    return std::string(show_fn) + std::format(R"(
(mox/ipc-trigger-exec (mox/ipc-connect) "Connect box=tcp://jh-tok@127.0.0.1:{}")
(defn connected? [] (some |(= ($ :alias) "box") ((mox/hosts) :connected)))
(def deadline (+ (os/clock) 30))
(while (and (not (connected?)) (< (os/clock) deadline)) (os/sleep 0.05))
(print "connected " (truthy? (connected?)))
)",
                                              port_);
  }

  int port_ = -1;
  // Stays -1 when SetUp stops early. TearDown runs even then and must test it, since kill with -1
  // signals every process the user may signal.
  pid_t node_pid_ = -1;
};

TEST_F(JanetHostOpsRemote, FileWrappersAnswerForTheNodeAsForTheLocalHost) {
  ASSERT_TRUE(Headless_desktop::eventually([&] { return std::filesystem::exists(root_ / ".mox_ctl"); }));
  // Both roots start with the same files, so one set of expected lines serves for both hosts.
  for (const auto& r : {root_, node_root()}) {
    std::filesystem::create_directories(r / "sub");
    std::ofstream(r / "sub/a.txt") << "alpha";
  }
  // The order matters to the expected lines: ls comes before the write and lists a.txt alone,
  // while exec comes after it and its ls shows w.txt as well.
  const auto [status, out] = run_script(connect_prelude() + R"(
(each h ["local" "box"]
  (print h " ls " (show (mox/host-ls h "sub")))
  (print h " read " (show (mox/host-read h "sub/a.txt")))
  (print h " write " (show (mox/host-write h "sub/w.txt" "hello")))
  (print h " exec " (show (mox/host-exec h "cat; ls" :cwd "sub" :stdin "in ")))
  (print h " missing " (show (mox/host-read h "sub/none.txt"))))
(print "unknown " (show (mox/host-ls "@box")))
)");
  ASSERT_EQ(status, 0) << out;
  // Without the connection every box line below would fail, so the test stops here with the one
  // cause.
  ASSERT_NE(out.find("connected true\n"), std::string::npos) << out;
  for (const std::string host : {"local", "box"})
    for (const std::string& line : std::vector<std::string>{
             " ls {entries [{dir false name \"a.txt\" size 5}] ok true}\n",
             " read {content \"alpha\" ok true path \"sub/a.txt\"}\n",
             " write {bytes 5 ok true path \"sub/w.txt\"}\n",
             " exec {exit-code 0 ok true output \"in a.txt\\nw.txt\\n\"}\n",
         })
      EXPECT_NE(out.find(host + line), std::string::npos) << host << line << "\n" << out;
  // A missing file fails alike on both hosts, whatever the text.
  EXPECT_NE(out.find("local missing {error "), std::string::npos) << out;
  EXPECT_NE(out.find("box missing {error "), std::string::npos) << out;
  EXPECT_NE(out.find("unknown {error \"host not connected: @@box\" ok false}\n"), std::string::npos) << out;
  // Reading both roots shows that each write landed on the host it named.
  EXPECT_EQ(Headless_desktop::slurp(node_root() / "sub/w.txt"), "hello");
  EXPECT_EQ(Headless_desktop::slurp(root_ / "sub/w.txt"), "hello");
}

TEST_F(JanetHostOpsRemote, ACopyJobCarriesATreeToTheNodeAndIsListedUntilCleared) {
  ASSERT_TRUE(Headless_desktop::eventually([&] { return std::filesystem::exists(root_ / ".mox_ctl"); }));
  std::filesystem::create_directories(root_ / "tree/deep");
  std::ofstream(root_ / "tree/a.txt") << "alpha";
  std::ofstream(root_ / "tree/deep/b.txt") << "beta!";
  std::ofstream(root_ / "tree/skip.log") << "not copied";
  std::filesystem::create_directories(node_root() / "in");
  // host-copy answers with a job id while the copy may still be running, so the script looks the
  // job up by that id until its status changes or 30 seconds pass. The list is cleared last, once
  // the job's final figures have been printed.
  const auto [status, out] = run_script(connect_prelude() + R"(
(def started (mox/host-copy {:src-paths ["tree"] :dst-host "box" :dst-path "in" :exclude ["skip.log"]}))
(print "started " (show started))
(def id (started :job-id))
(defn job [] (find |(= ($ :id) id) (mox/host-copy-list)))
(def deadline (+ (os/clock) 30))
(while (and (= ((job) :status) "running") (< (os/clock) deadline)) (os/sleep 0.05))
(def j (job))
(print "job " (j :status) " " (show (j :error)) " " (j :src-host) " " (show (j :src-paths)) " " (j :dst-host) " " (j :dst-path)
       " files " (j :done-files) "/" (j :total-files) " bytes " (j :done-bytes) "/" (j :total-bytes))
(print "no-host " (show (mox/vfs-copy {:src-paths ["tree"] :dst-host "nowhere"})))
(print "no-paths " (show (mox/host-copy {:src-paths ["" " "] :dst-host "box"})))
(print "cancel " (show (mox/host-copy-cancel "x")))
(print "clear " (show (mox/host-copy-clear)))
(print "after " (length (mox/host-copy-list)))
)");
  ASSERT_EQ(status, 0) << out;
  // The totals leave out the excluded file: "alpha" and "beta!" make 2 files and 10 bytes. Source
  // paths that are empty or blank count as none at all.
  for (const std::string& line : std::vector<std::string>{
           "connected true\n",
           "started {job-id 1 ok true}\n",
           "job done \"\" local [\"tree\"] box in files 2/2 bytes 10/10\n",
           "no-host {error \"destination host not connected: @nowhere\" ok false}\n",
           "no-paths {error \"host-copy: no source paths selected\" ok false}\n",
           "cancel {ok false}\n",
           "clear true\n",
           "after 0\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The source folder itself is placed under dst-path, so tree/a.txt arrives as in/tree/a.txt.
  EXPECT_EQ(Headless_desktop::slurp(node_root() / "in/tree/a.txt"), "alpha");
  EXPECT_EQ(Headless_desktop::slurp(node_root() / "in/tree/deep/b.txt"), "beta!");
  EXPECT_FALSE(std::filesystem::exists(node_root() / "in/tree/skip.log"));
}

}  // namespace
