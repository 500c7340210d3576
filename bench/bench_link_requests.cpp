// Small requests on one link to a node that runs elsewhere (another network namespace, across a
// delayed and lossy path): the same number of telemetry requests over a QUIC link and over a TCP
// link, side by side, with a few of them in flight at once as a desktop keeps them (listings,
// telemetry, a read). On TCP a lost segment holds up every reply behind it; on QUIC only the
// request whose stream lost it. Each side's p50, p99 and maximum are reported, and every request
// must be answered.
//
//   MOX_BENCH_QUIC=quic://TOKEN@HOST:PORT MOX_BENCH_TCP=tcp://TOKEN@HOST:PORT bench_link_requests
//
// bench/quic_vs_http3.sh sets both (with REQUESTS=N) and runs it in the client's namespace.
// MOX_BENCH_REQUESTS (default 1000) and MOX_BENCH_IN_FLIGHT (default 16) shape the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mox_node_srv/node_rpc/connect.hpp"
#include "mox_node_srv/node_rpc/protocol.hpp"

namespace {

using Steady = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Run {
  std::vector<double> ms;  // one per answered request
  int failed = 0;
};

// n requests from `in_flight` callers sharing one link; each caller sends its next request as
// soon as its previous one is answered.
Run run_requests(Node_rpc::NodeClient& c, int n, int in_flight) {
  auto link = c.link();
  const std::string req = Node_rpc::byte_str(Node_rpc::op_byte(Node_rpc::NodeOpcode::telemetry));
  std::atomic<int> next{0};
  std::vector<Run> parts(static_cast<std::size_t>(in_flight));
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < in_flight; ++t)
      callers.emplace_back([&, t] {
        while (next.fetch_add(1) < n) {
          const auto t0 = Steady::now();
          try {
            const std::string reply = link->send_and_recv(nullptr, 60'000, req);
            if (reply.empty()) ++parts[std::size_t(t)].failed;
            else parts[std::size_t(t)].ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
          } catch (...) {
            ++parts[std::size_t(t)].failed;
          }
        }
      });
  }
  Run all;
  for (auto& p : parts) {
    all.ms.insert(all.ms.end(), p.ms.begin(), p.ms.end());
    all.failed += p.failed;
  }
  std::sort(all.ms.begin(), all.ms.end());
  return all;
}

double pct(const std::vector<double>& v, int p) { return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * std::size_t(p) / 100)]; }

void BM_small_requests_quic_vs_tcp(benchmark::State& state) {
  const char* quic = std::getenv("MOX_BENCH_QUIC");
  const char* tcp = std::getenv("MOX_BENCH_TCP");
  if (!quic || !tcp) {
    state.SkipWithError("set MOX_BENCH_QUIC and MOX_BENCH_TCP (bench/quic_vs_http3.sh does)");
    return;
  }
  const int n = env_int("MOX_BENCH_REQUESTS", 1000);
  const int in_flight = std::max(1, env_int("MOX_BENCH_IN_FLIGHT", 16));
  Node_rpc::Endpoint_opts opts;
  auto q = Node_rpc::connect_endpoint_direct(opts, quic);
  auto t = Node_rpc::connect_endpoint_direct(opts, tcp);
  if (!q || !t) {
    state.SkipWithError(std::string("cannot connect: ") + (q ? tcp : quic));
    return;
  }
  for (auto _ : state) {
    // Half of each side's requests, then the other half, alternating: a busy spell of the machine
    // weighs on both.
    Run rq, rt;
    for (int half = 0; half < 2; ++half) {
      for (auto [side, c] : {std::pair{&rq, q->first.get()}, std::pair{&rt, t->first.get()}}) {
        Run r = run_requests(*c, n / 2 + (half ? n % 2 : 0), in_flight);
        side->ms.insert(side->ms.end(), r.ms.begin(), r.ms.end());
        side->failed += r.failed;
      }
    }
    for (auto* r : {&rq, &rt}) std::sort(r->ms.begin(), r->ms.end());
    for (auto [name, r] : {std::pair{"quic", &rq}, std::pair{"tcp", &rt}}) {
      const std::string p = name;
      state.counters[p + "_answered"] = double(r->ms.size());
      state.counters[p + "_failed"] = r->failed;
      state.counters[p + "_p50_ms"] = pct(r->ms, 50);
      state.counters[p + "_p99_ms"] = pct(r->ms, 99);
      state.counters[p + "_max_ms"] = r->ms.empty() ? 0 : r->ms.back();
    }
    if (rq.failed || rt.failed) state.SkipWithError("requests went unanswered");
  }
  state.counters["in_flight"] = in_flight;
}
BENCHMARK(BM_small_requests_quic_vs_tcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
