#pragma once
// The client side of the Agent Client Protocol: an agent program run as a multiplexer job,
// spoken to in JSON-RPC 2.0 one object per line, and the picture of its conversation that a panel
// polls. Nothing calls back into this module: each operation first takes in what the agent wrote.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mox_node_srv/agent/acp_snapshot.hpp"

namespace Mux {
struct MuxState;
}

namespace Acp_client {

struct AcpSession;
using Session_ptr = std::shared_ptr<AcpSession>;

struct Start_options {
  int acp_id = 1;
  bool confine_fs = true;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd = ".";
  std::string session_id;
  bool auto_approve = false;
};

struct Attachment {
  std::string kind;
  std::string path;
};

// The job runs and initialize has been sent; the session is not ready yet.
std::expected<Session_ptr, std::string> start(const Start_options& opts, Mux::MuxState& mux,
                                              const std::string& command);
std::optional<AcpSnapshot> step(AcpSession& s, bool force);
AcpSnapshot poll_snapshot(AcpSession& s);
// How far the start has come, read without taking what the agent has said meanwhile: whoever
// waits for the session to be ready hands that over with the one snapshot it answers.
struct Start_state {
  bool ready = false;
  bool running = false;
  std::optional<std::string> error;
};
Start_state start_state(AcpSession& s);
std::expected<AcpSnapshot, std::string> wait_ready(AcpSession& s, int timeout_ms);
void stop(AcpSession& s);

std::expected<void, std::string> prompt(AcpSession& s, const std::string& text,
                                        const std::vector<Attachment>& attachments = {});
std::expected<void, std::string> cancel(AcpSession& s);

std::expected<void, std::string> respond_permission(AcpSession& s, const std::string& request_id,
                                                    const std::string& option_id);
void set_auto_approve(AcpSession& s, bool on);

std::expected<void, std::string> set_mode(AcpSession& s, const std::string& mode_id);
std::expected<void, std::string> set_config_option(AcpSession& s, const std::string& option_id,
                                                   const std::string& value);

// Each run of blanks becomes one space, the ends are trimmed, and a longer result is cut to
// max - 3 bytes (at least 4) followed by "...".
std::string collapse_one_line(std::string_view text, std::size_t max = 64);

}  // namespace Acp_client
