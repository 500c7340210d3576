#include "mox_node_srv/node_rpc/quic_client.hpp"

#include "mox_native_core/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <format>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/node_rpc/quic_frames.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_proto/wire.hpp"
#include "mox_quic/mox_quic.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Node_rpc {

namespace {

using Mox_quic::Clock;
using Srv_common::wall_now;

Clock::time_point after_s(double s) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

bool blank(const std::optional<std::string>& s) { return !s || mox_workspace::trim(*s).empty(); }

[[noreturn]] void lost() { throw Lost_link(std::string(msg_lost)); }

// A reply frame read as its id and then its payload: a large payload is read into a string of
// its own instead of being copied out of the whole frame.
std::optional<RpcEnvelope> read_rpc(Mox_quic::Stream& s, Mox_quic::Deadline dl) {
  const std::string h = Mox_quic::read_exact(s, Mox_quic::frame_header_length, dl);
  auto len = Mox_quic::decode_frame_length(h);
  if (!len) throw std::invalid_argument(len.error());
  if (*len < 4) return unpack_rpc(Mox_quic::read_exact(s, std::size_t(*len), dl));
  auto env = unpack_rpc(Mox_quic::read_exact(s, 4, dl));
  if (env) env->payload = Mox_quic::read_exact(s, std::size_t(*len) - 4, dl);
  return env;
}

// Everything a QUIC link shares between its callers and its own threads.
struct Quic_link {
  std::unique_ptr<Mox_quic::Client> client;
  Mox_quic::Connection conn;
  std::atomic<std::uint32_t> ids{1};
  std::atomic<std::uint32_t> pings{0};
  // Replies, pushes and datagrams received so far: a call that times out while this grew met a
  // node that is slow with one reply, not a dead link.
  std::atomic<std::uint64_t> heard{0};
  std::function<void()> on_close;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pushes;
  Push_fn notifier;  // none until a call or a poll installs one
  std::map<std::string, std::pair<double, std::optional<double>>> ping_table;
  bool closed = false;
  bool stopping = false;
  // Held while pushes are handed over, so that the queued ones a poll hands out come before
  // the ones that arrive meanwhile.
  std::mutex deliver_mu;

  struct Unread {
    Mox_quic::Stream stream;
    Mox_quic::Deadline deadline;
  };
  std::deque<Unread> to_drain;

  std::jthread push_reader, datagrams, keepalive, drainer;
  std::once_flag close_once;

  bool down() {
    std::lock_guard lk(mu);
    return closed || stopping;
  }

  void set_stopping() {
    std::lock_guard lk(mu);
    stopping = true;
    cv.notify_all();
  }

  // A push is either handed to the installed notifier or queued for the next poll, never both:
  // a UI frame (an appended body, say) handed over twice would be applied twice.
  void on_push(std::string payload) {
    heard.fetch_add(1);
    Push_fn fn;
    {
      std::lock_guard lk(mu);
      if (!notifier) {
        pushes.push_back(std::move(payload));
        return;
      }
      fn = notifier;
    }
    std::lock_guard dl(deliver_mu);
    try {
      fn(payload);
    } catch (...) {
    }
  }

  void read_pushes() {
    try {
      Mox_quic::Stream s = conn.accept_uni();
      (void)Mox_quic::read_exact(s, 16);
      for (;;) {
        auto env = unpack_rpc(Mox_quic::read_frame(s));
        if (env && env->id == 0) on_push(std::move(env->payload));
      }
    } catch (...) {
      // End of the push stream or of the link.
    }
  }

  void receive_datagrams() {
    try {
      for (;;) {
        auto d = Mox_quic::decode_typed_datagram(conn.recv_datagram());
        heard.fetch_add(1);
        if (!d) continue;
        if (d->type == Mox_quic::datagram_type::echo_reply) {
          std::lock_guard lk(mu);
          if (auto it = ping_table.find(d->payload); it != ping_table.end()) {
            it->second.second = wall_now();
            cv.notify_all();
          }
        } else if (d->type == Mox_quic::datagram_type::echo_request) {
          Mox_quic::send_typed_datagram(conn, Mox_quic::datagram_type::echo_reply, d->payload);
        }
      }
    } catch (...) {
    }
    set_stopping();
  }

  void keep_alive() {
    std::unique_lock lk(mu);
    for (;;) {
      if (cv.wait_until(lk, after_s(quic_keepalive_s), [&] { return closed || stopping; })) return;
      lk.unlock();
      Mox_quic::send_typed_datagram(conn, Mox_quic::datagram_type::echo_request, quic_keepalive_payload);
      lk.lock();
    }
  }

  std::string send_and_recv(const Push_fn* on_push_cb, std::optional<int> timeout_ms, std::string_view payload) {
    if (down()) lost();
    if (on_push_cb && *on_push_cb) {
      std::lock_guard lk(mu);
      notifier = *on_push_cb;
    }
    const std::uint32_t id = alloc_req_id(ids);
    Mox_quic::Deadline dl;
    if (timeout_ms) dl = Clock::now() + std::chrono::milliseconds(*timeout_ms);
    Mox_quic::Stream s;
    const std::uint64_t heard_at_send = heard.load();
    try {
      s = conn.open_bidi(dl);
      Mox_quic::write_last_frame(s, pack_rpc(id, payload));
      auto env = read_rpc(s, dl);
      if (!env) lost();
      heard.fetch_add(1);
      return std::move(env->payload);
    } catch (const Mox_quic::Timed_out&) {
      s.reset(0);
      // Heard from since the request went out, or answering an echo now: only this reply is late,
      // and only this request's stream goes. Otherwise the node is gone and the link with it.
      if (heard.load() > heard_at_send || ping()) throw Call_timed_out(std::string(msg_timed_out));
      set_stopping();
      lost();
    } catch (const Lost_link&) {
      throw;
    } catch (const std::exception&) {
      if (!conn.is_open()) set_stopping();
      lost();
    }
  }

  // A batch travels on one stream: the node answers the requests of a stream one after another,
  // in their order, so a request may name a fid an earlier one of the same batch made, and the
  // whole batch costs one round trip and one of the streams the node lets the link open, not one
  // of each per request (a copy's batches of a few hundred requests each would wait on the
  // node's stream limit, a round trip at a time).
  std::vector<std::string> send_batch(std::optional<int> timeout_ms, const std::vector<std::string>& payloads,
                                      bool want) {
    if (down()) lost();
    std::vector<std::string> out;
    if (payloads.empty()) return out;
    Mox_quic::Deadline dl;
    if (timeout_ms) dl = Clock::now() + std::chrono::milliseconds(*timeout_ms);
    std::string bytes;
    for (const auto& p : payloads) {
      const std::string env = pack_rpc(alloc_req_id(ids), p);
      bytes += Mox_quic::encode_frame_header(env.size());
      bytes += env;
    }
    const std::uint64_t heard_at_send = heard.load();
    Mox_quic::Stream s;
    try {
      s = conn.open_bidi(dl);
      s.write_last({}, std::move(bytes), dl);
      if (!want) {
        drain(std::move(s), dl);
        return out;
      }
      out.reserve(payloads.size());
      // The node writes a batch's replies together: they are read as they came, many at a time,
      // and taken apart here, where a header, an id and a body read for each took the engine's
      // lock three times a reply. Nothing waits for the stream's end, which a node need not send.
      auto frames = quic_stream_frames(s, dl);
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        auto frame = frames.next();
        if (!frame) lost();
        auto env = unpack_rpc(*frame);
        if (!env) lost();
        heard.fetch_add(1);
        out.push_back(std::move(env->payload));
      }
      return out;
    } catch (const Mox_quic::Timed_out&) {
      s.reset(0);
      if (heard.load() > heard_at_send || ping()) throw Call_timed_out(std::string(msg_timed_out));
      set_stopping();
      lost();
    } catch (const Lost_link&) {
      throw;
    } catch (const std::exception&) {
      if (!conn.is_open()) set_stopping();
      lost();
    }
  }

  // The replies nobody waits for are still read, by the drainer: bytes left unread would hold
  // the connection's window, and a stream never read to its end would keep its place among the
  // streams the node lets the link open.
  void drain(Mox_quic::Stream s, Mox_quic::Deadline dl) {
    std::lock_guard lk(mu);
    if (closed || stopping) return;
    to_drain.push_back({std::move(s), dl});
    cv.notify_all();
  }

  void run_drainer() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return closed || stopping || !to_drain.empty(); });
      if (closed || stopping) return;
      auto [s, dl] = std::move(to_drain.front());
      to_drain.pop_front();
      lk.unlock();
      try {
        std::array<char, 16384> sink;
        while (s.read(sink.data(), sink.size(), dl) > 0) heard.fetch_add(1);
      } catch (const std::exception&) {
        // Late, reset or the link's end: the stream goes either way.
        s.reset(0);
      }
      lk.lock();
    }
  }

  void poll(const Push_fn& handler) {
    std::lock_guard dl(deliver_mu);
    std::deque<std::string> taken;
    {
      std::lock_guard lk(mu);
      if (handler) notifier = handler;
      taken.swap(pushes);
    }
    if (!handler) return;
    for (auto& p : taken) {
      try {
        handler(p);
      } catch (...) {
      }
    }
  }

  std::optional<double> ping() {
    if (down()) return std::nullopt;
    const std::string probe = std::format("p{:07x}", pings.fetch_add(1) & 0x0FFFFFFFu);
    const double sent = wall_now();
    {
      std::lock_guard lk(mu);
      ping_table[probe] = {sent, std::nullopt};
    }
    const bool ok = Mox_quic::send_typed_datagram(conn, Mox_quic::datagram_type::echo_request, probe);
    std::unique_lock lk(mu);
    if (!ok) {
      ping_table.erase(probe);
      return std::nullopt;
    }
    const bool got = cv.wait_until(lk, after_s(quic_ping_deadline_s), [&] {
      auto it = ping_table.find(probe);
      return it == ping_table.end() || it->second.second.has_value() || closed;
    });
    auto it = ping_table.find(probe);
    std::optional<double> rtt;
    if (got && it != ping_table.end() && it->second.second) rtt = (*it->second.second - it->second.first) * 1000.0;
    if (it != ping_table.end()) ping_table.erase(it);
    return rtt;
  }

  void close() {
    std::call_once(close_once, [&] {
      {
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
      }
      client->shutdown();
      // A notifier may close the link from the push reader itself, which cannot wait for itself.
      for (std::jthread* t : {&push_reader, &datagrams, &keepalive, &drainer}) {
        if (t->joinable() && t->get_id() == std::this_thread::get_id()) t->detach();
        *t = {};
      }
      if (on_close) {
        try {
          on_close();
        } catch (...) {
        }
      }
    });
  }

  bool is_closed() {
    if (down()) return true;
    return !conn.is_open();
  }

  Quic_link() = default;
  Quic_link(const Quic_link&) = delete;
  Quic_link& operator=(const Quic_link&) = delete;
  ~Quic_link() {
    if (client) close();
  }
};

std::string handshake(Mox_quic::Connection& conn, const std::optional<std::string>& token,
                      std::expected<NodeWelcome, std::string>& welcome) {
  try {
    const bool with_auth = token && !token->empty();
    Mox_quic::Stream ctl = conn.open_bidi(after_s(handshake_timeout_ms / 1000.0));
    ctl.write(make_preamble_bytes(with_auth));
    if (with_auth) Mox_quic::write_frame(ctl, encode_auth_frame(*token));
    ctl.finish();
    welcome = decode_welcome_wire(
        Mox_quic::read_frame(ctl, Mox_quic::max_frame_length, after_s(handshake_timeout_ms / 1000.0)));
    if (!welcome) return welcome.error();
    return {};
  } catch (const Mox_quic::End_of_stream&) {
  } catch (const Mox_quic::Transport_error&) {
  } catch (const std::exception& e) {
    return e.what();
  }
  if (auto info = conn.close_info(); info && !info->reason.empty() && info->kind != "local") return info->reason;
  return std::string(msg_quic_closed_handshake);
}

}  // namespace

bool quic_verify_decision(std::optional<bool> verify, bool have_ca, bool have_pin) {
  if (verify) return *verify;
  if (have_ca || have_pin) return true;
  const char* env = std::getenv("MOX_QUIC_INSECURE");
  return !(env && std::string_view(env) == "1");
}

std::expected<Link_ptr, ConnectError> connect_quic_conn(Quic_conn_opts o) {
  Mox_quic::Connect_options co;
  co.host = o.host;
  co.port = o.port;
  co.ca_pem = blank(o.ca_pem) ? std::nullopt : o.ca_pem;
  co.pinned_pem = blank(o.pinned_pem) ? std::nullopt : o.pinned_pem;
  co.verify = o.verify;
  co.server_name = o.server_name;
  co.timeout_s = o.timeout_s;
  auto client = Mox_quic::connect_with_timeout(co);
  if (!client) return std::unexpected(ConnectError{Connect_error::Connect_failed{client.error()}});
  auto link = std::make_shared<Quic_link>();
  link->client = std::move(*client);
  link->conn = link->client->connection();
  link->on_close = std::move(o.on_close);
  std::expected<NodeWelcome, std::string> welcome = std::unexpected(std::string());
  if (auto failed = handshake(link->conn, o.token, welcome); !failed.empty()) {
    link->client->shutdown();
    return std::unexpected(ConnectError{Connect_error::Handshake_failed{failed}});
  }
  // The threads see the link through a plain pointer: it owns them and joins them when it closes.
  Quic_link* raw = link.get();
  link->push_reader = std::jthread([raw] { raw->read_pushes(); });
  link->datagrams = std::jthread([raw] { raw->receive_datagrams(); });
  link->keepalive = std::jthread([raw] { raw->keep_alive(); });
  link->drainer = std::jthread([raw] { raw->run_drainer(); });

  Link_ops ops;
  ops.send_and_recv = [link](const Push_fn* cb, std::optional<int> t, std::string_view p) {
    return link->send_and_recv(cb, t, p);
  };
  ops.poll_pushes = [link](const Push_fn& h) { link->poll(h); };
  ops.close = [link] { link->close(); };
  ops.is_closed = [link] { return link->is_closed(); };
  ops.send_batch = [link](std::optional<int> t, const std::vector<std::string>& reqs, bool want) {
    return link->send_batch(t, reqs, want);
  };
  std::string endpoint = o.endpoint ? *o.endpoint : std::format("quic://{}:{}", o.host, o.port);
  Link_ptr out = build_welcome_conn(*welcome, std::move(endpoint), "quic", true, std::move(ops));
  // Every request has a stream of its own, which the node serves on a thread of its own.
  out->serves_side_by_side = true;
  out->batch_in_order = true;
  out->send_datagram = [link](std::uint8_t type, std::string_view payload) {
    if (link->down()) return false;
    return Mox_quic::send_typed_datagram(link->conn, type, payload);
  };
  out->ping = [link] { return link->ping(); };
  out->datagram_max = [link]() -> std::optional<int> {
    if (link->down()) return std::nullopt;
    const int m = link->conn.max_datagram_payload();
    if (m <= 0) return std::nullopt;
    return m;
  };
  return out;
}

std::expected<std::unique_ptr<NodeClient>, ConnectError> connect_quic(std::optional<std::string> token,
                                                                       std::optional<std::string> ca_pem,
                                                                       std::optional<std::string> pinned_pem,
                                                                       std::optional<bool> verify,
                                                                       std::optional<std::string> server_name,
                                                                       const std::string& host, int port) {
  Quic_conn_opts o;
  o.token = resolve_client_auth_token(token ? std::optional<std::string_view>(*token) : std::nullopt, std::nullopt);
  o.ca_pem = std::move(ca_pem);
  o.pinned_pem = std::move(pinned_pem);
  o.verify = quic_verify_decision(verify, !blank(o.ca_pem), !blank(o.pinned_pem));
  o.server_name = std::move(server_name);
  o.host = host;
  o.port = port;
  auto link = connect_quic_conn(o);
  if (!link) return std::unexpected(link.error());
  Redial_fn redial = [o]() -> std::expected<Link_ptr, std::string> {
    auto l = connect_quic_conn(o);
    if (!l) return std::unexpected(connect_error_text(l.error()));
    return *l;
  };
  return make_client(*link, std::move(redial));
}

std::optional<QuicFastLaneOffer> decode_fast_lane_reply(std::string_view reply) {
  if (reply.size() < 3 || static_cast<std::uint8_t>(reply[0]) != 0x6b) return std::nullopt;
  const std::uint16_t port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(reply[1]) |
                                                        (static_cast<std::uint8_t>(reply[2]) << 8));
  auto token = Mox_proto::rd_str32(reply, 3);
  if (!token) return std::nullopt;
  auto pem = Mox_proto::rd_str32(reply, token->next);
  if (!pem || port == 0 || token->value.empty() || pem->value.empty()) return std::nullopt;
  return QuicFastLaneOffer{port, std::move(token->value), std::move(pem->value)};
}

std::string ssh_host_of_target(std::string_view target) {
  std::string_view h = target;
  if (auto at = h.rfind('@'); at != std::string_view::npos) h.remove_prefix(at + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

bool host_is_udp_resolvable(std::string_view host) {
  if (host.empty()) return false;
  return Mox_native_core::lookup_host(host, 4433, SOCK_DGRAM).has_value();
}

bool quic_off_by_env() {
  const char* env = std::getenv("MOX_NO_QUIC");
  return env && std::string_view(env) == "1";
}

std::string fast_lane_request() { return byte_str(op_byte(NodeOpcode::quic_fast_lane)); }

Link_ptr try_upgrade_to_quic(const std::string& host, Link_ptr link, std::optional<Sent_ahead> offer_sent) {
  if (!link || link->legacy) return link;
  if (quic_off_by_env()) return link;
  if (!host_is_udp_resolvable(host)) return link;
  std::string reply;
  try {
    reply = offer_sent ? offer_sent->reply(fast_lane_offer_timeout_ms)
                       : link->send_and_recv(nullptr, fast_lane_offer_timeout_ms, fast_lane_request());
  } catch (const std::exception&) {
    return link;
  }
  auto offer = decode_fast_lane_reply(reply);
  if (!offer) return link;
  Quic_conn_opts o;
  o.token = offer->token;
  o.pinned_pem = offer->cert_pem;
  o.verify = true;
  o.server_name = "localhost";
  o.timeout_s = fast_lane_connect_timeout_s;
  o.endpoint = link->endpoint;
  o.host = host;
  o.port = offer->port;
  o.on_close = [link] { link->close(); };
  auto quic = connect_quic_conn(std::move(o));
  if (!quic) return link;
  (*quic)->beneath = link;
  return *quic;
}

}  // namespace Node_rpc
