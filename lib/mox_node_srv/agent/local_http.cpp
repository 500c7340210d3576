/*
 * Speaks just enough HTTP/1.1 to reach a model server over IPv4 loopback: it checks an endpoint
 * URL, opens a socket with timeouts, sends text in full and reads the answer through a LineReader.
 * Apart from the health probe, receiving goes through fill_reader, which appends to the reader's
 * pending buffer, and the line, count and body functions take from the front of it. Bytes received
 * past the headers therefore stay available for the body, so headers and body must be read with
 * the same reader, in that order.
 */
#include "mox_node_srv/agent/local_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <format>

#include "mox_node_srv/agent/local_acp_config.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Local_acp {

namespace {

using mox_workspace::trim;


constexpr std::size_t read_piece = 4096;
// Bounds how long a cancel can go unnoticed while no data arrives.
constexpr int wait_step_ms = 150;

// One request on a fresh connection, the first bytes of its answer read once.
std::optional<std::string> probe(int port, std::string_view target, std::string_view api_key) {
  // The second limits each socket call, not the probe as a whole.
  auto fd = connect_loopback(port, 1.0);
  if (!fd) return std::nullopt;
  std::string req = std::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target, port);
  if (!api_key.empty()) req += std::format("Authorization: Bearer {}\r\n", api_key);
  req += "Connection: close\r\n\r\n";
  if (!write_all(fd->get(), req)) return std::nullopt;
  // Only the status line at the front matters to status_is, so a longer answer may be cut off
  // here.
  char buf[512];
  const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool status_is(const std::optional<std::string>& answer, std::string_view code) {
  if (!answer) return false;
  return answer->starts_with(std::format("HTTP/1.1 {}", code)) || answer->starts_with(std::format("HTTP/1.0 {}", code));
}

}  // namespace

std::expected<LoopbackEndpoint, std::string> parse_loopback_endpoint(std::string_view url) {
  const std::string_view u = trim(url);
  // A text shorter than seven characters fails here too, which keeps the substr(7) below within
  // range.
  if (!mox_workspace::ascii_lower(u.substr(0, 7)).starts_with("http://"))
    return std::unexpected(std::string("local endpoint must start with http://127.0.0.1 or http://localhost"));
  const std::string_view rest = u.substr(7);
  const auto slash = rest.find('/');
  const std::string_view host_port = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  const auto colon = host_port.find(':');
  const std::string host = mox_workspace::ascii_lower(host_port.substr(0, colon));
  int64_t port = 8080;
  // No port, or one parse_int gives no value for, means 8080; a number outside 1 to 65535 is
  // refused below.
  if (colon != std::string_view::npos) port = parse_int(host_port.substr(colon + 1)).value_or(8080);
  if (host != "127.0.0.1" && host != "localhost")
    return std::unexpected(std::string("only 127.0.0.1 / localhost endpoints are permitted"));
  if (port < 1 || port > 65535) return std::unexpected(std::string("invalid port"));
  if (path.empty() || path == "/") path = default_chat_path;
  return LoopbackEndpoint{"127.0.0.1", static_cast<int>(port), std::move(path)};
}

std::expected<Mox_native_core::Fd, std::string> connect_loopback(int port, double timeout_s) {
  Mox_native_core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  timeval tv{};
  // Splits the seconds: 1.5 becomes 1 s and 500000 us. A timeout of 0 gives a zero timeval, which
  // these options take as no limit.
  tv.tv_sec = static_cast<time_t>(timeout_s);
  tv.tv_usec = static_cast<suseconds_t>((timeout_s - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return fd;
}

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. One send may take only part of the text, hence the loop.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("short write on loopback socket"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool get_health(int port, std::string_view api_key) {
  if (!status_is(probe(port, "/health", api_key), "200")) return false;
  if (api_key.empty()) return true;
  // Each check opens its own connection. A server that answers 200 both with and without the key
  // fails the last one.
  return status_is(probe(port, "/props", api_key), "200") && status_is(probe(port, "/props", {}), "401");
}

// The reader only borrows the descriptor and the flag: both must outlive it, and closing the
// descriptor stays with the caller.
LineReader make_reader(const std::atomic<bool>& cancel, int fd) { return LineReader{fd, &cancel, {}, false}; }

bool fill_reader(LineReader& r) {
  if (r.ended) return false;
  for (;;) {
    if (r.cancel && r.cancel->load()) {
      // Cancelling is final for this reader: later calls return at once without touching the
      // socket.
      r.ended = true;
      return false;
    }
    pollfd p{r.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_step_ms);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;  // the read below reports the failure
  }
  char buf[read_piece];
  ssize_t n;
  do n = ::recv(r.fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    r.ended = true;
    return false;
  }
  r.pending.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> read_line(LineReader& r) {
  for (;;) {
    const auto nl = r.pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = r.pending.substr(0, nl);
      r.pending.erase(0, nl + 1);
      // A blank line comes back as an empty string, distinct from the nullopt that means the end
      // of the stream.
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    if (!fill_reader(r)) {
      if (r.pending.empty()) return std::nullopt;
      // Unterminated text at the end is handed out once as a last line; the next call finds
      // nothing pending and returns nullopt.
      return std::exchange(r.pending, std::string());
    }
  }
}

std::string read_exact(LineReader& r, std::size_t n) {
  while (r.pending.size() < n && fill_reader(r)) {
  }
  // Fewer than n bytes come back when the stream ends or is cancelled first.
  const std::size_t k = std::min(n, r.pending.size());
  std::string out = r.pending.substr(0, k);
  r.pending.erase(0, k);
  return out;
}

namespace {

// The size of the next chunk, or nothing at the end of the body.
std::optional<std::size_t> next_chunk_size(LineReader& r) {
  const auto line = read_line(r);
  if (!line) return std::nullopt;
  // Anything after a semicolon is a chunk extension and is ignored: "1a;x=1" gives 1 * 16 + 10 =
  // 26.
  const std::string_view text = trim(std::string_view(*line).substr(0, line->find(';')));
  if (text.empty()) return std::nullopt;
  std::size_t size = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Tested before multiplying: SIZE_MAX >> 4 is the largest value that still fits after one more
    // hex digit.
    if (size > (SIZE_MAX >> 4)) return std::nullopt;
    size = size * 16 + static_cast<std::size_t>(d);
  }
  if (size == 0) return std::nullopt;
  return size;
}

}  // namespace

std::string read_all_body(LineReader& r, bool chunked) {
  std::string body;
  if (!chunked) {
    // Takes what is already pending before receiving more. Without chunks the body ends only when
    // the stream does.
    do body += std::exchange(r.pending, std::string());
    while (fill_reader(r));
    return body;
  }
  while (const auto size = next_chunk_size(r)) {
    body += read_exact(r, *size);
    // Consumes the line break after the chunk data; left in place, it would read as a blank size
    // line and end the body early.
    read_line(r);
  }
  return body;
}

void feed_body_lines(LineReader& r, bool chunked, const std::function<void(std::string_view)>& on_line) {
  std::string partial;
  auto split = [&](std::string_view data) {
    for (;;) {
      const auto nl = data.find('\n');
      if (nl == std::string_view::npos) break;
      // A line may span several pieces: "da" followed by "ta: x\n" reaches on_line once, as "data:
      // x". The carriage return is tested after joining, since it may arrive in an earlier piece
      // than its newline.
      partial.append(data.substr(0, nl));
      if (partial.ends_with('\r')) partial.pop_back();
      on_line(partial);
      partial.clear();
      data.remove_prefix(nl + 1);
    }
    partial.append(data);
  };
  if (chunked) {
    for (;;) {
      // Needed besides the test in fill_reader, which is not called while whole chunks are already
      // pending.
      if (r.cancel && r.cancel->load()) break;
      const auto size = next_chunk_size(r);
      if (!size) break;
      // A chunk is split as it arrives, so a large one does not hold back its first lines.
      std::size_t left = *size;
      while (left > 0) {
        if (r.pending.empty() && !fill_reader(r)) break;
        const std::size_t k = std::min(left, r.pending.size());
        const std::string piece = r.pending.substr(0, k);
        r.pending.erase(0, k);
        left -= k;
        split(piece);
      }
      // The stream ended inside a chunk, so no further size line can follow.
      if (left > 0) break;
      read_line(r);
    }
  } else {
    do split(std::exchange(r.pending, std::string()));
    while (fill_reader(r));
  }
  // A last line without a newline is still delivered.
  if (!partial.empty()) {
    if (partial.ends_with('\r')) partial.pop_back();
    on_line(partial);
  }
}

}  // namespace Local_acp
