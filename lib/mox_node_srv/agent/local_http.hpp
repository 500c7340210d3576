#pragma once
// Plain HTTP/1.1 to a model server on the loopback interface, written on TCP sockets: the
// endpoint restricted to the local host, the health probe and a line reader that gives up as
// soon as the agent's cancel flag is set.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mox_native_core/fd.hpp"

namespace Local_acp {

inline constexpr std::string_view default_chat_path = "/v1/chat/completions";

struct LoopbackEndpoint {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string path{default_chat_path};
  // The bearer token the server was started with; empty for a server the user named.
  std::string api_key;
  bool operator==(const LoopbackEndpoint&) const = default;
};

std::expected<LoopbackEndpoint, std::string> parse_loopback_endpoint(std::string_view url);
std::expected<Mox_native_core::Fd, std::string> connect_loopback(int port, double timeout_s);
std::expected<void, std::string> write_all(int fd, std::string_view text);

// With an API key the server must also prove it knows the key: a keyed request is let through
// and the same request without the key is refused, so another program that happens to hold the
// port is never taken for the server this agent started.
bool get_health(int port, std::string_view api_key = {});

struct LineReader {
  int fd = -1;
  const std::atomic<bool>* cancel = nullptr;
  std::string pending;
  bool ended = false;
};

LineReader make_reader(const std::atomic<bool>& cancel, int fd);
bool fill_reader(LineReader& r);
std::optional<std::string> read_line(LineReader& r);
std::string read_exact(LineReader& r, std::size_t n);
std::string read_all_body(LineReader& r, bool chunked);
void feed_body_lines(LineReader& r, bool chunked, const std::function<void(std::string_view)>& on_line);

}  // namespace Local_acp
