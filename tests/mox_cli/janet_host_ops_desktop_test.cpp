// A Janet script run by `mox janet run` in a headless desktop's workspace reaches the local host
// through the workspace daemon's host operations: the prelude's mox/host-* and mox/vfs-* wrappers
// and the exact tables they answer.
#include "headless_desktop.hpp"

#include <vector>

namespace {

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
           std::string("mux {badge \"local\" daemon-build \"\" host \"local\" is-remote false jobs [] staged-build \"\"}\n"),
           std::string("sync true\n"),
           std::string("trees [{host \"local\" panel-id 9 root \"sub\"}]\n"),
           std::string("unknown {error \"host not connected: @@local\" ok false}\n"),
           std::string("agents true\n"),
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(Headless_desktop::slurp(root_ / "x/w.txt"), "hello");
}

}  // namespace
