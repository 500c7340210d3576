/*
 * Answers control requests: a payload is decoded, and the overload of Ctx for its type returns a
 * reply or parks a check on the connection and returns nothing. A parked check runs after the
 * request and the Ctx are gone, so it holds copies, shared pointers and a reference to the server.
 * Work on VMs and host threads delivers through a shared result cell and then calls the server's
 * waker. The server's tables are used under its lock, while slow calls such as starting or
 * stopping a session run outside it. Streaming jobs are read step by step from a stored offset and
 * shaped by their stream kind.
 */
#include "mox_node_srv/janet_ctl/ctl_dispatch.hpp"

#include <algorithm>
#include <format>
#include <thread>

#include "mox_node_srv/agent/acp_client.hpp"
#include "mox_node_srv/agent/agent_stream.hpp"
#include "mox_node_srv/janet_ctl/acp_poll.hpp"
#include "mox_node_srv/janet_ctl/int_text.hpp"
#include "mox_node_srv/janet_ctl/json_mjval.hpp"
#include "mox_node_srv/janet_ctl/plumb_rules.hpp"
#include "mox_node_srv/janet_ctl/vm_registry.hpp"
#include "mox_node_srv/mux/control.hpp"
#include "mox_node_srv/mux/job.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Janet_ctl {

namespace W = Janet_ctl_wire;
namespace Janet = Mox_native_core::Janet;
using mox_workspace::trim;

namespace {

constexpr double spawn_wait_s = 10.0;
// Stands in for "no limit": a receive with a negative timeout still gets an empty ok after an
// hour.
constexpr double recv_forever_s = 3600.0;
constexpr double call_default_s = 30.0;
constexpr double plumb_wait_s = 3.0;
constexpr double host_op_wait_s = 30.0;
constexpr const char* host_ops_full_text = "host_op: {} host operations are running already; try again once one has ended";

// The state of one request, living on the stack of handle_ctl_req. Deferred lambdas must therefore
// not capture this; handlers bind the server to a local reference first and capture that.
struct Ctx {
  JanetCtlServer& s;
  CtlConn& conn;
  double start;

  // Calls the check once; parks it when it has no answer yet.
  std::optional<std::string> wait(double seconds, Check check) {
    // An answer that is already there goes out without parking. The check has to bear repeated
    // calls, since a first call without an answer is followed by others.
    if (auto r = check(false)) return r;
    // The deadline counts from the start of the request, so time the handler spent before reaching
    // this point is part of the wait.
    conn.pending = PendingReply{start + seconds, std::move(check)};
    return std::nullopt;
  }

  std::optional<std::string> operator()(const W::Vm_spawn& r);
  std::optional<std::string> operator()(const W::Vm_send& r);
  std::optional<std::string> operator()(const W::Vm_recv& r);
  std::optional<std::string> operator()(const W::Vm_call& r);
  std::optional<std::string> operator()(const W::Vm_list& r);
  std::optional<std::string> operator()(const W::Vm_stop& r);
  std::optional<std::string> operator()(const W::Plumb_register& r);
  std::optional<std::string> operator()(const W::Plumb_unregister& r);
  std::optional<std::string> operator()(const W::Plumb_list& r);
  std::optional<std::string> operator()(const W::Plumb_send& r);
  std::optional<std::string> operator()(const W::Proc_spawn& r);
  std::optional<std::string> operator()(const W::Proc_poll& r);
  std::optional<std::string> operator()(const W::Proc_write& r);
  std::optional<std::string> operator()(const W::Proc_stop& r);
  std::optional<std::string> operator()(const W::Json_decode& r);
  std::optional<std::string> operator()(const W::Json_encode& r);
  std::optional<std::string> operator()(const W::Settings_op& r);
  std::optional<std::string> operator()(const W::Host_op& r);
  std::optional<std::string> operator()(const W::Acp_op& r);
  std::optional<std::string> operator()(const W::Sys_source& r);
};

constexpr std::string_view owner_gone_text = "the VM that started the process has stopped";

// A VM stopped while its request was on the way would leave what it started with nobody to end it.
bool owner_is_live_locked(const JanetCtlServer& s, int vm_id) {
  // A VM that is stopping counts as gone even while it is still in the list.
  return std::ranges::any_of(s.vms, [&](const Vm_ref& vm) { return vm->id == vm_id && !vm->stopping; });
}

std::string unknown_vm(std::string_view target) { return W::reply_err("unknown domain VM: " + std::string(target)); }

// Inline source wins over a path, and with neither the VM starts without a script. Path and read
// errors are answered before the VM is created, so they leave none behind.
std::optional<std::string> Ctx::operator()(const W::Vm_spawn& r) {
  std::string script;
  if (!r.source.empty()) {
    script = r.source;
  } else if (!r.path.empty()) {
    auto resolved = Srv_common::resolve_confined(s.root(), r.path, false);
    if (!resolved) return W::reply_err(resolved.error());
    auto text = Srv_common::read_file_full(*resolved);
    if (!text) return W::reply_err("cannot read " + r.path);
    script = std::move(*text);
  }
  Vm_ref vm = s.with_lock([&] { return spawn_vm_locked(s, r.name); });
  auto cell = std::make_shared<Result_cell<Mox_native_core::JanetEvalResult>>();
  // With no script to run, the outcome is filled in at once; otherwise a caller with wait_init
  // would wait for a result that nobody delivers.
  if (script.empty()) {
    cell->set(Mox_native_core::JanetEvalResult{.ok = true});
  } else {
    // A path sent together with inline source still names the script here, although the file is
    // not read.
    const std::string source = r.path.empty() ? vm->name : r.path;
    vm->session->reload_async(
        script,
        [cell, wake = s.waker()](const Mox_native_core::JanetEvalResult& res, const auto&, int) {
          cell->set(res);
          wake();
        },
        false, source);
  }
  JanetCtlServer& srv = s;
  // Two stages share one deadline: the VM must have booted, then, if wait_init is set, its script
  // must have finished. Without wait_init the reply goes out after booting and a script error is
  // not reported in it.
  return wait(spawn_wait_s, [&srv, vm, cell, wait_init = r.wait_init](bool timed_out) -> std::optional<std::string> {
    auto info = [&] { return W::reply_vm_info(srv.with_lock([&] { return vm_info_of(*vm); })); };
    if (!vm->session->is_booted())
      return timed_out ? std::optional(W::reply_err("timed out booting domain VM")) : std::nullopt;
    if (!wait_init) return info();
    auto outcome = cell->get();
    if (!outcome) return timed_out ? std::optional(W::reply_err("timed out initializing domain VM")) : std::nullopt;
    if (outcome->ok) return info();
    return W::reply_err(first_error_line(outcome->stderr));
  });
}

std::optional<std::string> Ctx::operator()(const W::Vm_send& r) {
  // Lookup, capacity test and push share one hold of the lock, so two senders cannot both take the
  // last free place in the inbox.
  return s.with_lock([&] {
    Vm_ref vm = find_vm_locked(s, r.target);
    if (!vm) return unknown_vm(r.target);
    if (vm->inbox.size() >= inbox_capacity) return W::reply_err("domain VM mailbox full");
    vm->inbox.push_back(W::Inbox_value{r.value});
    return W::reply_ok();
  });
}

std::optional<std::string> Ctx::operator()(const W::Vm_recv& r) {
  // 1500 ms gives 1.5 s, a negative value the long limit, and 0 gives no wait at all: no_wait
  // makes the first check answer.
  const double secs = r.timeout_ms > 0 ? r.timeout_ms / 1000.0 : r.timeout_ms < 0 ? recv_forever_s : 0.0;
  JanetCtlServer& srv = s;
  return wait(secs, [&srv, id = r.vm_id, no_wait = r.timeout_ms == 0](bool timed_out) -> std::optional<std::string> {
    std::lock_guard g(srv.lock);
    // Encodes the front message before popping it, because the pop destroys the element being
    // read. Each receive takes one message.
    auto take = [](DomainVm& vm) {
      std::string m = W::encode_inbox_msg(vm.inbox.front());
      vm.inbox.pop_front();
      return W::reply_bytes(m);
    };
    for (auto& vm : srv.vms) {
      if (vm->stopping || vm->id != id) continue;
      if (!vm->inbox.empty()) return take(*vm);
      // A plain ok without bytes is how an empty mailbox is answered; it is not an error.
      if (timed_out || no_wait) return W::reply_ok();
      return std::nullopt;
    }
    // A closing VM can still drain the messages left in its inbox. Once that is empty the answer
    // comes at once, without waiting for the timeout.
    for (auto& vm : srv.closing_vms) {
      if (vm->id != id) continue;
      if (!vm->inbox.empty()) return take(*vm);
      return W::reply_ok();
    }
    // An id found in neither list gets the same empty ok as an empty mailbox.
    return W::reply_ok();
  });
}

std::optional<std::string> Ctx::operator()(const W::Vm_call& r) {
  Vm_ref vm = s.with_lock([&] { return find_vm_locked(s, r.target); });
  if (!vm) return unknown_vm(r.target);
  auto cell = std::make_shared<Result_cell<Janet::MarshalAnswer>>();
  // The callback shares ownership of the cell, so a result that comes after the timeout still has
  // a valid place to go. The cell is set before the wake, so the woken check finds it.
  vm->session->eval_marshal_async(r.code, [cell, wake = s.waker()](const Janet::MarshalAnswer& a) {
    cell->set(a);
    wake();
  });
  // Zero and negative values both mean the 30 s default here, unlike in Vm_recv, where zero means
  // no wait.
  const double secs = r.timeout_ms > 0 ? r.timeout_ms / 1000.0 : call_default_s;
  return wait(secs, [cell](bool timed_out) -> std::optional<std::string> {
    auto outcome = cell->get();
    if (!outcome) return timed_out ? std::optional(W::reply_err("vm-call timed out")) : std::nullopt;
    // The outer layer says whether the evaluation has finished, the inner one whether it
    // succeeded; hence the double dereference for the bytes.
    if (*outcome) return W::reply_bytes(**outcome);
    return W::reply_err(first_error_line(outcome->error()));
  });
}

std::optional<std::string> Ctx::operator()(const W::Vm_list&) {
  return s.with_lock([&] {
    std::vector<W::VmInfo> infos;
    for (const auto& vm : s.vms)
      if (!vm->stopping) infos.push_back(vm_info_of(*vm));
    return W::reply_vm_list(infos);
  });
}

std::optional<std::string> Ctx::operator()(const W::Vm_stop& r) {
  // An unknown target is answered with false, not with an error. The local reference keeps the VM
  // alive while its session is closed.
  Vm_ref vm = pop_vm_by_target(s, r.target);
  if (!vm) return W::reply_bool(false);
  vm->session->close(false);
  return W::reply_bool(true);
}

std::optional<std::string> Ctx::operator()(const W::Plumb_register& r) {
  // The pattern is checked before the lock is taken, so a bad one is refused without touching the
  // rules.
  if (auto bad = check_rule_pattern(r.rule.pattern)) return W::reply_err(*bad);
  s.with_lock([&] { upsert_rule_locked(s, r.rule); });
  return W::reply_ok();
}

std::optional<std::string> Ctx::operator()(const W::Plumb_unregister& r) {
  return W::reply_bool(s.with_lock([&] { return remove_rule_locked(s, r.name); }));
}

std::optional<std::string> Ctx::operator()(const W::Plumb_list&) {
  // Just the handle to the rules is copied under the lock; the reply is built after the lock is
  // released.
  auto rules = s.with_lock([&] { return s.rules; });
  return W::reply_rules(*rules);
}

std::optional<std::string> Ctx::operator()(const W::Plumb_send& r) {
  const std::optional<int> panel = r.panel_id > 0 ? std::optional<int>(r.panel_id) : std::nullopt;
  auto sender = s.with_lock([&] { return s.plumb_sender; });
  // With no sender installed nothing is delivered, and the reply merely tells whether a rule
  // matches the token.
  if (!sender) return W::reply_bool(!match_plumb_rules(s, "", "", r.token).empty());
  auto done = (*sender)(panel, r.token, r.from_tag);
  // A sender that hands back no completion flag counts as delivered right away. With a flag, the
  // reply waits for it to turn true and becomes false after 3 s.
  if (!done) return W::reply_bool(true);
  return wait(plumb_wait_s, [flag = *done](bool timed_out) -> std::optional<std::string> {
    if (flag && flag->load()) return W::reply_bool(true);
    if (timed_out) return W::reply_bool(false);
    return std::nullopt;
  });
}

std::optional<std::string> Ctx::operator()(const W::Proc_spawn& r) {
  if (!s.mux()) return W::reply_err(procs_unavailable_text);
  auto env_fn = s.with_lock([&] { return s.extra_env; });
  Mux::Spawn_options opts;
  // The environment function was copied under the lock and is called outside it, so it may take
  // its time without blocking other users of the server.
  if (env_fn) opts.env = env_fn();
  opts.keep_stdin = r.keep_stdin_open;
  // A blank directory becomes "."; any other is passed on untrimmed.
  const std::string cwd = trim(r.cwd).empty() ? std::string(".") : r.cwd;
  auto spawned = Mux::spawn(*s.mux(), opts, Mux::Background{}, cwd, r.command, r.stdin_bytes);
  if (!spawned) return W::reply_err(spawned.error());
  const int id = int(spawned->summary.id);
  // The process is already running here, and its owner may have stopped meanwhile. Recording the
  // owner and testing that it is live share one hold of the lock, so no stop can slip in between
  // the two.
  const bool orphan = s.with_lock([&] {
    s.procs.insert_or_assign(id, StreamingProc(r.kind));
    // An owner id of zero or less means no owner, so such a job is not tied to the life of any VM.
    if (r.owner_vm <= 0) return false;
    s.proc_owners.insert_or_assign(id, r.owner_vm);
    return !owner_is_live_locked(s, r.owner_vm);
  });
  if (orphan) {
    // Drops the owner record and ends the job. The entry in procs stays, in keeping with the rule
    // that poll_proc_step relies on.
    s.with_lock([&] { s.proc_owners.erase(id); });
    (void)Mux::end_job(*s.mux(), id);
    return W::reply_err(owner_gone_text);
  }
  return W::reply_process(uint32_t(id), uint32_t(spawned->summary.pid));
}

std::optional<std::string> Ctx::operator()(const W::Proc_poll& r) {
  auto answer = [](Poll_step step) -> std::optional<std::string> {
    if (auto* t = std::get_if<Poll_ready>(&step)) return W::reply_bytes(t->table);
    if (auto* e = std::get_if<Poll_error>(&step)) return W::reply_err(e->message);
    return std::nullopt;
  };
  // A wait of zero or less forces the first step, which then answers with a table or an error.
  // That is why Ctx::wait, which starts with an unforced check, is not used here.
  if (auto now = answer(poll_proc_step(s, r.job_id, r.keyword_keys, r.wait_ms <= 0))) return now;
  JanetCtlServer& srv = s;
  const double secs = std::max(r.wait_ms, 1) / 1000.0;
  // The deadline starts after the first step: 2500 ms from now, not from the start of the request.
  // The check copies the id and the key style because the request is gone when it runs.
  conn.pending = PendingReply{Srv_common::wall_now() + secs, [&srv, answer, id = r.job_id, kw = r.keyword_keys](bool timed_out) {
                                return answer(poll_proc_step(srv, id, kw, timed_out));
                              }};
  return std::nullopt;
}

std::optional<std::string> Ctx::operator()(const W::Proc_write& r) {
  if (!s.mux()) return W::reply_err(procs_unavailable_text);
  auto w = Mux::write_stdin(*s.mux(), r.job_id, r.bytes, r.close_stdin);
  return w ? W::reply_bool(true) : W::reply_err(w.error());
}

std::optional<std::string> Ctx::operator()(const W::Proc_stop& r) {
  if (!s.mux()) return W::reply_bool(false);
  const auto sig = r.kill ? mox_sysmon::SysmonSignal::KILL : mox_sysmon::SysmonSignal::TERM;
  // True means the signal call succeeded, not that the process has ended. With no multiplexer the
  // answer is false, where Proc_write gives an error.
  return W::reply_bool(bool(Mux::signal_job(*s.mux(), r.job_id, sig)));
}

std::optional<std::string> Ctx::operator()(const W::Json_decode& r) {
  auto out = r.ndjson ? ndjson_decode_mjval(r.text, r.keyword_keys) : json_decode_mjval(r.text, r.keyword_keys);
  if (!out) return W::reply_err(out.error());
  return W::reply_bytes(*out);
}

std::optional<std::string> Ctx::operator()(const W::Json_encode& r) {
  // Modes 1 and 2 pass the payload as it is to an agent encoder. Every other mode reads it as a
  // marshalled value and turns that into JSON text.
  if (r.mode == 1) return W::reply_bytes(Agent_stream::encode_claude_user_ndjson(r.payload));
  if (r.mode == 2) return W::reply_bytes(Agent_stream::encode_pi_prompt_ndjson(r.payload));
  auto v = rd_mjval_to_json(r.payload, 0);
  if (!v) return W::reply_err(invalid_mjval_text);
  return W::reply_bytes(json_text(v->first));
}

std::optional<std::string> Ctx::operator()(const W::Settings_op& r) {
  auto handler = s.with_lock([&] { return s.settings_handler; });
  if (!handler) return W::reply_err("settings handler not initialized");
  Handler_result res;
  {
    // Settings calls run one at a time under a lock of their own, so the main lock is free while
    // the handler works.
    std::lock_guard g(s.settings_lock);
    res = (*handler)(r.mode, r.key, r.value, r.keyword_keys);
  }
  return res ? W::reply_bytes(*res) : W::reply_err(res.error());
}

// One token per thread, set around a threaded host operation. On a thread that has not set it, as
// when a handler runs inline, it is an empty token that never reports a stop.
thread_local std::stop_token current_host_op_stop;

}  // namespace

std::stop_token host_op_stop_token() { return current_host_op_stop; }

namespace {

bool host_op_threaded(uint8_t sub_op, std::string_view first) {
  // These two run on a thread whatever the first argument is. The ones listed below do so just for
  // a remote host: " Local " is trimmed and lowered to "local" and stays inline, while "build1"
  // with sub_op 4 gets a thread.
  if (sub_op == 9 || sub_op == 13) return true;
  const std::string host = mox_workspace::ascii_lower(trim(first));
  const bool remote = !host.empty() && host != "local";
  return remote && (sub_op == 3 || sub_op == 4 || sub_op == 5 || sub_op == 6 || sub_op == 10 || sub_op == 11 ||
                    sub_op == 12);
}

std::optional<std::string> Ctx::operator()(const W::Host_op& r) {
  auto handler = s.with_lock([&] { return s.host_op_handler; });
  if (!handler) return W::reply_err("host_op handler not initialized");
  auto reply_of = [](const Handler_result& res) { return res ? W::reply_bytes(*res) : W::reply_err(res.error()); };
  // The inline case runs the handler on the calling thread and replies at once, so it has neither
  // a deadline nor a stop token.
  if (!host_op_threaded(r.sub_op, r.a)) return reply_of((*handler)(r.sub_op, r.a, r.b, r.c));
  auto cell = std::make_shared<Result_cell<std::string>>();
  // The request is captured by value, since the thread can outlive both the handler call and the
  // reply.
  auto stop = s.host_ops.start([cell, h = *handler, r, reply_of, wake = s.waker()](std::stop_token token) {
    current_host_op_stop = std::move(token);
    try {
      cell->set(reply_of(h(r.sub_op, r.a, r.b, r.c)));
    } catch (const std::exception& e) {
      cell->set(W::reply_err(e.what()));
    }
    // Cleared so that nothing run later on this thread sees the token of a finished operation.
    current_host_op_stop = {};
    wake();
  });
  if (!stop) return W::reply_err(std::format(host_ops_full_text, host_op_threads_max));
  return wait(host_op_wait_s, [cell, stop = *stop](bool timed_out) mutable -> std::optional<std::string> {
    // The result is looked at before the timeout, so an answer that arrives right at the deadline
    // is still delivered.
    if (auto v = cell->get()) return *v;
    if (timed_out) {
      // What it started ends now (a command with its process group): nobody awaits its answer.
      stop.request_stop();
      return W::reply_err("host_op timeout");
    }
    return std::nullopt;
  });
}

using Acp_ptr = std::shared_ptr<Acp_client::AcpSession>;

std::string acp_table(Acp_client::AcpSession& a) { return W::reply_bytes(build_acp_poll_mjval(Acp_client::poll_snapshot(a))); }

template <class R>
std::string acp_answer(Acp_client::AcpSession& a, const R& r) {
  // The action has run by the time its result is passed in, so the table taken here is a snapshot
  // from after it. A client thus sees the new state without a separate poll.
  return r ? acp_table(a) : W::reply_err(r.error());
}

// One attachment per line: "KIND<TAB>PATH" or a bare path of the kind "auto". The TAB is looked
// for before the line is trimmed, so that a kind followed by nothing but blanks names no file.
std::vector<Acp_client::Attachment> parse_attachments(std::string_view text) {
  std::vector<Acp_client::Attachment> out;
  if (trim(text).empty()) return out;
  std::size_t pos = 0;
  // The bound is inclusive, but the loop ends: the last line sets pos to size + 1. A trailing
  // newline yields one empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (trim(raw).empty()) continue;
    const std::size_t tab = raw.find('\t');
    if (tab == std::string_view::npos) {
      out.push_back({"auto", std::string(trim(raw))});
      continue;
    }
    // "KIND<TAB>/a" gives {KIND, /a}, "<TAB>/a" gives {auto, /a}, and "KIND<TAB>" followed by
    // blanks gives nothing.
    std::string kind(trim(raw.substr(0, tab)));
    const std::string path(trim(raw.substr(tab + 1)));
    if (path.empty()) continue;
    out.push_back({kind.empty() ? std::string("auto") : std::move(kind), path});
  }
  return out;
}

// Takes the session out of both maps before stopping it, so no later request finds it by id. The
// caller's shared pointer must stay alive through the call, as it may be the last one.
void forget_acp(JanetCtlServer& s, int id, const Acp_ptr& a) {
  s.with_lock([&] {
    s.acps.erase(id);
    s.acp_owners.erase(id);
  });
  Acp_client::stop(*a);
}

std::optional<std::string> Ctx::operator()(const W::Acp_op& r) {
  // This range check lets the switch below end in a default: 1 and 8 return before it and 2 to 7
  // have cases, which leaves 9.
  if (r.sub_op < 1 || r.sub_op > 9) return W::reply_err("unknown Acp_op sub_op");
  if (r.sub_op == 1) {
    if (!s.mux()) return W::reply_err(procs_unavailable_text);
    // For a start there is no session id yet, so this field carries the wait in milliseconds;
    // negative values count as 0.
    const int wait_ms = std::max(r.acp_id, 0);
    Acp_client::Start_options o;
    auto env_fn = s.with_lock([&] { return s.extra_env; });
    if (env_fn) o.env = env_fn();
    o.cwd = trim(r.b).empty() ? std::string(".") : r.b;
    // "RESUME-ID", then NUL and the auto-approve word, then NUL and the id of the calling VM.
    std::vector<std::string_view> parts;
    // "abc", NUL, "1", NUL, "7" splits into three parts: resume id abc, auto-approve on, owner 7.
    // Even an empty text yields one part, so parts[0] below is valid.
    for (std::string_view rest = r.c;;) {
      const std::size_t nul = rest.find('\0');
      parts.push_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    o.session_id = std::string(parts[0]);
    if (parts.size() > 1) {
      const std::string_view word = trim(parts[1]);
      o.auto_approve = word == "1" || word == "true";
    }
    // A missing or unreadable id becomes 0, which means no owner.
    const int owner = parts.size() > 2 ? static_cast<int>(parse_int_text(trim(parts[2])).value_or(0)) : 0;
    // The id is needed before the start and is used up even if the start fails, so ids can have
    // gaps.
    o.acp_id = s.with_lock([&] { return s.next_acp_id++; });
    auto started = Acp_client::start(o, *s.mux(), r.a);
    if (!started) return W::reply_err(started.error());
    Acp_ptr a = *started;
    const int id = o.acp_id;
    // Same pattern as in Proc_spawn: the owner may have stopped during the start, so it is
    // recorded and tested under one hold of the lock.
    const bool orphan = s.with_lock([&] {
      s.acps.insert_or_assign(id, a);
      if (owner <= 0) return false;
      s.acp_owners.insert_or_assign(id, owner);
      return !owner_is_live_locked(s, owner);
    });
    if (orphan) {
      forget_acp(s, id, a);
      return W::reply_err("the VM that started the ACP session has stopped");
    }
    JanetCtlServer& srv = s;
    // Tests ready first, then an error, then an early exit. Each failure, the timeout included,
    // forgets and stops the session, so the client has nothing left to stop.
    return wait(wait_ms / 1000.0, [&srv, a, id, wait_ms](bool timed_out) -> std::optional<std::string> {
      // What the agent says before its session is ready stays for the table this call answers.
      const auto st = Acp_client::start_state(*a);
      if (st.ready) return W::reply_bytes(build_acp_poll_mjval(Acp_client::poll_snapshot(*a)));
      if (st.error) {
        forget_acp(srv, id, a);
        return W::reply_err(*st.error);
      }
      if (!st.running) {
        forget_acp(srv, id, a);
        return W::reply_err("ACP server exited before ready");
      }
      // A wait of 0 answers on the first check with the state as it stands; the session is kept
      // and can be polled until it is ready.
      if (wait_ms == 0) return W::reply_bytes(build_acp_poll_mjval(Acp_client::poll_snapshot(*a)));
      if (timed_out) {
        forget_acp(srv, id, a);
        return W::reply_err("ACP initialize/session handshake timed out");
      }
      return std::nullopt;
    });
  }
  if (r.sub_op == 8) {
    // Finding and erasing happen under one hold of the lock, so of two stops for the same id one
    // gets the session and the other gets false. The session is stopped after the lock is
    // released.
    Acp_ptr a = s.with_lock([&]() -> Acp_ptr {
      auto it = s.acps.find(r.acp_id);
      if (it == s.acps.end()) return nullptr;
      Acp_ptr out = it->second;
      s.acps.erase(it);
      s.acp_owners.erase(r.acp_id);
      return out;
    });
    if (a) Acp_client::stop(*a);
    std::string b;
    W::mj_put_bool(b, a != nullptr);
    return W::reply_bytes(b);
  }
  // The copied pointer keeps the session alive for this request even if it is erased from the map
  // meanwhile.
  Acp_ptr a = s.with_lock([&]() -> Acp_ptr {
    auto it = s.acps.find(r.acp_id);
    return it == s.acps.end() ? nullptr : it->second;
  });
  if (!a) return W::reply_err("unknown ACP session");
  switch (r.sub_op) {
    case 2:
      return acp_answer(*a, Acp_client::prompt(*a, r.a, parse_attachments(r.b)));
    case 3: {
      // Text that is no number means 100 ms. The clamp comes before the cast to int: 3000000000
      // becomes 2147483647 instead of wrapping to a negative wait.
      const int wait_ms = static_cast<int>(std::clamp<int64_t>(parse_int_text(trim(r.a)).value_or(100), INT32_MIN, INT32_MAX));
      auto check = [a, wait_ms](bool timed_out) -> std::optional<std::string> {
        // The second argument is true at the deadline or when no wait was asked for; otherwise a
        // step without a snapshot keeps the request parked.
        auto snap = Acp_client::step(*a, timed_out || wait_ms <= 0);
        if (!snap) return std::nullopt;
        return W::reply_bytes(build_acp_poll_mjval(*snap));
      };
      if (auto now = check(false)) return now;
      conn.pending = PendingReply{Srv_common::wall_now() + std::max(wait_ms, 1) / 1000.0, check};
      return std::nullopt;
    }
    case 4:
      return acp_answer(*a, Acp_client::respond_permission(*a, r.a, r.b));
    case 5:
      return acp_answer(*a, Acp_client::set_mode(*a, r.a));
    case 6:
      return acp_answer(*a, Acp_client::set_config_option(*a, r.a, r.b));
    case 7:
      return acp_answer(*a, Acp_client::cancel(*a));
    default: {
      // Accepts "yes" and any letter case, unlike the word given at the start of a session. Any
      // other text turns auto-approve off.
      const std::string word = mox_workspace::ascii_lower(trim(r.a));
      Acp_client::set_auto_approve(*a, word == "1" || word == "true" || word == "yes");
      return acp_table(*a);
    }
  }
}

std::optional<std::string> Ctx::operator()(const W::Sys_source& r) {
  const std::string text = Sys_scripts::load(std::nullopt, s.root(), r.name);
  std::string b;
  // Nil stands for an empty result, so a caller cannot tell a source that is empty from one that
  // was not found.
  if (text.empty()) W::mj_put_nil(b);
  else W::mj_put_str(b, text);
  return W::reply_bytes(b);
}

// The parser's updates of one delta folded into the poll table: texts joined, the last session
// id, activity and turn end that any update carries, the parser's running figures.
void fold_agent_updates(Agent_stream::AgentStream& a, std::string_view root, int64_t lost, bool flush,
                        std::string_view delta, Proc_poll_fields& f) {
  std::vector<Agent_stream::AgentStreamUpdate> ups;
  // The parser is told of lost output before it is fed the text behind the gap; the other order
  // would join the two sides as if they were adjacent.
  if (lost > 0) ups.push_back(Agent_stream::skip_gap(a, lost));
  for (auto& u : Agent_stream::feed_chunk(a, root, delta, flush)) ups.push_back(std::move(u));
  f.model = a.model;
  f.tool_count = a.tool_count;
  f.subagents = a.subagents;
  f.usage = a.usage;
  // Three states: no turn ended, or one ended with the flag false or true. A plain bool could not
  // tell the first two apart.
  std::optional<bool> turn;
  for (auto& u : ups) {
    // Texts add up across the updates, while the fields below are overwritten, so the last update
    // that carries one wins.
    f.text_delta += u.text;
    if (u.activity) f.activity = std::move(u.activity);
    if (u.session_id) f.session_id = std::move(u.session_id);
    if (u.model) f.model = std::move(u.model);
    if (u.usage) f.usage = u.usage;
    if (u.turn_done) turn = u.turn_done;
  }
  if (!ups.empty()) {
    // The last update's own figures replace those read from the parser above, which may already
    // have been reset for the next turn.
    f.tool_count = ups.back().tool_count;
    f.subagents = ups.back().subagents();
  }
  // The parser has already reset its per-turn state after the element that ended the turn.
  if (turn) f.turn_done = Turn_end{*turn, *turn ? 1 : 0};
}

}  // namespace

// Reads from the stored offset, advances it, then interprets the text by kind. A job that has
// exited gets a table on every successful step, even with no new text, so a client can still learn
// the exit code.
Poll_step poll_proc_step(JanetCtlServer& s, int job_id, bool keyword_keys, bool force) {
  // Entries stay until the server ends and only the service thread steps them, so the record
  // can be used outside the lock.
  StreamingProc* p = s.with_lock([&]() -> StreamingProc* {
    auto it = s.procs.find(job_id);
    return it == s.procs.end() ? nullptr : &it->second;
  });
  if (!p) return Poll_error{std::format("unknown streaming proc #{}", job_id)};
  if (!s.mux()) return Poll_error{std::string(procs_unavailable_text)};
  auto d = Mux::read_job_delta(*s.mux(), job_id, p->offset);
  if (!d) return Poll_error{d.error()};
  const bool running = !d->summary.exit_code;
  if (d->text.empty() && running && !force) return Poll_wait{};
  // Output that was dropped before it could be read: with offset 1000 and a delta that starts at
  // 1500, 500 are lost.
  const int64_t lost = d->start - p->offset;
  // Advanced before the kinds are handled, even if this step ends in a wait. Text without a
  // visible result must therefore be kept in the record or its parser, because it is not read
  // again.
  p->offset = d->next;
  Proc_poll_fields f;
  f.job_id = job_id;
  f.os_pid = d->summary.pid;
  f.running = running;
  f.exit_code = d->summary.exit_code;
  f.raw_delta = d->text;
  switch (p->kind) {
    case Stream_kind::Lines: {
      // While the job runs, an unfinished last line is carried over in pending: "a<LF>b" reports
      // "a" and keeps "b". After the exit the first argument is true, so the rest is not held back
      // for more output.
      auto split = split_complete_lines(!running, p->pending, d->text);
      p->pending = std::move(split.pending);
      f.lines = std::move(split.lines);
      for (const auto& l : f.lines) f.text_delta += l + "\n";
      break;
    }
    case Stream_kind::Ndjson:
      f.events = decode_ndjson_chunk(*p, !running, keyword_keys, d->text);
      f.text_delta = d->text;
      break;
    case Stream_kind::Agent:
      // Without a parser an Agent stream is passed through as raw text.
      if (p->agent) {
        fold_agent_updates(*p->agent, s.root(), lost, !running, d->text, f);
        break;
      }
      [[fallthrough]];
    case Stream_kind::Raw:
      f.text_delta = d->text;
      break;
  }
  // New text may bring nothing to report, such as half a line. The step then waits, unless forced
  // or the job has ended. A change of model, usage, tool count or subagents alone does not end the
  // wait; the next table carries it.
  if (!d->text.empty() && f.text_delta.empty() && f.events.empty() && f.lines.empty() && !f.activity &&
      !f.session_id && !f.turn_done && running && !force)
    return Poll_wait{};
  return Poll_ready{build_proc_poll_mjval(f)};
}

// Cuts a long error down for a one-line reply: a blank line, then "  error: x", then a trace gives
// "error: x".
std::string first_error_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = trim(text.substr(start, lf - start));
    if (!line.empty()) return std::string(line);
    start = lf + 1;
  }
  return std::string(trim(text));
}

std::optional<std::string> handle_ctl_req(JanetCtlServer& s, CtlConn& conn, std::string_view payload) {
  // The clock is read before decoding, so deadlines set through wait count from the arrival of the
  // payload here.
  Ctx ctx{s, conn, Srv_common::wall_now()};
  auto req = W::decode_request(payload);
  if (!req) return W::reply_err(req.error());
  // The visit needs an overload of Ctx for each request type, so a new type without a handler does
  // not compile. The decoded request dies on return, and parked checks must not refer to it.
  return std::visit(ctx, *req);
}

}  // namespace Janet_ctl
