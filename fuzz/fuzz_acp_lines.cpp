// The ACP client's handling of an agent's output: raw bytes, or lines wrapped as requests and
// updates with the input as their params. Nothing may crash, and every well-formed request the
// agent sent must get a reply by the time the session is stopped.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "mox_node_srv/agent/acp_session.hpp"

namespace {

constexpr std::string_view methods[] = {"session/request_permission", "fs/read_text_file", "fs/write_text_file",
                                        "session/update", "terminal/create", "x"};

// Never destroyed: the exit handler that removes the directory runs after the statics are gone.
const std::string& root() {
  static const std::string* const r = [] {
    auto* t = new std::string((std::filesystem::temp_directory_path() / "mox_fuzz_acp_XXXXXX").string());
    if (!::mkdtemp(t->data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root(), ec);
    });
    return t;
  }();
  return *r;
}

// Requests the client must answer, counted as the client reads lines: a JSON object with a string
// method and an id that is not null.
std::size_t count_requests(std::string_view out) {
  simdjson::dom::parser p;
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\f')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\f' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() != '{' || line.size() > Acp_client::line_limit) continue;
    simdjson::dom::element e;
    if (p.parse(std::string(line)).get(e) != simdjson::SUCCESS || !e.is_object()) continue;
    std::string_view m;
    simdjson::dom::element id;
    if (e["method"].get_string().get(m) != simdjson::SUCCESS) continue;
    if (e["id"].get(id) != simdjson::SUCCESS || id.is_null()) continue;
    ++n;
  }
  return n;
}

std::size_t count_replies(std::string_view in) {
  simdjson::dom::parser p;
  std::size_t n = 0, pos = 0;
  while (pos < in.size()) {
    std::size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) std::abort();  // every message the client writes ends its line
    simdjson::dom::element e;
    if (p.parse(std::string(in.substr(pos, nl - pos))).get(e) != simdjson::SUCCESS) std::abort();
    simdjson::dom::element m;
    if (e["method"].get(m) != simdjson::SUCCESS) ++n;
    pos = nl + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out;
  if (data[0] % 2 == 0) {
    out = std::string(in);
  } else {
    std::size_t pos = 0, k = 0;
    while (pos < in.size()) {
      std::size_t nl = in.find('\n', pos);
      if (nl == std::string_view::npos) nl = in.size();
      const std::string_view params = in.substr(pos, nl - pos);
      const std::string_view method = methods[(data[0] / 2 + k) % std::size(methods)];
      out += method == "session/update"
                 ? R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)" + std::string(params) + "}}\n"
                 : R"({"jsonrpc":"2.0","id":)" + std::to_string(k) + R"(,"method":")" + std::string(method) +
                       R"(","params":)" + std::string(params) + "}\n";
      pos = nl + 1;
      ++k;
    }
  }
  std::string written;
  auto s = Acp_client::make_detached_session(
      [&written](std::string d, bool) -> std::expected<void, std::string> {
        written += d;
        return {};
      },
      root(), false);
  {
    std::lock_guard g(s->lock);
    s->session_id = "S";
    s->lifecycle = Acp_client::AcpLifecycle::Ready;
    // Feed in uneven chunks so that lines are split across reads.
    std::size_t pos = 0, step = 1 + data[0] % 7;
    while (pos < out.size()) {
      const std::size_t n = std::min(step, out.size() - pos);
      Acp_client::handle_output_locked(*s, std::string_view(out).substr(pos, n), false);
      pos += n;
      step = step * 3 % 97 + 1;
    }
    Acp_client::handle_output_locked(*s, "", true);
    (void)Acp_client::snapshot_locked(*s);
  }
  Acp_client::stop(*s);
  if (count_replies(written) < count_requests(out)) std::abort();
  return 0;
}
