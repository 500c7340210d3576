// The model server process with the real llama-server on a tiny random-weight llama model made
// by tiny_llama_gguf.py: start, health, one streamed completion with the server's key (and a
// refusal without it), reuse, restarts on a changed setting or model and after an outside kill,
// a model the server rejects, a file that is no model, a cancel during loading, and the command
// line.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <dirent.h>
#include <filesystem>
#include <format>
#include <fstream>

#include "mox_node_srv/agent/chat_stream.hpp"
#include "mox_node_srv/agent/llama_server.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"

#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Local_acp;
using srv_test::slurp;

// The llama-server children of this process that have not been reaped.
int server_children() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string stat = slurp(std::string("/proc/") + e->d_name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(llama-server)") == std::string::npos) continue;
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) ++n;
  }
  if (d) ::closedir(d);
  return n;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

LocalAcpConfig small_config() {
  LocalAcpConfig c;
  c.ctx = 2048;
  c.threads = 2;
  return c;
}

TEST(LlamaServerArgv, LowMemoryFlagsFollowTheFixedArguments) {
  LocalAcpConfig c = small_config();
  c.gpu_layers = 3;
  c.low_mem = false;
  const std::vector<std::string> base = {"/bin/llama-server", "-m", "/m.gguf", "--host", "127.0.0.1", "--port", "4242",
                                         "--jinja", "--reasoning", "off", "-ngl", "3", "-c", "2048", "-t", "2",
                                         "--no-webui", "-np", "1"};
  EXPECT_EQ(llama_server_argv("/bin/llama-server", "/m.gguf", 4242, "off", c), base);
  c.low_mem = true;
  auto low = base;
  low.insert(low.end(), {"-b", "512", "-ub", "256", "--cache-ram", "0", "--no-repack", "-ctk", "q8_0", "-ctv", "q8_0"});
  EXPECT_EQ(llama_server_argv("/bin/llama-server", "/m.gguf", 4242, "off", c), low);
}

TEST(LlamaServerConfigured, AConfiguredEndpointStartsNothing) {
  const std::atomic<bool> cancel{false};
  struct Case {
    std::string endpoint;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"http://10.0.0.2:8080", "only 127.0.0.1 / localhost endpoints are permitted"},
                                         {"http://localhost:9999/x", ""}}) {
    LocalAcpConfig cfg = small_config();
    cfg.endpoint = c.endpoint;
    LlamaServer s(cfg);
    bool status = false;
    auto r = s.ensure_running("/none.gguf", "off", cancel, [&](std::string_view) { status = true; });
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->port, 9999);
      EXPECT_EQ(r->path, "/x");
      EXPECT_TRUE(r->api_key.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(status);
    EXPECT_FALSE(s.pid());
  }
}

class LlamaServerReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Srv_common::find_executable("llama-server")) GTEST_SKIP() << "llama-server is not installed";
    logs_ = tmp_.path() + "/tmp";
    fs::create_directories(logs_);
    env_.set("TMPDIR", logs_);
    model_ = tmp_.path() + "/tiny.gguf";
    const std::string cmd = "python3 " + MOX_SOURCE_DIR + "/tests/mox_node_srv/tiny_llama_gguf.py '" + model_ + "' 2>&1";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(model_))
      GTEST_SKIP() << "the gguf Python package could not write the test model";
  }
  // Logs under a name in the temporary directory: none ever, while the server runs or after.
  int log_files() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(logs_)) n += e.path().filename().string().starts_with("mox_llama_srv_");
    return n;
  }
  // Logs this process holds open: the running child's alone.
  static int open_logs() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += fs::read_symlink(e.path(), ec).filename().string().starts_with("mox_llama_srv_");
    }
    return n;
  }
  srv_test::Temp_dir tmp_;
  std::string logs_, model_;
  srv_test::Env_guard env_;
  std::atomic<bool> cancel_{false};
};

TEST_F(LlamaServerReal, StartsStreamsIsReusedAndRestartsOnChanges) {
  LlamaServer s(small_config());
  std::vector<std::string> status;
  auto on_status = [&](std::string_view t) { status.emplace_back(t); };
  auto ep = s.ensure_running(model_, "off", cancel_, on_status);
  ASSERT_TRUE(ep) << ep.error();
  ASSERT_TRUE(s.pid());
  const pid_t first = *s.pid();
  EXPECT_EQ(status, (std::vector<std::string>{std::format("loading tiny.gguf on CPU (port {})...", ep->port)}));
  EXPECT_EQ(ep->path, "/v1/chat/completions");
  EXPECT_EQ(ep->api_key.size(), 48u);
  EXPECT_EQ(log_files(), 0);
  EXPECT_EQ(open_logs(), 1);
  // What the server printed as it started is read through the descriptor.
  ASSERT_TRUE(s.log_path());
  EXPECT_TRUE(s.log_path()->starts_with("/proc/self/fd/")) << *s.log_path();
  EXPECT_FALSE(slurp(*s.log_path()).empty());
  // The key is not on the command line.
  EXPECT_EQ(slurp(std::format("/proc/{}/cmdline", first)).find(ep->api_key), std::string::npos);

  const std::string body =
      R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":4,"stream_options":{"include_usage":true}})";
  auto chat = post_chat_stream(ep->port, ep->path, body, cancel_, nullptr, nullptr, ep->api_key);
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_GT(chat->prompt_tokens, 0);
  EXPECT_GT(chat->completion_tokens, 0);
  auto keyless = post_chat_stream(ep->port, ep->path, body, cancel_, nullptr, nullptr);
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(keyless.error().starts_with("llama-server HTTP 401: ")) << keyless.error();

  // Same model and setting: the same child, only probed.
  status.clear();
  auto again = s.ensure_running(model_, "off", cancel_, on_status);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*s.pid(), first);
  EXPECT_EQ(*again, *ep);
  EXPECT_TRUE(status.empty());

  // Thinking on restarts it; low and medium are the same server.
  auto low = s.ensure_running(model_, "low", cancel_, on_status);
  ASSERT_TRUE(low) << low.error();
  const pid_t second = *s.pid();
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(s.reasoning(), "on");
  EXPECT_NE(low->api_key, ep->api_key);
  ASSERT_TRUE(s.ensure_running(model_, "medium", cancel_, on_status));
  EXPECT_EQ(*s.pid(), second);

  // Another model replaces the child and its log.
  const std::string other = tmp_.path() + "/other.gguf";
  fs::copy_file(model_, other);
  ASSERT_TRUE(s.ensure_running(other, "medium", cancel_, on_status));
  const pid_t third = *s.pid();
  EXPECT_NE(third, second);
  EXPECT_EQ(open_logs(), 1);
  EXPECT_EQ(log_files(), 0);
  EXPECT_EQ(server_children(), 1);

  // A child killed from outside is noticed, reaped and replaced.
  ::kill(third, SIGKILL);
  ASSERT_TRUE(srv_test::eventually([&] { return slurp(std::format("/proc/{}/stat", third)).find(") Z") != std::string::npos; }));
  ASSERT_TRUE(s.ensure_running(other, "medium", cancel_, on_status));
  EXPECT_NE(*s.pid(), third);
  EXPECT_EQ(server_children(), 1);

  s.stop();
  EXPECT_FALSE(s.pid());
  EXPECT_EQ(s.port(), 0);
  EXPECT_FALSE(s.log_path());
  EXPECT_EQ(open_logs(), 0);
  EXPECT_EQ(log_files(), 0);
  EXPECT_EQ(server_children(), 0);
  s.stop();  // harmless twice
}

TEST_F(LlamaServerReal, FailedOrCancelledStartsLeaveNothingBehind) {
  const std::string bad = tmp_.path() + "/bad.gguf";
  std::ofstream(bad, std::ios::binary) << "GGUF" << std::string(64, '\x7f');
  LlamaServer s(small_config());
  auto r = s.ensure_running(bad, "off", cancel_, nullptr);
  ASSERT_FALSE(r);
  const std::string head = "llama-server could not load " + bad + ": ";
  EXPECT_TRUE(r.error().starts_with(head)) << r.error();
  EXPECT_LE(r.error().size(), head.size() + 300);
  EXPECT_EQ(r.error().find('\n'), std::string::npos) << "one line of the server's log, not its tail";
  EXPECT_FALSE(s.pid());
  EXPECT_EQ(log_files(), 0);
  EXPECT_EQ(open_logs(), 0);

  // A file that is no GGUF at all never reaches the server.
  const std::string notes = tmp_.path() + "/notes.gguf";
  std::ofstream(notes, std::ios::binary) << "just some notes\n";
  r = s.ensure_running(notes, "off", cancel_, [](std::string_view) { ADD_FAILURE() << "a server was started"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), notes + " is not a valid GGUF model");
  EXPECT_EQ(server_children(), 0);
  EXPECT_EQ(log_files(), 0);

  // Cancel arrives once the child is being started.
  auto c = s.ensure_running(model_, "off", cancel_, [&](std::string_view) { cancel_ = true; });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "cancelled while loading model");
  EXPECT_FALSE(s.pid());
  EXPECT_EQ(log_files(), 0);
  EXPECT_EQ(open_logs(), 0);
  EXPECT_EQ(server_children(), 0);
}

}  // namespace
