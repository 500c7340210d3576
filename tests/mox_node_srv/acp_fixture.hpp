#pragma once
// ACP client sessions for the tests: a detached session whose output is fed by hand and whose
// input is captured line by line, and helpers that read the captured JSON back.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "mox_node_srv/agent/acp_session.hpp"
#include "mox_node_srv/srv_common/json.hpp"
#include "srv_common_fixture.hpp"

namespace acp_test {

// Everything the client wrote, split into lines; a capacity makes the writer refuse like a full
// standard-input queue.
struct Wire {
  std::mutex m;
  std::string bytes;
  std::size_t refuse_above = SIZE_MAX;
  bool eof = false;
  std::vector<Json::Value> messages() {
    std::lock_guard g(m);
    std::vector<Json::Value> out;
    std::size_t pos = 0;
    while (true) {
      std::size_t nl = bytes.find('\n', pos);
      if (nl == std::string::npos) break;
      auto v = Json::parse(std::string_view(bytes).substr(pos, nl - pos));
      EXPECT_TRUE(v) << bytes.substr(pos, nl - pos);
      if (v) out.push_back(*v);
      pos = nl + 1;
    }
    return out;
  }
};

inline const Json::Value* member(const Json::Value& v, std::string_view path) {
  const Json::Value* cur = &v;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view name = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    auto* obj = std::get_if<Json::Object>(&cur->v);
    if (!obj) return nullptr;
    const Json::Value* next = nullptr;
    for (const auto& [k, x] : *obj)
      if (k == name) next = &x;
    if (!next) return nullptr;
    cur = next;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return cur;
}
inline std::string str_at(const Json::Value& v, std::string_view path) {
  auto* m = member(v, path);
  return m && m->string() ? *m->string() : std::string("<none>");
}

class Detached : public ::testing::Test {
 protected:
  srv_test::Temp_dir root;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  Acp_client::Session_ptr s;

  explicit Detached(bool writable = true) { reset(writable); }
  void reset(bool writable, bool confine = true) {
    auto w = wire;
    s = Acp_client::make_detached_session(
        [w](std::string data, bool eof) -> std::expected<void, std::string> {
          std::lock_guard g(w->m);
          if (w->bytes.size() + data.size() > w->refuse_above) return std::unexpected(std::string("stdin buffer full"));
          w->bytes += data;
          w->eof = w->eof || eof;
          return {};
        },
        root.path(), writable, confine);
  }
  void feed(std::string_view text, bool ended = false) {
    std::lock_guard g(s->lock);
    Acp_client::handle_output_locked(*s, text, ended);
  }
  // One message; line feeds written into a test's JSON for reading are blanks on the wire.
  void line(std::string_view json) {
    std::string one(json);
    std::ranges::replace(one, '\n', ' ');
    feed(one + "\n");
  }
  Acp_client::AcpSnapshot snap() {
    std::lock_guard g(s->lock);
    Acp_client::drain_locked(*s);
    return Acp_client::snapshot_locked(*s);
  }
  // Sends initialize and answers it and session/new with the given results.
  void open(std::string_view init_result = "{}", std::string_view new_result = R"({"sessionId":"S1"})") {
    {
      std::lock_guard g(s->lock);
      ASSERT_TRUE(Acp_client::send_request_locked(*s, {Acp_client::Req_kind::Initialize, {}, {}}, "initialize",
                                                  Json::Object{}));
    }
    line(std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + std::string(init_result) + "}");
    line(std::string(R"({"jsonrpc":"2.0","id":2,"result":)") + std::string(new_result) + "}");
    ASSERT_TRUE(snap().ready);
  }
  std::vector<Json::Value> sent() { return wire->messages(); }
  Json::Value last() {
    auto m = sent();
    return m.empty() ? Json::Value() : m.back();
  }
  void update(std::string_view body) {
    line(std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S1","update":)") +
         std::string(body) + "}}");
  }
};

}  // namespace acp_test
