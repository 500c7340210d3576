#pragma once
// The offline agent as a real `mox local-acp` process on pipes, and the scripted loopback chat
// server (chat_server.py) that stands in for the model server: each request gets the reply the
// test scripted for its number.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mox_node_srv/srv_common/json.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace lacp_test {

namespace fs = std::filesystem;

inline const Json::Value* member(const Json::Value& v, std::string_view key) {
  const auto* o = std::get_if<Json::Object>(&v.v);
  if (!o) return nullptr;
  for (const auto& [k, val] : *o)
    if (k == key) return &val;
  return nullptr;
}

// A member by a path of keys ("params", "update", "sessionUpdate"), or nothing.
inline const Json::Value* at(const Json::Value& v, std::initializer_list<std::string_view> path) {
  const Json::Value* cur = &v;
  for (auto k : path) {
    cur = member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

inline std::string str_at(const Json::Value& v, std::initializer_list<std::string_view> path) {
  const auto* p = at(v, path);
  return p && p->string() ? *p->string() : std::string();
}

// The SSE answers of a scripted model.
inline std::string sse_head() { return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"; }
inline std::string sse_event(const Json::Value& v) { return "data: " + Json::to_string(v) + "\n\n"; }
inline std::string sse_delta(Json::Object delta) {
  return sse_event(Json::Object{{"choices", Json::Array{Json::Object{{"index", 0}, {"delta", std::move(delta)}}}}});
}
inline std::string sse_usage(int prompt, int completion) {
  return sse_event(Json::Object{{"choices", Json::Array{}},
                                {"usage", Json::Object{{"prompt_tokens", prompt}, {"completion_tokens", completion}}}});
}
inline std::string sse_done() { return "data: [DONE]\n\n"; }

// A final answer streamed in the given pieces.
inline std::string text_reply(const std::vector<std::string>& pieces, int prompt = 10, int completion = 5) {
  std::string r = sse_head();
  for (const auto& p : pieces) r += sse_delta(Json::Object{{"content", p}});
  return r + sse_usage(prompt, completion) + sse_done();
}

struct Call {
  std::string name;
  Json::Value arguments;
};

// One reply that calls the tools; the calls carry no id, as some servers send them.
inline std::string call_reply(const std::vector<Call>& calls, int prompt = 10, int completion = 5) {
  std::string r = sse_head();
  for (std::size_t i = 0; i < calls.size(); ++i)
    r += sse_delta(Json::Object{
        {"tool_calls", Json::Array{Json::Object{
                           {"index", int64_t(i)},
                           {"function", Json::Object{{"name", calls[i].name},
                                                     {"arguments", Json::to_string(calls[i].arguments)}}}}}}});
  return r + sse_usage(prompt, completion) + sse_done();
}

class Chat_server {
 public:
  explicit Chat_server(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    reply_default(text_reply({"ok"}));
    // Made before the fork: the child only execs.
    const std::string script = MOX_SOURCE_DIR + "/tests/mox_node_srv/chat_server.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), dir_.c_str(), nullptr);
      ::_exit(127);
    }
    if (srv_test::eventually([&] { return fs::exists(dir_ + "/port"); }))
      port_ = std::stoi(srv_test::slurp(dir_ + "/port"));
  }
  ~Chat_server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return std::format("http://127.0.0.1:{}/v1/chat/completions", port_); }
  void reply_default(const std::string& bytes) { put("reply", bytes); }
  // The answer to request n, counted from 1.
  void reply(int n, const std::string& bytes) { put("reply." + std::to_string(n), bytes); }
  // The request bodies received so far, in order.
  std::vector<Json::Value> bodies() const {
    std::vector<Json::Value> out;
    const std::string log = srv_test::slurp(dir_ + "/requests.log");
    std::size_t start = 0;
    for (;;) {
      const auto end = log.find("\n=====\n", start);
      if (end == std::string::npos) break;
      const std::string req = log.substr(start, end - start);
      const auto body = req.find("\r\n\r\n");
      if (body != std::string::npos)
        if (auto v = Json::parse(std::string_view(req).substr(body + 4))) out.push_back(*v);
      start = end + 7;
    }
    return out;
  }

 private:
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name + ".tmp", std::ios::binary) << bytes;
    fs::rename(dir_ + "/" + name + ".tmp", dir_ + "/" + name);
  }
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// `mox local-acp` with its standard input and output on pipes; every line it writes is kept.
class Agent_process {
 public:
  Agent_process(const std::vector<std::string>& args, const std::string& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<std::string> argv{MOX_BINARY_DIR + "/bin/mox", "local-acp"};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::jthread([this] { read_loop(); });
  }
  ~Agent_process() {
    close_input();
    if (pid_ > 0 && !exit_code_) {
      if (!wait_exit()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }

  void send(const Json::Value& message) { send_line(Json::to_string(message)); }
  void send_line(std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(std::size_t(n));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Every line so far, parsed (a line that is not JSON is kept as a string value).
  std::vector<Json::Value> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  // The first line from index `from` on that satisfies the predicate, waiting for it.
  std::optional<Json::Value> wait_for(const std::function<bool(const Json::Value&)>& pred, std::size_t from = 0,
                                      std::size_t* index = nullptr) {
    std::optional<Json::Value> hit;
    srv_test::eventually([&] {
      std::lock_guard g(m_);
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) {
          hit = lines_[i];
          if (index) *index = i;
          return true;
        }
      return false;
    });
    return hit;
  }
  // The reply to one of the client's requests.
  std::optional<Json::Value> reply_to(const Json::Value& id) {
    return wait_for([&](const Json::Value& v) { return !member(v, "method") && member(v, "id") && *member(v, "id") == id; });
  }
  std::optional<int> wait_exit() {
    if (exit_code_) return exit_code_;
    srv_test::eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_.has_value();
    });
    return exit_code_;
  }
  pid_t pid() const { return pid_; }

 private:
  void read_loop() {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, std::size_t(n));
      std::size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        auto v = Json::parse(line);
        std::lock_guard g(m_);
        lines_.push_back(v ? *v : Json::Value(line));
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::optional<int> exit_code_;
  std::mutex m_;
  std::vector<Json::Value> lines_;
  std::jthread reader_;
};

inline Json::Value request(Json::Value id, std::string method, Json::Object params = {}) {
  return Json::Object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}};
}
// A prompt that names no session: the agent's one session takes it, as it does before session/new.
inline Json::Value prompt(Json::Value id, const std::string& text) {
  return request(std::move(id), "session/prompt", {{"prompt", Json::Array{Json::Object{{"type", "text"}, {"text", text}}}}});
}
inline bool is_update(const Json::Value& v, std::string_view kind) {
  return str_at(v, {"method"}) == "session/update" && str_at(v, {"params", "update", "sessionUpdate"}) == kind;
}
inline bool is_permission_request(const Json::Value& v) {
  return str_at(v, {"method"}) == "session/request_permission";
}
inline Json::Value permission_answer(const Json::Value& id, const std::string& option) {
  Json::Object outcome = option.empty() ? Json::Object{{"outcome", "cancelled"}}
                                        : Json::Object{{"outcome", "selected"}, {"optionId", option}};
  return Json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::Object{{"outcome", std::move(outcome)}}}};
}

// The streamed message text of the lines from index `from` on.
inline std::string message_text(const std::vector<Json::Value>& lines, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (is_update(lines[i], "agent_message_chunk")) text += str_at(lines[i], {"params", "update", "content", "text"});
  return text;
}

}  // namespace lacp_test
