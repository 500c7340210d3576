// A prompt turn streaming 10,000 message chunks through the ACP client. Figures: the client's CPU
// per chunk (goal: at most 20 us), measured two ways: the line handler fed the agent's output in
// process, and a real agent (python3) run as a multiplexer job with the client polling it, where
// the CPU is the polling thread's own. Baseline in the same run: simdjson parsing the same lines
// and nothing else, the floor any client that reads JSON pays.

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/agent/acp_session.hpp"
#include "mox_node_srv/mux/state.hpp"

namespace {

namespace fs = std::filesystem;
// The Python agent below has its own literal 10000 in its prompt loop. The two must stay equal,
// since all three per-chunk figures divide by this constant.
constexpr int chunks = 10'000;
// Each benchmark stores its last result here under the label that main prints. The library may run
// a benchmark function several times while it settles the iteration count, and the last run
// overwrites the earlier ones.
std::map<std::string, double> us_per_chunk;

std::string chunk_line(int i) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"token )" +
         std::to_string(i) + R"( of the streamed answer "}}}})" + "\n";
}

// Built once on the first call and then shared, so both in-process benchmarks read identical bytes
// and neither times the building.
const std::string& turn_output() {
  static const std::string out = [] {
    std::string o;
    for (int i = 0; i < chunks; ++i) o += chunk_line(i);
    // Id 1 must match the pending request that BM_acp_client_lines plants, because this response
    // is what ends the turn.
    o += R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})" "\n";
    return o;
  }();
  return out;
}

// Counts the calling thread alone, so time spent asleep or in other threads and processes stays
// out of the figures.
double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_simdjson_lines(benchmark::State& state) {
  const std::string& out = turn_output();
  // Kept outside the loop so that its buffers are reused from line to line.
  simdjson::dom::parser p;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_s();
    std::size_t pos = 0, n = 0;
    while (pos < out.size()) {
      // Every line, the last included, ends in a newline, so the search cannot come back empty.
      const std::size_t nl = out.find('\n', pos);
      simdjson::dom::element e;
      if (p.parse(out.data() + pos, nl - pos).get(e) == simdjson::SUCCESS) ++n;
      pos = nl + 1;
    }
    benchmark::DoNotOptimize(n);
    cpu += thread_cpu_s() - t0;
  }
  // Seconds per turn become microseconds per chunk: 0.05 s over 10,000 chunks gives 5 us.
  us_per_chunk["simdjson parse only"] = cpu / double(state.iterations()) / chunks * 1e6;
  state.counters["us_per_chunk"] = us_per_chunk["simdjson parse only"];
}

void BM_acp_client_lines(benchmark::State& state) {
  const std::string& out = turn_output();
  auto dir = fs::temp_directory_path() / "mox_bench_acp";
  fs::create_directories(dir);
  double cpu = 0;
  for (auto _ : state) {
    // The callback discards what it is given and reports success, so no agent is needed. Each
    // iteration gets a fresh session, made before the clock starts.
    auto s = Acp_client::make_detached_session([](std::string, bool) -> std::expected<void, std::string> { return {}; },
                                               dir.string(), false);
    // Held until the iteration ends, across the field writes and both _locked calls. Being
    // declared after the session, the guard is released before the session pointer goes.
    std::lock_guard g(s->lock);
    // These fields stand in for the handshake and the prompt: the session id matches the one in
    // the streamed lines, and request 1 is waiting for its response.
    s->session_id = "S";
    s->lifecycle = Acp_client::AcpLifecycle::Ready;
    s->busy = true;
    s->pending_requests.emplace_front(1, Acp_client::AcpRequestKind{Acp_client::Req_kind::Prompt, {}, {}});
    const double t0 = thread_cpu_s();
    // The multiplexer hands output over in pieces of its read size.
    for (std::size_t pos = 0; pos < out.size(); pos += 4096)
      Acp_client::handle_output_locked(*s, std::string_view(out).substr(pos, 4096), false);
    // Taken inside the timed stretch, so the cost of one snapshot is spread over the turn's
    // chunks.
    auto snap = Acp_client::snapshot_locked(*s);
    cpu += thread_cpu_s() - t0;
    if (!snap.turn_done) state.SkipWithError("the turn did not end");
    benchmark::DoNotOptimize(snap.text_delta.size());
  }
  fs::remove_all(dir);
  us_per_chunk["client line handler"] = cpu / double(state.iterations()) / chunks * 1e6;
  state.counters["us_per_chunk"] = us_per_chunk["client line handler"];
}

// Answers each request with its own id, one JSON object per line, and flushes after each request.
constexpr const char* agent_py = R"(
import json, sys
for raw in sys.stdin:
    m = json.loads(raw)
    i, meth = m.get("id"), m.get("method")
    if meth == "initialize":
        print(json.dumps({"jsonrpc": "2.0", "id": i, "result": {}}))
    elif meth == "session/new":
        print(json.dumps({"jsonrpc": "2.0", "id": i, "result": {"sessionId": "S"}}))
    elif meth == "session/prompt":
        for n in range(10000):
            print(json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "S", "update":
                  {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "token %d of the streamed answer " % n}}}}))
        print(json.dumps({"jsonrpc": "2.0", "id": i, "result": {"stopReason": "end_turn"}}))
    sys.stdout.flush()
)";

void BM_acp_real_agent(benchmark::State& state) {
  auto dir = fs::temp_directory_path() / ("mox_bench_acp_agent_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python3 opens it.
  std::ofstream(dir / "agent.py") << agent_py;
  auto mux = Mux::create(dir.string(), true);
  double cpu = 0;
  for (auto _ : state) {
    auto s = Acp_client::start({}, *mux, "python3 -u " + (dir / "agent.py").string());
    if (!s) {
      state.SkipWithError(s.error().c_str());
      break;
    }
    if (!Acp_client::wait_ready(**s, 30000)) {
      state.SkipWithError("agent not ready");
      break;
    }
    (void)Acp_client::prompt(**s, "go");
    std::size_t text = 0;
    // Starts after the handshake and the prompt call, so neither is counted.
    const double t0 = thread_cpu_s();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto snap = Acp_client::poll_snapshot(**s);
      text += snap.text_delta.size();
      if (snap.turn_done) break;
      // A panel polls on a timer; between polls the client does nothing.
      const double t1 = thread_cpu_s();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Takes out the CPU spent around the sleep. The total may dip below zero until the whole
      // stretch is added after the loop: 60 ms in all with 10 ms around sleeps leaves 50 ms, or 5
      // us per chunk.
      cpu -= thread_cpu_s() - t1;
    }
    cpu += thread_cpu_s() - t0;
    benchmark::DoNotOptimize(text);
    Acp_client::stop(**s);
  }
  // The multiplexer was created on this directory, so it goes before the directory is removed.
  mux.reset();
  fs::remove_all(dir);
  us_per_chunk["real agent, polling thread"] = cpu / double(state.iterations()) / chunks * 1e6;
  state.counters["us_per_chunk"] = us_per_chunk["real agent, polling thread"];
}

BENCHMARK(BM_simdjson_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_acp_client_lines)->Unit(benchmark::kMillisecond);
// A fixed count, since each iteration starts a new Python process and streams a whole turn.
BENCHMARK(BM_acp_real_agent)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Written out in place of the library's stock main so that the comparison can be printed once all
// benchmarks have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter left the baseline out, this lookup inserts 0, and the table then prints a ratio of
  // 0.0 instead of dividing by zero.
  const double base = us_per_chunk["simdjson parse only"];
  std::printf("\nACP turn of %d chunks, client CPU per chunk (goal: at most 20 us):\n", chunks);
  for (const auto& [name, us] : us_per_chunk)
    std::printf("  %-28s %8.3f us  (%.1fx the simdjson floor)%s\n", name.c_str(), us, base > 0 ? us / base : 0.0,
                name == "simdjson parse only" ? "" : us <= 20.0 ? "  goal met" : "  GOAL MISSED");
  return 0;
}
