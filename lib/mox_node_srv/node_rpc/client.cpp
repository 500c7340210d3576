#include "mox_node_srv/node_rpc/client.hpp"

#include "mox_native_core/native_core.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_workspace/text_helpers.hpp"
#include "mox_proto/conn_preamble.hpp"
#include "mox_proto/wire.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <format>
#include <map>
#include <set>
#include <utility>

namespace Node_rpc {

namespace {

using Srv_common::wall_now;

constexpr std::size_t moxp_line_cap = 512;
constexpr std::size_t moxf_line_cap = 1024;
constexpr std::size_t poll_push_frames = 64;
constexpr std::size_t read_chunk = 65536;
// How long a node of the old protocol may take to answer the requests sent ahead of its greeting.
constexpr int legacy_ahead_answer_ms = 5000;

// State of one raw-descriptor link: any thread may call, one of them reads at a time and files
// every frame it reads for whichever caller is waiting on it.
struct Fd_link {
  int in_fd = -1;
  int out_fd = -1;
  bool legacy = false;
  std::function<void()> closer;
  std::atomic<std::uint32_t> ids{1};
  std::mutex write_mu;
  std::mutex mu;
  std::set<std::uint32_t> pending;
  // Each caller waits on a condition of its own: a reply wakes only the one it is for, and a
  // reader that is done wakes one waiter to read next. One shared condition woke every waiter
  // for every frame, which with a few reads in flight cost more than the reads.
  std::map<std::uint32_t, std::condition_variable*> waiters;
  std::map<std::uint32_t, std::string> replies;
  // Requests whose replies nobody waits for: each is dropped as it comes.
  std::set<std::uint32_t> unwanted;
  // Pushes that a batch's reader met, handed on by the next poll.
  std::vector<std::string> pushed;
  bool reader_active = false;
  std::atomic<bool> closed{false};
  std::atomic<bool> close_started{false};
  // Bytes read but not yet framed; only the reader (or a legacy call under the write lock)
  // touches it, so a partial frame seen by one pass is finished by the next.
  std::string rx;
  // Every byte read from the peer so far: a call that times out while this grew met a node that
  // is slow with its reply, not a dead link.
  std::atomic<std::uint64_t> rx_total{0};

  // Why a read gave up: the time-out passed, or the link broke (end of file, error, bad frame).
  enum class Read_end { Timed_out, Broken };

  enum class Take { Frame, Need_more, Bad };
  // All 32 bits of the length word: no writer sets bit 31, so a word with it set is no frame,
  // and cutting it off would read the next bytes as a frame the peer never sent.
  std::uint32_t head_length() const { return Mox_proto::get_u32_int(rx, 0); }
  Take take_frame(std::string& frame) {
    if (rx.size() < 4) return Take::Need_more;
    const std::uint32_t len = head_length();
    if (len > Srv_common::max_frame_payload) return Take::Bad;
    if (rx.size() < 4 + std::size_t(len)) return Take::Need_more;
    frame = rx.substr(4, len);
    rx.erase(0, 4 + std::size_t(len));
    return Take::Frame;
  }
  // Waits for input until the deadline, when there is one.
  std::optional<Read_end> wait_input(std::optional<double> deadline) const {
    if (!deadline) return std::nullopt;
    // A signal (Ctrl-C on a copy) that wakes the wait early is not its deadline: taken for one, it
    // would fail the call, or drop the link, while the node still carries out what was asked.
    switch (Srv_common::poll_fd_deadline(false, *deadline, in_fd)) {
      case Mox_native_core::Poll_result::Ready: return std::nullopt;
      case Mox_native_core::Poll_result::Timeout: return Read_end::Timed_out;
      default: return Read_end::Broken;
    }
  }
  // One read of whatever is there (after waiting until the deadline when one is given), straight
  // into rx.
  std::optional<Read_end> fill(std::optional<double> deadline) {
    if (auto end = wait_input(deadline)) return end;
    if (!read_into(rx, read_chunk)) return Read_end::Broken;
    return std::nullopt;
  }
  // False on end of file or error.
  bool read_into(std::string& buf, std::size_t want) {
    for (;;) {
      const std::size_t have = buf.size();
      ssize_t n = 0;
      int err = 0;
      buf.resize_and_overwrite(have + want, [&](char* p, std::size_t) {
        n = ::read(in_fd, p + have, want);
        err = errno;
        return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n < 0 && err == EINTR) continue;
      if (n > 0) rx_total.fetch_add(static_cast<std::uint64_t>(n));
      return n > 0;
    }
  }
  std::expected<std::string, Read_end> read_frame(std::optional<int> timeout) {
    const auto deadline = Srv_common::deadline_of_timeout(timeout);
    std::string frame;
    for (;;) {
      switch (take_frame(frame)) {
        case Take::Frame: return frame;
        case Take::Bad: return std::unexpected(Read_end::Broken);
        case Take::Need_more: break;
      }
      if (rx.size() >= 4) {
        const std::size_t len = head_length();
        // A large frame is read into its own buffer from the socket, not gathered in rx and
        // copied out; only this frame's bytes are asked for, so none of the next lands in it.
        if (len > read_chunk) {
          frame.reserve(len);
          frame.assign(rx, 4);
          rx.clear();
          while (frame.size() < len) {
            std::optional<Read_end> end = wait_input(deadline);
            if (!end && !read_into(frame, len - frame.size())) end = Read_end::Broken;
            if (end) {
              // A reader that gives up in time leaves the part it has for the next one.
              if (*end == Read_end::Timed_out) rx = frame_header(len) + frame;
              return std::unexpected(*end);
            }
          }
          return frame;
        }
      }
      if (auto end = fill(deadline)) return std::unexpected(*end);
    }
  }
  static std::string frame_header(std::size_t len) {
    std::string h;
    Mox_proto::add_u32(h, static_cast<std::int64_t>(len));
    return h;
  }

  void close_once() {
    bool expected = false;
    if (close_started.compare_exchange_strong(expected, true) && closer) closer();
  }
  void close_and_wake() {
    closed.store(true);
    close_once();
    std::lock_guard lk(mu);
    wake_all_locked();
  }
  void wake_all_locked() {
    for (auto& [id, w] : waiters) w->notify_one();
  }
  // The next reader, once the reading is free.
  void wake_a_reader_locked() {
    if (!reader_active && !waiters.empty()) waiters.begin()->second->notify_one();
  }
  // Files a frame read by the reader; a push comes back to the caller.
  std::optional<std::string> demux_locked(std::string_view frame) {
    auto env = unpack_rpc(frame);
    if (!env) return std::nullopt;
    if (env->id == 0) return std::move(env->payload);
    if (unwanted.erase(env->id) != 0) return std::nullopt;
    if (pending.erase(env->id) != 0) {
      replies.emplace(env->id, std::move(env->payload));
      if (auto w = waiters.find(env->id); w != waiters.end()) w->second->notify_one();
    }
    return std::nullopt;
  }

  std::string call_legacy(std::optional<int> timeout, std::string_view payload) {
    if (closed.load()) throw Lost_link(std::string(msg_lost));
    std::lock_guard wl(write_mu);
    if (!Srv_common::write_frame_fd(timeout, out_fd, payload)) {
      close_and_wake();
      throw Lost_link(std::string(msg_lost));
    }
    auto frame = read_frame(timeout);
    if (!frame) {
      // Without ids a late reply would be taken for the next call's: the link cannot go on.
      close_and_wake();
      throw Lost_link(std::string(msg_lost));
    }
    return std::move(*frame);
  }

  // A caller's place among the waiters, left however its wait ends.
  struct Waiting {
    Fd_link& l;
    std::uint32_t id;
    ~Waiting() {
      std::lock_guard lk(l.mu);
      l.waiters.erase(id);
      l.wake_a_reader_locked();
    }
  };

  std::string call(const Push_fn* on_push, std::optional<int> timeout, std::string_view payload) {
    if (legacy) return call_legacy(timeout, payload);
    if (closed.load()) throw Lost_link(std::string(msg_lost));
    const std::uint32_t id = alloc_req_id(ids);
    std::condition_variable mine;
    {
      std::lock_guard lk(mu);
      pending.insert(id);
      waiters.emplace(id, &mine);
    }
    const Waiting waiting{*this, id};
    std::uint64_t rx_at_send = 0;
    {
      std::lock_guard wl(write_mu);
      rx_at_send = rx_total.load();
      if (!Srv_common::write_frame_fd(timeout, out_fd, pack_rpc(id, payload))) {
        {
          std::lock_guard lk(mu);
          pending.erase(id);
        }
        close_and_wake();
        throw Lost_link(std::string(msg_lost));
      }
    }
    return wait_reply(id, mine, on_push, timeout, rx_at_send);
  }

  // The reply to a request that went out with the hello, before there was a link to call on.
  std::string await_sent_ahead(std::uint32_t id, std::optional<int> timeout) {
    std::condition_variable mine;
    {
      std::lock_guard lk(mu);
      waiters.emplace(id, &mine);
    }
    const Waiting waiting{*this, id};
    return wait_reply(id, mine, nullptr, timeout, 0);
  }

  // Waits for the reply to id, reading for every caller while no other thread does; mine is
  // id's entry among the waiters.
  std::string wait_reply(std::uint32_t id, std::condition_variable& mine, const Push_fn* on_push,
                         std::optional<int> timeout, std::uint64_t rx_at_send) {
    std::unique_lock lk(mu);
    for (;;) {
      mine.wait(lk, [&] { return replies.contains(id) || closed.load() || !reader_active; });
      if (auto it = replies.find(id); it != replies.end()) {
        std::string reply = std::move(it->second);
        replies.erase(it);
        return reply;
      }
      if (closed.load()) {
        pending.erase(id);
        throw Lost_link(std::string(msg_lost));
      }
      reader_active = true;
      lk.unlock();
      auto frame = read_frame(timeout);
      lk.lock();
      reader_active = false;
      if (!frame && frame.error() == Read_end::Timed_out && rx_total.load() > rx_at_send) {
        // The node has sent bytes since this request went out: it is there, only this reply is
        // late. This call fails alone; a reply that still comes is dropped as no longer pending.
        pending.erase(id);
        throw Call_timed_out(std::string(msg_timed_out));
      }
      if (!frame) {
        closed.store(true);
        pending.erase(id);
        wake_all_locked();
        lk.unlock();
        close_once();
        throw Lost_link(std::string(msg_lost));
      }
      auto push = demux_locked(*frame);
      if (push && on_push && *on_push) {
        lk.unlock();
        (*on_push)(*push);
        lk.lock();
      }
    }
  }

  // Every request goes out in one write; the replies are gathered as call() gathers one. The
  // node reads the frames of a link in order and answers each before it reads the next (bar the
  // few requests it runs on threads of their own, none of which are sent here).
  std::vector<std::string> call_batch(std::optional<int> timeout, const std::vector<std::string>& payloads,
                                      bool want) {
    std::vector<std::string> out;
    if (legacy) {
      for (const auto& p : payloads) {
        auto r = call_legacy(timeout, p);
        if (want) out.push_back(std::move(r));
      }
      return out;
    }
    if (closed.load()) throw Lost_link(std::string(msg_lost));
    std::vector<std::uint32_t> batch_ids;
    batch_ids.reserve(payloads.size());
    std::string bytes;
    for (const auto& p : payloads) {
      batch_ids.push_back(alloc_req_id(ids));
      const std::string env = pack_rpc(batch_ids.back(), p);
      bytes += frame_header(env.size());
      bytes += env;
    }
    std::condition_variable mine;
    {
      std::lock_guard lk(mu);
      for (auto id : batch_ids) {
        if (want) {
          pending.insert(id);
          waiters.emplace(id, &mine);
        } else {
          unwanted.insert(id);
        }
      }
    }
    struct Leave {
      Fd_link& l;
      const std::vector<std::uint32_t>& ids;
      ~Leave() {
        std::lock_guard lk(l.mu);
        for (auto id : ids) l.waiters.erase(id);
        l.wake_a_reader_locked();
      }
    } leave{*this, batch_ids};
    auto forget_locked = [&] {
      for (auto id : batch_ids) {
        pending.erase(id);
        unwanted.erase(id);
        replies.erase(id);
      }
    };
    std::uint64_t rx_at_send = 0;
    {
      std::lock_guard wl(write_mu);
      rx_at_send = rx_total.load();
      if (!Srv_common::write_all_fd(timeout, out_fd, bytes)) {
        {
          std::lock_guard lk(mu);
          forget_locked();
        }
        close_and_wake();
        throw Lost_link(std::string(msg_lost));
      }
    }
    if (!want) return out;
    std::unique_lock lk(mu);
    auto all_in = [&] {
      return std::ranges::all_of(batch_ids, [&](std::uint32_t id) { return replies.contains(id); });
    };
    for (;;) {
      mine.wait(lk, [&] { return all_in() || closed.load() || !reader_active; });
      if (all_in()) {
        out.reserve(batch_ids.size());
        for (auto id : batch_ids) {
          auto it = replies.find(id);
          out.push_back(std::move(it->second));
          replies.erase(it);
        }
        return out;
      }
      if (closed.load()) {
        forget_locked();
        throw Lost_link(std::string(msg_lost));
      }
      reader_active = true;
      lk.unlock();
      auto frame = read_frame(timeout);
      lk.lock();
      reader_active = false;
      if (!frame && frame.error() == Read_end::Timed_out && rx_total.load() > rx_at_send) {
        forget_locked();
        throw Call_timed_out(std::string(msg_timed_out));
      }
      if (!frame) {
        closed.store(true);
        forget_locked();
        wake_all_locked();
        lk.unlock();
        close_once();
        throw Lost_link(std::string(msg_lost));
      }
      // Pushes met here wait for the next poll: a batch carries file requests only.
      if (auto push = demux_locked(*frame)) pushed.push_back(std::move(*push));
    }
  }

  // Takes only the bytes already there and the whole frames among them; a frame cut short stays
  // in rx for the next pass, so the caller's thread never waits for the rest of it.
  void poll(const Push_fn& handler) {
    std::unique_lock lk(mu);
    if (legacy || closed.load() || reader_active) return;
    reader_active = true;
    lk.unlock();
    bool broken = false;
    std::vector<std::string> frames;
    while (!broken && frames.size() < poll_push_frames) {
      std::string frame;
      const Take t = take_frame(frame);
      if (t == Take::Frame) {
        frames.push_back(std::move(frame));
        continue;
      }
      if (t == Take::Bad) {
        broken = true;
        break;
      }
      const auto ready = Mox_native_core::poll_fd(in_fd, false, 0);
      if (ready == Mox_native_core::Poll_result::Timeout) break;
      if (ready != Mox_native_core::Poll_result::Ready || fill(std::nullopt)) broken = true;
    }
    lk.lock();
    std::vector<std::string> pushes = std::exchange(pushed, {});
    for (const auto& f : frames)
      if (auto p = demux_locked(f)) pushes.push_back(std::move(*p));
    if (broken) closed.store(true);
    reader_active = false;
    if (broken)
      wake_all_locked();
    else
      wake_a_reader_locked();
    lk.unlock();
    if (broken) close_once();
    if (handler)
      for (const auto& p : pushes) handler(p);
  }
};

std::string format_handshake_close(const std::function<std::string()>& diag, std::string text) {
  if (diag) {
    const std::string d(mox_workspace::trim(diag()));
    if (!d.empty()) text += ": " + d;
  }
  return text;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string connect_error_text(const ConnectError& e) {
  return std::visit([](const auto& v) { return v.text; }, e);
}

std::uint32_t alloc_req_id(std::atomic<std::uint32_t>& counter) {
  const std::uint32_t old = counter.fetch_add(1);
  if (old >= req_id_wrap) {
    counter.store(2);
    return 1;
  }
  return old;
}

std::uint32_t alloc_vfs_fid(std::atomic<std::uint32_t>& counter) {
  for (;;) {
    const std::uint32_t fid = counter.fetch_add(1) & 0x3FFFFFFFu;
    if (fid >= first_vfs_fid) return fid;
    counter.store(first_vfs_fid);
  }
}

std::string make_preamble_bytes(bool with_auth) {
  return Mox_proto::conn_preamble::encode(Mox_proto::ConnPreamble{
      Mox_proto::PreambleKind::Rpc, static_cast<std::uint16_t>(with_auth ? Mox_proto::conn_preamble::flag_auth : 0),
      Mox_proto::Viewer_id::of_u32_exn(1), Mox_proto::Seq_id::first()});
}

Link_ptr build_welcome_conn(const NodeWelcome& welcome, std::string endpoint, std::string transport, bool thread_safe,
                            Link_ops ops) {
  auto l = std::make_shared<NodeLink>();
  l->send_and_recv = std::move(ops.send_and_recv);
  l->poll_pushes = std::move(ops.poll_pushes);
  l->close = std::move(ops.close);
  l->is_closed = std::move(ops.is_closed);
  l->send_batch = std::move(ops.send_batch);
  l->badge = std::format("[{} \u00b7 {}]", endpoint, welcome.hostname);
  l->endpoint = std::move(endpoint);
  l->remote_root = welcome.root_dir;
  l->transport = std::move(transport);
  l->thread_safe = thread_safe;
  l->supports_push = welcome.supports_push;
  l->legacy = welcome.legacy;
  l->send_datagram = [](std::uint8_t, std::string_view) { return false; };
  l->ping = [] { return std::optional<double>{}; };
  l->datagram_max = [] { return std::optional<int>{}; };
  return l;
}

std::optional<std::string> read_line_fd_capped(int fd, std::size_t cap, double deadline) {
  std::string line;
  while (line.size() < cap) {
    if (!Srv_common::wait_fd_deadline(false, deadline, fd)) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  return line;
}

HandshakeOutcome handshake_fds_or_provision(Fd_handshake_opts o) {
  Srv_common::ignore_sigpipe_once();
  auto close_link = [&] {
    if (o.closer) o.closer();
  };
  auto fail = [&](std::string_view text) {
    close_link();
    return Handshake::Result{std::unexpected(
        ConnectError{Connect_error::Handshake_failed{format_handshake_close(o.stderr_diag, std::string(text))}})};
  };
  const bool auth = o.token && !o.token->empty();
  (void)Srv_common::write_all_fd(o.timeout_ms, o.out_fd, make_preamble_bytes(auth));
  if (auth) (void)Srv_common::write_frame_fd(o.timeout_ms, o.out_fd, encode_auth_frame(*o.token));
  auto st = std::make_shared<Fd_link>();
  std::vector<std::uint32_t> ahead_ids;
  // One over the frame bound would end the link: it stays for its call, which refuses it.
  std::erase_if(o.ahead, [](const std::string& req) { return req.size() + 4 > Srv_common::max_frame_payload; });
  if (!o.ahead.empty()) {
    std::string frames;
    for (const auto& req : o.ahead) {
      ahead_ids.push_back(alloc_req_id(st->ids));
      st->pending.insert(ahead_ids.back());
      const std::string env = pack_rpc(ahead_ids.back(), req);
      frames += Fd_link::frame_header(env.size()) + env;
    }
    (void)Srv_common::write_all_fd(o.timeout_ms, o.out_fd, frames);
  }

  auto head = Srv_common::read_exact_fd(o.timeout_ms, o.in_fd, 4);
  if (!head) return fail(msg_handshake_closed);
  if (*head == "MOXP" || *head == "MOXF") {
    const bool provision = *head == "MOXP";
    const auto deadline = Srv_common::deadline_of_timeout(o.timeout_ms).value_or(wall_now() + 12.0);
    auto line = read_line_fd_capped(o.in_fd, provision ? moxp_line_cap : moxf_line_cap, deadline);
    if (!line) return fail(msg_handshake_closed);
    const std::string text(mox_workspace::trim(*line));
    close_link();
    if (!provision) return Handshake::Exec_check_failed{text.empty() ? std::string(msg_exec_check_default) : text};
    auto words = split_words(text);
    Handshake::Need_provision np{"unknown", "unknown", ""};
    if (!words.empty()) np.os = words[0];
    if (words.size() > 1) np.arch = words[1];
    for (std::size_t i = 2; i < words.size(); ++i) np.path += (i > 2 ? " " : "") + words[i];
    return np;
  }
  const std::uint32_t len = Mox_proto::get_u32_int(*head, 0);
  if (len < 1 || len > Srv_common::max_frame_payload) return fail(msg_bad_greeting_length);
  auto body = Srv_common::read_exact_fd(o.timeout_ms, o.in_fd, len);
  if (!body) return fail(msg_handshake_closed);
  auto welcome = decode_welcome_wire(*body);
  if (!welcome) return fail(welcome.error());

  st->in_fd = o.in_fd;
  st->out_fd = o.out_fd;
  st->legacy = welcome->legacy;
  st->closer = std::move(o.closer);
  std::vector<Sent_ahead> ahead;
  if (st->legacy) {
    // A node of the old protocol took them for requests without ids and answers each in turn:
    // its answers are read and dropped. One that does not answer leaves a link whose replies
    // can no longer be told apart; closed, it is dialled again by the first call.
    st->pending.clear();
    for (std::size_t i = 0; i < ahead_ids.size(); ++i)
      if (!st->read_frame(legacy_ahead_answer_ms)) {
        st->close_and_wake();
        break;
      }
  } else {
    for (std::size_t i = 0; i < ahead_ids.size(); ++i)
      ahead.push_back({std::move(o.ahead[i]), [st, id = ahead_ids[i]](std::optional<int> timeout) {
                         return st->await_sent_ahead(id, timeout);
                       }});
  }
  Link_ops ops{
      [st](const Push_fn* p, std::optional<int> t, std::string_view req) { return st->call(p, t, req); },
      [st](const Push_fn& h) { st->poll(h); },
      [st] { st->close_and_wake(); },
      [st] { return st->closed.load(); },
      [st](std::optional<int> t, const std::vector<std::string>& reqs, bool want) {
        return st->call_batch(t, reqs, want);
      },
  };
  auto link = build_welcome_conn(*welcome, o.endpoint, o.transport, true, std::move(ops));
  link->batch_in_order = true;
  return Handshake::Result{std::move(link), std::move(ahead)};
}

std::expected<std::unique_ptr<NodeClient>, std::string> of_fds(std::string endpoint, int in_fd, int out_fd,
                                                               std::function<void()> closer) {
  Fd_handshake_opts o;
  o.endpoint = std::move(endpoint);
  o.in_fd = in_fd;
  o.out_fd = out_fd;
  o.closer = std::move(closer);
  auto out = handshake_fds_or_provision(std::move(o));
  if (std::holds_alternative<Handshake::Need_provision>(out)) return std::unexpected(std::string(msg_unexpected_provision_fd));
  if (auto* f = std::get_if<Handshake::Exec_check_failed>(&out)) return std::unexpected(f->text);
  auto& r = std::get<Handshake::Result>(out);
  if (!r.link) return std::unexpected(connect_error_text(r.link.error()));
  return make_client(*r.link);
}

NodeClient::NodeClient(Link_ptr link, std::optional<Redial_fn> redial, std::vector<StagedBundle> staged)
    : link_(std::move(link)),
      push_([](std::string_view) {}),
      redial_(std::move(redial)),
      staged_(std::move(staged)),
      legacy_vfs_(link_->legacy),
      now_(wall_now) {}

NodeClient::~NodeClient() { close(); }

Link_ptr NodeClient::link() const {
  std::lock_guard lk(link_mu_);
  return link_;
}

bool NodeClient::send_datagram(std::uint8_t type, std::string_view payload) const {
  auto l = link();
  return l->send_datagram && l->send_datagram(type, payload);
}
std::optional<double> NodeClient::ping_datagram_ms() const {
  auto l = link();
  return l->ping ? l->ping() : std::nullopt;
}
std::optional<int> NodeClient::datagram_max_size() const {
  auto l = link();
  return l->datagram_max ? l->datagram_max() : std::nullopt;
}

void NodeClient::set_push_handler(Push_fn handler) { push_ = std::move(handler); }
void NodeClient::poll_pushes() {
  auto l = link();
  if (l->poll_pushes) l->poll_pushes(push_);
}
void NodeClient::set_fast_timeout_ms(int ms) { fast_timeout_ms_.store(std::max(ms, min_fast_timeout_ms)); }

std::optional<std::pair<std::string, std::string>> NodeClient::staged_bundle_for(std::string_view os,
                                                                                std::string_view arch) const {
  for (const auto& b : staged_)
    if (b.os == os && b.arch == arch) return std::pair{b.hash16, b.remote_path};
  return std::nullopt;
}

std::uint32_t NodeClient::alloc_vfs_fid() { return Node_rpc::alloc_vfs_fid(next_fid_); }

void NodeClient::close() {
  std::shared_ptr<Vfs_client::VfsClient> v;
  {
    std::lock_guard lk(vfs_mu_);
    v = std::exchange(vfs_, nullptr);
  }
  auto l = link();
  // A dead link took the server's session with it: nothing is left to clunk, and no re-dial is
  // wanted just for that.
  if (v && l && !(l->is_closed && l->is_closed())) {
    try {
      Vfs_client::close(*v);
    } catch (...) {
    }
  }
  if (l && l->close) l->close();
}

Link_ptr NodeClient::ensure_live_primary() {
  auto current = link();
  if (!current->is_closed()) return current;
  if (!redial_) return current;
  std::lock_guard lk(redial_mu_);
  current = link();
  if (!current->is_closed()) return current;
  const double now = now_();
  if (now - last_redial_ < redial_spacing_s) return current;
  last_redial_ = now;
  auto fresh = (*redial_)();
  if (!fresh) return current;
  {
    std::lock_guard ll(link_mu_);
    link_ = *fresh;
  }
  conn_gen_.fetch_add(1);
  return *fresh;
}

std::optional<std::expected<Link_ptr, std::string>> NodeClient::dial_fresh() {
  if (!redial_) return std::nullopt;
  return (*redial_)();
}

void NodeClient::install_link(Link_ptr link) {
  {
    std::lock_guard ll(link_mu_);
    link_ = std::move(link);
  }
  conn_gen_.fetch_add(1);
}

void NodeClient::keep_sent_ahead(std::vector<Sent_ahead> sent) {
  std::lock_guard lk(ahead_mu_);
  ahead_ = std::move(sent);
}

std::optional<Sent_ahead> NodeClient::take_sent_ahead(std::string_view request) {
  std::lock_guard lk(ahead_mu_);
  return Node_rpc::take_sent_ahead(ahead_, request);
}

std::optional<Sent_ahead> take_sent_ahead(std::vector<Sent_ahead>& sent, std::string_view request) {
  auto it = std::ranges::find(sent, request, &Sent_ahead::request);
  if (it == sent.end()) return std::nullopt;
  Sent_ahead out = std::move(*it);
  sent.erase(it);
  return out;
}

std::unique_ptr<NodeClient> make_client(Link_ptr link, std::optional<Redial_fn> redial, std::vector<StagedBundle> staged) {
  return std::make_unique<NodeClient>(std::move(link), std::move(redial), std::move(staged));
}

}  // namespace Node_rpc
