/*
 * Evaluates, runs, watches and formats Janet code for the command line, and reads it
 * interactively. The tools that evaluate code first resolve a root and a desktop socket, then work
 * inside a callback given to with_ctl_for, which supplies a control address or a way to start a
 * server on demand. Running a file, watching it and the prompt each keep one session for the whole
 * callback, so what one reload defines is there for the next. That session has to close before the
 * callback returns, because the temporary control server lives on the stack frame of with_ctl_for.
 */
#include "mox_node_srv/janet/janet_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <variant>

#include "mox_native_core/heap_pages.hpp"
#include "mox_native_core/ipc.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/panel_ipc/client.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/janet_ctl/ephemeral_ctl.hpp"

namespace Janet_cli {

namespace Janet = Mox_native_core::Janet;
namespace Ipc = Mox_native_core::Ipc;
using Mox_native_core::JanetEvalResult;
using Srv_common::detail::trim;

namespace {

// Does not flush, so callers that mix streams or wait for input flush for themselves. The test
// keeps an empty view, whose data pointer may be null, away from fwrite.
void put(std::FILE* f, std::string_view s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

void put_line(std::FILE* f, std::string_view s) {
  put(f, s);
  std::fputc('\n', f);
  std::fflush(f);
}

// Whether the last thing in the Janet text `text` is a comment. Outside strings a `#` always
// starts a comment, so strings and long strings are all there is to step over.
bool ends_in_comment(std::string_view text) {
  // Holds the kind of the last thing seen: a comment sets it, and a string or any character that
  // is not blank clears it. "(a) # b" followed by a line feed gives true; with "(a)" on the line
  // after the comment the bracket clears it again.
  bool comment = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      const std::size_t eol = text.find('\n', i);
      i = eol == std::string_view::npos ? text.size() : eol + 1;
      comment = true;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character too, so an escaped quote does not end the string. The
        // index may pass the end of an unfinished string; the outer loop then stops.
        if (text[i] == '\\') ++i;
      }
      ++i;
      comment = false;
    } else if (c == '`') {
      // A long string opens with a run of backticks and closes at the next run of that length, so
      // the opening run itself is the text to search for. With no closing run, the rest is string
      // and not a comment.
      const std::size_t fence_end = text.find_first_not_of('`', i);
      if (fence_end == std::string_view::npos) return false;
      const std::size_t close = text.find(text.substr(i, fence_end - i), fence_end);
      if (close == std::string_view::npos) return false;
      i = close + (fence_end - i);
      comment = false;
    } else {
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') comment = false;
      ++i;
    }
  }
  return comment;
}

// The formatter's own text ends with a blank line after a final comment (the comment's line break
// and then the file's); the command prints it with one line feed at the end. Both are formatted.
bool is_formatted(std::string_view src, std::string_view formatted) {
  if (src == formatted) return true;
  // Example: "# c" with two line feeds is accepted against "# c" with one, but "(a)" with two line
  // feeds is not accepted against "(a)" with one, as it ends in no comment.
  return src.size() == formatted.size() + 1 && src.starts_with(formatted) && src.ends_with("\n\n") &&
         ends_in_comment(formatted);
}

// Where a run's VM finds its control server: the running desktop's, when one is advertised;
// otherwise a temporary one that lives for the length of the run, so that the `mox/*` control
// calls work from the command line too. That one starts when the code first asks for it: most
// one-off evaluations never do, and would pay for a server, its thread and its socket.
struct Ctl_for {
  // with_ctl_for fills just one of the two: the address of a running server, or the function that
  // starts one and returns its address.
  std::string addr;
  Janet::Ctl_sock_source on_demand;
};

// The on-demand function refers to a local of this call, so nothing that may still call it can
// outlive f. Callers therefore create and close their session inside f.
template <class F>
auto with_ctl_for(const Sock_and_root& sr, F&& f) {
  const std::string ctl = Srv_common::discover_mox_ctl(std::nullopt, sr.root).value_or("");
  if (!ctl.empty()) return f(Ctl_for{ctl, {}});
  // Without a workspace daemon the settings file and the local host are served directly.
  Janet_ctl::Ephemeral_ctl ephemeral(Daemon_mjval::make_settings_handler(),
                                     Daemon_mjval::make_standalone_host_op_handler(std::nullopt, std::nullopt, sr.root),
                                     sr.sock, sr.root);
  return f(Ctl_for{"", [&ephemeral] { return ephemeral.addr(); }});
}

std::shared_ptr<Janet::Session> start_session(const Sock_and_root& sr, const Ctl_for& ctl) {
  // The session's runtime is the tool's whole work, on a thread of its own.
  (void)Mox_native_core::Heap_pages::share_main_heap(Mox_native_core::Heap_pages::janet_runtime_bytes);
  return Janet::Session::start({.sock = sr.sock, .ctl_sock = ctl.addr, .vm_id = 0, .name = "", .spawner = {},
                                .root = sr.root, .ctl_sock_source = ctl.on_demand});
}

// Closes the session on every way out of the tool.
struct Session_closer {
  // Declare it inside the callback of with_ctl_for: its destructor then runs while the temporary
  // control server still exists. The pointer is used unchecked and must not be null.
  std::shared_ptr<Janet::Session> s;
  ~Session_closer() { s->close(true); }
};

// Answers other than Called print nothing. With only_failures a successful call is silent,
// including whatever it printed, which suits a hook that runs many times a second.
void print_called(const Janet::HookAnswer& a, const Streams& io, bool only_failures = false) {
  if (const auto* c = std::get_if<Janet::Called>(&a)) {
    if (!only_failures || !c->result.ok) emit_eval_io(false, c->result, io);
  }
}

bool manages(const Mox_native_core::ManagedPanels& panels, std::optional<std::int64_t> id) {
  if (!id) return false;
  for (const auto& p : panels)
    if (p.first == *id) return true;
  return false;
}

// An event from the desktop for a panel the app manages, turned into the app's hook call.
// Returns false when the panel was closed and the watch should end.
bool serve_event(Janet::Session& s, const Panel_ipc::PanelIpcMessage& m, const Streams& io) {
  // Bits of the mask as tested in this tool: 2 admits any command to on-exec, 1 admits just those
  // starting with "@ui:", 4 stands for on-plumb and 8 for on-tick.
  const int mask = s.hook_mask();
  const auto panels = s.cached_managed_panels();
  if (const auto* e = std::get_if<Panel_ipc::msg::Exec_event>(&m)) {
    if (!manages(panels, e->panel_id)) return true;
    // Command and argument are joined and split again at the first space, so the hook gets one
    // word and the rest wherever the words came from. Command "open a.txt" with argument "b"
    // becomes "open" and "a.txt b". An empty command drops its argument.
    std::string line = e->cmd;
    if (!e->cmd.empty() && !e->arg.empty()) line += " " + e->arg;
    const auto sp = line.find(' ');
    const std::string word = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : std::string(trim(std::string_view(line).substr(sp + 1)));
    const bool wanted = word.starts_with("@ui:") ? (mask & 3) != 0 : (mask & 2) != 0;
    if (wanted) print_called(s.call_hook("on-exec", {word, rest, e->sel_text}), io);
  } else if (const auto* p = std::get_if<Panel_ipc::msg::Plumb_event>(&m)) {
    if (manages(panels, p->panel_id) && (mask & 4) != 0)
      print_called(s.call_hook("on-plumb", {p->token, p->from_tag ? "tag" : "body"}), io);
  } else if (const auto* c = std::get_if<Panel_ipc::msg::Closed_event>(&m)) {
    // A closed panel that the app does not manage leaves the watch running.
    if (manages(panels, c->panel_id)) return false;
  }
  return true;
}

}  // namespace

// The root is settled first because the search for the socket starts from it. An absent socket is
// passed on as absent, which is distinct from an empty one.
Sock_and_root resolve_sock_and_root(const Opt_text& sock, const Opt_text& root) {
  std::string r = root ? std::string(trim(*root)) : "";
  if (r.empty()) r = ".";
  std::optional<std::string_view> explicit_sock;
  if (sock) explicit_sock = *sock;
  return {Srv_common::discover_mox_sock(explicit_sock, r).value_or(""), r};
}

// Quotes, backslashes, tabs and line breaks are escaped; other bytes pass through unchanged.
// run_file relies on this to place arguments inside Janet source.
std::string janet_quote_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// One counter serves all three kinds of bracket, so "(]" counts as balanced and is left for the
// evaluation to judge. "(+ 1" leaves the depth at 1, and a later ")" brings it back to 0.
bool forms_balanced(std::string_view text) {
  long depth = 0;
  bool in_string = false, escape = false, in_comment = false;
  for (const char c : text) {
    if (in_comment) {
      if (c == '\n') in_comment = false;
    } else if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '#') {
      in_comment = true;
    }
  }
  // Accepting a negative depth lets the prompt evaluate a stray closer at once instead of waiting
  // for input that could not balance it. Ending inside a comment is fine.
  return !in_string && depth <= 0;
}

// Output is flushed before error output is written, which keeps that order when both streams lead
// to the same terminal. A failed result prints no value.
void emit_eval_io(bool print_value, const JanetEvalResult& r, const Streams& io) {
  if (!r.stdout.empty()) {
    put(io.out, r.stdout);
    std::fflush(io.out);
  }
  if (!r.stderr.empty()) {
    put(io.err, r.stderr);
    if (r.stderr.back() != '\n') std::fputc('\n', io.err);
    std::fflush(io.err);
  }
  if (print_value && r.ok && r.stdout.empty() && !r.value.empty()) put_line(io.out, r.value);
}

std::string version() { return Janet::version(); }

// Needs no session: the code is evaluated once, and the value is printed unless print_value is
// given as false. The status is 0 on success and 1 on an error.
int eval_code(const Opt_text& sock, const Opt_text& root, const Opt_text& source, std::optional<bool> print_value,
              std::string_view code, const Streams& io) {
  const Sock_and_root sr = resolve_sock_and_root(sock, root);
  return with_ctl_for(sr, [&](const Ctl_for& ctl) {
    const JanetEvalResult r = Janet::eval_oneshot(code, {.sock = sr.sock,
                                                         .ctl_sock = ctl.addr,
                                                         .root = sr.root,
                                                         .source = source.value_or("<eval>"),
                                                         .ctl_sock_source = ctl.on_demand});
    emit_eval_io(print_value.value_or(true), r, io);
    return r.ok ? 0 : 1;
  });
}

int run_file(const Opt_text& sock, const Opt_text& root, const std::vector<std::string>& args,
             const std::string& path, const Streams& io) {
  // Read before anything is looked up or started, so an unreadable path costs no session.
  std::optional<std::string> text = Srv_common::read_file_full(path);
  if (!text) {
    std::fprintf(io.err, "mox janet: cannot read '%s'\n", path.c_str());
    std::fflush(io.err);
    return 1;
  }
  // The "#!" line becomes an empty one, so that error line numbers still match the file.
  if (text->starts_with("#!")) {
    const auto nl = text->find('\n');
    *text = nl == std::string::npos ? "" : text->substr(nl);
  }
  const Sock_and_root sr = resolve_sock_and_root(sock, root);
  return with_ctl_for(sr, [&](const Ctl_for& ctl) {
    Session_closer sc{start_session(sr, ctl)};
    std::string quoted;
    for (const auto& a : args) {
      if (!quoted.empty()) quoted += ' ';
      quoted += janet_quote_string(a);
    }
    // Has to come before the file's own text, which may read mox/args while it loads. Arguments "a
    // b" and "c" give (def mox/args @["a b" "c"]); with no arguments the array is empty.
    sc.s->reload("(def mox/args @[" + quoted + "])", false, "<mox-args>");
    const JanetEvalResult r = sc.s->reload(*text, false, path);
    emit_eval_io(false, r, io);
    return r.ok ? 0 : 1;
  });
}

int watch_file(const Opt_text& sock, const Opt_text& root, std::optional<long long> max_reloads,
               const std::string& path, const Streams& io) {
  const std::optional<std::string> text = Srv_common::read_file_full(path);
  if (!text) {
    std::fprintf(io.err, "mox janet watch: cannot read '%s'\n", path.c_str());
    std::fflush(io.err);
    return 1;
  }
  const Sock_and_root sr = resolve_sock_and_root(sock, root);
  return with_ctl_for(sr, [&](const Ctl_for& ctl) {
    Session_closer sc{start_session(sr, ctl)};
    Janet::Session& s = *sc.s;

    std::optional<Ipc::Conn> events;
    // Stays empty when no desktop was found or the connection failed. The watch then goes on with
    // the file and the ticks alone.
    if (!sr.sock.empty()) {
      events = Ipc::connect(sr.sock);
      // The reply only tells that the desktop read the request; events follow either way.
      if (events) (void)Panel_ipc::call_sync(*events, Panel_ipc::req::Subscribe{"mox-janet-watch", true}, 1500);
    }

    // Changes are found by content, so saving the same text again causes no reload.
    std::string digest = Srv_common::blake3_hex(std::nullopt, *text);
    const JanetEvalResult first = s.reload(*text, true, path);
    emit_eval_io(false, first, io);
    // An error in the first load does not end the watch: the next edit of the file gets its chance
    // in the loop.
    if (first.ok) std::fprintf(io.err, "[mox janet watch] live app ready: %s\n", path.c_str());
    else std::fprintf(io.err, "[mox janet watch] initial error: %s\n", Srv_common::first_nonempty_line(first.stderr).c_str());
    std::fflush(io.err);

    using Clock = std::chrono::steady_clock;
    constexpr auto tick_every = std::chrono::milliseconds(48);
    constexpr auto check_every = std::chrono::milliseconds(120);
    long long reloads = 0;
    bool running = true;
    auto last_check = Clock::now(), last_tick = last_check;
    // Without a limit only the events can end the loop. A limit of 0 ends it right after the first
    // load.
    while (running && !(max_reloads && reloads >= *max_reloads)) {
      // Both branches wait up to about 40 ms, which paces the loop. On idle passes about 40 ms
      // have gone by after the first and 80 after the second, so a 48 ms tick really comes about
      // every 80 ms, and the 120 ms file check about every third pass.
      if (!events) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      } else {
        const Mox_native_core::IpcRecvResult got = Ipc::recv(*events, 40);
        if (std::holds_alternative<Ipc::Closed>(got)) {
          // Takes effect at the next loop test, so the tick and file check of this pass may still
          // run. A timeout or a message that does not decode changes nothing.
          running = false;
        } else if (const auto* m = std::get_if<Ipc::Message>(&got)) {
          if (auto msg = Panel_ipc::decode_msg(m->bytes)) running = serve_event(s, *msg, io);
        }
      }
      // The mask is asked for on each pass, since a reload can change the hooks. Taking the time
      // before the call means a slow hook is followed by one tick, not by a backlog.
      if ((s.hook_mask() & 8) != 0 && Clock::now() - last_tick >= tick_every) {
        last_tick = Clock::now();
        print_called(s.call_hook("on-tick", {}, true), io, true);
      }
      if (Clock::now() - last_check >= check_every) {
        last_check = Clock::now();
        const std::optional<std::string> now_text = Srv_common::read_file_full(path);
        // The file may be briefly missing while an editor replaces it. The old digest stays, so
        // the next check tries again.
        if (!now_text) continue;
        std::string d = Srv_common::blake3_hex(std::nullopt, *now_text);
        if (d == digest) continue;
        // Stored before the reload, so a version with an error is reported once and not at every
        // check. Failed reloads count towards the limit too.
        digest = std::move(d);
        ++reloads;
        const JanetEvalResult r = s.reload(*now_text, true, path);
        emit_eval_io(false, r, io);
        if (r.ok) std::fprintf(io.err, "[mox janet watch] hot-reloaded %s (state preserved)\n", path.c_str());
        else
          std::fprintf(io.err, "[mox janet watch] reload error (live state preserved): %s\n",
                       Srv_common::first_nonempty_line(r.stderr).c_str());
        std::fflush(io.err);
      }
    }
    if (events) Ipc::conn_close(*events);
    return 0;
  });
}

void run_repl(const Opt_text& sock, const Opt_text& root, const Streams& io) {
  const Sock_and_root sr = resolve_sock_and_root(sock, root);
  with_ctl_for(sr, [&](const Ctl_for& ctl) {
    Session_closer sc{start_session(sr, ctl)};
    // Only the input stream decides on banner and prompts, so piped code produces just its own
    // output and values.
    const int fd = fileno(io.in);
    const bool interactive = fd >= 0 && ::isatty(fd) == 1;
    if (interactive) std::fprintf(io.out, "MOX Janet %s (mox/* live panel library loaded)\n", version().c_str());
    std::string pending;
    int line_no = 0;
    char* buf = nullptr;
    std::size_t cap = 0;
    for (;;) {
      if (interactive) {
        std::fputs(pending.empty() ? "janet> " : "  ...> ", io.out);
        std::fflush(io.out);
      }
      const ssize_t n = ::getline(&buf, &cap, io.in);
      if (n < 0) {
        // At the end of input an unfinished form is still evaluated, so that its error is shown
        // rather than the text silently dropped.
        if (!trim(pending).empty()) emit_eval_io(true, sc.s->reload(pending, false, "<repl>"), io);
        break;
      }
      std::string_view line(buf, static_cast<std::size_t>(n));
      // The line feed is taken off and put back below, so a last line without one gets it as well
      // and a comment there ends properly.
      if (line.ends_with('\n')) line.remove_suffix(1);
      ++line_no;
      pending.append(line);
      pending += '\n';
      if (!forms_balanced(pending)) continue;
      // Empties pending before the evaluation, which also brings back the first prompt for the
      // next form.
      const std::string code = std::exchange(pending, {});
      if (trim(code).empty()) continue;
      const JanetEvalResult r = sc.s->reload(code, false, "repl:" + std::to_string(line_no));
      // Unlike emit_eval_io, the value is shown even when the code printed something; the arrow
      // tells the two apart.
      put(io.out, r.stdout);
      put(io.err, r.stderr);
      if (r.ok && !r.value.empty()) std::fprintf(io.out, "=> %s\n", r.value.c_str());
      std::fflush(io.out);
      std::fflush(io.err);
    }
    // getline reuses and grows this one buffer across the loop, so it is freed once, here.
    std::free(buf);
    if (interactive) put_line(io.out, "");
    return 0;
  });
}

// Returns 0 on success, 1 when a text cannot be read, formatted or written or fails the check, and
// 2 for a write without paths. One bad file does not stop the others, but its status of 1 remains.
int format_source(bool check, bool write, const std::vector<std::string>& paths, const Streams& io) {
  if (paths.empty()) {
    if (write) {
      put_line(io.err, "mox janet format: --write requires at least one file path");
      return 2;
    }
    std::string src;
    char chunk[4096];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, io.in)) src.append(chunk, n);
    const auto f = Janet::format(src, true);
    if (!f) {
      std::fprintf(io.err, "mox janet format: %s\n", f.error().c_str());
      std::fflush(io.err);
      return 1;
    }
    // For standard input the status alone gives the answer; files that fail the check are also
    // named on the error stream.
    if (check) return is_formatted(src, *f) ? 0 : 1;
    put(io.out, *f);
    std::fflush(io.out);
    return 0;
  }
  int status = 0;
  for (const auto& path : paths) {
    const std::optional<std::string> src = Srv_common::read_file_full(path);
    if (!src) {
      std::fprintf(io.err, "mox janet format: cannot read '%s'\n", path.c_str());
      status = 1;
      continue;
    }
    const auto f = Janet::format(*src, true);
    if (!f) {
      std::fprintf(io.err, "mox janet format (%s): %s\n", path.c_str(), f.error().c_str());
      status = 1;
    } else if (check) {
      if (!is_formatted(*src, *f)) {
        std::fprintf(io.err, "%s: needs formatting\n", path.c_str());
        status = 1;
      }
    } else if (write) {
      // An unchanged file is not touched and keeps its modification time. The comparison is exact,
      // so a file that passes the check through the allowance in is_formatted is still rewritten
      // here.
      if (*f == *src) continue;
      // A file reached through a link is rewritten where it lives: renaming the new text over
      // the link would replace the link and leave the file it names unformatted.
      std::error_code ec;
      const std::filesystem::path real = std::filesystem::canonical(path, ec);
      const std::string dest = ec ? path : real.string();
      struct stat st {};
      // The replacement is given the old permission bits, so a script with mode 0755 stays
      // executable; 0644 applies when the file cannot be examined.
      const int mode = ::stat(dest.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : 0644;
      if (auto w = Srv_common::write_file_atomic(dest, *f, mode); !w) {
        std::fprintf(io.err, "mox janet format: %s\n", w.error().message.c_str());
        status = 1;
      }
    } else {
      // Several files come out one after another, with nothing between them.
      put(io.out, *f);
      std::fflush(io.out);
    }
  }
  std::fflush(io.err);
  return status;
}

}  // namespace Janet_cli
