/*
 * Turns the multiplexer's records into bytes and back through matched add_ and rd_ functions. A
 * writer appends fields in a fixed order, and its reader consumes the same order through a
 * Field_reader, which remembers a failure so that it is checked once, at the end. Small records
 * nest in larger ones: a session holds panels and job summaries, a panel holds keyed outputs, and
 * an event holds an output mode and perhaps an output. No field names or versions are written, so
 * a change to a field's order or width must be made in both halves of a pair. The digests hash
 * these same bytes.
 */
#include "mox_node_srv/mux/records.hpp"

#include <type_traits>

#include "mox_node_srv/panel_ipc/canvas_bin.hpp"
#include "mox_node_srv/srv_common/frame.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_proto/field_reader.hpp"

namespace Mux {

namespace {

namespace L = mox_workspace::Layout;
using Mox_proto::Read;

// i32 fields carry the low 32 bits of the value.
void add_i32v(std::string& out, std::int64_t v) {
  // The step through uint32 keeps the bit pattern: 4294967295 becomes -1, and -1 stays -1.
  Mox_proto::add_i32(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}
void add_bool(std::string& out, bool v) { Mox_proto::add_u8(out, v ? 1 : 0); }

using In = Mox_proto::Field_reader;

// Reads n items with one reader function, stopping at the first that fails. Callers pass the count
// as in.u16() or in.u32(), which is evaluated before the body runs, so the count is consumed ahead
// of the items.
template <class T, class F>
std::vector<T> take_list(In& in, std::int64_t n, F read) {
  // Nothing is reserved from n, because the count comes from the input: a claimed four billion
  // items with three present costs three items, not a huge allocation.
  std::vector<T> out;
  for (std::int64_t i = 0; i < n && in.ok(); ++i) {
    auto v = in.take(read);
    // A failed take still yields a value, so ok() is checked again before the item is kept.
    if (in.ok()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Fails only when the byte is missing; the value itself is mapped by decode_place. The matching
// write is Panel_ipc::encode_place, called directly in add_persisted_panel.
Rd<PanelPlace> rd_place(std::string_view b, std::size_t off) {
  auto r = Mox_proto::rd_u8(b, off);
  if (!r) return std::nullopt;
  return Read<PanelPlace>{Panel_ipc::decode_place(r->value), r->next};
}

// The tag is the variant's index, so the order of TrackWidth's alternatives is part of the format
// and must agree with the cases in rd_width. Only Custom has a payload: Half is the single byte 1,
// while Custom is the byte 4 followed by an eight-byte double, nine bytes in all.
void add_width(std::string& out, const TrackWidth& w) {
  Mox_proto::add_u8(out, static_cast<std::int64_t>(w.index()));
  if (auto c = std::get_if<L::Custom>(&w)) Mox_proto::add_f64(out, c->px);
}

Rd<TrackWidth> rd_width(std::string_view b, std::size_t off) {
  auto k = Mox_proto::rd_u8(b, off);
  if (!k) return std::nullopt;
  switch (k->value) {
    case 0: return Read<TrackWidth>{L::Third{}, k->next};
    case 1: return Read<TrackWidth>{L::Half{}, k->next};
    case 2: return Read<TrackWidth>{L::TwoThirds{}, k->next};
    case 3: return Read<TrackWidth>{L::Full{}, k->next};
    case 4: {
      auto px = Mox_proto::rd_f64(b, k->next);
      if (!px) return std::nullopt;
      return Read<TrackWidth>{L::Custom{px->value}, px->next};
    }
    // An unknown tag is refused rather than replaced by a default, since its payload length is
    // unknown and the fields after it could not be located.
    default: return std::nullopt;
  }
}

void add_accent(std::string& out, PanelAccent a) { Mox_proto::add_u8(out, Panel_ipc::encode_accent(a)); }

Rd<PanelAccent> rd_accent(std::string_view b, std::size_t off) {
  auto r = Mox_proto::rd_u8(b, off);
  if (!r) return std::nullopt;
  return Read<PanelAccent>{Panel_ipc::decode_accent(r->value), r->next};
}

void add_body_mode(std::string& out, PanelMode m) { Mox_proto::add_u8(out, Panel_ipc::encode_mode(m)); }

// Unlike the panel IPC mapping, a stored body of unknown mode is shown as monospaced text.
Rd<PanelMode> rd_body_mode(std::string_view b, std::size_t off) {
  auto r = Mox_proto::rd_u8(b, off);
  if (!r) return std::nullopt;
  // A stored byte of 7 gives Mono and reading goes on at the next field, so an odd mode does not
  // cost the whole panel.
  PanelMode m = r->value == 0 ? PanelMode::Prose : r->value == 2 ? PanelMode::Dir : PanelMode::Mono;
  return Read<PanelMode>{m, r->next};
}

// Both lists carry their own count. Each canvas is encoded separately and stored as a
// length-prefixed blob, which lets a reader step over one without understanding it.
void add_inline_output(std::string& out, const CellOutput& o) {
  add_i32v(out, o.status);
  Mox_proto::add_u32(out, o.exec_count);
  Mox_proto::add_u32(out, static_cast<std::int64_t>(o.lines.size()));
  for (const auto& l : o.lines) Mox_proto::add_str32(out, l);
  Mox_proto::add_u32(out, static_cast<std::int64_t>(o.canvases.size()));
  for (const auto& c : o.canvases) Mox_proto::add_str32(out, Panel_ipc::encode_canvas_bin(c));
}

Rd<CellOutput> rd_inline_output(std::string_view b, std::size_t off) {
  In in(b, off);
  CellOutput o;
  o.status = in.i32();
  o.exec_count = in.u32();
  o.lines = take_list<std::string>(in, in.u32(), Mox_proto::rd_str32);
  // Blobs are read as plain strings first, so the offset moves past all of them whatever their
  // content.
  auto blobs = take_list<std::string>(in, in.u32(), Mox_proto::rd_str32);
  // A blob that does not decode is dropped without failing the record: of three blobs with a bad
  // second one, the first and third remain, in order. The result can therefore hold fewer canvases
  // than the stored count.
  for (const auto& s : blobs)
    if (auto c = Panel_ipc::decode_canvas_bin(s)) o.canvases.push_back(std::move(*c));
  return in.done(std::move(o));
}

void add_opt_inline_output(std::string& out, const std::optional<CellOutput>& o) {
  Srv_common::add_opt(add_inline_output, out, o);
}

Rd<std::optional<CellOutput>> rd_opt_inline_output(std::string_view b, std::size_t off) {
  return Srv_common::rd_opt(rd_inline_output, b, off);
}

// Reads one entry of a panel's outputs: the key, then the output, as the loop at the end of
// add_persisted_panel writes them.
Rd<std::pair<std::int64_t, CellOutput>> rd_pair(std::string_view b, std::size_t off) {
  In in(b, off);
  std::int64_t key = in.u32();
  auto o = in.take(rd_inline_output);
  return in.done(std::pair{key, std::move(o)});
}

// The field order here is mirrored line by line in rd_persisted_panel and also feeds both digests,
// so changing it breaks stored panels and alters every digest.
void add_persisted_panel(std::string& out, const MuxPersistedPanel& p) {
  Mox_proto::add_u32(out, p.id);
  Panel_ipc::encode_place(out, p.place);
  add_width(out, p.width);
  Mox_proto::add_str32(out, p.title);
  Mox_proto::add_str32(out, p.badge);
  add_accent(out, p.accent);
  add_body_mode(out, p.mode);
  Mox_proto::add_str32(out, p.tag);
  Mox_proto::add_str32(out, p.body);
  add_bool(out, p.dirty);
  Mox_proto::add_u32(out, p.caret);
  add_bool(out, p.busy);
  // The number of outputs is a 16-bit field, unlike the 32-bit counts inside an inline output;
  // rd_persisted_panel reads it with u16.
  Mox_proto::add_u16(out, static_cast<std::int64_t>(p.outputs.size()));
  for (const auto& [key, o] : p.outputs) {
    Mox_proto::add_u32(out, key);
    add_inline_output(out, o);
  }
}

Rd<MuxPersistedPanel> rd_persisted_panel(std::string_view b, std::size_t off) {
  In in(b, off);
  MuxPersistedPanel p;
  p.id = in.u32();
  p.place = in.take(rd_place);
  p.width = in.take(rd_width);
  p.title = in.str();
  p.badge = in.str();
  p.accent = in.take(rd_accent);
  p.mode = in.take(rd_body_mode);
  p.tag = in.str();
  p.body = in.str();
  p.dirty = in.flag();
  p.caret = in.u32();
  p.busy = in.flag();
  p.outputs = take_list<std::pair<std::int64_t, CellOutput>>(in, in.u16(), rd_pair);
  return in.done(std::move(p));
}

// Hashes the encoded panel, so every encoded field counts: moving the caret or flipping busy gives
// a new digest even when the body is the same.
std::string persisted_panel_digest(const MuxPersistedPanel& p) {
  std::string buf;
  // Only a size hint: the body plus some room for the other fields. Long titles or many outputs
  // simply make the buffer grow.
  buf.reserve(p.body.size() + 256);
  add_persisted_panel(buf, p);
  return Srv_common::blake3_hex(16, buf);
}

// Hashes the panels' encodings back to back with no count between them. The order matters: the
// same panels listed in another order give another digest. An empty list hashes zero bytes.
std::string persisted_panels_digest(const std::vector<MuxPersistedPanel>& ps) {
  std::string buf;
  buf.reserve(512);
  for (const auto& p : ps) add_persisted_panel(buf, p);
  return Srv_common::blake3_hex(16, buf);
}

// Unlike the add_ functions this builds a whole message, starting with the opcode. Panels come
// before jobs, each list behind a 16-bit count.
std::string encode_session(const MuxSession& s) {
  std::string out;
  Mox_proto::add_u8(out, op_session);
  add_bool(out, s.has_session);
  Mox_proto::add_u32(out, s.rev);
  Mox_proto::add_u16(out, static_cast<std::int64_t>(s.panels.size()));
  for (const auto& p : s.panels) add_persisted_panel(out, p);
  Mox_proto::add_u16(out, static_cast<std::int64_t>(s.jobs.size()));
  for (const auto& j : s.jobs) add_job_summary(out, j);
  return out;
}

// For a buffer straight from encode_session, off is 1, just past the opcode. One bad panel or job
// fails the whole session, so a caller never gets a partial one.
std::optional<MuxSession> decode_session(std::string_view b, std::size_t off) {
  In in(b, off);
  MuxSession s;
  s.has_session = in.flag();
  s.rev = in.u32();
  s.panels = take_list<MuxPersistedPanel>(in, in.u16(), rd_persisted_panel);
  s.jobs = take_list<MuxJobSummary>(in, in.u16(), rd_job_summary);
  if (!in.ok()) return std::nullopt;
  return s;
}

// The tag is the variant's index, 0 to 3. Background matches no branch below and is that tag
// alone, while Cell adds three u32 fields for 13 bytes in total.
void add_output_mode(std::string& out, const MuxOutputMode& m) {
  Mox_proto::add_u8(out, static_cast<std::int64_t>(m.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Cell>) {
          Mox_proto::add_u32(out, v.panel_id);
          Mox_proto::add_u32(out, v.anchor_id);
          Mox_proto::add_u32(out, v.run);
        } else if constexpr (std::is_same_v<T, Append>) {
          Mox_proto::add_str32(out, v.title);
          Mox_proto::add_str32(out, v.header);
        } else if constexpr (std::is_same_v<T, Replace_span>) {
          Mox_proto::add_u32(out, v.panel_id);
          Mox_proto::add_u32(out, v.start);
          Mox_proto::add_u32(out, v.end);
        }
      },
      m);
}

// The case numbers repeat the order of alternatives in MuxOutputMode. A tag above 3 marks the
// reader as failed, so the default Background held in m is not returned as if it had been read.
Rd<MuxOutputMode> rd_output_mode(std::string_view b, std::size_t off) {
  In in(b, off);
  MuxOutputMode m;
  switch (in.u8()) {
    case 0: m = Background{}; break;
    case 1: {
      Cell c;
      c.panel_id = in.u32();
      c.anchor_id = in.u32();
      c.run = in.u32();
      m = c;
      break;
    }
    case 2: {
      Append a;
      a.title = in.str();
      a.header = in.str();
      m = std::move(a);
      break;
    }
    case 3: {
      Replace_span r;
      r.panel_id = in.u32();
      r.start = in.u32();
      r.end = in.u32();
      m = r;
      break;
    }
    default: in.fail();
  }
  return in.done(std::move(m));
}

void add_job_summary(std::string& out, const MuxJobSummary& s) {
  Mox_proto::add_u32(out, s.id);
  add_i32v(out, s.pid);
  Mox_proto::add_str32(out, s.label);
  Mox_proto::add_str32(out, s.command);
  Mox_proto::add_str32(out, s.cwd);
  Mox_proto::add_u32(out, s.panel_id);
  Mox_proto::add_u32(out, s.anchor_id);
  // The flag keeps "no exit code" apart from exit code 0: an absent code is written as flag 0 and
  // value 0, a real zero as flag 1 and value 0.
  add_bool(out, s.exit_code.has_value());
  add_i32v(out, s.exit_code.value_or(0));
  Mox_proto::add_f64(out, s.started_at);
  Mox_proto::add_f64(out, s.elapsed);
  Mox_proto::add_i64(out, s.out_bytes);
  Mox_proto::add_u32(out, s.seq);
}

Rd<MuxJobSummary> rd_job_summary(std::string_view b, std::size_t off) {
  In in(b, off);
  MuxJobSummary s;
  s.id = in.u32();
  s.pid = in.i32();
  s.label = in.str();
  s.command = in.str();
  s.cwd = in.str();
  s.panel_id = in.u32();
  s.anchor_id = in.u32();
  bool present = in.flag();
  // The value is read even when the flag is clear, because the writer always emits it; skipping it
  // would shift started_at and everything after it by four bytes.
  std::int64_t code = in.i32();
  if (present) s.exit_code = code;
  s.started_at = in.f64();
  s.elapsed = in.f64();
  s.out_bytes = in.i64();
  s.seq = in.u32();
  return in.done(std::move(s));
}

// Tags are the variant's index plus one, so Job_started is 1 and 0 is no event. The revision
// follows the tag in all three kinds.
void add_event(std::string& out, const MuxEvent& e) {
  Mox_proto::add_u8(out, static_cast<std::int64_t>(e.index()) + 1);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        Mox_proto::add_u32(out, v.rev);
        if constexpr (std::is_same_v<T, Job_started>) {
          add_job_summary(out, v.summary);
        } else {
          Mox_proto::add_u32(out, v.job_id);
          add_output_mode(out, v.mode);
          // Only an exit carries this field, and it sits between the mode and the text; rd_event
          // reads it at the same place in case 3.
          if constexpr (std::is_same_v<T, Job_exited>) add_i32v(out, v.exit_code);
          Mox_proto::add_str32(out, v.text);
          add_opt_inline_output(out, v.output);
        }
      },
      e);
}

Rd<MuxEvent> rd_event(std::string_view b, std::size_t off) {
  In in(b, off);
  MuxEvent e;
  switch (in.u8()) {
    case 1: {
      Job_started s;
      s.rev = in.u32();
      s.summary = in.take(rd_job_summary);
      e = std::move(s);
      break;
    }
    case 2: {
      Job_output o;
      o.rev = in.u32();
      o.job_id = in.u32();
      o.mode = in.take(rd_output_mode);
      o.text = in.str();
      o.output = in.take(rd_opt_inline_output);
      e = std::move(o);
      break;
    }
    case 3: {
      Job_exited x;
      x.rev = in.u32();
      x.job_id = in.u32();
      x.mode = in.take(rd_output_mode);
      x.exit_code = in.i32();
      x.text = in.str();
      x.output = in.take(rd_opt_inline_output);
      e = std::move(x);
      break;
    }
    default: in.fail();
  }
  return in.done(std::move(e));
}

// Works because every alternative of MuxEvent has a rev member; a new kind without one would not
// compile. poll_events relies on it to find where a caller left off.
std::int64_t ev_rev(const MuxEvent& e) {
  return std::visit([](const auto& v) { return v.rev; }, e);
}

void add_daemon_info(std::string& out, const MuxDaemonInfo& d) {
  Mox_proto::add_str32(out, d.build_id);
  Mox_proto::add_str32(out, d.self_exe);
  Mox_proto::add_str32(out, d.os);
  Mox_proto::add_str32(out, d.arch);
  add_i32v(out, d.pid);
  Mox_proto::add_u32(out, d.running_jobs);
  Mox_proto::add_u32(out, d.total_jobs);
  Mox_proto::add_u32(out, d.persisted_panels);
  add_bool(out, d.can_hot_exec);
}

Rd<MuxDaemonInfo> rd_daemon_info(std::string_view b, std::size_t off) {
  In in(b, off);
  MuxDaemonInfo d;
  d.build_id = in.str();
  d.self_exe = in.str();
  d.os = in.str();
  d.arch = in.str();
  d.pid = in.i32();
  d.running_jobs = in.u32();
  d.total_jobs = in.u32();
  d.persisted_panels = in.u32();
  d.can_hot_exec = in.flag();
  return in.done(std::move(d));
}

// Tags run from 1 to 4. Connect and disconnect consist of the tag and the connection id alone, so
// they fall through both branches.
void add_ui_up(std::string& out, const MuxUiUp& u) {
  Mox_proto::add_u8(out, static_cast<std::int64_t>(u.index()) + 1);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        Mox_proto::add_u32(out, v.conn_id);
        if constexpr (std::is_same_v<T, Ui_request>) {
          Mox_proto::add_str32(out, v.bytes);
        } else if constexpr (std::is_same_v<T, Ui_frame>) {
          Mox_proto::add_u32(out, v.panel_id);
          Mox_proto::add_u32(out, v.width);
          Mox_proto::add_u32(out, v.height);
          Mox_proto::add_str32(out, v.payload);
        }
      },
      u);
}

Rd<MuxUiUp> rd_ui_up(std::string_view b, std::size_t off) {
  In in(b, off);
  MuxUiUp u;
  switch (in.u8()) {
    case 1: u = Ui_connected{in.u32()}; break;
    case 2: {
      Ui_request r;
      r.conn_id = in.u32();
      r.bytes = in.str();
      u = std::move(r);
      break;
    }
    case 3: u = Ui_disconnected{in.u32()}; break;
    case 4: {
      Ui_frame f;
      f.conn_id = in.u32();
      f.panel_id = in.u32();
      f.width = in.u32();
      f.height = in.u32();
      f.payload = in.str();
      u = std::move(f);
      break;
    }
    default: in.fail();
  }
  return in.done(std::move(u));
}

void add_ui_down(std::string& out, const MuxUiDown& d) {
  Mox_proto::add_u8(out, static_cast<std::int64_t>(d.index()) + 1);
  if (auto m = std::get_if<Ui_message>(&d)) {
    Mox_proto::add_u32(out, m->conn_id);
    Mox_proto::add_str32(out, m->bytes);
    return;
  }
  // With two alternatives, whatever is not a Ui_message must be a Ui_input. A third alternative
  // would make this std::get throw, so it would need its own branch first.
  const auto& i = std::get<Ui_input>(d);
  Mox_proto::add_u32(out, i.conn_id);
  const auto& e = i.event;
  // The eight event fields go out as i32 in exactly this order, making an input 37 bytes: one for
  // the tag, four for the connection and 32 for the event.
  for (int v : {e.kind, e.code, e.x, e.y, e.dx, e.dy, e.buttons, e.mods}) Mox_proto::add_i32(out, v);
}

Rd<MuxUiDown> rd_ui_down(std::string_view b, std::size_t off) {
  In in(b, off);
  MuxUiDown d;
  switch (in.u8()) {
    case 1: {
      Ui_message m;
      m.conn_id = in.u32();
      m.bytes = in.str();
      d = std::move(m);
      break;
    }
    case 2: {
      Ui_input i;
      i.conn_id = in.u32();
      auto& e = i.event;
      // Fills the fields through pointers listed in the writer's order; the two lists must be
      // changed together, as all eight are ints and a swap would still compile.
      for (int* f : {&e.kind, &e.code, &e.x, &e.y, &e.dx, &e.dy, &e.buttons, &e.mods})
        *f = static_cast<int>(in.i32());
      d = i;
      break;
    }
    default: in.fail();
  }
  return in.done(std::move(d));
}

const Codec& codec() {
  // Initialised by position, so the entries must follow the field order of Codec. Each entry has
  // its own function type, so two swapped entries do not compile. The table is built once, on the
  // first call, and shared by reference.
  static const Codec c{add_persisted_panel, rd_persisted_panel, add_inline_output, rd_inline_output,
                       add_output_mode,     rd_output_mode,     add_job_summary,   rd_job_summary,
                       add_event,           rd_event,           add_daemon_info,   rd_daemon_info,
                       add_ui_up,           rd_ui_up,           add_ui_down,       rd_ui_down,
                       encode_session,      decode_session,     persisted_panel_digest,
                       persisted_panels_digest};
  return c;
}

}  // namespace Mux
