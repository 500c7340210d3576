// What subscribers that never read cost everyone else: 64 small requests from one client are
// served, one server pass each, while 20 subscribed clients whose sockets are full get every
// event those requests broadcast. Baseline: the same requests with no subscribers at all.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mox_native/window_recorder.hpp"
#include "mox_node_srv/panel_ipc/message.hpp"
#include "mox_node_srv/panel_ipc/request.hpp"
#include "mox_session/session_ipc.hpp"

namespace {

namespace Ipc = Mox_native_core::Ipc;
using namespace Session_state;

constexpr int requests = 64;

struct Desk {
  Mox_native::Recording_window win{1520, 900};
  SessionState st;
  Desk() {
    st.ops = &win.ops();
    st.win = win.handle();
    st.ws = *Layout::create(1520.0, 832.0);
    st.ipc_listener = Ipc::listen();
  }
  ~Desk() { shutdown_runtime(st); }
  Ipc::Conn connect() { return *Ipc::connect(st.ipc_listener->second); }
};

void serve_requests(benchmark::State& state, int stalled_subscribers) {
  Desk d;
  std::vector<Ipc::Conn> stalled;
  for (int i = 0; i < stalled_subscribers; ++i) {
    stalled.push_back(d.connect());
    Ipc::send(stalled.back(), Panel_ipc::encode_req(Panel_ipc::req::Subscribe{"never reads", true}));
  }
  Session_ipc::pump_ipc(d.st);
  // Fill their sockets (9 MiB is past any send buffer the kernel grants) so that every later event
  // finds them full.
  Ipc::Conn sender = d.connect();
  const std::string filler(256 * 1024, 'f');
  for (int i = 0; i < 36; ++i) {
    Ipc::send(sender, Panel_ipc::encode_req(Panel_ipc::req::Plumb{1, filler, false}));
    Session_ipc::pump_ipc(d.st);
    (void)Ipc::recv(sender, 1000);
  }
  const std::string plumb = Panel_ipc::encode_req(Panel_ipc::req::Plumb{1, "notes.md:3", false});
  for (auto _ : state) {
    for (int i = 0; i < requests; ++i) {
      Ipc::send(sender, plumb);
      Session_ipc::pump_ipc(d.st);
      benchmark::DoNotOptimize(Ipc::recv(sender, 1000));
    }
  }
  state.counters["peers"] = static_cast<double>(d.st.peers.size());
  std::size_t queued = 0;
  for (const auto& p : d.st.peers) queued += p.out_queue.size();
  state.counters["queued_messages"] = static_cast<double>(queued);
}

void BM_requests_with_stalled_subscribers(benchmark::State& state) { serve_requests(state, 20); }
void BM_baseline_requests_alone(benchmark::State& state) { serve_requests(state, 0); }

}  // namespace

BENCHMARK(BM_requests_with_stalled_subscribers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_requests_alone)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
