/*
 * Carries out the `remote` subcommands against one node. An action reads and checks what arguments
 * it needs, then hands a body to with_remote_client, which finds the endpoint, connects, runs the
 * body and closes the link. Inside the body, Node_client calls give back either a value or an
 * error; most errors go through fail to standard error and become status 1, while bad arguments
 * and failed connections give 2. Checking arguments first means that a mistyped number costs no
 * connection. The exec, agent and logs actions pass on the status of the remote program instead,
 * and exec and logs can also send canvases found in the output to a desktop panel.
 */
#include "mox_node_cli/remote_cmds.hpp"

#include <fstream>
#include <sstream>

#include "mox_node_cli/cli_common.hpp"
#include "mox_node_cli/desktop_client.hpp"
#include "mox_node_cli/logs_follow.hpp"
#include "mox_node_srv/facade/mux.hpp"
#include "mox_node_srv/facade/node_client.hpp"
#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_sysmon/report.hpp"
#include "mox_sysmon/sample.hpp"
#include "mox_sysmon/signals.hpp"
#include "mox_sysmon/text_report.hpp"
#include "mox_workspace/canvas_text.hpp"
#include "mox_workspace/dir_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <format>
#include <future>
#include <limits>
#include <thread>
#include <utility>

namespace Node_client = Mox_node_srv::Node_client;

namespace Mox_node_cli {

namespace {

// Seconds slept between the two samples of `remote ps`, so 80 ms. The report compares two
// snapshots, so it needs some time to lie between them; the real gap is longer by part of the
// requests' own travel.
constexpr double remote_ps_interval_s = 0.08;

// Gives back 1 so that a body can end with `return fail(...)`. The prefix is printed as it stands
// and must bring its own separator, as "mox remote ls error: " does.
int fail(const char* prefix, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

void push_canvases_to_panel(const Cli::Args& args, std::int64_t anchor, std::string_view panel_query,
                            const std::vector<mox_workspace::Canvas>& canvases) {
  // Leaving before with_panel_ipc lets exec and logs call this for output that held no canvas,
  // with no desktop running.
  if (canvases.empty()) return;
  with_panel_ipc(args, [&](Desktop& d) {
    // The panel is looked up once and its id reused, so the canvases of one call land in the same
    // panel under the same anchor.
    auto p = resolve_panel_exn(d, panel_query);
    for (const auto& c : canvases) ipc_call_exn(d, Panel_ipc::req::Put_canvas{p.panel_id, anchor, c});
  });
}

// Returns the body's own status, or 2 when the body never ran: no endpoint, a CA file that cannot
// be opened, or a failed connection. A body may return 2 as well, so a caller that must know
// whether its request succeeded has to store the result outside the body, as remote_exec_action
// does.
int with_remote_client(const Cli::Args& args, const std::function<int(Node_client::NodeClient&)>& body,
                       Link_work work, std::vector<std::string> ahead) {
  auto endpoint = Mox_node_srv::discover_mox_remote(opt_view(args.text("connect")), opt_view(args.text("root")));
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", std::string(msg_no_endpoint).c_str());
    return 2;
  }
  Node_client::Endpoint_opts opts;
  if (auto ca = args.text("ca-file")) {
    std::ifstream in(*ca, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    // A failed open leaves the stream in its failed state and the copy above does not clear it, so
    // one test here, after the copy, still catches a missing or forbidden file.
    if (!in) {
      std::fprintf(stderr, "Error: cannot read --ca-file %s\n", ca->c_str());
      return 2;
    }
    opts.quic_ca_pem = pem.str();
  }
  // Written only when the flag is given; otherwise the default of Endpoint_opts stands.
  if (args.flag("insecure")) opts.quic_verify = false;
  opts.no_quic = args.flag("no-quic");
  opts.lane = work == Link_work::bulk;
  opts.ahead = std::move(ahead);
  // Only the commands that offer --node-bin have one: the build an SSH connect uploads first.
  opts.node_bin = args.text("node-bin");
  auto connected = Node_client::connect_endpoint(opts, *endpoint);
  if (!connected) {
    std::fprintf(stderr, "Error connecting to mox-node %s: %s\n", Node_client::endpoint_without_token(*endpoint).c_str(),
                 Node_client::connect_error_text(connected.error()).c_str());
    return 2;
  }
  // The client is owned by `connected` and ends with this function, so a body must not keep the
  // reference or hand it to something that outlives the call.
  auto& client = *connected->first;
  // The status is held while the link is closed, so closing does not change what the command
  // reports.
  const int status = body(client);
  client.close();
  return status;
}

// Prints what is known of the node as `key: value` lines. No failed request makes the command fail
// once the link is up: missing telemetry draws a warning, a failed agent list reads as `none`, and
// without a daemon reply the mux_ lines are left out. The status is 0 in each of these cases.
int remote_status_action(const Cli::Args& args) {
  return with_remote_client(args, [](Node_client::NodeClient& c) {
    std::optional<double> rtt;
    if (c.transport() == "quic") rtt = c.ping_datagram_ms();
    // The three requests are independent: in flight together they cost one round trip, not
    // three. The ping goes first, alone, so that it measures the link and not their replies.
    // Without a thread to spare, a request waits for its reply to be asked for.
    constexpr auto policy = std::launch::async | std::launch::deferred;
    auto agents_req = std::async(policy, [&c] { return Node_client::list_agents(c); });
    auto daemon_req = std::async(policy, [&c] { return Node_client::mux_daemon_info(c); });
    // Telemetry is fetched on the calling thread while the other two requests may be running on
    // theirs, so the client is used by up to three threads at once. The lambdas hold it by
    // reference, and both futures are waited for before the body returns.
    auto telemetry = Node_client::poll_telemetry(c);
    // An error is turned into an empty list here, which is printed further down as `agents: none`.
    auto agents = agents_req.get().value_or(std::vector<std::string>{});
    std::printf("endpoint: %s\nbadge: %s\ntransport: %s\nremote_root: %s\n", c.endpoint().c_str(), c.badge().c_str(),
                c.transport().c_str(), c.remote_root().c_str());
    if (c.transport() == "quic") {
      std::printf("quic_dgram_max_bytes: %d\n", c.datagram_max_size().value_or(0));
      if (rtt) std::printf("quic_dgram_rtt_ms: %.2f\n", *rtt);
    }
    if (auto& t = telemetry) {
      std::printf("hostname: %s\nrequests_served: %u\ngc_live_kb: %u\nc_p999_jitter_ns: %lld\n", t->t.hostname.c_str(),
                  t->t.requests, t->t.heap_kib, static_cast<long long>(t->jitter_ns));
    } else {
      // The lines printed so far are flushed first, so that the warning follows them when both
      // streams go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "telemetry warning: %s\n", t.error().text.c_str());
    }
    if (auto d = daemon_req.get()) {
      std::printf("mux_build_id: %s\nmux_pid: %lld\nmux_os_arch: %s-%s\nmux_running_jobs: %lld\nmux_persisted_panels: "
                  "%lld\nmux_hot_exec: %s\n",
                  d->build_id.c_str(), static_cast<long long>(d->pid), d->os.c_str(), d->arch.c_str(),
                  static_cast<long long>(d->running_jobs), static_cast<long long>(d->persisted_panels),
                  d->can_hot_exec ? "true" : "false");
      // The line appears only when a bundle is staged for the daemon's own system and processor
      // and its build differs from the one running, which is the case where an upgrade would
      // change something.
      if (auto staged = c.staged_bundle_for(d->os, d->arch); staged && staged->first != d->build_id)
        std::printf("mux_update_staged: %s\n", staged->first.c_str());
    }
    std::string joined;
    // The separator goes before each name but the first, so the names a and b give "a, b" and a
    // single name stays bare.
    for (const auto& a : agents) joined += (joined.empty() ? "" : ", ") + a;
    std::printf("agents: %s\n", joined.empty() ? "none" : joined.c_str());
    std::fflush(stdout);
    return 0;
  });
}

// Lists one directory, "." when PATH is absent. The --tsv form is for scripts: it keeps sizes as
// plain byte counts and names without a decoration, where the other form shortens sizes, shows `-`
// for a directory and adds a slash to its name.
int remote_ls_action(const Cli::Args& args) {
  const std::string path = args.text_or("PATH", ".");
  const bool tsv = args.flag("tsv");
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto entries = Node_client::list_dir(c, path);
    if (!entries) return fail("mox remote ls error: ", entries.error().text);
    for (const auto& e : *entries) {
      if (tsv)
        std::printf("%s\t%lld\t%s\n", e.is_dir ? "dir" : "file", static_cast<long long>(e.size), e.name.c_str());
      else if (e.is_dir)
        std::printf("DIR   %12s  %s/\n", "-", e.name.c_str());
      else
        std::printf("FILE  %12s  %s\n", mox_workspace::Dir_tree::format_size_compact(e.size).c_str(), e.name.c_str());
    }
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

// The local end of `cat --output`: the file is made when the first bytes come (or at the end, for
// an empty file), so that a read that fails at once leaves nothing behind.
struct Cat_output {
  std::string path;
  int fd = -1;
  // The errno of a local failure, or 0. remote_cat_action reads it to tell a file that could not
  // be written here from a file that could not be read on the node.
  int err = 0;
  // Covers the paths that leave early, after a failed read or write. It cannot report an error, so
  // a successful copy has to end through close().
  ~Cat_output() {
    if (fd >= 0) ::close(fd);
  }
  bool open() {
    // The open is tried once: after a failure err is set, and later calls return false without
    // touching the path. O_TRUNC takes effect only here, so an existing file keeps its content
    // when the read fails before its first bytes.
    if (fd < 0 && err == 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 && err == 0) err = errno;
    return fd >= 0;
  }
  bool write(std::string_view bytes) {
    if (!open()) return false;
    // One call may take fewer bytes than offered. If 4 of 10 bytes are taken, off becomes 4 and
    // the next round offers the last 6. A call interrupted by a signal is repeated from the same
    // offset.
    for (std::size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        return false;
      }
      off += std::size_t(n);
    }
    return true;
  }
  // Must be the last call on the object. After it succeeds fd is -1 and err is 0, the same state
  // as at the start, so another write would open the path again and truncate what was saved.
  bool close() {
    if (!open()) return false;
    // fd becomes -1 before the result is looked at, so the destructor does not close the same
    // number a second time, even after a failure. The result counts, because some file systems
    // report a late write error only on close.
    const int rc = ::close(std::exchange(fd, -1));
    if (rc != 0) err = errno;
    return rc == 0;
  }
};

int remote_cat_action(const Cli::Args& args) {
  const std::string path = args.text_or("PATH", "");
  const auto output = args.text("output");
  // Link_work is left at its default, bulk, because the file may be large enough to gain from the
  // fast lane.
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    if (!output) {
      // Written as it arrives: a file of any size passes through without being held whole.
      auto n = Node_client::read_file_to(c, path, [](std::string_view piece) {
        out(piece);
        // The piece counts as taken only while standard output has no error, so a closed pipe is
        // reported back to read_file_to.
        return std::ferror(stdout) == 0;
      });
      // Bytes that did arrive are flushed before an error is printed, so a read that breaks off
      // halfway still shows its first part ahead of the message.
      std::fflush(stdout);
      if (!n) return fail("mox remote cat error: ", n.error().text);
      return 0;
    }
    Cat_output file{*output};
    auto n = Node_client::read_file_to(c, path, [&](std::string_view piece) { return file.write(piece); });
    // err is tested along with the result because a failed local write can also end the read with
    // an error. With err set, the message below names the output file and the system's reason;
    // with err at 0 the fault lies with the read, and the node's text is shown.
    if (!n && file.err == 0) return fail("mox remote cat error: ", n.error().text);
    // close() runs only when no write failed, and sets err when it fails itself, so strerror has
    // an errno to explain on both ways into this branch.
    if (file.err != 0 || !file.close()) {
      std::fprintf(stderr, "Error writing %s: %s\n", output->c_str(), std::strerror(file.err));
      return 1;
    }
    std::printf("saved %lld bytes \u2192 %s\n", static_cast<long long>(*n), output->c_str());
    std::fflush(stdout);
    return 0;
  });
}

// The sources are tried in a fixed order, --file, then --body, then --stdin, and the first one
// present wins while the others are ignored. The content is read whole before the link is opened,
// so no connection stands idle while standard input is still being typed or piped.
int remote_put_action(const Cli::Args& args) {
  const std::string path = args.text_or("PATH", "");
  std::string content;
  if (auto f = args.text("file")) {
    content = read_file_exn(*f);
  } else if (auto b = args.text("body")) {
    content = *b;
  } else if (args.flag("stdin")) {
    content = read_all_channel(stdin);
  } else {
    std::fprintf(stderr, "Error: specify --file, --body, or --stdin for `mox remote put`.\n");
    return 2;
  }
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto n = Node_client::put_file(c, path, content);
    if (!n) return fail("mox remote put error: ", n.error().text);
    std::printf("put %lld bytes \u2192 %s:%s\n", static_cast<long long>(*n), c.endpoint().c_str(), path.c_str());
    std::fflush(stdout);
    return 0;
  });
}

// Runs one command on the node and ends with that command's status. The result is moved out of the
// body, so the link is already closed when the output is printed and the desktop contacted.
int remote_exec_action(const Cli::Args& args) {
  // A panel's canvas anchor travels in 32 bits.
  const auto anchor = ranged_integer<std::int32_t>(args, "anchor", "--anchor", 1);
  if (!anchor) return 2;
  const std::string input = args.flag("stdin") ? read_all_channel(stdin) : std::string();
  const std::string cmd = args.text_or("CMD", "");
  const std::string cwd = args.text_or("cwd", ".");
  std::optional<Node_client::ExecResult> result;
  // The same cwd, cmd and input are encoded once more as the `ahead` argument, which holds the
  // requests the body makes first. A change to the request in the body has to be made there too,
  // or the two no longer match.
  const int status = with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto r = Node_client::exec_command(c, cwd, cmd, input);
    if (!r) return fail("mox remote exec error: ", r.error().text);
    result = std::move(*r);
    return 0;
  }, Link_work::few_requests, {Node_client::Exec_req{cwd, cmd, input}.encode()});
  // No result means that the connection failed (2) or the request did (1). A command that ran and
  // ended badly does have a result, and its own status is returned at the end.
  if (!result) return status;
  if (auto panel = args.text("canvas-panel")) {
    // With a panel named, the output is split: plain lines go to standard output and canvases to
    // the panel. Without one the output is printed unchanged, canvases included.
    auto stream = mox_workspace::canvas::decode_canvas_stream(result->output);
    for (const auto& line : stream.lines) {
      out(line);
      out("\n");
    }
    // Flushed before the desktop is contacted, so the text is out even if the panel cannot be
    // reached.
    std::fflush(stdout);
    push_canvases_to_panel(args, *anchor, *panel, stream.canvases);
  } else {
    out(result->output);
    std::fflush(stdout);
  }
  return result->status;
}

int remote_ps_action(const Cli::Args& args) {
  // An unknown sort word falls back to cpu without a message, whereas a bad --limit ends the
  // command with 2.
  const auto sort = mox_sysmon::parse_sort_key(args.text_or("sort", "cpu")).value_or(mox_sysmon::SysmonSortKey::cpu);
  const auto limit_arg = ranged_integer<int>(args, "limit", "--limit", 20);
  if (!limit_arg) return 2;
  const int limit = *limit_arg;
  const auto filter = args.text("filter");
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    // Fetches and decodes one snapshot. A failed request and a reply that does not decode both
    // become a plain string, so the two calls below handle them alike.
    auto sample = [&]() -> std::expected<mox_sysmon::SysmonSample, std::string> {
      auto raw = Node_client::poll_sysmon(c);
      if (!raw) return std::unexpected(raw.error().text);
      auto s = mox_sysmon::decode_raw_sample(*raw);
      if (!s) return std::unexpected(std::string("truncated poll_sysmon reply"));
      return std::move(*s);
    };
    auto first = sample();
    if (!first) return fail("mox remote ps error: ", first.error());
    std::this_thread::sleep_for(std::chrono::duration<double>(remote_ps_interval_s));
    auto second = sample();
    if (!second) return fail("mox remote ps error: ", second.error());
    mox_sysmon::Atop_text_options options;
    // Color is off whatever standard output is, so a terminal and a pipe get the same text.
    options.color = false;
    options.filter = filter;
    out(mox_sysmon::render_atop_text(sort, limit, mox_sysmon::compute_report(*first, *second), options));
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

// The signal word is checked before the PID, and both before connecting, so a mistake in either
// gives 2 and sends nothing.
int remote_kill_action(const Cli::Args& args) {
  const std::string word = args.text_or("signal", "SIGTERM");
  auto sig = mox_sysmon::parse_signal(word);
  if (!sig) {
    std::fprintf(stderr, "Error: invalid signal %s\n", quoted_literal(word).c_str());
    return 2;
  }
  const auto pid_arg = ranged_integer<std::int32_t>(args, "PID", "PID");
  if (!pid_arg) return 2;
  const std::int32_t pid = *pid_arg;
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    // The signal crosses the link as the one-byte code from signal_to_code. The confirmation below
    // takes its name from the same parsed value, so it shows the signal that was sent and not the
    // word as typed.
    auto r = Node_client::signal_process(c, pid, static_cast<std::uint8_t>(mox_sysmon::signal_to_code(*sig)));
    if (!r) return fail("mox remote kill failed: ", r.error().text);
    std::printf("sent %s to PID %d on %s\n", std::string(mox_sysmon::signal_name(*sig)).c_str(), pid, c.endpoint().c_str());
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

int remote_agent_action(const Cli::Args& args) {
  // The values are passed on by position, so their order is part of the call: provider, directory,
  // prompt.
  const std::vector<std::string> call_args{args.text_or("provider", "auto"), args.text_or("cwd", "."),
                                           args.text_or("PROMPT", "")};
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    // The run lasts as long as the agent does: no fast time-out.
    auto r = Node_client::janet_call(c, "__oneshot_agent", "agent", "run-oneshot", call_args, false);
    if (!r) return fail("mox remote agent error: ", r.error().text);
    out(r->output);
    // Output that lacks a final newline gets one, so that the shell prompt starts on a fresh line;
    // empty output stays empty.
    if (!r->output.empty() && !r->output.ends_with('\n')) out("\n");
    std::fflush(stdout);
    return int(r->status);
  });
}

int remote_send_action(const Cli::Args& args) {
  std::string data;
  // TEXT wins over --stdin and gets a newline unless --raw is given: `ls` goes out as 3 bytes, or
  // as 2 with --raw. Standard input is passed on as read. With neither, data is empty, which lets
  // --eof be sent by itself.
  if (auto t = args.text("TEXT")) data = *t + (args.flag("raw") ? "" : "\n");
  else if (args.flag("stdin")) data = read_all_channel(stdin);
  const bool eof = args.flag("eof");
  const auto job_arg = ranged_integer<std::uint32_t>(args, "JOB", "job ID");
  if (!job_arg) return 2;
  const std::uint32_t job = *job_arg;
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto r = Node_client::mux_write_stdin(c, job, data, eof);
    if (!r) return fail("mox remote send error: ", r.error().text);
    std::printf("sent %zu bytes to mux job #%u (eof=%s)\n", data.size(), job, eof ? "true" : "false");
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

// Takes the multiplexer's job number, where remote_kill_action takes an operating system PID.
int remote_stop_action(const Cli::Args& args) {
  const std::string word = args.text_or("signal", "SIGTERM");
  auto sig = mox_sysmon::parse_signal(word);
  if (!sig) {
    std::fprintf(stderr, "Error: invalid signal %s\n", quoted_literal(word).c_str());
    return 2;
  }
  const auto job_arg = ranged_integer<std::uint32_t>(args, "JOB", "job ID");
  if (!job_arg) return 2;
  const std::uint32_t job = *job_arg;
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto r = Node_client::mux_signal_job(c, job, static_cast<std::uint8_t>(mox_sysmon::signal_to_code(*sig)));
    if (!r) return fail("mox remote stop error: ", r.error().text);
    std::printf("sent %s to mux job #%u on %s\n", std::string(mox_sysmon::signal_name(*sig)).c_str(), job,
                c.endpoint().c_str());
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

int remote_mux_reset_action(const Cli::Args& args) {
  return with_remote_client(args, [](Node_client::NodeClient& c) {
    auto r = Node_client::mux_reset_session(c);
    if (!r) return fail("mox remote mux-reset error: ", r.error().text);
    std::printf("remote multiplexer session reset\n");
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

int remote_mux_stop_action(const Cli::Args& args) {
  return with_remote_client(args, [](Node_client::NodeClient& c) {
    auto r = Node_client::mux_shutdown(c);
    if (!r) return fail("mox remote mux-stop error: ", r.error().text);
    std::printf("remote mox-node multiplexer stopped\n");
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

int remote_jobs_action(const Cli::Args& args) {
  const bool tsv = args.flag("tsv");
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto session = Node_client::mux_get_session(c);
    if (!session) return fail("mox remote jobs error: ", session.error().text);
    // Job rows alone, with no heading. Returning here also saves the daemon request, which only
    // the table below needs.
    if (tsv) {
      for (const auto& j : session->jobs) {
        // A job without an exit code is still running. Testing for presence and not for the value
        // makes a job that ended with 0 read `exited:0`.
        const std::string state = j.exit_code ? "exited:" + std::to_string(*j.exit_code) : "running";
        std::printf("%lld\t%s\t%lld\t%.2f\t%lld\t%s\t%s\n", static_cast<long long>(j.id), state.c_str(),
                    static_cast<long long>(j.pid), j.elapsed, static_cast<long long>(j.out_bytes), j.command.c_str(),
                    j.cwd.c_str());
      }
      std::fflush(stdout);
      return 0;
    }
    // Both stay empty when the daemon request fails; the table is printed all the same, since its
    // jobs came with the session reply.
    std::optional<std::string> running;
    std::optional<std::string> staged;
    if (auto d = Node_client::mux_daemon_info(c)) {
      running = d->build_id;
      if (auto b = c.staged_bundle_for(d->os, d->arch)) staged = b->first;
    }
    std::printf("session_initialized: %s (%zu persisted panels, rev %lld)\n", session->has_session ? "true" : "false",
                session->panels.size(), static_cast<long long>(session->rev));
    out(Mox_node_srv::Mux::format_jobs_table(c.badge(), running, staged, session->jobs));
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

// Starts a job and returns once the node has answered, without waiting for the job to end. The
// job_id it prints is the number that logs, send and stop take as JOB.
int remote_spawn_action(const Cli::Args& args) {
  const std::string input = args.flag("stdin") ? read_all_channel(stdin) : std::string();
  const std::string cmd = args.text_or("CMD", "");
  const std::string cwd = args.text_or("cwd", ".");
  const std::string label = args.text_or("label", "");
  const bool keep = args.flag("keep-stdin");
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto r = Node_client::mux_spawn(c, label, keep, Mox_node_srv::Mux::Background{}, cwd, cmd, input);
    if (!r) return fail("mox remote spawn error: ", r.error().text);
    std::printf("job_id: %lld\nos_pid: %lld\nstatus: running\ncmd: %s\n", static_cast<long long>(r->summary.id),
                static_cast<long long>(r->summary.pid), r->summary.command.c_str());
    std::fflush(stdout);
    return 0;
  }, Link_work::few_requests);
}

int remote_logs_action(const Cli::Args& args) {
  const auto job_arg = ranged_integer<std::uint32_t>(args, "JOB", "job ID");
  if (!job_arg) return 2;
  const std::uint32_t job = *job_arg;
  // The clamp is done in 64 bits, before the value is narrowed. Absent gives 262,144, -5 gives 0,
  // and 4,294,967,296 gives 4,294,967,295 where a bare cast would wrap it to 0.
  const auto max_bytes = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      args.integer("max-bytes").value_or(262'144), 0, std::numeric_limits<std::uint32_t>::max()));
  const bool follow = args.flag("follow");
  const auto panel = args.text("canvas-panel");
  const auto anchor_arg = ranged_integer<std::int32_t>(args, "anchor", "--anchor", 1);
  if (!anchor_arg) return 2;
  const std::int64_t anchor = *anchor_arg;
  // Does nothing without --canvas-panel. It serves both the first reply and, through Follow_io,
  // the output that comes later.
  auto forward = [&](const std::vector<mox_workspace::Canvas>& canvases) {
    if (panel) push_canvases_to_panel(args, anchor, *panel, canvases);
  };
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto first = Node_client::mux_read_job_output(c, job, max_bytes);
    if (!first) return fail("mox remote logs error: ", first.error().text);
    out(first->text);
    std::fflush(stdout);
    forward(first->canvases);
    std::optional<std::int64_t> exit_code = first->summary.exit_code;
    // A job that had ended by the first read is not followed, as its exit code is already known.
    if (follow && !exit_code) {
      // The callbacks are filled in by position: text, messages for standard error, canvases. Each
      // text piece is flushed at once, so that followed output shows up as it comes, even through
      // a pipe.
      Follow_io io{[](std::string_view s) {
                     out(s);
                     std::fflush(stdout);
                   },
                   [](std::string_view s) {
                     std::fwrite(s.data(), 1, s.size(), stderr);
                     std::fflush(stderr);
                   },
                   forward};
      auto ended = follow_job_output(c, job, *first, io);
      if (!ended) return fail("mox remote logs error: ", ended.error());
      exit_code = *ended;
    }
    // The job's exit code becomes the status of this command. A job still running, read without
    // --follow, gives 0, as does one that ended with 0.
    return exit_code && *exit_code != 0 ? static_cast<int>(*exit_code) : 0;
  });
}

int remote_mux_upgrade_action(const Cli::Args& args) {
  const auto target = args.text("target-exe");
  const bool force = args.flag("force");
  const bool yes = args.flag("yes");
  return with_remote_client(args, [&](Node_client::NodeClient& c) {
    auto info = Node_client::mux_daemon_info(c);
    if (!info) return fail("mox remote mux-upgrade error: ", info.error().text);
    const auto staged = c.staged_bundle_for(info->os, info->arch);
    // Used only in the question below: the --target-exe path if given, else the staged build, else
    // the plain word.
    const std::string new_name = target ? *target : staged ? staged->first : std::string("staged");
    // The upgrade is skipped only when the staged build is the one already running. --force and
    // --target-exe go ahead regardless, and so does a node for which no staged bundle is found
    // here.
    if (!target && !force && staged && staged->first == info->build_id) {
      std::printf("upgraded: false\nstatus: up_to_date\nbuild_id: %s\nos_pid: %lld\nrunning_jobs: %lld\n",
                  info->build_id.c_str(), static_cast<long long>(info->pid), static_cast<long long>(info->running_jobs));
      std::fflush(stdout);
      return 0;
    }
    // The question is asked only when programs or panels are at stake and there is a terminal to
    // answer at. A script whose standard input is no terminal goes ahead as if --yes were given.
    if ((info->running_jobs > 0 || info->persisted_panels > 0) && !yes && ::isatty(STDIN_FILENO)) {
      const std::string q = std::format(
          "Hot-upgrade remote mox-node ({} \u2192 {}) in-place preserving {} running program(s) & {} panel(s)? [Y/n] ",
          info->build_id, new_name, info->running_jobs, info->persisted_panels);
      if (!prompt_yes_default_yes(q)) {
        std::fprintf(stderr, "Aborted remote mox-node upgrade.\n");
        return 1;
      }
    }
    auto fresh = Node_client::mux_hot_upgrade(c, target);
    if (!fresh) return fail("mox remote mux-upgrade failed: ", fresh.error().text);
    // The old build id comes from the reply taken before the upgrade, the rest from the one after
    // it, so the counts tell what the new daemon holds.
    std::printf("upgraded: true\nold_build_id: %s\nnew_build_id: %s\nos_pid: %lld\nrunning_jobs_preserved: "
                "%lld\npersisted_panels_preserved: %lld\n",
                info->build_id.c_str(), fresh->build_id.c_str(), static_cast<long long>(fresh->pid),
                static_cast<long long>(fresh->running_jobs), static_cast<long long>(fresh->persisted_panels));
    std::fflush(stdout);
    return 0;
  });
}

}  // namespace Mox_node_cli
