#pragma once
// The small values the panel IPC protocol carries again and again, with their byte values.
// Decoders are lenient: an unknown byte falls back to the default, never an error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "mox_proto/wire.hpp"
#include "mox_workspace/layout.hpp"
#include "mox_workspace/layout_reducer.hpp"

// A record's fields in wire order, for the codec to walk. Field types: std::int64_t an int
// (written as its low 32 bits, read signed), bool a flag, std::string a str32,
// std::optional<std::int64_t> an opt-id (absent written 0, read absent when not positive).
#define MOX_PANEL_IPC_FIELDS(...) \
  auto fields(this auto& s [[maybe_unused]]) { return std::tie(__VA_ARGS__); }

namespace Panel_ipc {

enum class PanelMode : std::uint8_t { Prose = 0, Mono = 1, Dir = 2 };
enum class PanelAccent : std::uint8_t { Neutral = 0, Cyan = 1, Orange = 2, Green = 3 };
enum class Theme : std::uint8_t { Dark = 0, Light = 1 };
// Pinned is carried to the desktop unchanged; its layout opens every place but Stack as a new column.
enum class PanelPlace : std::uint8_t { Right = 0, Stack = 1, Pinned = 2 };

// The layout's own types travel as they are: a column width, and Layout_panel's step direction
// and drop zone.
using TrackWidth = mox_workspace::Layout::TrackWidth;
using Direction = mox_workspace::Layout::Direction;  // any byte but 0 to 3 reads as Left
using DropZone = mox_workspace::Layout::DropZone;    // any byte from 4 up reads as Swap
// Audio_ctl's operation: any other byte is Push.
enum class AudioOp : std::uint8_t { Push = 0, Clear = 1, Queued = 2 };
// Who executed a word (Trigger_exec, and the exec event it leaves as): the person at the desktop,
// or a program (a Janet program, a node's program, a canvas's hit box) whose words never become
// shell commands. It travels as one trailing byte written only for a program, so a user's word
// keeps the bytes it always had and a decoder that knows no origin reads it unchanged; any
// non-zero byte is Program.
enum class WordOrigin : std::uint8_t { User = 0, Program = 1 };

// Width on the wire: a kind byte (0 to 3 the presets in order, 4 Custom) and an f64, 9 bytes.
inline constexpr std::size_t width_size = 9;

std::uint8_t encode_mode(PanelMode m);
PanelMode decode_mode(int b);
std::uint8_t encode_accent(PanelAccent a);
PanelAccent decode_accent(int b);
std::uint8_t encode_theme(Theme t);
Theme decode_theme(int b);
void encode_place(std::string& out, PanelPlace p);
PanelPlace decode_place(int b);
std::uint8_t encode_direction(Direction d);
Direction decode_direction(int b);
std::uint8_t encode_zone(DropZone z);
DropZone decode_zone(int b);
AudioOp decode_audio_op(int b);
void encode_width(std::string& out, const TrackWidth& w);
// The f64 is read for every kind and dropped for a preset; a kind above 3 means Custom.
std::optional<Mox_proto::Read<TrackWidth>> rd_width(std::string_view b, std::size_t off);

}  // namespace Panel_ipc
