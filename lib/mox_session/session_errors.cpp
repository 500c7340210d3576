// The desktop's own errors panel and the D2 pop-out panels.

#include <cctype>
#include <ctime>
#include <filesystem>
#include <format>

#include "mox_session/session_state.hpp"
#include "mox_workspace/text_helpers.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Session_state {

namespace kt = mox_workspace::Kesti_text;

namespace {

using mox_workspace::trim;
using mox_workspace::ascii_lower;

// The tag begins with the same path as errors_path, since the panel is later recognised by the
// path parsed from its tag as well as by its kind.
constexpr std::string_view errors_tag = "+Errors  Ask  Clear  Del | ";
constexpr std::string_view errors_path = "+Errors";

// What a pop-out holds: the diagram source alone, in its fence.
std::string popout_body(std::string_view code) { return std::format("```d2\n{}\n```\n", code); }

}  // namespace

// Formats one log entry, padding each time field to two digits and ending with a blank line so
// that entries can simply be concatenated. For 9, 5, 3, source "build" and message "failed", the
// header reads "── [09:05:03 · build] ──" and "failed" stands on the next line.
std::string error_entry(int hour, int minute, int second, std::string_view source, std::string_view message) {
  return std::format("── [{:02}:{:02}:{:02} · {}] ──\n{}\n\n", hour, minute, second, source, trim(message));
}

void append_local_error_panel(SessionState& st, std::string_view source, std::string_view message) {
  // Recorded before the panel is looked up, so the failure is kept even when no panel can be
  // opened.
  st.word_failure = std::string(message);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string entry = error_entry(tm.tm_hour, tm.tm_min, tm.tm_sec, source, message);

  Pane* found = nullptr;
  for (auto& [v, p] : st.panes) {
    if (p.kind.kind == Mox_node_srv::Badge_kind::Errors || mox_workspace::Kesti_text::parse_tag_path(kt::to_string(p.tag)) == errors_path) {
      found = &p;
      break;
    }
  }
  if (!found) {
    // The viewer focused before the spawn gets the focus back, so that a reported error does not
    // leave the user in the errors panel.
    auto before = Layout::focused_viewer(st.ws);
    auto opened = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "ERRORS", PanelAccent::Orange,
                              PanelMode::Mono, errors_tag, entry, true);
    if (opened && before) focus_viewer(st, *before);
    st.needs_redraw = true;
    return;
  }
  TextBuffer& b = found->body;
  // Selection, scroll line and end-of-view state are read before set_string replaces the whole
  // text, because they decide below what the reader sees.
  auto [lo, hi] = kt::selection_range(b);
  std::int64_t first = kt::scroll_line(b);
  bool at_bottom = view_at_end(*found);
  std::string text = kt::to_string(b) + entry;
  auto end = static_cast<std::int64_t>(text.size());
  // The dirty flag is passed back as it was, so logging an entry does not by itself mark the panel
  // as edited.
  kt::set_string(b, std::move(text), kt::dirty(b), !found->busy, end);
  kt::set_scroll_line(b, first);
  // Appending leaves earlier offsets valid, so a selection can be put back as it was. Without one,
  // the view follows the new entry only if the reader was already at the end; otherwise the scroll
  // line stays put.
  if (lo < hi && hi <= end)
    kt::set_selection(b, lo, hi);
  else if (at_bottom)
    kt::ensure_caret_visible(b, body_view_rows(*found));
  st.needs_redraw = true;
}

// Looks first for a d2 cell with exactly this number, then falls back to the d2 cell whose start
// is nearest to the remembered line. Empty only when the buffer has no d2 cell.
std::optional<mox_workspace::NotebookCell> find_d2_cell_in_buf(const TextBuffer& b, int index, int line) {
  auto cells = mox_workspace::Cells::parse_cells(kt::to_string(b));
  auto is_d2 = [](const mox_workspace::NotebookCell& c) { return ascii_lower(trim(c.lang)) == "d2"; };
  // Cells are numbered across all languages: a cell added above the diagram takes its number, and
  // that cell's code must not be shown as, or overwritten by, the diagram.
  for (const auto& c : cells)
    if (c.index == index && is_d2(c)) return c;
  std::optional<mox_workspace::NotebookCell> best;
  for (const auto& c : cells) {
    if (!is_d2(c)) continue;
    if (!best || std::abs(c.start_line - line) < std::abs(best->start_line - line)) best = c;
  }
  return best;
}

void open_d2_popout_panel(SessionState& st, Viewer_id source, int index) {
  auto src = st.panes.find(source);
  if (src == st.panes.end()) return;
  // No line is known yet, so 0 makes the fallback choose the diagram nearest the top.
  auto cell = find_d2_cell_in_buf(src->second.body, index, 0);
  if (!cell) return;
  std::string body = popout_body(cell->code);

  for (auto& [v, p] : st.panes) {
    if (p.d2_link && p.d2_link->source == source && p.d2_link->index == index) {
      // A pop-out with unsaved edits keeps its text; only an unedited one is refreshed from the
      // source.
      if (!kt::dirty(p.body)) {
        kt::set_string(p.body, body, false, false, 0);
        p.outputs_rev += 1;
      }
      focus_viewer(st, v);
      st.key_focus = BodyOf{v};
      st.needs_redraw = true;
      st.status = "Focused maximized D2 diagram — wheel to zoom, drag to pan, Return to go back";
      return;
    }
  }

  std::string path = mox_workspace::Kesti_text::parse_tag_path(kt::to_string(src->second.tag));
  // For "/tmp/notes.md" and cell 2 the name becomes "+Diagram:notes.md#2". A path ending in a
  // slash has an empty filename, hence the "doc" fallback.
  std::string base = std::filesystem::path(path).filename().string();
  if (base.empty() || base == ".") base = "doc";
  std::string name = std::format("+Diagram:{}#{}", base, cell->index);
  std::string tag = std::format("{}  Return  Del | ", name);
  // Copied out before spawn_panel adds a panel to the session, so nothing is read through src
  // afterwards.
  auto host_alias = src->second.host_alias;
  auto host_endpoint = src->second.host_endpoint;
  auto host_remote = src->second.host_remote;
  auto opened = spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::TwoThirds{}, "DIAGRAM", PanelAccent::Cyan,
                            PanelMode::Prose, tag, body, false);
  if (!opened) return;
  Pane& p = *opened->second;
  // Stores the number and line of the cell actually found, which may differ from the requested
  // index; sync and return search with these.
  p.d2_link = D2_link{source, cell->index, cell->start_line};
  p.host_alias = host_alias;
  p.host_endpoint = host_endpoint;
  p.host_remote = host_remote;
  Session_d2::D2View& view = Session_d2::get_or_create_view(st.d2_views, int(opened->first), 1);
  view.show_source = false;
  Session_d2::reset_view(view);
  p.outputs_rev += 1;
  st.needs_redraw = true;
  st.status = "Maximized D2 diagram — wheel to zoom, drag to pan, Return to go back";
}

// Carries the source's diagram into an unedited pop-out, never the other way. Returns true only
// when the text changed, so an unchanged diagram does not raise outputs_rev.
bool sync_d2_popout(SessionState& st, Pane& popout) {
  if (!popout.d2_link || kt::dirty(popout.body)) return false;
  auto src = st.panes.find(popout.d2_link->source);
  if (src == st.panes.end()) return false;
  auto cell = find_d2_cell_in_buf(src->second.body, popout.d2_link->index, popout.d2_link->line);
  if (!cell) return false;
  std::string want = popout_body(cell->code);
  if (kt::to_string(popout.body) == want) return false;
  kt::set_string(popout.body, std::move(want));
  popout.outputs_rev += 1;
  return true;
}

bool return_d2_popout_panel(SessionState& st, Viewer_id popout) {
  auto it = st.panes.find(popout);
  if (it == st.panes.end() || !it->second.d2_link) return false;
  // A copy, because the link is still needed after the pop-out's pane has been closed.
  D2_link link = *it->second.d2_link;
  const TextBuffer& pb = it->second.body;
  auto cells = mox_workspace::Cells::parse_cells(kt::to_string(pb));
  // If the user removed the fence and no cell parses, the whole trimmed text is taken as the
  // diagram's code.
  std::string code(cells.empty() ? trim(kt::to_string(pb)) : std::string_view(cells.front().code));
  bool popout_dirty = kt::dirty(pb);

  auto src = st.panes.find(link.source);
  if (src != st.panes.end()) {
    TextBuffer& sb = src->second.body;
    if (auto cell = find_d2_cell_in_buf(sb, link.index, link.line)) {
      if (popout_dirty && code != cell->code) {
        const std::string& text = kt::to_string(sb);
        std::int64_t start = kt::line_col_to_pos(text, cell->start_line + 1, 0);
        std::int64_t end = cell->end_line > cell->start_line ? kt::line_col_to_pos(text, cell->end_line, 0)
                                                             : static_cast<std::int64_t>(text.size());
        // Empty code is not written back, so clearing the pop-out leaves the source diagram as it
        // was.
        if (start <= end && !code.empty()) {
          kt::set_selection(sb, start, end);
          kt::insert_text(sb, code + "\n");
        }
      }
      Session_d2::get_or_create_view(st.d2_views, int(link.source), cell->index).show_source = false;
      src->second.outputs_rev += 1;
      std::int64_t first = kt::scroll_line(sb);
      if (cell->start_line < first || cell->start_line > first + 14)
        kt::set_scroll_line(sb, std::max(0, cell->start_line - 3));
    }
  }
  close_panel_vid(st, popout);
  // The source may have been closed while the pop-out was open; then the focus is not redirected.
  if (st.panes.contains(link.source)) {
    focus_viewer(st, link.source);
    st.key_focus = BodyOf{link.source};
  }
  st.needs_redraw = true;
  st.status = "Returned from maximized D2 diagram";
  return true;
}

}  // namespace Session_state
