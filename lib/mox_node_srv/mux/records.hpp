/*
 * Defines the value types exchanged by the multiplexer, the functions that encode and decode them,
 * and a Codec table of pointers to the main ones. The variants take their wire tag from the
 * position of the alternative, so alternatives may be added at the end but not reordered. Most
 * numbers are held as int64 yet travel in narrower fields, and a value outside the field's range
 * does not come back unchanged. Equality is member by member for each record.
 */
#pragma once
// The multiplexer's records: panel side (enumerations, inline output, persisted panel, session)
// and job side (output mode, job summary, events, daemon status, bridge frames). Each record is
// its fields concatenated little-endian with no framing; writers append and never fail, readers
// answer (value, next offset) or nothing and never read past their bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mox_native_core/shm_chan.hpp"
#include "mox_node_srv/panel_ipc/enums.hpp"
#include "mox_node_srv/panel_ipc/request.hpp"
#include "mox_proto/wire.hpp"

namespace Mux {

using Panel_ipc::CellOutput;
using Panel_ipc::PanelAccent;
using Panel_ipc::PanelMode;
using Panel_ipc::PanelPlace;
using Panel_ipc::TrackWidth;

// What a reader returns: the value with the offset just past it, or nothing. A caller chains
// readers by passing that next offset on.
template <class T>
using Rd = std::optional<Mox_proto::Read<T>>;

// One panel as it is stored, with its text, its editing state and the outputs attached to it. The
// defaults describe an empty monospaced panel on the right at half width.
struct MuxPersistedPanel {
  std::int64_t id = 0;
  PanelPlace place = PanelPlace::Right;
  TrackWidth width = mox_workspace::Layout::Half{};
  std::string title;
  std::string badge;
  PanelAccent accent = PanelAccent::Neutral;
  PanelMode mode = PanelMode::Mono;
  std::string tag;
  std::string body;
  bool dirty = false;
  std::int64_t caret = 0;
  bool busy = false;
  // The codec neither sorts nor checks this list; it writes and reads the order it finds. Whoever
  // fills it keeps the order, or equal panels would compare unequal and get different digests.
  std::vector<std::pair<std::int64_t, CellOutput>> outputs;  // sorted by key
  friend bool operator==(const MuxPersistedPanel&, const MuxPersistedPanel&) = default;
};

// A snapshot of one job, filled by summary_of_job. Two snapshots of a running job can differ in
// elapsed alone and then compare unequal.
struct MuxJobSummary {
  std::int64_t id = 0;
  std::int64_t pid = 0;
  std::string label;
  std::string command;
  std::string cwd;
  // Both ids are 0 when the job's output goes to the background or is appended; for a replaced
  // span only the panel is set and the anchor is 0.
  std::int64_t panel_id = 0;
  std::int64_t anchor_id = 0;
  // Empty until the job has an exit code, which differs from an exit code of 0.
  std::optional<std::int64_t> exit_code;
  double started_at = 0;
  // Counted up to the job's end, or up to the moment of the snapshot while it runs, and never
  // negative.
  double elapsed = 0;
  // Written as a full 64-bit field, so totals past 4 GiB survive the trip.
  std::int64_t out_bytes = 0;
  std::int64_t seq = 0;
  friend bool operator==(const MuxJobSummary&, const MuxJobSummary&) = default;
};

// The complete state sent in one reply: the panels, the job summaries and the revision they go
// with.
struct MuxSession {
  bool has_session = false;
  std::int64_t rev = 0;
  std::vector<MuxPersistedPanel> panels;
  std::vector<MuxJobSummary> jobs;
  friend bool operator==(const MuxSession&, const MuxSession&) = default;
};

// The first alternative of MuxOutputMode, hence its tag 0 and its default value. It names no
// panel.
struct Background {
  friend bool operator==(const Background&, const Background&) = default;
};
// Output addressed to a panel and an anchor within it; the only mode for which
// panel_anchor_of_mode gives both ids.
struct Cell {
  std::int64_t panel_id = 0;
  std::int64_t anchor_id = 0;
  std::int64_t run = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};
// Carries text rather than a panel id, so a summary of such a job reports panel 0.
struct Append {
  std::string title;
  std::string header;
  friend bool operator==(const Append&, const Append&) = default;
};
// Names a range in one panel. The codec does not check that start comes before end.
struct Replace_span {
  std::int64_t panel_id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const Replace_span&, const Replace_span&) = default;
};
using MuxOutputMode = std::variant<Background, Cell, Append, Replace_span>;

// The only event that carries a whole job summary; the other two refer to the job by id.
struct Job_started {
  std::int64_t rev = 0;
  MuxJobSummary summary;
  friend bool operator==(const Job_started&, const Job_started&) = default;
};
// Repeats the output mode with each event, so a receiver can place the text without having seen
// the job start.
struct Job_output {
  std::int64_t rev = 0;
  std::int64_t job_id = 0;
  MuxOutputMode mode;
  std::string text;
  // An absent output is distinct from an empty one: the optional is encoded with its own presence
  // marker.
  std::optional<CellOutput> output;
  friend bool operator==(const Job_output&, const Job_output&) = default;
};
// Has the fields of Job_output plus the exit code, which is required here although it is optional
// in a summary.
struct Job_exited {
  std::int64_t rev = 0;
  std::int64_t job_id = 0;
  MuxOutputMode mode;
  std::int64_t exit_code = 0;
  std::string text;
  std::optional<CellOutput> output;
  friend bool operator==(const Job_exited&, const Job_exited&) = default;
};
using MuxEvent = std::variant<Job_started, Job_output, Job_exited>;

// Status of the daemon. The two job counts and the panel count are plain numbers; the lists behind
// them are not included.
struct MuxDaemonInfo {
  std::string build_id;
  std::string self_exe;
  std::string os;
  std::string arch;
  std::int64_t pid = 0;
  std::int64_t running_jobs = 0;
  std::int64_t total_jobs = 0;
  std::int64_t persisted_panels = 0;
  bool can_hot_exec = false;
  friend bool operator==(const MuxDaemonInfo&, const MuxDaemonInfo&) = default;
};

// The Ui_ records share a conn_id as first field, which lets add_ui_up write it once for all four
// alternatives of MuxUiUp.
struct Ui_connected {
  std::int64_t conn_id = 0;
  friend bool operator==(const Ui_connected&, const Ui_connected&) = default;
};
struct Ui_request {
  std::int64_t conn_id = 0;
  std::string bytes;
  friend bool operator==(const Ui_request&, const Ui_request&) = default;
};
struct Ui_disconnected {
  std::int64_t conn_id = 0;
  friend bool operator==(const Ui_disconnected&, const Ui_disconnected&) = default;
};
// The payload has its own length, so the codec does not tie it to width and height.
struct Ui_frame {
  std::int64_t conn_id = 0;
  std::int64_t panel_id = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string payload;
  friend bool operator==(const Ui_frame&, const Ui_frame&) = default;
};
using MuxUiUp = std::variant<Ui_connected, Ui_request, Ui_disconnected, Ui_frame>;

struct Ui_message {
  std::int64_t conn_id = 0;
  std::string bytes;
  friend bool operator==(const Ui_message&, const Ui_message&) = default;
};
// Wraps the shared-memory input event, whose fields are encoded one at a time as i32 and not
// copied as a block of memory.
struct Ui_input {
  std::int64_t conn_id = 0;
  Mox_native_core::ShmInputEvent event;
  friend bool operator==(const Ui_input&, const Ui_input&) = default;
};
using MuxUiDown = std::variant<Ui_message, Ui_input>;

// Opcodes of the node RPC replies built from these records.
inline constexpr std::uint8_t op_session = 0x71;
// First byte of the frames that push_frame builds around a single event.
inline constexpr std::uint8_t op_events = 0x79;

// Panel side.
Rd<PanelPlace> rd_place(std::string_view b, std::size_t off);
void add_width(std::string& out, const TrackWidth& w);
Rd<TrackWidth> rd_width(std::string_view b, std::size_t off);
void add_accent(std::string& out, PanelAccent a);
Rd<PanelAccent> rd_accent(std::string_view b, std::size_t off);
// Not symmetrical for unknown values: the reader accepts any byte, but gives back only Prose, Dir
// or Mono.
void add_body_mode(std::string& out, PanelMode m);
Rd<PanelMode> rd_body_mode(std::string_view b, std::size_t off);
void add_inline_output(std::string& out, const CellOutput& o);
Rd<CellOutput> rd_inline_output(std::string_view b, std::size_t off);
void add_opt_inline_output(std::string& out, const std::optional<CellOutput>& o);
Rd<std::optional<CellOutput>> rd_opt_inline_output(std::string_view b, std::size_t off);
Rd<std::pair<std::int64_t, CellOutput>> rd_pair(std::string_view b, std::size_t off);
void add_persisted_panel(std::string& out, const MuxPersistedPanel& p);
Rd<MuxPersistedPanel> rd_persisted_panel(std::string_view b, std::size_t off);
// The digest covers the encoded form, so it is comparable only between builds that encode panels
// alike.
std::string persisted_panel_digest(const MuxPersistedPanel& p);
std::string persisted_panels_digest(const std::vector<MuxPersistedPanel>& ps);
std::string encode_session(const MuxSession& s);
// Starts after the opcode byte; bytes after the last summary are ignored.
std::optional<MuxSession> decode_session(std::string_view b, std::size_t off);

// Job side.
void add_output_mode(std::string& out, const MuxOutputMode& m);
Rd<MuxOutputMode> rd_output_mode(std::string_view b, std::size_t off);
void add_job_summary(std::string& out, const MuxJobSummary& s);
Rd<MuxJobSummary> rd_job_summary(std::string_view b, std::size_t off);
void add_event(std::string& out, const MuxEvent& e);
Rd<MuxEvent> rd_event(std::string_view b, std::size_t off);
// The revision of any event, whichever kind it is.
std::int64_t ev_rev(const MuxEvent& e);
void add_daemon_info(std::string& out, const MuxDaemonInfo& d);
Rd<MuxDaemonInfo> rd_daemon_info(std::string_view b, std::size_t off);
void add_ui_up(std::string& out, const MuxUiUp& u);
Rd<MuxUiUp> rd_ui_up(std::string_view b, std::size_t off);
void add_ui_down(std::string& out, const MuxUiDown& d);
Rd<MuxUiDown> rd_ui_down(std::string_view b, std::size_t off);

// The codec as one table, for the node RPC, the daemon and the hand-off code.
namespace codec_types {
using add_persisted_panel_fn = decltype(&add_persisted_panel);
using rd_persisted_panel_fn = decltype(&rd_persisted_panel);
using add_inline_output_fn = decltype(&add_inline_output);
using rd_inline_output_fn = decltype(&rd_inline_output);
using add_output_mode_fn = decltype(&add_output_mode);
using rd_output_mode_fn = decltype(&rd_output_mode);
using add_job_summary_fn = decltype(&add_job_summary);
using rd_job_summary_fn = decltype(&rd_job_summary);
using add_event_fn = decltype(&add_event);
using rd_event_fn = decltype(&rd_event);
using add_daemon_info_fn = decltype(&add_daemon_info);
using rd_daemon_info_fn = decltype(&rd_daemon_info);
using add_ui_up_fn = decltype(&add_ui_up);
using rd_ui_up_fn = decltype(&rd_ui_up);
using add_ui_down_fn = decltype(&add_ui_down);
using rd_ui_down_fn = decltype(&rd_ui_down);
using encode_session_fn = decltype(&encode_session);
using decode_session_fn = decltype(&decode_session);
using persisted_panel_digest_fn = decltype(&persisted_panel_digest);
using persisted_panels_digest_fn = decltype(&persisted_panels_digest);
}  // namespace codec_types

// Lets a caller reach the codec through one object. The field order matters, because codec() fills
// the table by position.
struct Codec {
  codec_types::add_persisted_panel_fn add_persisted_panel;
  codec_types::rd_persisted_panel_fn rd_persisted_panel;
  codec_types::add_inline_output_fn add_inline_output;
  codec_types::rd_inline_output_fn rd_inline_output;
  codec_types::add_output_mode_fn add_output_mode;
  codec_types::rd_output_mode_fn rd_output_mode;
  codec_types::add_job_summary_fn add_job_summary;
  codec_types::rd_job_summary_fn rd_job_summary;
  codec_types::add_event_fn add_event;
  codec_types::rd_event_fn rd_event;
  codec_types::add_daemon_info_fn add_daemon_info;
  codec_types::rd_daemon_info_fn rd_daemon_info;
  codec_types::add_ui_up_fn add_ui_up;
  codec_types::rd_ui_up_fn rd_ui_up;
  codec_types::add_ui_down_fn add_ui_down;
  codec_types::rd_ui_down_fn rd_ui_down;
  codec_types::encode_session_fn encode_session;
  codec_types::decode_session_fn decode_session;
  codec_types::persisted_panel_digest_fn persisted_panel_digest;
  codec_types::persisted_panels_digest_fn persisted_panels_digest;
};
const Codec& codec();

}  // namespace Mux
