// The memory of a real `mox desktop --headless` and its workspace daemon under a flood of panel
// requests from one program: `Plumb` of a 256 KiB token (a path no file system takes, so that
// each one is an error the daemon reports in +Errors and in the status line), sent as fast as the
// desktop answers, each reply read, for 30 s; then 30 s of quiet. Reported: the resident size idle
// (the baseline, measured in the same run just before the flood), at its peak during the flood and
// at the end of the quiet, the bytes sent, and the +Errors panel's size at the end.
// Bound: the peak stays within 256 MiB of the idle size whatever was sent (a panel a program
// appends to keeps a 4 MiB tail, the daemon's backlog of desktop events 8 MiB, the desktop's queues
// to its peers 64 MiB in all, and the headless desktop has at most one frame on the GPU: every
// request that changes what is shown used to queue a frame behind the software rasteriser).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/panel_ipc/message.hpp"
#include "mox_node_srv/panel_ipc/request.hpp"
#include "desktop_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Bench_desktop;
namespace Ipc = Mox_native_core::Ipc;
namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto flood_for = 30s;
constexpr auto quiet_for = 30s;
constexpr std::size_t token_bytes = 256 * 1024;
constexpr long bound_kib = 256 * 1024;

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

std::optional<Panel_ipc::PanelIpcMessage> call(Ipc::Conn& c, const Panel_ipc::PanelIpcRequest& r) {
  if (!Ipc::send(c, Panel_ipc::encode_req(r))) return std::nullopt;
  auto got = Ipc::recv(c, 30000);
  auto* m = std::get_if<Ipc::Message>(&got);
  if (!m) return std::nullopt;
  auto d = Panel_ipc::decode_msg(m->bytes);
  if (!d) return std::nullopt;
  return *d;
}

// The size of the +Errors panel's body, or -1 when there is none.
long long errors_panel_bytes(Ipc::Conn& c) {
  auto r = call(c, req::List_panels{});
  auto* p = r ? std::get_if<msg::Panels>(&*r) : nullptr;
  if (!p) return -1;
  for (auto& s : p->panels)
    if (s.title.find("+Errors") != std::string::npos) return static_cast<long long>(s.body.size());
  return -1;
}

void BM_desktop_plumb_flood(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("mox-bench-flood-" + std::to_string(::getpid()));
  for (auto _ : state) {
    fs::remove_all(root);
    fs::create_directories(root / "home");
    const pid_t pid = start_desktop(root);
    const auto up_by = Steady::now() + 60s;
    while (first_line(root / ".mox_sock").empty() && Steady::now() < up_by) std::this_thread::sleep_for(20ms);
    auto conn = Ipc::connect(first_line(root / ".mox_sock"));
    if (!conn) {
      state.SkipWithError("the desktop did not start");
      break;
    }
    std::this_thread::sleep_for(5s);  // past start-up: the daemon's first scans and the first frames
    const long idle = rss_kib(pid);
    const std::string token(token_bytes, 'q');
    long peak = idle;
    long long sent = 0, requests = 0;
    auto next_sample = Steady::now();
    for (const auto end = Steady::now() + flood_for; Steady::now() < end;) {
      if (!call(*conn, req::Plumb{std::nullopt, token, false})) break;
      sent += static_cast<long long>(token.size());
      ++requests;
      if (Steady::now() >= next_sample) {
        peak = std::max(peak, rss_kib(pid));
        next_sample = Steady::now() + 100ms;
      }
    }
    for (const auto end = Steady::now() + quiet_for; Steady::now() < end; std::this_thread::sleep_for(100ms))
      peak = std::max(peak, rss_kib(pid));
    const long after = rss_kib(pid);
    const long long errors = errors_panel_bytes(*conn);
    std::printf("desktop RSS idle %ld KiB, peak %ld KiB (+%ld), %ld KiB after %lld s of quiet; %lld plumbs, "
                "%.1f MiB sent in %lld s; +Errors %lld bytes; bound +%ld KiB: %s\n",
                idle, peak, peak - idle, after, static_cast<long long>(quiet_for.count()), requests,
                static_cast<double>(sent) / (1024.0 * 1024.0), static_cast<long long>(flood_for.count()), errors,
                bound_kib, peak - idle <= bound_kib ? "held" : "EXCEEDED");
    state.counters["idle_kib"] = static_cast<double>(idle);
    state.counters["peak_kib"] = static_cast<double>(peak);
    state.counters["after_kib"] = static_cast<double>(after);
    state.counters["sent_mib"] = static_cast<double>(sent) / (1024.0 * 1024.0);
    (void)call(*conn, req::Trigger_exec{std::nullopt, "Quit"});
    Ipc::conn_close(*conn);
    int st = 0;
    const auto quit_by = Steady::now() + 30s;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (Steady::now() > quit_by) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  fs::remove_all(root);
}

BENCHMARK(BM_desktop_plumb_flood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
