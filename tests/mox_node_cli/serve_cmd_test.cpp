// `mox-node serve` and the bearer token, through real node processes on loopback and the real
// `mox remote` client: where a token can be read by others, and where it cannot be found at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../mox_node_srv/node_child.hpp"
#include "../mox_node_srv/srv_common_fixture.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace {

using Mox_test_paths::node_bin;
using Mox_test_paths::mox_bin;
// Tests search for this string in command lines and put it into URLs and shell lines without
// quoting, so it has to stay free of characters that either would treat specially. Its 32
// characters are also the length of the run of 'x' that the command line test looks for.
constexpr const char* serve_token = "0123456789abcdef0123456789abcdef";

using Mox_test::slurp;

// The text is wrapped but not escaped, so it must not hold a single quote itself. Inside the
// quotes the local shell expands nothing, which lets a `${...}` travel on unchanged.
std::string shq(const std::string& s) { return "'" + s + "'"; }

using srv_test::eventually;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a work directory under the build tree and a runtime directory that the node and
// the client share. The work directory is emptied at the start and not at the end, so the output
// of the last run can still be read.
class ServeToken : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(node_bin) || !fs::exists(mox_bin)) GTEST_SKIP() << "mox and mox-node are not built";
    work_ = fs::path(MOX_BINARY_DIR) / "test_artifacts/serve_cmd" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work_);
    fs::create_directories(work_ / "root");
    // A runtime directory of its own, short enough to be taken (socket paths have to fit).
    std::string run = (fs::temp_directory_path() / "mox-serve-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer. run_ is set only after it
    // succeeded, so after a skip or a failure here it is empty and TearDown removes nothing.
    ASSERT_NE(::mkdtemp(run.data()), nullptr);
    run_ = run;
    std::ofstream(work_ / "root/a.txt") << "hello\n";
  }
  void TearDown() override {
    if (!run_.empty()) fs::remove_all(run_);
  }

  // `mox-node serve` on a free loopback port, with its standard error in a file; ready once the
  // port takes connections (the command line is read well before that).
  std::unique_ptr<Child> serve(int& port, const std::vector<std::string>& args, const std::string& env = "") {
    port = Tcp_node::free_port();
    // `exec` and then `env` each replace the process before them, so the child's pid is that of
    // the node and not of a shell; reading its command line and signalling it depend on this. An
    // inherited token is dropped first, and `env` can then set one.
    std::string line = "exec env -u MOX_NODE_TOKEN XDG_RUNTIME_DIR=" + shq(run_.string()) + " " + env + " " +
                       shq(node_bin) + " serve --listen 127.0.0.1:" + std::to_string(port) + " --root " +
                       shq((work_ / "root").string()) + " --writable";
    for (const auto& a : args) line += " " + shq(a);
    line += " 2>" + shq((work_ / "serve.err").string());
    auto child = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", line}, std::vector<std::string>{});
    const int p = port;
    // The wait ends when the port opens or the child exits, so a node that fails at once does not
    // use up the whole timeout; the second check turns that early exit into a failure.
    EXPECT_TRUE(eventually([&] { return Tcp_node::port_open(p) || child->exited(); }) && !child->exited())
        << "the node did not start: " << slurp(work_ / "serve.err");
    return child;
  }

  // `args` and `env` reach the shell as they are, so callers quote what needs it and may use
  // `$(...)`. Each call overwrites the same two output files, which are read back before it
  // returns.
  Outcome mox(const std::string& args, const std::string& env = "", const std::string& program = mox_bin) {
    const fs::path o = work_ / "out.txt", e = work_ / "err.txt";
    const std::string cmd = "env -u MOX_REMOTE -u MOX_NODE_TOKEN XDG_RUNTIME_DIR=" + shq(run_.string()) +
                            " " + env + " " + shq(program) + " " + args + " >" + shq(o.string()) + " 2>" +
                            shq(e.string()) + " </dev/null";
    Outcome r;
    const int st = std::system(cmd.c_str());
    // An exit code lies between 0 and 255, so -1 cannot be mistaken for one.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(o);
    r.err = slurp(e);
    return r;
  }

  fs::path work_;
  fs::path run_;
};

std::string cmdline_of(pid_t pid) {
  // The kernel separates the arguments with NUL bytes; as blanks they can be searched and printed
  // as one line.
  std::string s = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

TEST_F(ServeToken, ATokenOnTheCommandLineIsGoneFromItOnceReadAndStillAdmits) {
  const std::string tcp = "tcp://" + std::string(serve_token) + "@127.0.0.1:";
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {{{"--token", serve_token}}, {{std::string("--token=") + serve_token}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0]);
    int port = 0;
    auto node = serve(port, k.args);
    const std::string shown = cmdline_of(node->pid);
    EXPECT_EQ(shown.find(serve_token), std::string::npos) << shown;
    // An empty or unreadable command line would pass the check above as well. The 32 'x' show that
    // the token was overwritten in place, at its full length.
    EXPECT_NE(shown.find(std::string(32, 'x')), std::string::npos) << shown;
    auto r = mox("remote cat a.txt -c " + tcp + std::to_string(port));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
  }
  // The help text may be wrapped: its words are compared with single blanks between them.
  auto help = mox("serve --help", "", node_bin);
  // Runs of blanks shrink to one and leading ones are dropped, so "safe\n    way" becomes "safe
  // way".
  std::string words;
  for (char ch : help.out + help.err) {
    const bool blank = ch == ' ' || ch == '\n' || ch == '\t';
    if (!blank) words += ch;
    else if (!words.empty() && words.back() != ' ') words += ' ';
  }
  EXPECT_NE(words.find("MOX_NODE_TOKEN or --token-file is the safe way"), std::string::npos) << help.out;
}

TEST_F(ServeToken, CommandsAndJobsOfTheNodeDoNotInheritItsToken) {
  int port = 0;
  auto node = serve(port, {}, std::string("MOX_NODE_TOKEN=") + serve_token);
  const std::string c = " -c tcp://" + std::string(serve_token) + "@127.0.0.1:" + std::to_string(port);
  // The quotes keep the local shell from expanding the variable, so the node's side does it.
  // `-unset` without a colon applies only to a variable that is not set: one set but empty would
  // print "[]".
  const std::string probe = shq("echo \"[${MOX_NODE_TOKEN-unset}]\"");
  auto exec = mox("remote exec " + probe + c);
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_EQ(exec.out, "[unset]\n");
  auto spawned = mox("remote spawn " + probe + c);
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const auto at = spawned.out.find("job_id: ");
  ASSERT_NE(at, std::string::npos) << spawned.out;
  // The key is 8 characters long, and stol stops at the first character that is no digit, so
  // "job_id: 12\n" gives "12".
  const std::string job = std::to_string(std::stol(spawned.out.substr(at + 8)));
  Outcome logs;
  // The job runs on after spawn has returned, so its log is polled until the closing bracket is
  // there; `logs` keeps the last answer for the comparison below.
  EXPECT_TRUE(eventually([&] {
    logs = mox("remote logs " + job + c);
    return logs.out.find(']') != std::string::npos;
  }));
  EXPECT_EQ(logs.out, "[unset]\n");
}

TEST_F(ServeToken, AGeneratedTokenWaitsInAPrivateFileWhileTheNodeRuns) {
  int port = 0;
  auto node = serve(port, {});
  const std::string banner = node->read_line();
  const std::string line = node->read_line();
  const std::string file_line = node->read_line();
  EXPECT_NE(banner.find(" serving "), std::string::npos) << banner;
  const std::string file_key = "mox-node TCP auth token file: ";
  ASSERT_TRUE(file_line.starts_with(file_key)) << file_line;
  const fs::path file = file_line.substr(file_key.size());
  EXPECT_EQ(file.parent_path(), run_ / "mox");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string generated = slurp(file);
  // 32 characters of token and the newline that is taken off next.
  ASSERT_EQ(generated.size(), 33u) << generated;
  generated.pop_back();
  // The output is no terminal: only the first bytes show, next to where the rest is.
  EXPECT_EQ(line, "mox-node TCP auth token: " + generated.substr(0, 4) + "\u2026 (connect via MOX_NODE_TOKEN=\"$(cat " +
                      file.string() + ")\")");
  EXPECT_EQ((banner + line + file_line).find(generated), std::string::npos);

  const std::string c = " -c 127.0.0.1:" + std::to_string(port);
  // `$(cat ...)` strips the final newline, so the client gets the bare token. The same command
  // without the variable, below, has to be refused.
  auto in = mox("remote cat a.txt" + c, "MOX_NODE_TOKEN=\"$(cat " + shq(file.string()) + ")\"");
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "hello\n");
  auto out = mox("remote cat a.txt" + c);
  EXPECT_EQ(out.status, 2);
  EXPECT_NE(out.err.find("authentication required"), std::string::npos) << out.err;

  ::kill(node->pid, SIGTERM);
  // The file is looked for only after the process has ended, since the node removes it while
  // shutting down on SIGTERM.
  node->wait();
  EXPECT_FALSE(fs::exists(file)) << "the token outlived its node";
}

TEST_F(ServeToken, ShortTokensAndOpenTokenFilesAreTakenWithAWarning) {
  const fs::path private_file = work_ / "private.token", open_file = work_ / "open.token";
  // The blanks and the newline around the token are not part of it: the case below logs in with
  // the trimmed text.
  std::ofstream(private_file) << "  a-token-from-a-file-0123456789 \n";
  fs::permissions(private_file, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(open_file) << "another-token-from-a-file-0123\n";
  fs::permissions(open_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string warning;  // empty: none
  };
  // Both file tokens are 30 bytes long, above the 16 of the length warning, so the files differ
  // only in their mode: 0600 has to stay silent and 0644 has to warn.
  const std::vector<Case> cases = {
      {{"--token", "a"}, "a", "mox-node warning: the auth token is only 1 bytes long; use at least 16"},
      {{"--token-file", private_file.string()}, "a-token-from-a-file-0123456789", ""},
      {{"--token-file", open_file.string()}, "another-token-from-a-file-0123",
       "mox-node warning: token file " + open_file.string() + " can be read by other users"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0] + " " + k.args[1]);
    int port = 0;
    auto node = serve(port, k.args);
    auto r = mox("remote cat a.txt -c tcp://" + k.token + "@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(r.status, 0) << r.err;
    // The shell truncates this file at each start of a node, so a warning from the case before
    // cannot show up here.
    const std::string err = slurp(work_ / "serve.err");
    if (k.warning.empty()) EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    else EXPECT_NE(err.find(k.warning), std::string::npos) << err;
  }
}

}  // namespace

// The key and certificate a QUIC node generates for itself are read into its TLS context and leave
// the disk before it serves: a node that is killed leaves no private key and no directory behind,
// for the plain QUIC listener and for the fast lane a TCP node offers alike.
TEST_F(ServeToken, AGeneratedQuicKeyLeavesNoFileEvenWhenTheNodeIsKilled) {
  // As the node's TMPDIR this directory starts out empty and serves nothing else, so any entry in
  // it was left by the node.
  const fs::path tmp = work_ / "tmp";
  fs::create_directories(tmp);
  auto staged = [&] {
    std::string left;
    for (const auto& e : fs::directory_iterator(tmp)) left += e.path().filename().string() + " ";
    return left;
  };
  for (const bool quic : {true, false}) {
    SCOPED_TRACE(quic ? "quic listener" : "tcp listener with its fast lane");
    const int port = Tcp_node::free_port();
    std::string line = "exec env TMPDIR=" + shq(tmp.string()) + " XDG_RUNTIME_DIR=" + shq(run_.string()) +
                       " MOX_NODE_TOKEN=" + serve_token + " " + shq(node_bin) + " serve --listen 127.0.0.1:" +
                       std::to_string(port) + (quic ? " --quic" : "") + " --root " + shq((work_ / "root").string()) +
                       " 2>" + shq((work_ / "serve.err").string());
    Child node({"/bin/sh", "-c", line}, {});
    // The banner is the sign of readiness here, because QUIC runs over UDP and a TCP connection to
    // the port would not find that listener.
    const std::string banner = node.read_line();
    ASSERT_NE(banner.find(" serving "), std::string::npos) << banner << slurp(work_ / "serve.err");
    if (!quic) {
      // The lane's listener starts with the first link that is offered it.
      auto in = mox("remote cat a.txt -c 127.0.0.1:" + std::to_string(port), std::string("MOX_NODE_TOKEN=") + serve_token);
      EXPECT_EQ(in.status, 0) << in.err;
    }
    EXPECT_TRUE(eventually([&] { return staged().empty(); })) << "left while serving: " << staged();
    ::kill(node.pid, SIGKILL);
    // SIGKILL gives the node no chance to clean up, so an empty directory after it means that the
    // files were gone before.
    node.wait();
    EXPECT_TRUE(staged().empty()) << "left by the killed node: " << staged();
  }
}
