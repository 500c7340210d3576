// The agent's own requests: permission to run a tool (parked for the user or answered at once)
// and reading and writing files confined to the workspace root.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "mox_node_srv/agent/acp_json.hpp"
#include "mox_node_srv/agent/acp_session.hpp"
#include "mox_node_srv/agent/sys_write_guard.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Acp_client {

using mox_workspace::trim;

namespace {

// Limit handed to collapse_one_line: longer input is cut to 137 bytes plus "...".
constexpr std::size_t raw_input_max = 140;
// Option id by which respond_permission is told to cancel; an empty id does the same.
constexpr std::string_view cancel_option = "__cancel__";

Json::Value selected(std::string_view option_id) {
  return Json::Object{{"outcome", Json::Object{{"outcome", "selected"}, {"optionId", std::string(option_id)}}}};
}
Json::Value cancelled() { return Json::Object{{"outcome", Json::Object{{"outcome", "cancelled"}}}}; }

// The kind is the outer loop, so allow_once wins even when listed after allow_always. With neither
// present the first option is taken whatever its kind, and null comes back only for an empty list.
// The pointer refers into the given vector and lives no longer than it.
const Acp_permission_option* auto_choice(const std::vector<Acp_permission_option>& options) {
  for (std::string_view want : {"allow_once", "allow_always"})
    for (const auto& o : options)
      if (o.kind == want) return &o;
  return options.empty() ? nullptr : &options.front();
}

// Answers as an arriving request is answered with automatic approval on; the activity is the
// caller's to set.
const Acp_permission_option* auto_answer_locked(AcpSession& s, const AcpPermissionRequest& p) {
  const Acp_permission_option* o = auto_choice(p.options);
  // The id goes back in the form it came in, string or not, so that the agent can match the reply
  // to its request.
  Raw_id id{p.request_id, p.id_is_string};
  if (!o) {
    send_result_reply_locked(s, id, cancelled());
    return nullptr;
  }
  send_result_reply_locked(s, id, selected(o->option_id));
  emit_tool_line_locked(s, "[auto-approved] " + p.title);
  return o;
}

std::string cwd_text() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

bool is_abs(std::string_view p) { return p.starts_with('/') || Srv_common::is_win_drive_prefix(p); }

// A path that cannot be resolved, for instance because it does not exist, comes back unchanged.
std::string real_or(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

// Replies "cancelled" to each parked request, so the agent is not left waiting on them. The queue
// is emptied before the first reply goes out; clear() is there because a moved-from deque has no
// guaranteed content.
void cancel_parked_permissions_locked(AcpSession& s) {
  std::deque<AcpPermissionRequest> parked = std::move(s.pending_permissions);
  s.pending_permissions.clear();
  for (const auto& p : parked) send_result_reply_locked(s, Raw_id{p.request_id, p.id_is_string}, cancelled());
}

// Builds the request from whatever the agent supplied, then either parks it or answers it at once,
// depending on auto_approve.
void handle_permission_request_locked(AcpSession& s, const Raw_id& id, simdjson::dom::element params) {
  AcpPermissionRequest p;
  p.request_id = id.text;
  p.id_is_string = id.is_string;
  p.tool_call_id = elt_str(params, "/toolCall/toolCallId").value_or("");
  if (auto t = elt_str(params, "/toolCall/title"); t && !trim(*t).empty()) {
    p.title = std::string(trim(*t));
  } else {
    // With no title of its own, the request borrows that of the known tool call with the same id.
    // An empty id is kept from matching, or it could pick up an unrelated call that has none.
    auto it = std::ranges::find_if(s.tool_calls, [&](const AcpToolCall& c) {
      return !p.tool_call_id.empty() && c.id == p.tool_call_id;
    });
    p.title = it != s.tool_calls.end() && !it->title.empty() ? it->title : std::string("Tool execution");
  }
  p.kind = elt_str(params, "/toolCall/kind").value_or("other");
  if (auto raw = elt_sub(params, "/toolCall/rawInput")) p.raw_input = collapse_one_line(elt_json(*raw), raw_input_max);
  elt_iter_array(
      [&](Elt o) {
        auto oid = obj_str(o, "optionId");
        if (!oid || oid->empty()) return;
        // A missing kind counts as allow_once, which also makes the option the one auto_choice
        // prefers.
        p.options.push_back({*oid, obj_str(o, "name").value_or(*oid), obj_str(o, "kind").value_or("allow_once")});
      },
      params, "/options");
  // No reply is sent here: the agent waits until respond_permission, set_auto_approve or
  // cancel_parked_permissions_locked answers. The activity is set first because p is moved away on
  // the next line.
  if (!s.auto_approve) {
    s.activity = "awaiting approval: " + p.title;
    s.pending_permissions.push_back(std::move(p));
    s.changed = true;
    return;
  }
  // Without options the request was answered as cancelled, and the activity stays as it was.
  if (auto_answer_locked(s, p)) s.activity = "auto-approved: " + p.title;
}

// An empty request_id answers the oldest parked request. Draining first means that a request the
// agent has only just written can be found too.
std::expected<void, std::string> respond_permission(AcpSession& s, const std::string& request_id,
                                                    const std::string& option_id) {
  std::lock_guard g(s.lock);
  drain_locked(s);
  const std::string rid(trim(request_id));
  std::optional<AcpPermissionRequest> found;
  if (rid.empty()) {
    if (!s.pending_permissions.empty()) {
      found = std::move(s.pending_permissions.front());
      s.pending_permissions.pop_front();
    }
  } else {
    for (auto it = s.pending_permissions.begin(); it != s.pending_permissions.end();) {
      if (it->request_id == rid) {
        // The first match is the one answered; further entries with the same id text leave the
        // queue with it.
        if (!found) found = std::move(*it);
        it = s.pending_permissions.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!found) return std::unexpected(std::string("no matching pending permission request"));
  s.changed = true;
  const Raw_id id{found->request_id, found->id_is_string};
  const std::string opt(trim(option_id));
  if (opt.empty() || opt == cancel_option) {
    send_result_reply_locked(s, id, cancelled());
    emit_tool_line_locked(s, "[permission cancelled] " + found->title);
    return {};
  }
  send_result_reply_locked(s, id, selected(opt));
  auto it = std::ranges::find_if(found->options, [&](const auto& o) { return o.option_id == opt; });
  // The label is the option's name, or the id itself when the request did not list that option.
  const std::string label = it != found->options.end() ? it->name : opt;
  emit_tool_line_locked(s, "[" + label + "] " + found->title);
  s.activity = label + ": " + found->title;
  return {};
}

// Switching on also answers what is already parked, in order of arrival; switching off affects
// only requests that come later.
void set_auto_approve(AcpSession& s, bool on) {
  std::lock_guard g(s.lock);
  drain_locked(s);
  s.auto_approve = on;
  s.changed = true;
  if (!on) return;
  std::deque<AcpPermissionRequest> parked = std::move(s.pending_permissions);
  s.pending_permissions.clear();
  for (const auto& p : parked) auto_answer_locked(s, p);
}

// A relative path is taken from the working directory. Symbolic links are resolved when the
// directory exists; otherwise the normalized text is used.
std::string canonical_abs_dir(std::string_view path) {
  std::string p(path);
  if (!p.starts_with('/')) p = Srv_common::join_host_path(cwd_text(), p);
  p = Srv_common::normalize_host_path(p);
  return real_or(p);
}

// For dir "/w", the path "/w" gives "." and "/w/a/b" gives "a/b", while "/work/a" gives nothing:
// the added slash keeps a shared beginning of a name from counting as being inside.
std::optional<std::string> strip_prefix_dir(std::string_view dir, std::string_view path) {
  if (path == dir) return std::string(".");
  std::string d(dir);
  if (!d.ends_with('/')) d += '/';
  if (!path.starts_with(d)) return std::nullopt;
  return std::string(path.substr(d.size()));
}

// Maps a path named by the agent to one on the host. An embedded NUL is refused because C file
// calls would stop reading the path there. When confined, an absolute path is first made relative
// to the root, and both forms then go through resolve_confined.
std::expected<std::string, std::string> resolve_acp_fs_path(bool confine, std::string_view root, bool must_exist,
                                                            std::string_view path) {
  const std::string_view p = trim(path);
  if (p.empty() || p.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid path"));
  if (!confine) return Srv_common::resolve_host_fs_path(root, must_exist, p, false);
  std::string rel;
  const std::string n = Srv_common::normalize_host_path(p);
  if (is_abs(n)) {
    std::string r(root);
    if (!r.starts_with('/')) r = Srv_common::join_host_path(cwd_text(), r);
    // The agent may name the root by its real location or as it was configured. With a root
    // "/link" pointing to "/data/w", both "/data/w/a" and "/link/a" become "a".
    auto inside = strip_prefix_dir(canonical_abs_dir(root), n);
    if (!inside) inside = strip_prefix_dir(Srv_common::normalize_host_path(r), n);
    if (!inside) return std::unexpected(std::string("path escapes workspace root"));
    rel = *inside;
  } else {
    rel = std::string(p);
  }
  return Srv_common::resolve_confined(root, rel, must_exist);
}

// Each way out sends one reply, either the content or an error. A missing path is read as empty
// and so refused as invalid.
void handle_fs_read_locked(AcpSession& s, const Raw_id& id, simdjson::dom::element params) {
  const std::string path = obj_str(params, "path").value_or("");
  const std::optional<std::int64_t> line = elt_int(params, "/line");
  const std::optional<std::int64_t> limit = elt_int(params, "/limit");
  auto resolved = resolve_acp_fs_path(s.confine_fs, s.root_dir, true, path);
  if (!resolved) return send_error_reply_locked(s, id, rpc_server_error, resolved.error());
  auto data = Srv_common::read_file_capped_res(*resolved, fs_read_limit);
  if (!data) return send_error_reply_locked(s, id, rpc_server_error, data.error());
  // Text travels as a JSON string; bytes that are not UTF-8 would be changed on the way, and a
  // file read changed and written back is a file damaged.
  if (!simdjson::validate_utf8(data->data(), data->size()))
    return send_error_reply_locked(s, id, rpc_server_error, "not a UTF-8 text file: " + path);
  std::string content;
  if (!line && !limit) {
    content = std::move(*data);
  } else {
    // Pieces between line feeds; kept pieces are contiguous, so joining them is one substring.
    const std::string_view text = *data;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // begin, end
    // A final line feed yields a last empty piece: "a\nb\n" gives "a", "b" and "". Even an empty
    // file has one piece.
    for (std::size_t pos = 0;;) {
      const std::size_t nl = text.find('\n', pos);
      pieces.emplace_back(pos, nl == std::string_view::npos ? text.size() : nl);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    const std::size_t n = pieces.size();
    const std::size_t first = line && *line >= 2 ? static_cast<std::size_t>(std::min<std::int64_t>(*line - 1, std::int64_t(n))) : 0;
    std::size_t last = n;
    // A negative limit is ignored. Capping at n - first before adding keeps a huge limit from
    // overflowing.
    if (limit && *limit >= 0) last = first + static_cast<std::size_t>(std::min<std::int64_t>(*limit, std::int64_t(n - first)));
    // A limit of 0 or a start past the end leaves the content empty, which is still a successful
    // reply.
    if (first < last) content = std::string(text.substr(pieces[first].first, pieces[last - 1].second - pieces[first].first));
  }
  send_result_reply_locked(s, id, Json::Object{{"content", std::move(content)}});
}

void handle_fs_write_locked(AcpSession& s, const Raw_id& id, simdjson::dom::element params) {
  const std::string path = obj_str(params, "path").value_or("");
  // Refusals from here on show up both in the conversation and as an error to the agent, so the
  // user sees the attempt as well.
  auto refuse = [&](const std::string& why) {
    emit_tool_line_locked(s, "[write refused] " + collapse_one_line(path, 120) + ": " + why);
    s.changed = true;
    send_error_reply_locked(s, id, rpc_server_error, why);
  };
  if (!s.writable) return refuse("workspace is read-only");
  // The target need not exist, since a write may create a file.
  auto resolved = resolve_acp_fs_path(s.confine_fs, s.root_dir, false, path);
  if (!resolved) return refuse(resolved.error());
  // Tested on the resolved path, not on the agent's spelling of it, so it has to follow the
  // resolution.
  if (under_sys_scripts(s.root_dir, *resolved)) return refuse(std::string(msg_sys_write_refused));
  const std::string content = obj_str(params, "content").value_or("");
  auto w = Srv_common::write_file_atomic(*resolved, content, 0644);
  if (!w) return refuse(w.error().message);
  emit_tool_line_locked(s, "[write] " + collapse_one_line(path, 120));
  s.changed = true;
  // The empty object tells the agent that the write succeeded, so it is sent only after the file
  // is in place.
  send_result_reply_locked(s, id, Json::Object{});
}

}  // namespace Acp_client
