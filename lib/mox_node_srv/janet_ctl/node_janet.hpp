#pragma once
// Node-side Janet hooks: the desktop's Janet hook calls on a node, served by the node's own
// control server with one domain VM per hook target.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/janet_ctl/ctl_server.hpp"

namespace Node_janet {

inline constexpr std::string_view read_only_text = "mox-node started read-only (pass --writable to allow Janet execution)";
inline constexpr std::string_view start_failed_text = "failed to start node Janet_ctl supervisor";

struct Node_hooks;

// What the node's multiplexer gives the hook layer: its mode, its root, its UI bridge and the
// cell (under its control-hooks lock) where the hooks state lives.
struct Hook_host {
  bool read_only = false;
  std::string root = ".";
  // The UI bridge's socket path, starting the bridge if needed; "" when there is none.
  std::function<std::string()> ui_socket;
  std::mutex hooks_lock;
  std::shared_ptr<Node_hooks> hooks;
  ~Hook_host();
};

struct Node_hooks {
  std::shared_ptr<Janet_ctl::JanetCtlServer> server;
  std::string root;
  std::shared_ptr<std::mutex> env_lock = std::make_shared<std::mutex>();
  std::shared_ptr<Janet_ctl::Env_pairs> extra_env = std::make_shared<Janet_ctl::Env_pairs>();
  void stop();
};

// The settings handler a control server started here gets; the workspace settings fill it.
void set_settings_handler(std::optional<Janet_ctl::Settings_handler> h);

std::expected<std::shared_ptr<Node_hooks>, std::string> ensure_hooks(Hook_host& host);
// The node's own: the state lives in the multiplexer record, whose programs the server runs.
std::expected<std::shared_ptr<Node_hooks>, std::string> ensure_hooks(Mux::MuxState& mux);

struct Answer {
  int status = 0;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// A stop requested while a hook runs for the call interrupts it, as it does a command's process:
// the link that asked goes away without waiting for the hook.
std::expected<Answer, std::string> call(Hook_host& host, const std::optional<std::string>& sys_dir,
                                        const Janet_ctl::Env_pairs& extra_env, std::string_view target,
                                        std::string_view script, std::string_view hook,
                                        const std::vector<std::string>& args, bool async, std::stop_token stop = {});

std::expected<Answer, std::string> call(Mux::MuxState& mux, const std::optional<std::string>& sys_dir,
                                        const Janet_ctl::Env_pairs& extra_env, std::string_view target,
                                        std::string_view script, std::string_view hook,
                                        const std::vector<std::string>& args, bool async, std::stop_token stop = {});

// "@META\t", the hook mask, a tab and each non-empty managed title, then "\n".
std::string format_vm_meta(const Mox_native_core::Janet::Session& s);

}  // namespace Node_janet
