// Tokens per second of one turn through the offline agent (`mox local-acp`, driven over its
// standard input and output) against the same llama-server queried directly with the same
// request (model, messages, tools, limits). The model is the tiny generated GGUF of the tests, so
// tokens come fast and the agent's own cost per token shows. The two sides run alternately and
// each round gives a ratio of rates; the figure is the median of those ratios, so that a burst of
// load on a shared machine spoils one round, not the result. Goal: the agent keeps at least 0.95
// of the direct rate (tps_ratio >= 0.95). Also printed: the agent process's own CPU per token.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <format>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox_node_srv/agent/chat_stream.hpp"
#include "mox_node_srv/agent/llama_server.hpp"
#include "mox_node_srv/agent/local_acp_tools.hpp"
#include "mox_node_srv/agent/local_acp_turn.hpp"
#include "mox_node_srv/agent/local_http.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int max_tokens = 256;
constexpr int rounds = 21;
const std::string user_prompt = "Write a short story about a file.";

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// User and system CPU of a process so far, in milliseconds.
double cpu_ms_of(pid_t pid) {
  std::ifstream f(std::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// `mox local-acp` on pipes; turn() sends one prompt in a fresh session and waits for its reply.
class Agent {
 public:
  explicit Agent(const std::string& endpoint) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{MOX_BINARY_DIR "/bin/mox", "local-acp", "--endpoint", endpoint,
                                  "--max-tokens", std::to_string(max_tokens), "--no-auto-repair",
                                  "--models-dir", fs::temp_directory_path() / "mox_bench_no_models"};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::posix_spawn(&child_.pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  pid_t pid() const { return child_.pid; }
  ~Agent() {
    ::close(in_);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
    child_.pid = -1;
    ::close(out_);
  }
  // The completion tokens of the turn, 0 when it failed.
  int64_t turn(double& ms) {
    const int64_t id = ++next_id_;
    send(std::format(R"({{"jsonrpc":"2.0","id":{},"method":"session/new","params":{{}}}})", id * 2));
    wait_line(std::format(R"("id":{},)", id * 2));
    const auto t0 = Clock::now();
    send(std::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"session/prompt","params":{{"sessionId":"s","prompt":[{{"type":"text","text":{}}}]}}}})",
        id * 2 + 1, Json::to_string(user_prompt)));
    const std::string reply = wait_line(std::format(R"("id":{},)", id * 2 + 1));
    ms = ms_since(t0);
    const auto v = Json::parse(reply);
    const auto* r = v ? Local_acp::j_field("result", *v) : nullptr;
    const auto* u = r ? Local_acp::j_field("usage", *r) : nullptr;
    return u ? Local_acp::j_get_int("outputTokens", *u).value_or(0) : 0;
  }

 private:
  void send(std::string line) {
    line += '\n';
    if (::write(in_, line.data(), line.size()) != ssize_t(line.size())) return;
  }
  // Reads lines until one holds the marker; the chunks before it are read and dropped, as a
  // client that shows them would read them.
  std::string wait_line(const std::string& marker) {
    for (;;) {
      std::size_t lf;
      while ((lf = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        if (line.find(marker) != std::string::npos && line.find("\"method\"") == std::string::npos) return line;
      }
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, std::size_t(n));
    }
  }
  Child child_;
  int in_ = -1, out_ = -1;
  int64_t next_id_ = 0;
  std::string pending_;
};

std::string direct_body() {
  using Json::Object;
  return Json::to_string(Object{{"model", "mox-local"},
                                {"messages", Json::Array{Object{{"role", "system"}, {"content", std::string(Local_acp::system_prompt)}},
                                                         Object{{"role", "user"}, {"content", user_prompt}}}},
                                {"tools", Local_acp::tools_json(true)},
                                {"stream", true},
                                {"stream_options", Object{{"include_usage", true}}},
                                {"temperature", 0},
                                {"max_tokens", max_tokens}});
}

void BM_local_acp_tokens_per_second(benchmark::State& state) {
  if (!Srv_common::find_executable("llama-server")) return state.SkipWithError("llama-server is not installed");
  const fs::path dir = fs::temp_directory_path() / std::format("mox_bench_local_acp_{}", ::getpid());
  fs::create_directories(dir);
  const std::string model = (dir / "tiny.gguf").string();
  if (std::system(("python3 " MOX_SOURCE_DIR "/tests/mox_node_srv/tiny_llama_gguf.py '" + model + "' >/dev/null 2>&1").c_str()) != 0)
    return state.SkipWithError("the gguf Python package could not write the test model");

  // One server for both sides, started without a key so that the agent can be pointed at it.
  const auto port = Local_acp::pick_free_port();
  Local_acp::LocalAcpConfig cfg;
  cfg.ctx = 4096;
  cfg.threads = 2;
  const auto argv_text = Local_acp::llama_server_argv(*Srv_common::find_executable("llama-server"), model, *port, "off", cfg);
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Child server;
  ::posix_spawn(&server.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!Local_acp::get_health(*port)) {
    if (std::chrono::steady_clock::now() > deadline) return state.SkipWithError("llama-server did not become healthy");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  Agent agent(std::format("http://127.0.0.1:{}/v1/chat/completions", *port));
  const std::string body = direct_body();
  std::atomic<bool> cancel{false};
  std::vector<double> agent_ms, direct_ms, ratios;
  double agent_cpu = 0;
  int64_t tokens = 0;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      double a = 0;
      const double cpu0 = cpu_ms_of(agent.pid());
      const int64_t got = agent.turn(a);
      agent_cpu += cpu_ms_of(agent.pid()) - cpu0;
      const auto t0 = Clock::now();
      const auto r = Local_acp::post_chat_stream(*port, Local_acp::default_chat_path, body, cancel,
                                                 [](std::string_view) {}, [](std::string_view) {});
      const double d = ms_since(t0);
      if (!r || got == 0 || r->completion_tokens != got) return state.SkipWithError("the two sides gave different answers");
      tokens = got;
      agent_ms.push_back(a);
      direct_ms.push_back(d);
      ratios.push_back(d / a);
    }
  }
  state.counters["tokens"] = double(tokens);
  state.counters["agent_median_ms"] = median(agent_ms);
  state.counters["direct_median_ms"] = median(direct_ms);
  state.counters["agent_tok_per_s"] = double(tokens) * 1000.0 / median(agent_ms);
  state.counters["direct_tok_per_s"] = double(tokens) * 1000.0 / median(direct_ms);
  state.counters["tps_ratio"] = median(ratios);
  state.counters["agent_cpu_us_per_token"] = agent_cpu * 1000.0 / double(rounds * std::max<int64_t>(tokens, 1));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_local_acp_tokens_per_second)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
