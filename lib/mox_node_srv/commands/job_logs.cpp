#include "mox_node_srv/commands/job_logs.hpp"

#include <format>
#include <utility>

#include "mox_node_srv/daemon/mux_calls.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace Daemon_apps {

namespace {

namespace req = Panel_ipc::req;

constexpr std::string_view head_start = "[Mux Job #";
constexpr std::string_view field_sep = " · ";
// A host label may itself hold the separator, a state never does: the state is the field
// before the pid's.
constexpr std::string_view pid_field = " · pid ";
constexpr std::string_view cwd_field = " · cwd ";
constexpr std::string_view gone_prefix = "no such mux job #";

struct Head_at {
  std::size_t state_from = 0, state_to = 0;
};

std::optional<Head_at> locate_state(std::string_view line) {
  if (!line.starts_with(head_start) || !line.ends_with(']')) return std::nullopt;
  auto pid = line.find(pid_field);
  if (pid == std::string_view::npos || pid < head_start.size()) return std::nullopt;
  auto sep = line.rfind(field_sep, pid - 1);
  if (sep == std::string_view::npos || sep < head_start.size()) return std::nullopt;
  return Head_at{sep + field_sep.size(), pid};
}

std::string_view first_line(std::string_view body) { return body.substr(0, body.find('\n')); }

}  // namespace

std::string job_state_text(const std::optional<std::int64_t>& exit_code) {
  return exit_code ? std::format("EXIT({})", *exit_code) : std::string("RUNNING");
}

std::string job_log_body(const Mux::Job_output_tail& t, std::string_view host_label) {
  const auto& s = t.summary;
  auto body = std::format("[Mux Job #{} · {} · {} · pid {} · cwd {}]\n$ {}\n{}\n", s.id, host_label,
                          job_state_text(s.exit_code), s.pid, s.cwd, s.command, std::string(job_log_rule_len, '-'));
  std::string_view output = t.text;
  std::int64_t lost = t.span ? t.span->start : 0;
  if (lost > 0) {
    // The ring let go of the output's head at a byte, not a line: the rest of a line it cut into
    // goes too, so the log starts on a whole line (and on a whole character).
    if (auto nl = output.find('\n'); nl != std::string_view::npos && nl + 1 < output.size()) {
      lost += static_cast<std::int64_t>(nl + 1);
      output.remove_prefix(nl + 1);
    } else {
      while (!output.empty() && (static_cast<unsigned char>(output.front()) & 0xC0) == 0x80) {
        ++lost;
        output.remove_prefix(1);
      }
    }
    body += std::format("[mox] {} earlier byte(s) of output not kept\n", lost);
  }
  return body.append(output);
}

std::optional<Job_log_head> read_job_log_head(std::string_view body) {
  auto line = first_line(body);
  auto at = locate_state(line);
  if (!at) return std::nullopt;
  Job_log_head h;
  auto id = line.substr(head_start.size());
  auto id_end = id.find(field_sep);
  auto n = parse_int_literal(id.substr(0, id_end));
  if (!n) return std::nullopt;
  h.job_id = *n;
  h.state = std::string(line.substr(at->state_from, at->state_to - at->state_from));
  auto pid = line.substr(at->state_to + pid_field.size());
  auto p = parse_int_literal(pid.substr(0, pid.find(cwd_field)));
  if (!p) return std::nullopt;
  h.pid = *p;
  if (body.size() > line.size()) {
    auto second = first_line(body.substr(line.size() + 1));
    if (second.starts_with("$ ")) h.command = std::string(second.substr(2));
  }
  return h;
}

std::string with_job_log_state(std::string_view body, std::string_view state) {
  auto at = locate_state(first_line(body));
  if (!at) return std::string(body);
  std::string out(body);
  out.replace(at->state_from, at->state_to - at->state_from, state);
  return out;
}

void show_job_log_exit(DaemonApps& apps, const HostContext& ctx, std::int64_t job_id, std::int64_t exit_code) {
  auto& core = apps.core;
  auto id = core.find_panel_id_by_host_path(ctx.alias, std::format("+Job:{}", job_id));
  if (!id || core.gone_job_logs.contains(*id)) return;
  auto p = core.get_panel(*id);
  if (!p) return;
  auto head = read_job_log_head(p->body);
  if (!head || head->job_id != job_id) return;
  auto body = with_job_log_state(p->body, job_state_text(exit_code));
  if (body != p->body) core.rpc_set_body(*id, std::move(body), false, p->caret);
}

void recheck_job_log(DaemonApps& apps, const Host_ptr& ctx, std::int64_t panel_id, std::string body,
                     std::function<void()> done) {
  auto head = read_job_log_head(body);
  if (!head) {
    if (done) done();
    return;
  }
  using Tail = Mux_calls::Result<Mux::Job_output_tail>;
  apps.core.run_host_hi<Tail>(
      std::move(done), ctx, [ctx, id = head->job_id] { return Mux_calls::mux_read_job(*ctx, id); },
      [&apps, ctx, panel_id, body = std::move(body), head = *head](Tail r) {
        auto& core = apps.core;
        auto refill = core.job_log_refills.find({ctx->alias, head.job_id});
        if (refill != core.job_log_refills.end() && refill->second.panel_id != panel_id) refill = core.job_log_refills.end();
        if (r && r->summary.pid == head.pid && r->summary.command == head.command) {
          auto text = job_log_body(*r, ctx->label);
          if (refill != core.job_log_refills.end()) {
            // What came after the read's point follows it; what the read has is dropped.
            auto& f = refill->second;
            f.read_seq = r->summary.seq;
            for (auto& [seq, t] : f.held)
              if (seq > *f.read_seq) text += t;
            f.held.clear();
            if (f.seen_seq >= *f.read_seq) core.job_log_refills.erase(refill);
          }
          core.rpc_set_body(panel_id, std::move(text));
          if (!r->canvases.empty())
            (void)core.rpc(req::Upsert_cell_output{panel_id, 0, Panel_ipc::CellOutput{0, 1, {}, r->canvases}});
          return;
        }
        if (refill != core.job_log_refills.end()) {
          // Unread, the log keeps what it showed and takes what came meanwhile after it.
          std::string held;
          for (auto& e : refill->second.held) held += e.second;
          core.job_log_refills.erase(refill);
          if (!held.empty() && (!r && !r.error().starts_with(gone_prefix)))
            (void)core.rpc(req::Append_body{panel_id, std::move(held), false});
        }
        // A host that did not answer may still run the job: only its own word says it is gone.
        if (!r && !r.error().starts_with(gone_prefix)) return;
        core.gone_job_logs.insert(panel_id);
        // How it ended is still true when the log said so; a job last seen running just ended.
        if (!head.state.starts_with("EXIT(")) core.rpc_set_body(panel_id, with_job_log_state(body, job_gone_state));
      });
}

void refill_job_logs(DaemonApps& apps, const Host_ptr& ctx, const Mux::MuxSession& session) {
  auto& core = apps.core;
  for (auto& p : core.list_panels()) {
    // The title names a log before its host is looked up: that takes a copy of the whole panel.
    if (core.gone_job_logs.contains(p.panel_id) || !p.title.contains("+Job:")) continue;
    auto [host, path] = core.resolve_snapshot_host(p);
    if (host != ctx->alias || !path.starts_with("+Job:")) continue;
    if (auto head = read_job_log_head(p.body))
      for (auto& j : session.jobs)
        if (j.id == head->job_id && j.pid == head->pid)
          core.job_log_refills[{ctx->alias, j.id}] = {p.panel_id, session.rev, j.seq, std::nullopt, {}};
    recheck_job_log(apps, ctx, p.panel_id, std::move(p.body), {});
  }
}

bool take_job_log_output(DaemonCore& core, const std::string& alias, const Mux::Job_output& o) {
  auto it = core.job_log_refills.find({alias, o.job_id});
  if (it == core.job_log_refills.end()) return true;
  auto& f = it->second;
  // The session counted it: the read, which came after, has it.
  if (o.rev <= f.session_rev) return false;
  const std::int64_t seq = ++f.seen_seq;
  if (!f.read_seq) {
    f.held.emplace_back(seq, o.text);
    return false;
  }
  if (seq <= *f.read_seq) return false;
  core.job_log_refills.erase(it);
  return true;
}

void drop_job_log_refills(DaemonCore& core, const std::string& alias) {
  std::erase_if(core.job_log_refills, [&](const auto& kv) { return kv.first.first == alias; });
}

}  // namespace Daemon_apps
