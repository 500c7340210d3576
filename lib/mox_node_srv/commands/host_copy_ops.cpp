/*
 * Turns a JSON copy request into a background transfer between two hosts, answers queries about
 * transfer jobs, and tells the user how a transfer ended. A request is parsed over default values,
 * its two aliases are looked up in the host snapshot, and the copy is started with a completion
 * callback. That callback only queues the announcement, so tree refreshes and status changes
 * happen on the daemon thread. Failures to start come back as encoded values like any other
 * answer.
 */
#include "mox_node_srv/commands/host_copy_ops.hpp"

#include <format>
#include <mutex>

#include "mox_node_srv/commands/file_words.hpp"
#include "mox_node_srv/daemon/daemon_mjval.hpp"
#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/janet_ctl/int_text.hpp"
#include "mox_node_srv/srv_common/json.hpp"
#include "mox_proto/janet_ctl/wire.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Host_copy_ops {

namespace {

namespace W = Janet_ctl_wire;
using mox_workspace::ascii_lower;
using mox_workspace::trim;

// The first member of that name, or nothing.
const Json::Value* member(const Json::Object& o, std::string_view key) {
  for (const auto& [k, v] : o)
    if (k == key) return &v;
  return nullptr;
}

// An absent key or a value of another type leaves out untouched, which is how the defaults in
// Host_copy_request survive. An empty string does replace the default: "dst_host": "" later
// selects the primary host, while leaving the key out selects "local".
void read_string(const Json::Object& o, std::string_view key, std::string& out) {
  if (auto* v = member(o, key); v && v->string()) out = *v->string();
}

void read_bool(const Json::Object& o, std::string_view key, bool& out) {
  if (auto* v = member(o, key))
    if (auto* b = std::get_if<bool>(&v->v)) out = *b;
}

// Appends the usable items and skips the rest without an error. The blank test trims, but the item
// itself is kept untrimmed: ["a ", "  ", 3] adds just "a ", with its space.
void read_strings(const Json::Object& o, std::string_view key, std::vector<std::string>& out) {
  auto* v = member(o, key);
  auto* arr = v ? std::get_if<Json::Array>(&v->v) : nullptr;
  if (!arr) return;
  for (const auto& item : *arr)
    if (auto* s = item.string(); s && !trim(*s).empty()) out.push_back(*s);
}

std::string status_fail(std::string_view text) {
  return Daemon_mjval::encode_ok_err_mjval(std::unexpected(std::string(text)));
}

// The lambdas refer to the job and run while mj_put_tbl writes the table, so the list must not
// outlive this call. Byte counts are written as doubles, which are exact up to 2^53.
void put_job(std::string& b, const Transfer_job::TransferJobView& j) {
  using P = std::pair<std::string_view, std::function<void(std::string&)>>;
  const std::vector<P> fields = {
      {"id", [&](std::string& o) { W::mj_put_i64(o, j.id); }},
      {"src-host", [&](std::string& o) { W::mj_put_str(o, j.src_alias); }},
      {"src-paths",
       [&](std::string& o) { W::mj_put_arr(o, j.src_paths, [](std::string& x, const std::string& s) { W::mj_put_str(x, s); }); }},
      {"dst-host", [&](std::string& o) { W::mj_put_str(o, j.dst_alias); }},
      {"dst-path", [&](std::string& o) { W::mj_put_str(o, j.dst_dir); }},
      {"status", [&](std::string& o) { W::mj_put_str(o, j.state); }},
      {"error", [&](std::string& o) { W::mj_put_str(o, j.error); }},
      {"phase", [&](std::string& o) { W::mj_put_str(o, j.phase); }},
      {"done-files", [&](std::string& o) { W::mj_put_i64(o, j.done_files); }},
      {"total-files", [&](std::string& o) { W::mj_put_i64(o, j.total_files); }},
      {"skipped-files", [&](std::string& o) { W::mj_put_i64(o, j.skipped_files); }},
      {"done-bytes", [&](std::string& o) { W::mj_put_f64(o, double(j.done_bytes)); }},
      {"total-bytes", [&](std::string& o) { W::mj_put_f64(o, double(j.total_bytes)); }},
      {"dirs-created", [&](std::string& o) { W::mj_put_i64(o, j.dirs_created); }},
      {"current-path", [&](std::string& o) { W::mj_put_str(o, j.current_path); }},
      {"elapsed-s", [&](std::string& o) { W::mj_put_f64(o, j.elapsed); }},
  };
  W::mj_put_tbl(b, fields);
}

}  // namespace

// Fails for bad JSON, a value that is not an object, or no usable source; a wrongly typed field
// just keeps its default. {"src_paths":["a"]} therefore copies from "local" to "." on "local",
// with overwrite and preserve_mode on.
std::expected<Host_copy_request, std::string> parse_host_copy_request(std::string_view json) {
  auto v = Json::parse(json);
  if (!v) return std::unexpected(std::string(msg_invalid_json));
  auto* o = std::get_if<Json::Object>(&v->v);
  if (!o) return std::unexpected(std::string(msg_not_object));
  Host_copy_request r;
  read_string(*o, "src_host", r.src_host);
  read_strings(*o, "src_paths", r.src_paths);
  read_string(*o, "dst_host", r.dst_host);
  read_string(*o, "dst_path", r.dst_path);
  read_bool(*o, "overwrite", r.overwrite);
  read_bool(*o, "preserve_mode", r.preserve_mode);
  read_strings(*o, "exclude", r.exclude);
  // Tested after the blank items are dropped, so [" "] counts as no source too.
  if (r.src_paths.empty()) return std::unexpected(std::string(msg_no_sources));
  return r;
}

Daemon_core::Host_ptr lookup_snap_host(DaemonCore& core, std::string_view alias) {
  // The snapshot primary and the table are both read under this lock; the caller gets a copy of
  // the pointer and needs no lock to use it.
  std::lock_guard lk(core.snapshot_lock);
  const auto t = trim(alias);
  const std::string a = t.empty() ? core.snap_primary : ascii_lower(t);
  auto it = core.snap_host_table.find(a);
  return it == core.snap_host_table.end() ? nullptr : it->second;
}

// Both hosts must resolve before anything starts, so an error answer from here means that no job
// was created.
std::string host_copy_start(DaemonCore& core, std::string_view request_json) {
  auto req = parse_host_copy_request(request_json);
  if (!req) return status_fail(req.error());
  auto src = lookup_snap_host(core, req->src_host);
  if (!src) return status_fail("source host not connected: @" + req->src_host);
  auto dst = lookup_snap_host(core, req->dst_host);
  if (!dst) return status_fail("destination host not connected: @" + req->dst_host);

  // Options that the request does not carry keep their values from default_copy_options.
  File_transfer::CopyOptions opts = File_transfer::default_copy_options;
  opts.overwrite = req->overwrite;
  opts.exclude = req->exclude;
  opts.preserve_mode = req->preserve_mode;
  // The callback keeps this plain pointer, so the core must outlive every copy it has started.
  auto* c = &core;
  // Runs on the copy's own thread: it only queues the announcement for the daemon thread.
  auto done = [c](const Transfer_job::TransferJob& job, const File_transfer::Result<File_transfer::CopyProgress>& r) {
    // The job and the result are references that may be gone when the daemon thread gets to this,
    // so the needed values are copied into the queued function.
    c->enqueue_int(Daemon_core::InternalEvent::Run{
        [c, id = job.id, alias = job.dst_alias, path = job.dst_dir, r] { announce_copy_outcome(*c, id, alias, path, r); }});
  };
  const auto id =
      Mux_calls::start_cross_host_copy(core, src, req->src_paths, dst, req->dst_path, std::move(opts), std::move(done));
  std::string b;
  const std::vector<Daemon_mjval::Mjval> fields = {Daemon_mjval::mj_b("ok", true), Daemon_mjval::mj_i64("job-id", id)};
  W::mj_put_tbl(b, fields);
  return b;
}

std::string host_copy_jobs(DaemonCore& core, std::string_view verb, std::string_view b) {
  const auto v = ascii_lower(trim(verb));
  std::string out;
  if (v == "cancel") {
    // Text that is not a number answers ok false without calling cancel_transfer_job.
    auto id = Janet_ctl::parse_int_text(trim(b));
    const bool ok = id && Mux_calls::cancel_transfer_job(core, *id);
    // The table is written by hand: the count given here must match the number of key and value
    // pairs that follow.
    W::mj_put_tbl_header(out, 1);
    W::mj_put_kw(out, "ok");
    W::mj_put_bool(out, ok);
    return out;
  }
  if (v == "clear") {
    Mux_calls::clear_finished_transfer_jobs(core);
    return std::string(Daemon_mjval::mjval_true);
  }
  const auto jobs = Mux_calls::snapshot_transfer_jobs(core);
  W::mj_put_arr(out, jobs, put_job);
  return out;
}

std::optional<std::string> copy_status_line(std::int64_t job_id, const std::string& dst_alias, const std::string& dst_path,
                                            const File_transfer::CopyProgress& p) {
  if (std::holds_alternative<File_transfer::Status::Done>(p.status)) {
    // Symbolic links and special files are counted apart: they were never copied.
    auto line = std::format("Transfer #{} complete: {} file(s), {} B \u2192 @{}:{}", job_id, p.done_files - p.not_copied,
                            p.done_bytes, dst_alias, dst_path);
    // With done_files 10 and not_copied 3 the line says 7 file(s) and then that 3 were not copied;
    // with not_copied 0 nothing is added.
    if (p.not_copied > 0) line += std::format(" ({} not copied: symbolic links or special files)", p.not_copied);
    return line;
  }
  if (std::holds_alternative<File_transfer::Status::Cancelled>(p.status))
    return std::format("Transfer #{} cancelled", job_id);
  return std::nullopt;
}

void announce_copy_outcome(DaemonCore& core, std::int64_t job_id, const std::string& dst_alias,
                           const std::string& dst_path, const File_transfer::Result<File_transfer::CopyProgress>& r) {
  // Done before the outcome is looked at, because a failed or cancelled copy may already have
  // written files. The empty function means that nothing waits for the refresh.
  Daemon_events::File_words::refresh_open_trees_for_host(core, {}, dst_alias);
  // This branch must return: r holds no progress value to read below.
  if (!r) {
    core.report_error(dst_alias, std::format("Transfer #{}", job_id), std::nullopt, r.error());
    return;
  }
  if (auto line = copy_status_line(job_id, dst_alias, dst_path, *r)) core.set_status(*line);
}

}  // namespace Host_copy_ops
