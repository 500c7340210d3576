#pragma once
// A node client: one open connection to one node over some link, the link contract every
// transport fills in, request ids and the raw-descriptor link with its handshake.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/vfs/vfs_client.hpp"

namespace Node_rpc {

// The link is (or became) unusable: end of file, an I/O error or a time-out.
struct Lost_link : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The node did not answer this one call in time, while the link itself is alive: the call fails
// and the link stays. A Lost_link to callers that do not tell the two apart.
struct Call_timed_out : Lost_link {
  using Lost_link::Lost_link;
};

using Push_fn = std::function<void(std::string_view)>;
// (time-out, requests, want replies) -> the replies in the requests' order (none when not
// wanted: they are dropped as they come); throws Lost_link.
using Batch_send_fn =
    std::function<std::vector<std::string>(std::optional<int>, const std::vector<std::string>&, bool)>;

struct NodeLink {
  // (push callback or null, time-out, request) -> reply; throws Lost_link.
  std::function<std::string(const Push_fn*, std::optional<int>, std::string_view)> send_and_recv;
  std::function<void(const Push_fn&)> poll_pushes;
  std::function<void()> close;
  std::function<bool()> is_closed;
  // Several requests sent together; none: one call after another.
  Batch_send_fn send_batch;
  // The node works on the requests of one sending one after another, in their order, so a
  // request may rely on what an earlier one of it did.
  bool batch_in_order = false;
  std::string endpoint;
  std::string badge;
  std::string remote_root;
  std::string transport = "tcp";
  bool thread_safe = false;
  // The node works on several of this link's requests at once rather than one after another.
  bool serves_side_by_side = false;
  bool supports_push = false;
  bool legacy = false;
  std::function<bool(std::uint8_t, std::string_view)> send_datagram;
  std::function<std::optional<double>()> ping;
  std::function<std::optional<int>()> datagram_max;
  // The link this one was reached through (a fast lane's SSH or TCP link), kept open beneath it.
  std::shared_ptr<NodeLink> beneath;
};
using Link_ptr = std::shared_ptr<NodeLink>;

namespace Connect_error {
struct Connect_failed { std::string text; };
struct Handshake_failed { std::string text; };
}  // namespace Connect_error
using ConnectError = std::variant<Connect_error::Connect_failed, Connect_error::Handshake_failed>;
std::string connect_error_text(const ConnectError& e);

struct StagedBundle {
  std::string os;
  std::string arch;
  std::string hash16;
  std::string remote_path;
};

using Redial_fn = std::function<std::expected<Link_ptr, std::string>()>;

inline constexpr int default_fast_timeout_ms = 6000;
inline constexpr int min_fast_timeout_ms = 50;
inline constexpr double redial_spacing_s = 2.0;
inline constexpr std::uint32_t first_vfs_fid = 10;

// A request that went out with the hello, ahead of the node's greeting, and how its reply is
// taken (throws Lost_link).
struct Sent_ahead {
  std::string request;
  std::function<std::string(std::optional<int>)> reply;
};
// Takes the one sent with this request out of the list.
std::optional<Sent_ahead> take_sent_ahead(std::vector<Sent_ahead>& sent, std::string_view request);

class NodeClient {
 public:
  NodeClient(Link_ptr link, std::optional<Redial_fn> redial, std::vector<StagedBundle> staged);
  ~NodeClient();
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  Link_ptr link() const;
  // Copies: a redial may replace the link, and with it these texts, on another thread.
  std::string endpoint() const { return link()->endpoint; }
  std::string badge() const { return link()->badge; }
  std::string remote_root() const { return link()->remote_root; }
  std::string transport() const { return link()->transport; }
  bool is_thread_safe() const { return link()->thread_safe; }
  bool supports_push() const { return link()->supports_push; }
  bool is_legacy_v10() const { return link()->legacy; }
  bool send_datagram(std::uint8_t type, std::string_view payload) const;
  std::optional<double> ping_datagram_ms() const;
  std::optional<int> datagram_max_size() const;
  std::int64_t conn_gen() const { return conn_gen_.load(); }

  void set_push_handler(Push_fn handler);
  const Push_fn& push_handler() const { return push_; }
  void poll_pushes();
  void set_fast_timeout_ms(int ms);
  int fast_timeout_ms() const { return fast_timeout_ms_.load(); }
  std::optional<std::pair<std::string, std::string>> staged_bundle_for(std::string_view os, std::string_view arch) const;
  std::uint32_t alloc_vfs_fid();
  bool legacy_vfs() const { return legacy_vfs_.load(); }
  void set_legacy_vfs() { legacy_vfs_.store(true); }
  // The connection's 9P-lite client: made on first use, kept across re-dials (it sees them through
  // conn_gen) and closed with this client, which it must not outlive.
  std::shared_ptr<Vfs_client::VfsClient> vfs();
  void close();

  // The current link, redialled when it is dead (at most one attempt per 2 s).
  Link_ptr ensure_live_primary();
  // A lost link is dialled again by the next call.
  bool can_redial() const { return redial_.has_value(); }

  // A fresh link from the client's dialer, without installing it; nothing when it has none.
  std::optional<std::expected<Link_ptr, std::string>> dial_fresh();
  // Makes link the current one and counts a new connection generation.
  void install_link(Link_ptr link);

  // Requests that went out with the hello: the first call of the same request takes its reply
  // rather than sending it again.
  void keep_sent_ahead(std::vector<Sent_ahead> sent);
  std::optional<Sent_ahead> take_sent_ahead(std::string_view request);

  // For tests: the time source of the redial spacing.
  void set_clock(std::function<double()> now) { now_ = std::move(now); }

 private:
  mutable std::mutex link_mu_;  // guards link_ (read by accessors, replaced by redials)
  Link_ptr link_;
  std::atomic<std::int64_t> conn_gen_{1};
  Push_fn push_;
  std::optional<Redial_fn> redial_;
  std::vector<StagedBundle> staged_;
  std::mutex redial_mu_;
  double last_redial_ = 0.0;
  std::atomic<int> fast_timeout_ms_{default_fast_timeout_ms};
  std::atomic<bool> legacy_vfs_;
  std::atomic<std::uint32_t> next_fid_{first_vfs_fid};
  std::function<double()> now_;
  std::mutex vfs_mu_;
  std::mutex ahead_mu_;
  std::vector<Sent_ahead> ahead_;
  std::shared_ptr<Vfs_client::VfsClient> vfs_;
};

std::unique_ptr<NodeClient> make_client(Link_ptr link, std::optional<Redial_fn> redial = std::nullopt,
                                        std::vector<StagedBundle> staged = {});

// Ids run from 1 and wrap back to 1 before the envelope's 31-bit limit; 0 marks a push.
inline constexpr std::uint32_t req_id_wrap = 0x7FFF0000u;
std::uint32_t alloc_req_id(std::atomic<std::uint32_t>& counter);
std::uint32_t alloc_vfs_fid(std::atomic<std::uint32_t>& counter);

std::string make_preamble_bytes(bool with_auth);

struct Link_ops {
  std::function<std::string(const Push_fn*, std::optional<int>, std::string_view)> send_and_recv;
  std::function<void(const Push_fn&)> poll_pushes;
  std::function<void()> close;
  std::function<bool()> is_closed;
  Batch_send_fn send_batch;
};
Link_ptr build_welcome_conn(const NodeWelcome& welcome, std::string endpoint, std::string transport, bool thread_safe,
                            Link_ops ops);

namespace Handshake {
struct Result {
  std::expected<Link_ptr, ConnectError> link;
  // The requests of Fd_handshake_opts::ahead the node took; none when it could not (a node of
  // the old protocol): those go again as calls.
  std::vector<Sent_ahead> ahead = {};
};
struct Need_provision { std::string os; std::string arch; std::string path; };
struct Exec_check_failed { std::string text; };
}  // namespace Handshake
using HandshakeOutcome = std::variant<Handshake::Result, Handshake::Need_provision, Handshake::Exec_check_failed>;

inline constexpr int handshake_timeout_ms = 12'000;
inline constexpr std::string_view msg_handshake_closed = "connection closed during handshake";
inline constexpr std::string_view msg_bad_greeting_length = "invalid greeting frame length";
inline constexpr std::string_view msg_exec_check_default = "mox-node --self-check failed";
inline constexpr std::string_view msg_unexpected_provision_fd = "unexpected provision sentinel on raw fd";
inline constexpr std::string_view msg_lost = "connection lost";
inline constexpr std::string_view msg_timed_out = "no reply from the node within the time-out";

struct Fd_handshake_opts {
  int timeout_ms = handshake_timeout_ms;
  std::string transport = "ssh";
  std::function<std::string()> stderr_diag;
  std::optional<std::string> token;
  std::string endpoint;
  int in_fd = -1;
  int out_fd = -1;
  std::function<void()> closer;
  // Requests written right behind the hello, before the greeting is read: a connect for one
  // command has its answer a round trip sooner. Where no node reads them (a shell that reports
  // the platform instead), they are lost with the link.
  std::vector<std::string> ahead;
};
HandshakeOutcome handshake_fds_or_provision(Fd_handshake_opts opts);

std::expected<std::unique_ptr<NodeClient>, std::string> of_fds(std::string endpoint, int in_fd, int out_fd,
                                                               std::function<void()> closer = {});

// One line, one byte at a time: carriage returns dropped, at most cap bytes, each read bounded
// by the deadline (wall-clock seconds).
std::optional<std::string> read_line_fd_capped(int fd, std::size_t cap, double deadline);

}  // namespace Node_rpc
