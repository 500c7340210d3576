#include "mox_session/session_output_tail.hpp"

#include <algorithm>
#include <format>

#include "mox_session/session_state.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Session_output_tail {

namespace kt = mox_workspace::Kesti_text;
using Mox_node_srv::Badge_kind;

std::string dropped_line(std::int64_t dropped) {
  return std::format("[… {} earlier bytes dropped]\n", dropped);
}

bool keeps_tail(const Session_state::Pane& p) {
  return p.kind.kind == Badge_kind::Output || p.kind.kind == Badge_kind::Errors;
}

bool trim_head(Session_state::Pane& p) {
  auto& b = p.body;
  const std::int64_t len = kt::length(b);
  if (!keeps_tail(p) || len <= max_bytes) return false;
  const std::string& text = kt::to_string(b);
  // The marker of an earlier trim goes with the rest of the head and is written anew; a body
  // replaced since then starts the count afresh.
  std::int64_t marker = 0;
  if (p.dropped_bytes > 0) {
    const std::string was = dropped_line(p.dropped_bytes);
    if (text.starts_with(was)) marker = static_cast<std::int64_t>(was.size());
    else p.dropped_bytes = 0;
  }
  std::int64_t cut = len - keep_bytes;
  // Whole lines go; a single line longer than what is kept is cut where the kept part starts,
  // moved back to the start of a character.
  if (auto lf = text.find('\n', static_cast<std::size_t>(cut)); lf != std::string::npos && static_cast<std::int64_t>(lf) < len - 1)
    cut = static_cast<std::int64_t>(lf) + 1;
  else
    while (cut > 0 && (static_cast<unsigned char>(text[static_cast<std::size_t>(cut)]) & 0xC0) == 0x80) --cut;
  cut = std::max(cut, marker);
  p.dropped_bytes += cut - marker;
  std::string next = dropped_line(p.dropped_bytes);
  const std::int64_t shift = cut - static_cast<std::int64_t>(next.size());
  next.append(text, static_cast<std::size_t>(cut));
  auto [lo, hi] = kt::selection_range(b);
  const std::int64_t first = kt::scroll_line(b);
  const std::int64_t first_pos = kt::line_col_to_pos(text, first, 0);
  const bool was_dirty = kt::dirty(b);
  const auto n = static_cast<std::int64_t>(next.size());
  auto moved = [&](std::int64_t pos) { return std::clamp<std::int64_t>(pos - shift, 0, n); };
  kt::set_string(b, std::move(next), was_dirty, false, moved(hi));
  // The undo steps speak of offsets in the text that is gone, and would keep it alive.
  b.undo.clear();
  b.redo.clear();
  kt::set_selection(b, moved(lo), moved(hi));
  kt::set_scroll_line(b, kt::pos_to_line_col(kt::to_string(b), moved(first_pos)).first);
  return true;
}

}  // namespace Session_output_tail
