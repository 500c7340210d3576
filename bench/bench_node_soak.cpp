// The long soak of one `mox-node serve`: fifty clients over TCP loopback mixing requests, slow
// readers and clients that vanish mid-request, every answer checked, the node's memory sampled.
// Goal: no wrong or missing answer and memory flat after the warm-up, for 30 minutes.
//
// Usage: bench_node_soak [SECONDS [CLIENTS]]   (default 1800 s, 50 clients)
// The driver is the one the two-minute test runs (tests/mox_node_srv/node_rpc_soak.py); it prints
// the requests answered and the node's RSS over time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "1800";
  const std::string clients = argc > 2 ? argv[2] : "50";
  if (seconds.find_first_not_of("0123456789.") != std::string::npos ||
      clients.find_first_not_of("0123456789") != std::string::npos) {
    std::fputs("usage: bench_node_soak [SECONDS [CLIENTS]]\n", stderr);
    return 2;
  }
  const std::string node_bin = MOX_BINARY_DIR "/bin/mox-node";
  const std::string driver = MOX_SOURCE_DIR "/tests/mox_node_srv/node_rpc_soak.py";
  const fs::path work = fs::path(MOX_BINARY_DIR) / "bench_artifacts" / "node_soak";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string cmd = "python3 " + driver + " " + node_bin + " " + work.string() + " " + seconds + " " + clients;
  std::printf("node soak: %s s, %s clients\n", seconds.c_str(), clients.c_str());
  std::fflush(stdout);
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
