// `mox local-model` as a user runs it, against a models directory of its own and a loopback
// HTTP server: the text and one-line JSON outputs, a foreground download, and a background
// download that runs as a process of its own, refuses a second start and is cancelled.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "headless_desktop.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Headless_desktop::eventually;
using Headless_desktop::slurp;

// Checks the `local-model` commands by their exit status, their two output streams and the files
// they leave in the models directory. SetUp builds a small GGUF file and starts a Python server
// for it, and the tests then pass the resulting URL to commands run through mox(). Background
// downloads outlive the command that starts them, so their progress is followed by polling
// status_json(). The server's behaviour is switched while it runs through a mode file, which lets
// a test hold a download open.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class LocalModelCmd : public ::testing::Test {
 protected:
  // Both skips come before the fork, so a skipped test leaves server_ at -1 and TearDown has no
  // process to end.
  void SetUp() override {
    root_ = fs::path(MOX_BINARY_DIR) / ("local-model-cmd-" + std::to_string(::getpid()));
    // Tests in one process share this path. A port file left by an earlier run would end the wait
    // below before the new server is up.
    fs::remove_all(root_);
    fs::create_directories(root_ / "srv/files");
    models_ = (root_ / "models").string();
    // The tensor holds 200000 float32 values, which is 800000 bytes or 781.25 KiB. The header and
    // metadata bring the file to the 781.4 KiB that the list test expects, so changing the count
    // changes those texts too.
    const std::string gguf = "python3 -c \"import gguf, numpy as np, sys\n"
                             "w = gguf.GGUFWriter(sys.argv[1], 'llama')\n"
                             "w.add_tensor('t', np.arange(200000, dtype=np.float32))\n"
                             "w.write_header_to_file(); w.write_kv_data_to_file(); w.write_tensors_to_file(); w.close()\" " +
                             (root_ / "srv/files/m.gguf").string() + " >/dev/null 2>&1";
    if (std::system(gguf.c_str()) != 0) GTEST_SKIP() << "the gguf Python package is not available";
    if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
    // Made before the fork: the child only execs.
    const std::string script = MOX_SOURCE_DIR + "/tests/mox_node_srv/model_server.py";
    server_ = ::fork();
    // If python3 cannot be started, _exit ends the child without running the test program's own
    // exit handlers. The port file then never appears and the wait below fails.
    if (server_ == 0) {
      ::execlp("python3", "python3", script.c_str(), (root_ / "srv").c_str(),
               (root_ / "port").c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "port"); }));
    url_ = "http://127.0.0.1:" + slurp(root_ / "port") + "/m.gguf";
  }
  void TearDown() override {
    // The check matters beyond tidiness: kill with a pid of -1 signals every process the user may
    // signal. Waiting for the server also ensures it has stopped before its directory is removed.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    fs::remove_all(root_);
  }
  // Writes a second file and renames it over the old one, so the running server sees either the
  // old mode or the new one, never a half-written file.
  void set_mode(const std::string& m) {
    std::ofstream(root_ / "srv/mode.tmp") << m;
    fs::rename(root_ / "srv/mode.tmp", root_ / "srv/mode");
  }
  Outcome mox(const std::string& args) {
    // The caller's models directory and home are kept out, and input comes from /dev/null so that
    // a command cannot wait for a terminal. `args` goes through the shell, so a URL with a query
    // must be quoted by the caller.
    const std::string cmd = "env -u MOX_MODELS_DIR HOME=" + root_.string() + " " + MOX_BINARY_DIR + "/bin/mox local-model " +
                            args + " >" + (root_ / "o").string() + " 2>" + (root_ / "e").string() + " </dev/null";
    const int st = std::system(cmd.c_str());
    // The output files are overwritten by the next run, so their contents are read into the
    // Outcome right away.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(root_ / "o"), slurp(root_ / "e")};
  }
  std::string status_json() { return mox("status --json --models-dir " + models_).out; }

  fs::path root_;
  std::string models_, url_;
  pid_t server_ = -1;
};

// The steps form one history in a single models directory: m is added and becomes active, second
// is added without activation, then made active, purged, and finally asked for again to get the
// error.
TEST_F(LocalModelCmd, ListAddUseRemoveInTextAndJson) {
  const Outcome empty = mox("list --models-dir " + models_);
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.out.find("Models directory : " + models_ + "\n"), std::string::npos) << empty.out;
  EXPECT_NE(empty.out.find("Active model     : (none)\nOffline ACP ready: no\n\nNo local .gguf models installed yet.\n"
                           "Use `mox local-model add <https-or-hf-url>` or Controls -> Local Models in `+Agent`.\n"),
            std::string::npos)
      << empty.out;

  const Outcome add = mox("add --json --models-dir " + models_ + " -- " + url_);
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_TRUE(add.out.starts_with("{\"ok\":true,\"model\":{\"id\":\"m\",\"name\":\"m\",\"path\":\"" + models_ + "/m.gguf\""))
      << add.out;
  // JSON mode must give exactly one line on standard output and nothing on standard error, so that
  // a caller can parse it directly.
  EXPECT_EQ(std::count(add.out.begin(), add.out.end(), '\n'), 1) << add.out;
  EXPECT_EQ(add.err, "");

  const Outcome listed = mox("list --models-dir " + models_);
  EXPECT_EQ(listed.out, mox("status --models-dir " + models_).out);
  EXPECT_NE(listed.out.find("Active model     : m\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\nInstalled models:\n  * m" + std::string(33, ' ') + "  781.4 KiB  " + models_ + "/m.gguf\n"),
            std::string::npos)
      << listed.out;

  // The given name Second becomes the id and file name second. In text mode the result line goes
  // to standard error, unlike the JSON result above.
  const Outcome named = mox("add --name Second --no-activate --models-dir " + models_ + " " + url_);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.err.find("\nInstalled second (781.4 KiB) -> " + models_ + "/second.gguf\n"), std::string::npos)
      << named.err;
  const Outcome use = mox("use second --models-dir " + models_);
  EXPECT_EQ(use.out, "Active local model: second (" + models_ + "/second.gguf)\n");
  const Outcome rm = mox("rm --purge --models-dir " + models_ + " second");
  EXPECT_EQ(rm.out, "Removed local model: second\n");
  EXPECT_FALSE(fs::exists(models_ + "/second.gguf"));
  const Outcome missing = mox("remove --json --models-dir " + models_ + " second");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "{\"ok\":false,\"error\":\"model not found: second\"}\n");
  const Outcome bad = mox("add --models-dir " + models_ + " ftp://h/m.gguf");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "\nError: only https://, hf://owner/repo/file.gguf, or loopback http://127.0.0.1 URLs are allowed\n");
}

TEST_F(LocalModelCmd, BackgroundDownloadRunsOnItsOwnAndIsCancelled) {
  const Outcome started = mox("start-download --models-dir " + models_ + " " + url_);
  ASSERT_EQ(started.status, 0) << started.err;
  // The text reports pid 0, so the real process id has to be read from the status later, as is
  // done for the stalled download below.
  EXPECT_EQ(started.out, "Started download m (pid 0)\n");
  ASSERT_TRUE(eventually([&] { return status_json().find("\"state\":\"done\"") != std::string::npos; })) << status_json();
  EXPECT_NE(status_json().find("\"active\":\"m\""), std::string::npos);

  // A stalled one: a second start is refused while it lives; a cancel ends it.
  set_mode("stall 100000");
  const Outcome again = mox("start-download --json --name Slow --models-dir " + models_ + " " + url_);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("{\"ok\":true,\"download\":{\"state\":\"downloading\",\"id\":\"slow\""))
      << again.out;
  long pid = 0;
  // The offset 6 is the length of "pid": with its quotes and colon, and atol stops at the first
  // character after the digits. A missing or zero pid keeps the wait going.
  ASSERT_TRUE(eventually([&] {
    const std::string s = status_json();
    const std::size_t at = s.find("\"pid\":");
    pid = at == std::string::npos ? 0 : std::atol(s.c_str() + at + 6);
    return pid > 0;
  }));
  // This asks for m while slow is downloading, so the refusal covers the whole models directory
  // and not just the same model.
  const Outcome refused = mox("start-download --models-dir " + models_ + " " + url_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: download already in progress (slow, pid " + std::to_string(pid) + ")\n");
  const Outcome cancel = mox("cancel --models-dir " + models_);
  EXPECT_EQ(cancel.out, "Download state: cancelled\n");
  // Signal 0 only tests whether the process exists. An ended process that has not been reaped
  // still counts as existing, so this waits for that as well.
  ASSERT_TRUE(eventually([&] { return ::kill(pid_t(pid), 0) != 0; })) << "the download process did not end";
  EXPECT_FALSE(fs::exists(models_ + "/slow.gguf.part"));
  // Cancelling again with nothing running reports the same state.
  EXPECT_EQ(mox("cancel --models-dir " + models_).out, "Download state: cancelled\n");
  set_mode("normal");
}

TEST_F(LocalModelCmd, BackgroundDownloadKeepsUrlCredentialsOffCommandLines) {
  const std::string secret = "sig_s3cr3t_77";
  set_mode("stall 100000");
  const Outcome started = mox("start-download --models-dir " + models_ + " '" + url_ + "?token=" + secret + "'");
  ASSERT_EQ(started.status, 0) << started.err;
  long pid = 0;
  // Waiting for the partial file as well as the pid ensures that the transfer has begun before the
  // command lines are read.
  ASSERT_TRUE(eventually([&] {
    const std::string s = status_json();
    const std::size_t at = s.find("\"pid\":");
    pid = at == std::string::npos ? 0 : std::atol(s.c_str() + at + 6);
    return pid > 0 && fs::exists(models_ + "/m.gguf.part");
  }));
  std::string cmdlines;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // Arguments in cmdline are separated by NUL bytes, which std::string keeps, so a search within
    // one argument still works.
    cmdlines += slurp(e.path() / "cmdline");
  }
  // This shows that the scan caught the download at work. Without it, the check for the absent
  // token could pass just because no download was running.
  EXPECT_NE(cmdlines.find(url_), std::string::npos) << "the download's own command line was not seen";
  EXPECT_EQ(cmdlines.find(secret), std::string::npos);
  EXPECT_EQ(status_json().find(secret), std::string::npos);
  set_mode("normal");
  // The stalled answer ends short; the next attempt, again in the background, completes.
  ASSERT_TRUE(eventually([&] { return ::kill(pid_t(pid), 0) != 0; }));
  ASSERT_EQ(mox("start-download --models-dir " + models_ + " '" + url_ + "?token=" + secret + "'").status, 0);
  ASSERT_TRUE(eventually([&] { return status_json().find("\"state\":\"done\"") != std::string::npos; })) << status_json();
  // The token must still do its job: the server's log shows it arrived with the request, although
  // the command lines, status and registry do not contain it.
  EXPECT_NE(slurp(root_ / "srv/requests.log").find("?token=" + secret), std::string::npos) << "the credentials did not reach the server";
  EXPECT_EQ(slurp(models_ + "/registry.json").find(secret), std::string::npos);
}

}  // namespace
