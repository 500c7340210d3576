// The keyboard: caret motions, edits and shortcuts of the focused tag or body.
#include <algorithm>
#include <array>
#include <format>

#include "mox_session/session_input_internal.hpp"
#include "mox_workspace/address.hpp"
#include "mox_workspace/dir_tree.hpp"
#include "mox_workspace/markdown.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Session_input::detail {

namespace {

constexpr double pan_step = 380.0;

// First words that let Ctrl+Enter in a tag take the rest of the line as one command. A word
// missing here still runs, but only as the span or token at the caret. The size must match the
// list: too small does not compile, too large adds empty entries that would match an empty word.
constexpr std::array<std::string_view, 48> known_command_words = {
    "Edit", "Look", "Filter", "Connect", "Dir", "Cd", "New", "Split", "Open", "Find", "Put", "Get",
    "CopyTo", "Dump", "Load", "Font", "Theme", "Wrap", "Format", "Fmt", "Tutorial", "Learn", "Course", "Lesson",
    "Keys", "+Keys", "Help", "Play", "Apps", "+Apps", "Catalog", "Run", "Exec", "RunAll", "Tracker", "+Tracker",
    "Git", "+Git", "Keyring", "+Keyring", "SshKeys", "GpgKeys", "Errors", "+Errors", "Ask", "AskAgent", "Controls",
    "Deck"};

// The prompt a shortcut left in this tag, when the caret is on its line after the word and the
// word is still where it was put: the text from the word to the line's end.
std::optional<std::string> prompt_command(const SessionState& st, const std::string& t, std::size_t p,
                                          std::size_t le) {
  // The prompt counts only while the focus is on the tag it was put in.
  if (!st.prompt || !(st.prompt->tag == st.key_focus)) return std::nullopt;
  const auto at = std::size_t(std::max<std::int64_t>(st.prompt->at, 0));
  const auto& word = st.prompt->word;
  // Rejects a caret before the word, a word that no longer fits on the line, and one whose text
  // was changed or shifted by an edit. For "notes.md | Open ~/a" with the prompt at 11 and the
  // caret at the end, all three pass and the result is "Open ~/a".
  if (at > p || at + word.size() > le || t.compare(at, word.size(), word) != 0) return std::nullopt;
  // A newline between the word and the caret means the caret is on a later line. When none is
  // found, npos is larger than p and the test passes.
  if (t.find('\n', at) < p) return std::nullopt;
  std::string cand(ws::trim(std::string_view(t).substr(at, le - at)));
  if (cand.empty()) return std::nullopt;
  return cand;
}

// Chooses the command text in order: a completed prompt, then the rest of a tag line that starts
// with a known word or a marker character, then the selection or the token at the caret. With a
// selection, or in a body, only the last step applies.
std::string ctrl_enter_command(const SessionState& st, const Session_state::Active_buffer& a) {
  TextBuffer& b = *a.buffer;
  const std::string& t = kt::to_string(b);
  auto [lo, hi] = kt::selection_range(b);
  if (a.is_tag && lo == hi) {
    const auto p = std::size_t(std::clamp<std::int64_t>(kt::caret(b), 0, std::int64_t(t.size())));
    // Searching from p - 1 keeps a newline at the caret from counting as the start of its line; p
    // of 0 is handled apart because the subtraction would wrap.
    const auto nl = p == 0 ? std::string::npos : t.rfind('\n', p - 1);
    const std::size_t ls = nl == std::string::npos ? 0 : nl + 1;
    std::size_t le = t.find_first_of("\n\r", p);
    if (le == std::string::npos) le = t.size();
    if (auto typed = prompt_command(st, t, p, le)) return *typed;
    std::optional<std::size_t> from;
    // Only a bar on the caret's own line and before the caret counts. In "+Errors  Ask | Look foo
    // bar" with the caret in "foo", the candidate is "Look foo bar", not just "foo". Without such
    // a bar a later line is taken whole, but on the first line the token at the caret is used.
    auto bar = t.find('|', ls);
    if (bar != std::string::npos && bar < le && bar < p) from = bar + 1;
    else if (ls != 0) from = ls;
    if (from) {
      std::string cand(ws::trim(std::string_view(t).substr(*from, le - *from)));
      if (!cand.empty()) {
        auto word = Session_layout::split_word(cand).first;
        bool known = std::find(known_command_words.begin(), known_command_words.end(), word) !=
                     known_command_words.end();
        // These four leading characters let a line through whatever its first word is.
        if (known || cand.starts_with('!') || cand.starts_with('|') || cand.starts_with('<') ||
            cand.starts_with('>'))
          return cand;
      }
    }
  }
  return kt::extract_span_or_token(b, lo, hi, kt::Token_mode::Command);
}

// Plain Enter edits the text or, in a directory body, toggles the entry at the caret. Ctrl+Enter
// executes: agent and settings bodies always send, a caret inside a notebook cell runs it, and
// anything else runs the command text found at the caret.
void on_enter(SessionState& st, const Env& in, const Session_state::Active_buffer& a, bool ctrl) {
  auto panel = focused_panel(a);
  if (!ctrl) {
    if (a.is_tag) {
      edit_focused_buf(st, in.fs, a.buffer, a.pane, true, [](TextBuffer& b) { kt::insert_text(b, "\n"); });
    } else if (a.pane && a.pane->second->mode == Panel_ipc::PanelMode::Dir) {
      // The caret's offset travels inside the command text, and no newline is inserted into the
      // listing.
      Session_commands::dispatch_plumb(st, panel, a.buffer, std::format("@tree_toggle:{}", kt::caret(*a.buffer)));
    } else {
      edit_focused_buf(st, in.fs, a.buffer, a.pane, false, [](TextBuffer& b) { kt::insert_newline_autoindent(b); });
    }
    return;
  }
  if (!a.is_tag && a.pane) {
    const Pane& p = *a.pane->second;
    if (p.kind.kind == Mox_node_srv::Badge_kind::Ai_agent) return execute_cmd(st, panel, "Send", std::nullopt);
    // The settings panel's own Send picks by the caret's line: the agent line sets the agent, any
    // other line connects the host typed on the host line, as the panel's help says.
    if (p.kind.kind == Mox_node_srv::Badge_kind::Settings) return execute_cmd(st, panel, "Send", std::nullopt);
    const std::string& body = kt::to_string(p.body);
    auto line = kt::pos_to_line_col(body, kt::caret(p.body)).first;
    // Lines are compared with a fresh parse of the body, so a cell typed a moment ago is already
    // found.
    if (ws::Cells::cell_at_line(ws::Cells::parse_cells(body), int(line)))
      return execute_cmd(st, panel, "Run", std::nullopt);
  }
  execute_cmd(st, panel, ctrl_enter_command(st, a), std::nullopt);
}

// Gives plain Left and Right their tree meaning and returns true when the key was used up; false
// leaves it to the ordinary caret motion. Left collapses an open folder, else goes to the parent,
// else steps left. Right expands a closed folder, steps down into an open one, and moves right on
// anything else.
bool dir_rule(SessionState& st, const Env& in, const Session_state::Active_buffer& a, SpecialKey key) {
  if (a.is_tag || !a.pane || a.pane->second->mode != Panel_ipc::PanelMode::Dir) return false;
  TextBuffer& body = a.pane->second->body;
  const std::string& t = kt::to_string(body);
  const auto c = kt::caret(body);
  auto entry = ws::Dir_tree::resolve_at_pos(t, c);
  // Points into entry, which must therefore stay alive and unchanged for the rest of the function.
  auto* folder = entry ? std::get_if<ws::Dir_tree::Target_folder>(&*entry) : nullptr;
  if (key == SpecialKey::Left) {
    if (folder && folder->expanded) {
      Session_commands::dispatch_plumb(st, a.pane->first, &body, std::format("@tree_collapse:{}", c));
    } else if (auto p = ws::Dir_tree::parent_dir_pos(t, c)) {
      kt::set_selection(body, std::int64_t(*p), std::int64_t(*p));
    } else {
      kt::move_caret(body, kt::CaretMotion::Left{}, false);
    }
    kt::ensure_caret_visible(body, 20);
    return true;
  }
  if (folder && !folder->expanded) {
    Session_commands::dispatch_plumb(st, a.pane->first, &body, std::format("@tree_expand:{}", c));
  } else {
    kt::move_caret(body, folder ? kt::CaretMotion(kt::CaretMotion::Down{}) : kt::CaretMotion(kt::CaretMotion::Right{}),
                   false);
    ensure_focus_caret_visible(st, in.fs);
  }
  return true;
}

}  // namespace

// The order of the tests sets the priorities. Alt shortcuts and F1 come before the app's channel,
// so panels can be moved and the view panned while an app has the focus; keys with Ctrl or Alt are
// never forwarded and go on to the editing switch.
void on_special(SessionState& st, const Env& in, const Mox_native::Key_special& k) {
  auto a = Session_state::active_buffer_of_focus(st);
  auto panel = focused_panel(a);
  const bool arrow = k.key == SpecialKey::Left || k.key == SpecialKey::Right || k.key == SpecialKey::Up ||
                     k.key == SpecialKey::Down;
  auto dir_of = [](SpecialKey key) {
    switch (key) {
      case SpecialKey::Left: return Layout::Direction::Left;
      case SpecialKey::Right: return Layout::Direction::Right;
      case SpecialKey::Up: return Layout::Direction::Up;
      default: return Layout::Direction::Down;
    }
  };
  if (k.alt && k.shift && arrow) return move_active_panel(st, panel, dir_of(k.key));
  if (k.alt && (k.key == SpecialKey::Left || k.key == SpecialKey::Right))
    return pan(st, k.key == SpecialKey::Left ? -pan_step : pan_step);
  if (k.alt && k.key == SpecialKey::Tab) return Session_state::step_ws(st, Layout::Action::Toggle_overview{});
  if (k.key == SpecialKey::F1) return execute_cmd(st, panel, "Keys", std::nullopt);
  if (auto ch = focused_shm_chan(st); ch && !k.ctrl && !k.alt) {
    // Shift+Esc is the way out of an app by keyboard: it moves the focus to the root tag and is
    // not sent on, whereas a plain Esc goes to the app.
    if (k.key == SpecialKey::Esc && k.shift) st.key_focus = RootTag{};
    else push_shm(**ch, 1, special_key_code(k.key));
    return;
  }
  TextBuffer& b = *a.buffer;
  auto caret_move = [&](const kt::CaretMotion& m) {
    kt::move_caret(b, m, k.shift);
    ensure_focus_caret_visible(st, in.fs);
  };
  const bool plain = !k.ctrl && !k.alt && !k.shift;
  // A page is 4 lines in a tag and 16 in a body, whatever the panel's real height.
  const std::int64_t page = a.is_tag ? 4 : 16;
  switch (k.key) {
    case SpecialKey::Left:
      // The tree rule applies only without modifiers, so Shift+Left still extends a selection in a
      // directory listing.
      if (!(plain && dir_rule(st, in, a, k.key))) caret_move(kt::CaretMotion::Left{});
      break;
    case SpecialKey::Right:
      if (!(plain && dir_rule(st, in, a, k.key))) caret_move(kt::CaretMotion::Right{});
      break;
    case SpecialKey::Up: caret_move(kt::CaretMotion::Up{}); break;
    case SpecialKey::Down: caret_move(kt::CaretMotion::Down{}); break;
    case SpecialKey::Home: caret_move(kt::CaretMotion::Home{}); break;
    case SpecialKey::End: caret_move(kt::CaretMotion::End{}); break;
    case SpecialKey::PgUp: caret_move(kt::CaretMotion::Page_up{page}); break;
    case SpecialKey::PgDn: caret_move(kt::CaretMotion::Page_down{page}); break;
    case SpecialKey::Backspace: edit_focused_buf(st, in.fs, &b, a.pane, a.is_tag, kt::backspace); break;
    case SpecialKey::Delete: edit_focused_buf(st, in.fs, &b, a.pane, a.is_tag, kt::delete_forward); break;
    case SpecialKey::Tab:
      edit_focused_buf(st, in.fs, &b, a.pane, a.is_tag, [](TextBuffer& t) { kt::insert_text(t, "  "); });
      break;
    case SpecialKey::Esc:
      // One Esc does one thing: it closes an open dropdown if there is one, and only otherwise
      // collapses the selection to the caret.
      if (!dismiss_open_overlay(st)) kt::set_selection(b, kt::caret(b), kt::caret(b));
      break;
    case SpecialKey::Enter: on_enter(st, in, a, k.ctrl); break;
    // Handled by the early return above; listed so that the switch covers the key.
    case SpecialKey::F1: break;
  }
}

// Tries Ctrl shortcuts, then Alt shortcuts, then the focused app, and inserts the character as
// text last. Each modifier branch returns in every case, so an unknown shortcut is swallowed
// rather than typed.
void on_char(SessionState& st, const Env& in, const Mox_native::Key_char& k) {
  auto a = Session_state::active_buffer_of_focus(st);
  auto panel = focused_panel(a);
  TextBuffer& b = *a.buffer;
  auto run = [&](std::string_view w) { execute_cmd(st, panel, w, std::nullopt); };
  if (k.ctrl) {
    // Folded to lower case, so Ctrl shortcuts work the same with Shift or Caps Lock.
    char c = k.ch >= 'A' && k.ch <= 'Z' ? char(k.ch - 'A' + 'a') : k.ch;
    switch (c) {
      case '+': case '=': return Session_commands::apply_font_command(st, "+");
      case '-': case '_': return Session_commands::apply_font_command(st, "-");
      case '0': return Session_commands::apply_font_command(st, "0");
      case ',':
        if (a.pane && a.pane->second->kind.kind == Mox_node_srv::Badge_kind::Ai_agent) run("Controls");
        return;
      case 'a': return kt::set_selection(b, 0, kt::length(b));
      case 'b': return run("Bold");
      case 'c': return run("Snarf");
      case 'i': return run("Italic");
      case 'm': return run("Mono");
      case 'q': return run("Quit");
      case 'r': return run("Run");
      case 's': return run("Put");
      case 't': return run("Theme");
      case 'v': return run("Paste");
      case 'x': return run("Cut");
      case 'y': case 'z':
        // Undo and redo do not pass through edit_focused_buf, so the busy check has to be made
        // here.
        if (!a.is_tag && Session_state::is_focus_body_busy(st)) return;
        if (c == 'y') kt::redo(b);
        else kt::undo(b);
        return;
      case 'o': {
        std::string s(ws::trim(kt::selected_text(b)));
        if (!s.empty()) return run("Open " + s);
        if (a.pane) {
          // The prompt's owner and the key focus must name the same tag, or Ctrl+Enter will not
          // recognise the completed word. The metadata is synced because the tag's text has just
          // changed.
          set_prompt(st, TagOf{a.pane->first}, a.pane->second->tag, "Open ");
          Session_state::sync_slot_metadata(st, a.pane->first, *a.pane->second);
          st.key_focus = TagOf{a.pane->first};
        } else {
          set_prompt(st, RootTag{}, st.root_tag, "Open ");
          st.key_focus = RootTag{};
        }
        st.status = "Open: type any path (/tmp, ~/file, @host:/path) and press Ctrl+Enter";
        return;
      }
      case 'f': case 'g': {
        // While an app has the focus, both keys reach it as a single press with code 47 instead of
        // starting a search here.
        if (auto ch = focused_shm_chan(st)) return push_shm(**ch, 1, 47);
        if (!a.pane) {
          if (!kt::selected_text(st.root_tag).empty()) (void)kt::look(st.root_tag, kt::selected_text(st.root_tag));
          return;
        }
        Pane& p = *a.pane->second;
        // The two keys differ only without a selection: g runs Look at once, f leaves a prompt in
        // the tag to complete.
        if (!kt::selected_text(p.body).empty() || c == 'g') return run("Look");
        set_prompt(st, TagOf{a.pane->first}, p.tag, "Look ");
        Session_state::sync_slot_metadata(st, a.pane->first, p);
        st.key_focus = TagOf{a.pane->first};
        st.status = "Look: type text or /regexp/ and press Ctrl+Enter (or middle-click)";
        return;
      }
      default: return;
    }
  }
  if (k.alt) {
    // Case matters for some letters: H and L move the panel while h and l pan the view, and J and
    // K have no lower-case counterpart.
    switch (k.ch) {
      case 'H': return move_active_panel(st, panel, Layout::Direction::Left);
      case 'J': return move_active_panel(st, panel, Layout::Direction::Down);
      case 'K': return move_active_panel(st, panel, Layout::Direction::Up);
      case 'L': return move_active_panel(st, panel, Layout::Direction::Right);
      case 'h': return pan(st, -pan_step);
      case 'l': return pan(st, pan_step);
      case ',': case '[': return run("Consume");
      case '.': case ']': return run("Expel");
      case 'a': case 'A': return run("Apps");
      case 'z': case 'Z': return run("Wrap");
      case 'f': case 'F': return run("Format");
      case '?': case '/': return run("Keys");
      default: return;
    }
  }
  if (auto ch = focused_shm_chan(st)) return push_shm(**ch, 1, static_cast<unsigned char>(k.ch));
  // With text input active the same character also arrives as a Text_input event, so inserting it
  // here would type it twice.
  if (st.ops && st.ops->text_input_active && st.ops->text_input_active(st.win)) return;
  const std::string one(1, k.ch);
  edit_focused_buf(st, in.fs, &b, a.pane, a.is_tag, [&](TextBuffer& t) { kt::insert_text(t, one); });
}

}  // namespace Session_input::detail
