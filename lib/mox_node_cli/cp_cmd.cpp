/*
 * Copies a file or tree between two sides, each on this machine or behind a node endpoint, and
 * reports the outcome as text and an exit status. Each address is parsed into a kind and a path,
 * the kind is resolved to an endpoint or to nothing for a local side, and that choice picks local
 * or remote file operations for the copy routine. Connections come from a cache that the run owns
 * and closes at its end. While the copy runs, signal handlers set one process-wide flag that the
 * copy routine is given.
 */
#include "mox_node_cli/cp_cmd.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <format>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <signal.h>

#include "mox_node_cli/cli_common.hpp"
#include "mox_node_cli/cp_progress.hpp"
#include "mox_node_srv/facade/file_transfer.hpp"
#include "mox_node_srv/facade/node_client.hpp"
#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_node_srv/facade/workspace_cfg.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Node_client = Mox_node_srv::Node_client;

namespace Mox_node_cli {

namespace {

using mox_workspace::ascii_lower;
using mox_workspace::trim;

constexpr double min_elapsed_s = 0.001;
constexpr std::string_view msg_cancelled = "cancelled";

// Set by SIGINT and SIGTERM while a copy runs: the copy stops before its next file or block and
// lets go of what it had staged, so a stopped copy leaves neither a partial file under its name
// nor a temporary one beside it. A second signal ends the program at once.
std::atomic<bool> stop_requested{false};

// Sets an atomic flag and calls signal, both permitted inside a signal handler. The default action
// comes back for the delivered signal alone, so a second Ctrl-C ends the process, while a SIGTERM
// after one Ctrl-C still arrives here first.
void on_stop_signal(int sig) {
  stop_requested.store(true);
  std::signal(sig, SIG_DFL);
}

// Installs the handlers for the length of a scope and puts the earlier ones back at its end. The
// flag belongs to the whole process, so two of these must not overlap: constructing the second
// would wipe out a stop already asked for.
class Stop_signals {
 public:
  Stop_signals() {
    // Reset before the handlers go in: done afterwards, it could erase a signal that had just
    // arrived.
    stop_requested.store(false);
    for (int i = 0; i < 2; ++i) {
      // Zeroed, so SA_RESTART is not set and a blocking system call may return with EINTR on a
      // signal instead of resuming.
      struct sigaction sa{};
      sa.sa_handler = on_stop_signal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(signals_[i], &sa, &old_[i]);
    }
  }
  ~Stop_signals() {
    for (int i = 0; i < 2; ++i) ::sigaction(signals_[i], &old_[i], nullptr);
  }
  Stop_signals(const Stop_signals&) = delete;
  Stop_signals& operator=(const Stop_signals&) = delete;

 private:
  static constexpr int signals_[2] = {SIGINT, SIGTERM};
  struct sigaction old_[2]{};
};

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::optional<std::string> default_endpoint(const Cli::Args& args) {
  return Mox_node_srv::discover_mox_remote(opt_view(args.text("connect")), opt_view(args.text("root")));
}

// A blank --root counts as not given and yields the working directory.
std::string local_root(const Cli::Args& args) {
  if (auto r = args.text("root"); r && !trim(*r).empty()) return *r;
  return Mox_node_srv::cwd_or_dot();
}

// A local path is this machine's own, so ".." may climb above the root; the local file service
// walks a relative path name by name beneath its root and refuses "..", so such a path goes to it
// absolute. A trailing separator (copy into) is kept.
std::string local_path(const std::string& root, const std::string& path) {
  const auto t = trim(path);
  const auto names = Mox_node_srv::raw_segments(t);
  if (Mox_node_srv::is_abs_or_home_path(t) || std::ranges::find(names, "..") == names.end()) return path;
  // The root may itself be relative, so the working directory goes in front: from /a with root b,
  // the path ../c is taken from /a/b.
  auto abs = Mox_node_srv::join_host_path(Mox_node_srv::join_host_path(Mox_node_srv::cwd_or_dot(), root), t);
  if (t.ends_with('/') || t.ends_with('\\')) abs += '/';
  return abs;
}

int cp_usage_error(const std::string& text) {
  std::fprintf(stderr, "mox remote cp: %s\n", text.c_str());
  std::fflush(stderr);
  return 2;
}

// One connection per distinct endpoint text for the whole run, newest first.
class Connection_cache {
 public:
  explicit Connection_cache(Node_client::Endpoint_opts opts) : opts_(std::move(opts)) {}
  ~Connection_cache() { close_all(); }

  // The key is the full endpoint text, token included, and the label plays no part. Copying
  // between two paths on one node therefore shares a single connection. A failed attempt is not
  // cached, so a later call would try again.
  std::expected<std::shared_ptr<Node_client::NodeClient>, std::string> connect_or_reuse(const Cp_side& side) {
    for (auto& [endpoint, conn] : cached_)
      if (endpoint == side.endpoint) return conn;
    auto c = Node_client::connect_endpoint(opts_, side.endpoint);
    if (!c)
      return std::unexpected(std::format("failed connecting to {} ({}): {}", side.label,
                                         Node_client::endpoint_without_token(side.endpoint),
                                         Node_client::connect_error_text(c.error())));
    std::shared_ptr<Node_client::NodeClient> conn(std::move(c->first));
    cached_.insert(cached_.begin(), {side.endpoint, conn});
    return conn;
  }
  // Closes explicitly because file operations may still hold a share of a connection. Emptying the
  // list makes a second call do nothing, which the destructor relies on after the action has
  // already closed everything.
  void close_all() {
    for (auto& [endpoint, conn] : cached_) conn->close();
    cached_.clear();
  }

 private:
  Node_client::Endpoint_opts opts_;
  std::vector<std::pair<std::string, std::shared_ptr<Node_client::NodeClient>>> cached_;
};

std::expected<Node_client::Endpoint_opts, std::string> endpoint_opts(const Cli::Args& args) {
  Node_client::Endpoint_opts opts;
  if (auto ca = args.text("ca-file")) {
    std::ifstream in(*ca, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in) return std::unexpected("cannot read --ca-file " + *ca);
    opts.quic_ca_pem = pem.str();
  }
  if (args.flag("insecure")) opts.quic_verify = false;
  opts.no_quic = args.flag("no-quic");
  opts.node_bin = args.text("node-bin");
  return opts;
}

}  // namespace

// Text that matches no prefix is a local path, so parsing cannot fail. A single letter before the
// colon is taken as a drive, which keeps C:\x local instead of treating C as a host. For example,
// :/tmp gives the default remote with /tmp, and @Box:/srv gives the alias box with /srv.
std::pair<Cp_endpoint_kind, std::string> parse_cp_address(std::string_view address) {
  const auto t = trim(address);
  const std::string whole(t);
  if (t.size() >= 2 && ascii_letter(t[0]) && t[1] == ':') return {Cp_endpoint::Local{}, whole};
  if (t.starts_with("@local:")) return {Cp_endpoint::Local{}, std::string(t.substr(7))};
  if (t.starts_with("local:")) return {Cp_endpoint::Local{}, std::string(t.substr(6))};
  if (t.starts_with("remote:")) return {Cp_endpoint::Default_remote{}, std::string(t.substr(7))};
  if (t.starts_with(":")) return {Cp_endpoint::Default_remote{}, std::string(t.substr(1))};
  if (t.starts_with("@")) {
    const auto colon = t.rfind(':');
    // An @ without a later colon, or with nothing between the two as in @:x, names no host, so the
    // whole text stays a local file name.
    if (colon == std::string_view::npos || colon <= 1) return {Cp_endpoint::Local{}, whole};
    const auto name = ascii_lower(trim(t.substr(1, colon - 1)));
    std::string path(t.substr(colon + 1));
    if (trim(path).empty()) path = ".";
    // Catches spellings that the exact prefix test above lets through, such as @LOCAL:x.
    if (name == "local") return {Cp_endpoint::Local{}, path};
    return {Cp_endpoint::Alias{name}, path};
  }
  return {Cp_endpoint::Local{}, whole};
}

// A saved host wins and supplies its own spelling for the label. An alias that no saved host
// carries falls back to the default endpoint, still labelled with the alias, and is an error only
// when there is no such endpoint either.
std::expected<std::optional<Cp_side>, std::string> resolve_cp_endpoint(const Cli::Args& args, const Cp_endpoint_kind& kind,
                                                                        const std::optional<std::string>& settings_path) {
  if (std::holds_alternative<Cp_endpoint::Local>(kind)) return std::optional<Cp_side>();
  if (std::holds_alternative<Cp_endpoint::Default_remote>(kind)) {
    auto ep = default_endpoint(args);
    if (!ep) return std::unexpected(std::string(msg_cp_no_endpoint));
    return std::optional<Cp_side>(Cp_side{"remote", *ep});
  }
  const auto& name = std::get<Cp_endpoint::Alias>(kind).name;
  const auto settings = Mox_node_srv::Workspace_cfg::load(settings_path);
  for (const auto& h : settings.saved_hosts)
    if (ascii_lower(h.alias) == name) return std::optional<Cp_side>(Cp_side{"@" + h.alias, h.endpoint});
  if (auto ep = default_endpoint(args)) return std::optional<Cp_side>(Cp_side{"@" + name, *ep});
  return std::unexpected(
      std::format("unknown host alias @{} (connect/save it in +Settings or pass -c <endpoint>)", name));
}

// Both addresses and the options are checked before any connection opens, so a bad argument costs
// no network work. Whatever fails before the copy starts, connecting included, returns 2; a failed
// or cancelled copy returns 1.
int remote_cp_action(const Cli::Args& args) {
  auto [src_kind, src_path] = parse_cp_address(args.text_or("SRC", ""));
  auto [dst_kind, dst_path] = parse_cp_address(args.text_or("DST", ""));
  auto src_side = resolve_cp_endpoint(args, src_kind);
  if (!src_side) return cp_usage_error(src_side.error());
  auto dst_side = resolve_cp_endpoint(args, dst_kind);
  if (!dst_side) return cp_usage_error(dst_side.error());
  auto opts = endpoint_opts(args);
  if (!opts) return cp_usage_error(opts.error());

  Connection_cache cache(std::move(*opts));
  const auto root = local_root(args);
  auto make_ops = [&](const std::optional<Cp_side>& side) -> std::expected<Mox_node_srv::File_transfer::FsOps, std::string> {
    if (!side) return Mox_node_srv::File_transfer::local_ops(root, "local");
    auto conn = cache.connect_or_reuse(*side);
    if (!conn) return std::unexpected(conn.error());
    // This command owns its connections on this thread: node calls run where they are made.
    return Mox_node_srv::File_transfer::remote_ops(side->label, Mox_node_srv::File_transfer::direct_runner(), *conn);
  };
  auto src = make_ops(*src_side);
  if (!src) return cp_usage_error(src.error());
  auto dst = make_ops(*dst_side);
  if (!dst) {
    // The source is already open at this point and has to be released by hand on this early
    // return.
    src->close();
    return cp_usage_error(dst.error());
  }

  Mox_node_srv::File_transfer::CopyOptions copy_opts = Mox_node_srv::File_transfer::default_copy_options;
  copy_opts.overwrite = !args.flag("no-overwrite");
  copy_opts.exclude = args.list("exclude");
  copy_opts.preserve_mode = !args.flag("no-mode");

  // The clock starts once both sides are connected, so the reported time leaves out connecting.
  const auto started = std::chrono::steady_clock::now();
  if (!*src_side) src_path = local_path(root, src_path);
  if (!*dst_side) dst_path = local_path(root, dst_path);
  Cp_progress_line progress(stderr);
  Mox_node_srv::File_transfer::Progress_fn on_progress;
  // Without a terminal the callback stays empty and the copy is given no progress function.
  if (progress.enabled()) on_progress = [&progress](const Mox_node_srv::File_transfer::CopyProgress& p) { progress.update(p); };
  std::optional<Mox_node_srv::File_transfer::Result<Mox_node_srv::File_transfer::CopyProgress>> done;
  {
    // The handlers cover the copy alone; Ctrl-C during connecting or reporting keeps its usual
    // effect. The result is held outside this block so that it outlives them.
    Stop_signals stop;
    done.emplace(Mox_node_srv::File_transfer::copy(&stop_requested, on_progress, copy_opts, *src, src_path, *dst, dst_path));
  }
  auto& r = *done;
  // The progress line must go before the messages below are written to the same terminal.
  progress.clear();
  const double elapsed =
      std::max(min_elapsed_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  // Both sides are closed while the connections beneath them are still open.
  src->close();
  dst->close();
  cache.close_all();
  if (r) {
    // What the copy could not take is named, so that "(N skipped)" never hides it.
    for (const auto& what : r->not_copied_named) std::fprintf(stderr, "mox remote cp: not copied: %s\n", what.c_str());
    // The list of names can be shorter than the count: with 25 not copied and 20 named, this line
    // reports 5 more.
    if (r->not_copied > std::int64_t(r->not_copied_named.size()))
      std::fprintf(stderr, "mox remote cp: not copied: %lld more that are neither files nor directories\n",
                   static_cast<long long>(r->not_copied - std::int64_t(r->not_copied_named.size())));
  }
  // Cancellation arrives as a successful result, so it is turned into an error here to give status
  // 1. This replaces the counts, which is why the entries not copied are printed first.
  if (r && std::holds_alternative<Mox_node_srv::File_transfer::Status::Cancelled>(r->status))
    r = std::unexpected(std::string(msg_cancelled));
  if (!r) {
    std::fprintf(stderr, "mox remote cp error: %s\n", r.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  // Formatted apart from the C library's locale.
  const auto line = std::format("copied {} file(s), {} dir(s), {} bytes ({} skipped) in {:.2f}s\n", r->done_files,
                                r->dirs_created, r->done_bytes, r->skipped_files, elapsed);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace Mox_node_cli
