/*
 * Takes new TCP connections through a short authentication exchange and hands back those that
 * present the right token. The caller's loop collects descriptors with poll_fds, polls for at most
 * wait_ms and passes the results to advance, which matches them to handshakes by position. A
 * readable handshake goes through read_some, which fills a buffer of exactly the size its stage
 * needs and steps through preamble, length and body. A refused entry stays pending while its peer
 * drains, so pending_ and table_ have to be updated together.
 */
#include "mox_node_srv/node_rpc/tcp_admission.hpp"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include "mox_node_srv/node_rpc/protocol.hpp"
#include "mox_node_srv/node_rpc/server.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "mox_proto/wire.hpp"

namespace Node_rpc {

namespace {

// Little-endian, and b must hold at least four bytes: 10 01 00 00 in hex gives 0x110, which is
// 272.
std::uint32_t le32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

// How long a refused peer may still take to read its refusal.
constexpr std::chrono::milliseconds refusal_grace{1'000};

int ms_between(Steady::time_point from, Steady::time_point to) {
  if (to <= from) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

void Tcp_admission::add(Mox_native_core::Fd fd, std::string addr, Steady::time_point now) {
  const auto id = next_id_++;
  const auto d = table_.enter(id, addr);
  if (d.evicted)
    std::erase_if(pending_, [e = *d.evicted](const Pending& p) { return p.id == e; });
  if (!d.taken) return;  // closed unanswered, as a peer that outlived its deadline is
  Pending p;
  p.id = id;
  p.fd = std::move(fd);
  p.addr = std::move(addr);
  p.deadline = now + handshake_deadline;
  p.need = Mox_proto::conn_preamble::length;
  pending_.push_back(std::move(p));
}

void Tcp_admission::poll_fds(std::vector<pollfd>& out) const {
  for (const auto& p : pending_) {
    // A handshake waiting for its refusal reads nothing more.
    const short ev = p.stage == Stage::refusing ? short{0} : short{POLLIN};
    out.push_back(pollfd{p.fd.get(), ev, 0});
  }
}

Tcp_admission::Outcome Tcp_admission::refuse(Pending& p) {
  std::string f;
  const std::string reply = encode_err(msg_auth_required);
  Mox_proto::add_u32(f, static_cast<std::int64_t>(reply.size()));
  f += reply;
  (void)::send(p.fd.get(), f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Whatever the peer still sends is read and dropped until it closes, so that the refusal
  // reaches it instead of a reset; nothing of it is kept.
  ::shutdown(p.fd.get(), SHUT_WR);
  // The preamble and length stages come here without passing check, so the table has not been told
  // yet in those cases.
  table_.mark_refusing(p.id);
  p.stage = Stage::draining;
  p.buf.clear();
  p.buf.shrink_to_fit();
  return Outcome::keep;
}

Tcp_admission::Outcome Tcp_admission::on_complete(Pending& p, Steady::time_point now) {
  switch (p.stage) {
    case Stage::preamble: {
      auto pre = Mox_proto::conn_preamble::decode(p.buf, 0);
      if (!pre) return Outcome::drop;
      if (!(pre->first.flags & Mox_proto::conn_preamble::flag_auth)) return refuse(p);
      p.stage = Stage::length;
      p.need = 4;
      p.buf.clear();
      return Outcome::keep;
    }
    case Stage::length: {
      const std::uint32_t n = le32(p.buf);
      // Tested before need is set, so a peer cannot make the buffer grow past max_auth_frame_bytes
      // by announcing a long body.
      if (n > max_auth_frame_bytes) return refuse(p);
      p.stage = Stage::body;
      p.need = n;
      p.buf.clear();
      // An empty body is complete already. Going back to the read loop would ask recv for zero
      // bytes, and its 0 would be taken for a closed connection.
      if (n == 0) return on_complete(p, now);
      return Outcome::keep;
    }
    case Stage::body: {
      auto presented = decode_auth_frame(p.buf);
      p.buf.clear();
      return check(p, presented, now);
    }
    case Stage::refusing:
    case Stage::draining: return Outcome::keep;
  }
  return Outcome::drop;
}

Tcp_admission::Outcome Tcp_admission::read_some(Pending& p, Steady::time_point now) {
  char scratch[4096];
  for (;;) {
    // Ends the loop once check has put the refusal off. poll also reports POLLHUP and POLLERR when
    // no events were asked for, so advance can call in this stage too.
    if (p.stage == Stage::refusing) return Outcome::keep;
    const bool drain = p.stage == Stage::draining;
    // Asks for no more than the stage still lacks (need 4 with 1 byte held asks for 3), so
    // whatever follows the authentication frame stays in the socket for the connection's next
    // reader.
    const std::size_t want = drain ? sizeof scratch : p.need - p.buf.size();
    const std::size_t old = p.buf.size();
    char* into = scratch;
    if (!drain) {
      p.buf.resize(old + want);
      into = p.buf.data() + old;
    }
    const ssize_t n = ::recv(p.fd.get(), into, want, 0);
    if (!drain) p.buf.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return Outcome::drop;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::keep : Outcome::drop;
    }
    // A keep here loops on into the next stage, so one call can pass several stages when their
    // bytes have already arrived.
    if (!drain && p.buf.size() == p.need)
      if (auto o = on_complete(p, now); o != Outcome::keep) return o;
  }
}

Tcp_admission::Outcome Tcp_admission::check(Pending& p, const std::optional<std::string>& presented,
                                            Steady::time_point now) {
  if (presented && constant_time_token_equal(token_, *presented)) {
    const int fl = ::fcntl(p.fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(p.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Outcome::drop;
    return Outcome::admit;
  }
  // Refused before its deadline at the latest: a refusal is worth no more to a guesser than the
  // silent close it would meet then.
  p.refuse_by = std::min(backoff_.refuse_at(p.addr, now), p.deadline);
  p.stage = Stage::refusing;
  table_.mark_refusing(p.id);
  return now >= p.refuse_by ? refuse(p) : Outcome::keep;
}

std::vector<Mox_native_core::Fd> Tcp_admission::advance(std::span<const pollfd> polled, Steady::time_point now) {
  std::vector<Mox_native_core::Fd> admitted;
  std::deque<Pending> kept;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Pending& p = pending_[i];
    Outcome o = Outcome::keep;
    // Runs before the deadline test below. refuse_by may equal the deadline, and without the
    // extension the entry would be dropped in the same pass that sent its refusal.
    if (p.stage == Stage::refusing && now >= p.refuse_by) {
      (void)refuse(p);
      // The refusal gets a moment to reach the peer before the connection closes.
      p.deadline = std::max(p.deadline, now + refusal_grace);
    }
    if (now >= p.deadline) o = Outcome::drop;
    const short re = i < polled.size() ? polled[i].revents : short{0};
    if (o == Outcome::keep && (re & (POLLIN | POLLHUP | POLLERR))) o = read_some(p, now);
    if (o == Outcome::admit) admitted.push_back(std::move(p.fd));
    // Keeping entries in their old order preserves oldest first. An admitted handshake leaves the
    // table just as a dropped one does, since its descriptor now belongs to the caller.
    if (o == Outcome::keep) kept.push_back(std::move(p));
    else table_.leave(p.id);
  }
  pending_ = std::move(kept);
  return admitted;
}

int Tcp_admission::wait_ms(Steady::time_point now, int cap) const {
  int ms = cap;
  for (const auto& p : pending_) {
    ms = std::min(ms, ms_between(now, p.deadline));
    // refuse_by keeps its old value after the refusal is sent, so it counts in this stage only; a
    // draining peer would otherwise hold the wait at 0.
    if (p.stage == Stage::refusing) ms = std::min(ms, ms_between(now, p.refuse_by));
  }
  return ms;
}

// A family other than IPv4 or IPv6 leaves the zeroed buffer untouched and gives an empty text.
std::string peer_address_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace Node_rpc
