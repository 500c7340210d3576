#pragma once
// The model server the offline agent runs on: llama-server started as a child on a free
// loopback port, waited for until healthy, reused while model and reasoning setting stay, and
// stopped when they change or the agent ends. Each child gets a fresh random API key (through
// its environment, so no command line shows it) that the agent's requests and health probes
// carry.

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/agent/local_acp_config.hpp"
#include "mox_node_srv/agent/local_http.hpp"

namespace Local_acp {

class LlamaServer {
 public:
  explicit LlamaServer(LocalAcpConfig config) : config_(std::move(config)) {}
  ~LlamaServer() { stop(); }
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  std::expected<LoopbackEndpoint, std::string> ensure_running(const std::string& model_path,
                                                              std::string_view thought_level,
                                                              const std::atomic<bool>& cancel,
                                                              const std::function<void(std::string_view)>& on_status);
  void stop();

  const LocalAcpConfig& config() const { return config_; }
  std::optional<pid_t> pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& model_path() const { return model_path_; }
  const std::string& reasoning() const { return reasoning_; }
  // The child's output, read through this process's descriptor (/proc/self/fd/N): the log has no
  // name, so none is left behind by a process that is killed.
  const std::optional<std::string>& log_path() const { return log_path_; }

 private:
  LoopbackEndpoint endpoint() const;
  // Reaps the child when it has ended; true while it still runs.
  bool child_alive();

  LocalAcpConfig config_;
  std::optional<pid_t> pid_;
  int port_ = 0;
  std::string model_path_;
  std::string reasoning_;
  Mox_native_core::Fd log_fd_;
  std::optional<std::string> log_path_;
  std::string api_key_;
};

std::vector<std::string> llama_server_argv(const std::string& program, const std::string& model_path, int port,
                                           std::string_view reasoning, const LocalAcpConfig& config);
std::expected<int, std::string> pick_free_port();

// Ends the child that a handle of this process started last, using only calls a signal handler
// may make: for the SIGTERM handler and the exit hook of the agent.
void stop_live_child_async_safe();

}  // namespace Local_acp
