/*
 * Serializes one ACP session snapshot into a byte string holding a single keyword-keyed table. The
 * wire helpers append to one buffer in a single forward pass, and each table header states its
 * entry count before the entries follow, so counts and writes must agree. Lists in the snapshot
 * become arrays of nested tables, filled by callbacks that append to the same kind of buffer. The
 * function keeps no state between calls and only reads the snapshot.
 */
#include "mox_node_srv/janet_ctl/acp_poll.hpp"

#include <initializer_list>
#include <string_view>

#include "mox_proto/janet_ctl/wire.hpp"

namespace Janet_ctl {

namespace W = Janet_ctl_wire;

namespace {

// Room reserved on top of the text delta for keys and small values. It is a capacity hint: a
// larger table makes the string grow.
constexpr std::size_t acp_table_slack = 256;

// A table of string entries only, keys and values in order.
void put_str_table(std::string& b, std::initializer_list<std::pair<std::string_view, const std::string*>> kv) {
  // The count comes from the list itself, so header and pairs cannot disagree. The pairs hold
  // pointers to the caller's strings, which must outlive this call.
  W::mj_put_tbl_header(b, uint32_t(kv.size()));
  for (const auto& [k, v] : kv) W::mj_put_kw(b, k), W::mj_put_str(b, *v);
}

void key(std::string& b, std::string_view k) { W::mj_put_kw(b, k); }

}  // namespace

std::string build_acp_poll_mjval(const AcpSnapshot& s) {
  std::string b;
  b.reserve(s.text_delta.size() + acp_table_slack);
  // Must equal the number of top-level keys written below. Adding or dropping a key means changing
  // this number too, or a reader would take the wrong count of entries.
  W::mj_put_tbl_header(b, 28);
  key(b, "acp-id"), W::mj_put_i64(b, s.acp_id);
  key(b, "job-id"), W::mj_put_i64(b, s.job_id);
  key(b, "os-pid"), W::mj_put_i64(b, s.os_pid);
  key(b, "running"), W::mj_put_bool(b, s.running);
  key(b, "ready"), W::mj_put_bool(b, s.ready);
  key(b, "busy"), W::mj_put_bool(b, s.busy);
  key(b, "exit-code");
  // A missing exit code is written as nil, not left out, because the header has already promised
  // the entry.
  s.exit_code ? W::mj_put_i64(b, *s.exit_code) : W::mj_put_nil(b);
  key(b, "session-id"), put_opt_str(b, s.session_id);
  key(b, "session-title"), put_opt_str(b, s.session_title);
  key(b, "agent-name"), W::mj_put_str(b, s.agent_name);
  key(b, "agent-version"), W::mj_put_str(b, s.agent_version);
  key(b, "model"), put_opt_str(b, s.model);
  key(b, "current-mode"), put_opt_str(b, s.current_mode);
  key(b, "modes");
  W::mj_put_arr(b, s.modes, [](std::string& o, const Acp_mode& m) {
    put_str_table(o, {{"id", &m.id}, {"name", &m.name}, {"description", &m.description}});
  });
  key(b, "config-options");
  W::mj_put_arr(b, s.config_options, [](std::string& o, const Acp_config_option& c) {
    // Seven entries: the six strings of the loop plus the nested options array.
    W::mj_put_tbl_header(o, 7);
    for (const auto& [k, v] : {std::pair<std::string_view, const std::string*>{"id", &c.id},
                               {"name", &c.name},
                               {"description", &c.description},
                               {"category", &c.category},
                               {"type", &c.type},
                               {"current-value", &c.current_value}})
      key(o, k), W::mj_put_str(o, *v);
    key(o, "options");
    W::mj_put_arr(o, c.options, [](std::string& p, const Acp_choice& ch) {
      put_str_table(p, {{"value", &ch.value}, {"name", &ch.name}, {"description", &ch.description}});
    });
  });
  key(b, "commands");
  W::mj_put_arr(b, s.commands, [](std::string& o, const Acp_command& c) {
    put_str_table(o, {{"name", &c.name}, {"description", &c.description}});
  });
  key(b, "plan");
  W::mj_put_arr(b, s.plan, [](std::string& o, const Acp_plan_entry& p) {
    put_str_table(o, {{"content", &p.content}, {"priority", &p.priority}, {"status", &p.status}});
  });
  key(b, "pending-permission");
  if (const auto& p = s.pending_permission) {
    // Six entries: five strings from the loop and the options array. Without a pending permission
    // the key gets nil, so the outer count still holds.
    W::mj_put_tbl_header(b, 6);
    for (const auto& [k, v] : {std::pair<std::string_view, const std::string*>{"req-id", &p->req_id},
                               {"tool-call-id", &p->tool_call_id},
                               {"title", &p->title},
                               {"kind", &p->kind},
                               {"raw-input", &p->raw_input}})
      key(b, k), W::mj_put_str(b, *v);
    key(b, "options");
    W::mj_put_arr(b, p->options, [](std::string& o, const Acp_permission_option& x) {
      put_str_table(o, {{"option-id", &x.option_id}, {"name", &x.name}, {"kind", &x.kind}});
    });
  } else {
    W::mj_put_nil(b);
  }
  key(b, "auto-approve"), W::mj_put_bool(b, s.auto_approve);
  key(b, "can-load-session"), W::mj_put_bool(b, s.can_load_session);
  key(b, "can-image"), W::mj_put_bool(b, s.can_image);
  key(b, "text-delta"), W::mj_put_str(b, s.text_delta);
  key(b, "activity"), put_opt_str(b, s.activity);
  key(b, "tool-count"), W::mj_put_i64(b, s.tool_count);
  key(b, "subagents");
  W::mj_put_arr(b, s.subagents, put_subagent);
  key(b, "usage");
  s.usage ? put_usage(b, *s.usage) : W::mj_put_nil(b);
  key(b, "turn-done");
  if (s.turn_done) {
    // A nested table is present just when a turn has ended; nil otherwise lets a reader tell "no
    // end yet" from an end without error.
    W::mj_put_tbl_header(b, 2);
    key(b, "is-error"), W::mj_put_bool(b, s.turn_done->is_error);
    key(b, "stop-reason"), W::mj_put_str(b, s.turn_done->stop_reason);
  } else {
    W::mj_put_nil(b);
  }
  key(b, "error"), put_opt_str(b, s.error);
  return b;
}

}  // namespace Janet_ctl
