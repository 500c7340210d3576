#pragma once
// MCV1, the binary form of a canvas: "MCV1", id, width, height, background, a primitive count,
// then the primitives, each an op byte (1 to 7) and its fields. No length of its own: the canvas
// ends with its last primitive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox_proto/wire.hpp"
#include "mox_workspace/canvas.hpp"

namespace Panel_ipc {

inline constexpr std::string_view canvas_magic = "MCV1";
inline constexpr std::size_t canvas_header_size = 24;

void write_canvas_into(std::string& out, const mox_workspace::Canvas& c);
// Width and height are clamped to 16..2048 on reading; none for anything cut short, a wrong
// magic or an op outside 1 to 7.
std::optional<Mox_proto::Read<mox_workspace::Canvas>> rd_canvas(std::string_view b, std::size_t off);
std::optional<Mox_proto::Read<mox_workspace::CanvasPrim>> rd_canvas_prim(std::string_view b, std::size_t off);
std::string encode_canvas_bin(const mox_workspace::Canvas& c);
// Bytes after the canvas are ignored.
std::optional<mox_workspace::Canvas> decode_canvas_bin(std::string_view b);

std::uint8_t encode_canvas_style(mox_workspace::CanvasTextStyle s);
// A byte above 8 is mono.
mox_workspace::CanvasTextStyle decode_canvas_style(int b);

}  // namespace Panel_ipc
