// The control server's hot paths: a Vm_call round trip through a real server and socket to a
// real domain VM, and a plumbed token matched against a thousand rules. Baseline in the same
// run: an empty Json_encode round trip (the socket and service-loop cost without a VM).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <format>
#include <vector>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_node_srv/janet_ctl/plumb_rules.hpp"
#include "mox_proto/janet_ctl/wire.hpp"

namespace {

namespace W = Janet_ctl_wire;
namespace Ipc = Mox_native_core::Ipc;

// Shared set-up of the two round-trip benchmarks: one server, one connection and one VM named
// "bench" that defines f. When the server fails to start, the constructor returns early and conn
// stays default, so callers test server before using round_trip.
struct Fixture {
  std::shared_ptr<Janet_ctl::JanetCtlServer> server = Janet_ctl::JanetCtlServer::start({});
  Ipc::Conn conn;
  Fixture() {
    if (!server) return;
    conn = *Ipc::connect(server->addr());
    Ipc::send(conn, W::encode_request(W::Vm_spawn{"bench", "(defn f [x] (+ x 1))", "", true}));
    // Takes the spawn's reply off the connection; left there, it would be read as the answer to
    // the first timed request.
    Ipc::recv(conn, 30000);
  }
  ~Fixture() {
    Ipc::conn_close(conn);
    if (server) server->stop();
  }
  // Strictly one frame out and one reply in, so replies need no matching to requests. True means
  // that a message arrived; its content is not examined.
  bool round_trip(const std::string& frame) {
    if (!Ipc::send(conn, frame)) return false;
    auto r = Ipc::recv(conn, 30000);
    return std::holds_alternative<Ipc::Message>(r);
  }
};

void BM_VmCallRoundTrip(benchmark::State& st) {
  Fixture fx;
  if (!fx.server) return st.SkipWithError("no control server");
  // Encoded once, outside the loop, so the timing leaves out building the request.
  const std::string frame = W::encode_request(W::Vm_call{"bench", "(f 41)", 0});
  for (auto _ : st)
    if (!fx.round_trip(frame)) return st.SkipWithError("no reply");
}
// With five repetitions the sorted index is 5 / 2 = 2, the third value, hence their median.
BENCHMARK(BM_VmCallRoundTrip)->UseRealTime()->ComputeStatistics("p50", [](const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
})->Repetitions(5);

void BM_JsonEncodeRoundTrip(benchmark::State& st) {
  Fixture fx;
  if (!fx.server) return st.SkipWithError("no control server");
  const std::string frame = W::encode_request(W::Json_encode{std::string(1, '\0'), 0});
  for (auto _ : st)
    if (!fx.round_trip(frame)) return st.SkipWithError("no reply");
}
BENCHMARK(BM_JsonEncodeRoundTrip)->UseRealTime();

void BM_MatchThousandRules(benchmark::State& st) {
  auto server = Janet_ctl::JanetCtlServer::start({});
  if (!server) return st.SkipWithError("no control server");
  for (int i = 0; i < 1000; ++i) {
    // The remainders vary the fields: i = 10 gives "p10:", "", 3 and "notes", while i = 7 gives
    // "p7:", "([a-z]+)7", 0 and "".
    Janet_ctl::register_rule(*server, {std::format("r{}", i), i % 3 ? std::format("p{}:", i) : "",
                                       i % 2 ? std::format("([a-z]+){}", i % 10) : "", i % 7, "", "", "",
                                       i % 5 ? "" : "notes"});
  }
  std::size_t n = 0;
  for (auto _ : st) {
    auto m = Janet_ctl::match_plumb_rules(*server, "/home/u/notes.md", "EDITOR", "p3:file9.go");
    n += m.size();
    benchmark::DoNotOptimize(m);
  }
  // Average number of matches per call.
  st.counters["matches"] = double(n) / double(st.iterations());
  server->stop();
}
BENCHMARK(BM_MatchThousandRules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
