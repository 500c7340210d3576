#pragma once
// Node RPC servers on byte-stream links: a generic framed link (descriptors, local sockets), an
// accepted TCP connection with its bearer token, and the TCP listener.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/node_rpc/dispatch.hpp"

namespace Node_rpc {

// Requests one link may run on threads of their own at once; further ones wait for a free slot,
// so one client cannot make the node start threads without bound.
inline constexpr int max_link_request_threads = 16;
// Peers connect in bursts and cost nothing until their handshake is read: a short backlog would
// only make them wait for the kernel's retries.
inline constexpr int tcp_listen_backlog = 256;
// Authenticated connections a TCP listener serves at once, each on its own thread; peers still
// in their handshake are not counted (see tcp_admission.hpp).
inline constexpr std::size_t max_tcp_connections = 256;
inline constexpr std::string_view msg_auth_required = "authentication required: invalid or missing MOX_NODE_TOKEN";

struct Link_config {
  std::optional<std::string> sys_dir;
  bool confined = true;
  std::string root;
  bool writable = false;
  Mux::MuxState* mux = nullptr;  // shared by the links of one server; one per link when null
  HandoffRequest* handoff = nullptr;
  // The multiplexer daemon's one fast-lane offer, shared by all its links; a link without one
  // makes its own.
  Fast_lane_offer shared_fast_lane;
  // Where a link that outlives its multiplexer's shutdown takes the next one from (the links of
  // a TCP listener); none: the link ends with its multiplexer.
  std::function<std::shared_ptr<Mux::MuxState>()> next_mux;
};

// The three blocking operations a framed link is served through.
struct Stream_io {
  std::function<std::optional<std::string>()> read_first;  // the 16 preamble bytes
  std::function<std::optional<std::string>()> read_frame;
  std::function<bool(std::string_view)> write_frame;
  // When set, replies go out as a frame of head then body without being joined first.
  std::function<bool(std::string_view head, std::string_view body)> write_frame_parts;
  // When both are set, replies to a burst of requests gather and go out in one write of whole
  // frames (write_bytes) once no further request is at hand (frame_ready says one is).
  std::function<bool(std::string_view)> write_bytes;
  std::function<bool()> frame_ready;
};

// Which requests run on a thread of their own while the link goes on reading.
// Starts what the request's thread will need from the multiplexer first.
bool prepare_and_is_async(Mux::MuxState& mux, std::string_view payload);

// Process-wide link ids, starting at 1.
std::int64_t next_link_id();

// Welcomes with minor version 1 and serves until the reader ends, a write fails or the node is
// shut down. Returns once every request thread of the link has finished.
void serve_stream(const Link_config& cfg, const Stream_io& io);
void serve_fds(const Link_config& cfg, int in_fd, int out_fd);
// The target executable a multiplexer daemon's connection asked to be replaced by; the
// daemon's supervisor takes it once the reply is written.
class HandoffRequest {
 public:
  void store(std::string target);
  std::optional<std::string> take();
  bool pending() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> target_;
};

// One connection of the multiplexer daemon's local socket: one message per frame, the preamble
// as the first message. Reading stops once the node shuts down or a hand-off is pending.
void serve_local_ipc(const Link_config& cfg, HandoffRequest* handoff, Mox_native_core::Ipc::Conn conn);

// One admitted TCP connection (its token already checked): minor version 0, no pushes. Serves
// until the peer closes or stop is requested; a shut-down multiplexer does not end it.
void serve_connection(const Link_config& cfg, int fd, std::stop_token stop = {});

struct Tcp_listener_error {
  std::string message;
};

// (host, port) to listen on: the first stream address of the name, else 127.0.0.1 at the port.
std::string resolve_listen_addr(std::string_view host, int port);
bool is_loopback_host(std::string_view host);

// Listens and serves every connection on a thread of its own until stop is requested. ready is
// called once with the bound port.
std::expected<void, Tcp_listener_error> run_tcp(std::stop_token stop, std::string_view host, int port,
                                                const Link_config& cfg, std::string token,
                                                const std::function<void(int)>& ready = {});

}  // namespace Node_rpc
