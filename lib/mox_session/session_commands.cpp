/*
 * Runs the words of tags as commands on the session. execute_cmd gathers the context panel, its
 * selection and the split words in a Ctx and hands it to the first handler whose name matches;
 * what no handler takes goes to other_word, which broadcasts it to subscribed clients. Handlers
 * report through st.status, and settings they change are also persisted. Del and Quit share
 * st.discard_warning, which lets a repeated word go ahead and which any other word clears.
 * dispatch_plumb treats a plumbed token in a similar way: clients get it first, and without one it
 * becomes a local search.
 */
#include "mox_session/session_commands.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_node_srv/facade/badge.hpp"
#include "mox_node_srv/facade/mux.hpp"
#include "mox_node_srv/facade/node_client.hpp"
#include "mox_node_srv/facade/workspace_cfg.hpp"
#include "mox_node_srv/facade/workspace_daemon.hpp"
#include "mox_workspace/address.hpp"
#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <format>

#include "mox_workspace/edit_exec.hpp"
#include "mox_workspace/edit_parse.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/regex.hpp"
#include "mox_workspace/search.hpp"

namespace Session_commands {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;
namespace msg = Panel_ipc::msg;
namespace fs = std::filesystem;

namespace {

using mox_workspace::trim;
using mox_workspace::ascii_lower;

// Splits at the first blank or tab and trims the remainder: " family  mono X" gives "family" and
// "mono X". A single word gives an empty second part.
std::pair<std::string, std::string> split_word(std::string_view s) {
  std::string t(trim(s));
  size_t sp = t.find_first_of(" \t");
  if (sp == std::string::npos) return {t, ""};
  return {t.substr(0, sp), std::string(trim(std::string_view(t).substr(sp)))};
}

// Accepts a number only if it is the whole text: "14px", "+3", an empty text and a value too large
// for int all give nullopt.
std::optional<int> parse_int(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Matches lower case only, so callers lower the text first. nullopt means no clear choice, which
// wrap and live turn into a toggle.
std::optional<bool> on_off(std::string_view a) {
  if (a == "true" || a == "on" || a == "1") return true;
  if (a == "false" || a == "off" || a == "0") return false;
  return std::nullopt;
}

// The Look search over a body: the address language's look (literal text, /re/, ?re? or :address).
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> look_in(TextBuffer& b, std::string_view query) {
  std::string q(query);
  // A carriage return left at the end of the query would otherwise have to be matched as part of
  // it.
  if (!q.empty() && q.back() == '\r') q.pop_back();
  return kt::look(b, q);
}

const char* on_off_text(bool v) { return v ? "ON" : "OFF"; }

// What a handler knows about its call. For the word "Font family" with the argument "mono X",
// command is "Font", rest "family", argument "mono X" and args "family mono X". The pane pointer
// is borrowed from the session.
struct Ctx {
  SessionState& st;
  std::optional<std::pair<Viewer_id, Pane*>> pane;
  std::string sel_text;
  std::int64_t sel_lo = 0, sel_hi = 0;
  std::string word, command, rest, argument, args;
  Panel_ipc::WordOrigin origin = Panel_ipc::WordOrigin::User;
  std::optional<std::int64_t> pane_id() const {
    return pane ? std::optional<std::int64_t>(pane->first) : std::nullopt;
  }
};

// The error_code overload turns a file system error into false instead of an exception.
bool exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// A path that exists as given, or starts with a colon, is kept; others are taken relative to the
// session's root. The result may not exist, so the caller finds out when it loads it.
std::string under_root(const SessionState& st, const std::string& p) {
  if (exists(p) || p.starts_with(':')) return p;
  return (fs::path(st.root) / p).string();
}

// Without a subscriber, a few words still make a blank panel so the desktop stays usable alone.
void other_word(Ctx& c) {
  SessionState& st = c.st;
  // Clients get the whole word and the separate argument, not the joined args, along with the
  // selection and the origin.
  if (has_subscribed_client(st)) {
    broadcast_event(st, msg::Exec_event{c.pane_id(), c.word, c.argument, c.sel_text, c.sel_lo, c.sel_hi, c.origin});
    return;
  }
  if (c.command == "New" || c.command == "Split" || c.command == "NewStack") {
    // Counted up before use, so each blank panel of the session gets a new name.
    st.new_panel_seq += 1;
    std::string name = std::format("panel-{}.mox", st.new_panel_seq);
    spawn_panel(st, c.command == "New" ? Panel_ipc::PanelPlace::Right : Panel_ipc::PanelPlace::Stack,
                Layout::Half{}, "PANEL", PanelAccent::Neutral, PanelMode::Prose, name + "  Put  Del | ", "", false);
    return;
  }
  st.status = "no client subscribed for `" + c.command + "`";
  // Set beside the status, which later words overwrite, to record that this word failed.
  st.word_failure = st.status;
}

// A node's token typed into a tag with Connect is read once: the tag keeps each endpoint without
// it, so that neither the screen nor a dump of the desktop shows it.
void forget_link_tokens(TextBuffer& tag) {
  const std::string text = kt::to_string(tag);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t word = text.find_first_not_of(" \t\n", i);
    // Blanks are copied exactly, so the layout of the tag survives and only endpoint words can
    // change.
    out.append(text, i, (word == std::string::npos ? text.size() : word) - i);
    if (word == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t\n", word);
    if (end == std::string::npos) end = text.size();
    // A word as Connect takes it: ENDPOINT or ALIAS=ENDPOINT.
    std::string_view w(text.data() + word, end - word);
    // An equals sign counts as an alias only before "://", so one inside the endpoint does not
    // split it. In a word without "://", find gives npos, which is larger than any position; the
    // prefix is split off and then joined again unchanged.
    if (auto eq = w.find('='); eq != std::string_view::npos && eq < w.find("://")) {
      out.append(w.substr(0, eq + 1));
      w.remove_prefix(eq + 1);
    }
    const std::string lower = ascii_lower(w.substr(0, 7));
    const bool linked = lower.starts_with("tcp://") || lower.starts_with("quic://");
    out += linked ? Mox_node_srv::Node_client::endpoint_without_token(w) : std::string(w);
    i = end;
  }
  // A tag without such a token is not written at all, so its caret and selection stay as they are.
  if (out == text) return;
  // The new text can be shorter, so the old caret is held to its end.
  const auto caret = std::min<std::int64_t>(kt::caret(tag), std::int64_t(out.size()));
  kt::set_string(tag, std::move(out), false, false, caret);
  kt::set_selection(tag, caret, caret);
}

std::string panel_name(const Pane& p) { return title_of_tag(kt::to_string(p.tag)); }

// The Edit language over the context panel's body; printed text goes to the +Edit panel.
bool edit_cmd(Ctx& c) {
  SessionState& st = c.st;
  // False hands the word back to execute_cmd, where no later name matches Edit and it ends in
  // other_word. True means it was dealt with here, failures included.
  if (!c.pane) return false;
  Pane& p = *c.pane->second;
  using K = Mox_node_srv::Badge_kind;
  // A rest that is no script names a file, which the workspace opens: Edit notes.md.
  if (p.mode == PanelMode::Dir || p.kind.kind == K::Settings || p.kind.kind == K::Ai_agent || p.shm ||
      c.args.empty() || (!trim(c.args).empty() && !mox_workspace::Kesti_text::is_edit_script(c.args)))
    return false;
  if (reject_if_busy_body(st, p)) return true;
  if (trim(c.args).empty()) {
    st.status = "Edit: write a Plova command after `Edit ` (e.g. `Edit ,s/old/new/g` or `Edit ,x/TODO/p`)";
    return true;
  }
  const std::string path = mox_workspace::Kesti_text::parse_tag_path(kt::to_string(p.tag));
  // The tag's path goes along with the script. On failure the error is shown twice, in the status
  // and in a local error panel.
  auto r = mox_workspace::Kesti_text::edit(p.body, c.args, path);
  if (!r) {
    st.status = "Edit error: " + r.error();
    append_local_error_panel(st, "Edit " + path, st.status);
    return true;
  }
  reveal_selection(st, p);
  const std::string printed = r->report;
  const std::string tp(trim(printed));
  // One printed line fits the status. A script that also changed the body uses the +Edit panel
  // even for a single line.
  if (!printed.empty() && r->changes == 0 && tp.find('\n') == std::string::npos) {
    st.status = "Edit → " + tp;
  } else if (!printed.empty()) {
    std::optional<Viewer_id> out;
    // The loop runs to the end, so with several +Edit panels the last one found is used.
    for (auto& [v, q] : st.panes)
      if (mox_workspace::Kesti_text::parse_tag_path(kt::to_string(q.tag)) == "+Edit") out = v;
    if (out) {
      // Output replaces what an earlier Edit printed; it is not appended.
      kt::set_string(st.panes.at(*out).body, printed, false, false, 0);
      focus_viewer(st, *out);
    } else {
      spawn_panel(st, Panel_ipc::PanelPlace::Right, Layout::Half{}, "EDIT", PanelAccent::Cyan, PanelMode::Mono,
                  "+Edit  Ask  Clear  Del | ", printed, false);
    }
    // Blank lines are left out of the count in the status.
    int lines = 0;
    for (const auto& l : mox_workspace::split_lines_bounds(printed))
      if (!trim(l.text).empty()) ++lines;
    st.status = std::format("Edit → {} line(s) printed to +Edit", lines);
  } else if (r->changes > 0) {
    st.status = std::format("Edit → {} change(s)", r->changes);
  } else {
    st.status = mox_workspace::Kesti_text::edit_moved_status(kt::to_string(p.body), c.args, r->dot);
  }
  return true;
}

// Closing or quitting over unsaved changes, or quitting while this machine's jobs run (they end
// with the desktop), asks first: the same word again goes ahead.
bool confirm_discard(Ctx& c, std::string_view word, std::vector<Viewer_id> dirty, std::int64_t running_jobs = 0) {
  SessionState& st = c.st;
  if (dirty.empty() && running_jobs == 0) return true;
  // Built from the word, the panels and the job count, so a repeat goes ahead only against the
  // same losses: if a second panel becomes dirty after the first Quit, the next Quit asks again.
  Discard_warning w{std::string(word), dirty, running_jobs};
  if (st.discard_warning == w) return true;
  std::string names;
  for (Viewer_id v : dirty) {
    if (!names.empty()) names += ", ";
    // at throws for an unknown id, so dirty may hold only ids that are in st.panes.
    names += panel_name(st.panes.at(v));
  }
  std::string jobs = running_jobs == 1 ? std::string("1 running job will be stopped")
                                       : std::format("{} running jobs will be stopped", running_jobs);
  if (running_jobs == 0)
    st.status = std::format("unsaved changes in {} · {} again to discard", names, word);
  else if (dirty.empty())
    st.status = std::format("{} · {} again to stop {} and quit", jobs, word, running_jobs == 1 ? "it" : "them");
  else
    st.status = std::format("unsaved changes in {} · {} · {} again to discard and stop {}", names, jobs, word,
                            running_jobs == 1 ? "it" : "them");
  st.discard_warning = std::move(w);
  // Refusing counts as a failure of the word, with the question as its text.
  st.word_failure = st.status;
  return false;
}

std::int64_t running_local_jobs(const SessionState& st) {
  // A desktop without its own daemon has no jobs that end with it, so quitting then depends on
  // unsaved changes alone.
  if (!st.daemon || !st.daemon->mux) return 0;
  return Mox_node_srv::Mux::daemon_info(*st.daemon->mux).running_jobs;
}

// Only changes in the body are asked about; an edited tag is dropped without a question. Close
// passes through here as "Del" too, so either word confirms the other.
void del(Ctx& c) {
  if (!c.pane) return;
  std::vector<Viewer_id> dirty;
  if (kt::dirty(c.pane->second->body)) dirty.push_back(c.pane->first);
  if (!confirm_discard(c, "Del", dirty)) return;
  close_panel_vid(c.st, c.pane->first);
}

// Looks at all panels, not just the one in context, and ends the session only by clearing the
// running flag.
void quit(Ctx& c) {
  std::vector<Viewer_id> dirty;
  for (const auto& [v, p] : c.st.panes)
    if (kt::dirty(p.body)) dirty.push_back(v);
  if (!confirm_discard(c, "Quit", dirty, running_local_jobs(c.st))) return;
  c.st.running = false;
}

void undo_redo(Ctx& c, bool is_undo) {
  if (!c.pane) return;
  Pane& p = *c.pane->second;
  if (reject_if_busy_body(c.st, p)) return;
  // The status changes only if the buffer had a step to undo or redo; otherwise the previous
  // message stays.
  if (is_undo ? kt::undo(p.body) : kt::redo(p.body)) c.st.status = c.command + " → ok";
}

void paste(Ctx& c) {
  SessionState& st = c.st;
  // The body that has the keyboard decides where an attachment would go; without one it is the
  // context panel.
  auto focus_body = std::get_if<BodyOf>(&st.key_focus);
  auto cand = focus_body ? context_pane_for(st, focus_body->id) : c.pane;
  if (cand && clipboard_is_agent_attachment(st, *cand->second)) {
    // Sends the paste back through the session's hook as a word of its own, as if the user had run
    // it, and inserts no text here.
    st.exec_hook(cand->first, "AgentPasteClipboard", Panel_ipc::WordOrigin::User);
    return;
  }
  if (is_focus_body_busy(st)) return;
  std::string text = get_snarf(st);
  // An empty snarf buffer ends the paste before the focused buffer is touched.
  if (text.empty()) return;
  kt::insert_text(*active_buffer_of_focus(st).buffer, text);
}

void look(Ctx& c) {
  SessionState& st = c.st;
  if (!c.pane) {
    st.status = "Look: focus a panel first, then select text or sweep `Look <pattern>`";
    return;
  }
  // Swept or typed text wins over the selection, which serves only when there are no arguments.
  std::string query = c.args.empty() ? c.sel_text : c.args;
  if (trim(query).empty()) {
    st.status = "Look: select text in body, or sweep `Look <text>` / `Look /regexp/`";
    return;
  }
  Pane& p = *c.pane->second;
  auto span = look_in(p.body, query);
  if (!span) {
    st.status = "Look: " + span.error();
    return;
  }
  reveal_selection(st, p);
  // pos_to_line_col counts lines from zero, so the status adds one.
  auto [line, col] = kt::pos_to_line_col(kt::to_string(p.body), span->first);
  (void)col;
  st.status = std::format("Look → line {}", line + 1);
}

void style(Ctx& c, std::string_view marker, std::string_view label) {
  if (!c.pane) return;
  // marker is the Markdown delimiter put around the selection or taken away again; label only
  // appears in the status.
  Pane& p = *c.pane->second;
  if (reject_if_busy_body(c.st, p)) return;
  mox_workspace::Md_inline::toggle_selection_wrap(p.body, marker);
  c.st.status = std::string("toggled ") + std::string(label) + " style";
}

void set_wrap_default(SessionState& st, bool v) {
  st.wrap_default = v;
  persist_cfg_update(st, [v](Settings& s) { s.user["ui/wrap-lines"] = v ? "true" : "false"; });
  // Open panels change along with the default, but only those whose mode and badge follow it. The
  // horizontal offset goes back to zero, since one kept from long unwrapped lines could hide the
  // start of wrapped text.
  for (auto& [id, p] : st.panes)
    if (follows_default_wrap(p.mode, p.badge)) {
      p.wrap = v;
      p.hscroll = 0;
    }
  st.status = std::format("Default line wrap → {} (Alt+Z or Wrap toggles per panel)", on_off_text(v));
}

void wrap(Ctx& c) {
  std::string a = ascii_lower(trim(c.args));
  if (a == "default on" || a == "all on") return set_wrap_default(c.st, true);
  if (a == "default off" || a == "all off") return set_wrap_default(c.st, false);
  // With no panel to act on, a plain Wrap flips the default instead.
  if (!c.pane) return set_wrap_default(c.st, !c.st.wrap_default);
  Pane& p = *c.pane->second;
  // An argument that is neither on nor off, including none, toggles the panel.
  p.wrap = on_off(a).value_or(!p.wrap);
  p.hscroll = 0;
  c.st.status = std::format("Line wrap → {} on active panel (Alt+Z or Wrap to toggle)", on_off_text(p.wrap));
}

void live(Ctx& c) {
  if (!c.pane) return;
  Pane& p = *c.pane->second;
  // Checked before anything is changed, so an unsuitable panel keeps its badge, accent and state.
  if (!Mox_node_srv::supports_live(p.kind)) {
    c.st.status = std::format("Live reactive reload is not available on {} panels", p.badge);
    return;
  }
  bool v = on_off(ascii_lower(trim(c.args))).value_or(!p.live);
  p.live = v;
  if (v) {
    p.badge = "LIVE";
    p.accent = PanelAccent::Cyan;
    p.live_rev = -1;
    p.changed_frame = -100;
    c.st.status = "Live reactive reload → ON (updates automatically as you type)";
  } else {
    // live never writes base_badge and base_accent, which is why the look from before can be
    // restored here.
    p.badge = p.base_badge;
    p.accent = p.base_accent;
    c.st.status = "Live reactive reload → OFF";
  }
}

void theme(Ctx& c) {
  SessionState& st = c.st;
  std::string a = ascii_lower(trim(c.args));
  // Three names choose light and three choose dark; anything else, an empty argument included,
  // switches to the opposite of the current theme.
  Theme t = a == "white" || a == "light" || a == "g10"                ? Theme::Light
            : a == "dark" || a == "g100" || a == "g90"                ? Theme::Dark
            : st.theme == Theme::Dark                                 ? Theme::Light
                                                                      : Theme::Dark;
  st.theme = t;
  persist_cfg_update(st, [t](Settings& s) { s.theme = t; });
  std::string name(Mox_node_srv::theme_name(t));
  st.status = std::format("Hollin theme → {} ({})", name, t == Theme::Light ? "g10 / White" : "g100 Dark");
  // Tells clients under the word ThemeChanged, with the theme's name as argument and no panel,
  // since the change concerns the whole desktop.
  broadcast_event(st, msg::Exec_event{std::nullopt, "ThemeChanged", name, "", 0, 0});
}

void chords(Ctx& c) {
  SessionState& st = c.st;
  std::string a = ascii_lower(trim(c.args));
  // Takes show and hide besides the on_off words; other text toggles the legend.
  if (a == "false" || a == "hide" || a == "off" || a == "0")
    st.show_chord_hud = false;
  else if (a == "true" || a == "show" || a == "on" || a == "1")
    st.show_chord_hud = true;
  else
    st.show_chord_hud = !st.show_chord_hud;
  bool v = st.show_chord_hud;
  persist_cfg_update(st, [v](Settings& s) { s.user["ui/show-chord-hud"] = v ? "true" : "false"; });
  st.status = std::format("Mouse chord legend HUD → {}", on_off_text(v));
}

}  // namespace

// Gives nullopt if the panel is not in the strip or nothing lies to its left, and otherwise
// whether the layout accepted the drop. Callers need both levels to tell "no column" from
// "refused".
std::optional<bool> stack_onto_left_column(SessionState& st, Viewer_id v) {
  auto slots = Layout::strip_viewers(st.ws);
  auto self = std::ranges::find_if(slots, [&](const auto& s) { return s.id == v; });
  if (self == slots.end()) return std::nullopt;
  // Slots run in strip order, so the last one left of the panel is the bottom of the nearest column.
  std::optional<Viewer_id> target;
  // The margin of one unit keeps rows of the panel's own column from counting as left of it. With
  // slots at x 0, 400, 400 and the panel at 800, the second slot at 400 is the target.
  for (const auto& s : slots)
    if (s.x + 1.0 < self->x) target = s.id;
  if (!target) return std::nullopt;
  return step_ws_ok(st, Layout::Action::Drop_viewer{v, *target, Layout::DropZone::Below});
}

namespace {

void consume(Ctx& c) {
  if (!c.pane) return;
  SessionState& st = c.st;
  Viewer_id v = c.pane->first;
  // The layout's own consume step is tried first; stacking below the nearest left column is the
  // fallback when it declines.
  if (step_ws_ok(st, Layout::Action::Consume_left{v})) {
    st.status = "consumed panel into left column";
    return;
  }
  auto moved = stack_onto_left_column(st, v);
  if (!moved)
    st.status = "Consume: already in leftmost column";
  else if (*moved)
    st.status = "stacked panel into left column";
}

void do_return(Ctx& c) {
  // A panel with a d2_link is returned locally, whether or not clients are subscribed. For others
  // Return is a client matter, and without a client nothing happens.
  if (c.pane && c.pane->second->d2_link) {
    return_d2_popout_panel(c.st, c.pane->first);
    return;
  }
  if (has_subscribed_client(c.st))
    broadcast_event(c.st, msg::Exec_event{c.pane_id(), "Return", c.args, c.sel_text, c.sel_lo, c.sel_hi, c.origin});
}

}  // namespace

// Tests its forms in a fixed order: keywords, a plain number, "family", "slot", and last a font
// file with an optional slot before it and size after it. A file named like an earlier form is
// therefore reached only through a longer path, such as "./reset".
void apply_font_command(SessionState& st, std::string_view argument) {
  std::string a(trim(argument));
  auto fs_of = [&](int d) { return font_scale_of(st, d); };
  // A bare Font enlarges the text by one step, just as "+" does.
  if (a.empty() || a == "+" || a == "inc") return set_font_delta(st, std::min(st.font_delta + 1, 20));
  if (a == "-" || a == "dec") return set_font_delta(st, std::max(st.font_delta - 1, -4));
  if (a == "0" || a == "reset") {
    st.font_delta = 0;
    persist_cfg_update(st, [](Settings& s) { s.font_delta = 0; });
    st.status = "font size reset → prose 17px · mono 14px";
    return;
  }
  if (a == "reset-all") {
    st.font_delta = 0;
    st.font_catalog.reset();
    // Starts from the stored settings so that only the font fields are reset on saving. Both store
    // callbacks may be empty: defaults then stand in for loading, and the missing save counts as a
    // success.
    Settings s = st.settings_store.load ? st.settings_store.load() : Settings{};
    s.font_delta = 0;
    s.mono_family = default_mono_family;
    s.prose_family = default_prose_family;
    s.sans_family = default_sans_family;
    apply_configured_fonts(st, false, s);
    auto r = st.settings_store.save ? st.settings_store.save(s) : std::expected<void, std::string>{};
    st.status = r ? "reset all fonts & sizes → IBM Plex (Built-in, prose 17px · mono 14px)"
                  : "Settings save failed: " + r.error();
    notify_settings_changed(st);
    return;
  }
  if (a == "rescan") {
    // Dropping the cached catalog makes the next get_font_catalog build it again.
    st.font_catalog.reset();
    auto n = get_font_catalog(st).size();
    notify_settings_changed(st);
    st.status = std::format("rescanned system font directories → {} families", n);
    return;
  }
  // Only a text that is a number as a whole is taken as a size here, so "12 x" goes on to the
  // forms below.
  if (auto n = parse_int(a)) return set_font_delta(st, std::clamp(*n - 17, -5, 20));

  auto [first, rest] = split_word(a);
  if (ascii_lower(first) == "family") {
    // Only the first word is split off, so a family name may contain blanks: "family mono Some
    // Name" looks for "Some Name".
    auto [role_word, name] = split_word(rest);
    std::string rw = ascii_lower(role_word);
    std::optional<Font_role> role = rw == "mono" || rw == "code"    ? std::optional(Font_role::Mono)
                                    : rw == "prose" || rw == "serif" ? std::optional(Font_role::Prose)
                                    : rw == "sans" || rw == "ui"     ? std::optional(Font_role::Sans)
                                                                     : std::nullopt;
    if (!role) {
      st.status = "Font family: expected role `mono`, `prose`, or `sans`";
      return;
    }
    const char* label = *role == Font_role::Mono ? "Mono / Code" : *role == Font_role::Prose ? "Prose / Notebook" : "UI / Headings";
    auto f = Mox_node_srv::Workspace_cfg::find_font_family(get_font_catalog(st), role, name);
    if (!f) {
      st.status = "Font family not found: `" + name + "`";
      return;
    }
    // Applied before it is persisted, so a family that cannot be loaded does not reach the
    // settings.
    if (!apply_role_family(st, *role, *f)) {
      st.status = "Font: could not load family `" + f->name + "`";
      return;
    }
    Font_role r = *role;
    persist_cfg_update(st, [&](Settings& s) {
      (r == Font_role::Mono ? s.mono_family : r == Font_role::Prose ? s.prose_family : s.sans_family) = f->id;
    });
    st.status = std::format("{} typeface → {}", label, f->name);
    return;
  }
  // Also false when the window operations or their loader are absent, so callers report that like
  // a file that failed to load.
  auto load = [&](Mox_native::FontSlot slot, const std::string& path) {
    return st.ops && st.ops->load_font_file && st.ops->load_font_file(st.win, slot, path);
  };
  if (ascii_lower(first) == "slot") {
    auto [slot_name, path] = split_word(rest);
    auto slot = parse_font_slot_name(slot_name);
    if (!slot) {
      st.status = "Font slot: unknown slot `" + slot_name + "`";
      return;
    }
    // An empty path and the two built-in names go to the loader as they are; resolving them
    // against the root would turn them into file names.
    std::string p = path.empty() || path == ":plex" || path == ":builtin" ? path : under_root(st, path);
    if (load(*slot, p)) {
      // Moves on only after a successful load, so a failed one leaves the generation as it was.
      st.font_generation += 1;
      std::string shown = path.empty() || path.starts_with(':') ? path : fs::path(path).filename().string();
      st.status = std::format("loaded font slot {} → {}", slot_name, shown);
    } else {
      st.status = "Font: could not load `" + path + "`";
    }
    return;
  }
  std::optional<Mox_native::FontSlot> slot;
  std::string path = a;
  // The first word is a slot only if something follows it. A slot name alone is taken as a path.
  if (auto s = parse_font_slot_name(first); s && !rest.empty()) {
    slot = s;
    path = rest;
  }
  std::optional<int> size;
  bool builtin = path == ":plex" || path == ":builtin";
  // A trailing number is read as a size only if the whole text names no existing file, so a file
  // called "My Font 12" can still be loaded. "a.ttf 18" gives the path "a.ttf" and size 18, while
  // a number outside 8 to 64 stays part of the path.
  if (!builtin && !exists(path) && !exists((fs::path(st.root) / path).string())) {
    if (size_t sp = path.find_last_of(' '); sp != std::string::npos) {
      auto n = parse_int(path.substr(sp + 1));
      if (n && *n >= 8 && *n <= 64) {
        size = n;
        path = trim(path.substr(0, sp));
      }
    }
  }
  std::string full = builtin ? path : under_root(st, path);
  if (!slot) {
    std::string l = ascii_lower(fs::path(full).filename().string());
    // Without a slot the file name decides: one ending in "mono.ttf" or "mono.otf", in any case,
    // goes to the mono slot and every other to the serif slot.
    slot = l.ends_with("mono.ttf") || l.ends_with("mono.otf") ? Mox_native::FontSlot::MONO : Mox_native::FontSlot::SERIF;
  }
  // Leaves before the size is looked at, so a failed load changes neither the font nor the size.
  if (!load(*slot, full)) {
    std::string m = "Font: could not load `" + path + "`";
    st.status = m;
    append_local_error_panel(st, "Font", m);
    return;
  }
  st.font_generation += 1;
  if (size) {
    int d = std::clamp(*size - 16, -4, 20);
    st.font_delta = d;
    persist_cfg_update(st, [d](Settings& s) { s.font_delta = d; });
  }
  std::string shown = builtin ? path : fs::path(path).filename().string();
  st.status = std::format("loaded font → {} ({}px)", shown, fs_of(st.font_delta).prose_px);
}

// Runs one word for a panel, or for whatever context_pane_for finds when none is given. Names are
// compared with their case, so "del" is not Del and goes to other_word. Most branches return; an
// Edit that edit_cmd declines falls through to the end.
void execute_cmd(SessionState& st, std::optional<Viewer_id> panel, std::string_view word_text,
                 std::optional<std::string_view> argument, Panel_ipc::WordOrigin origin) {
  Ctx c{st, context_pane_for(st, panel)};
  c.origin = origin;
  c.word = trim(word_text);
  if (c.word.empty()) return;
  if (c.pane) {
    // The selection is read before any handler runs, so handlers and the broadcast event see it as
    // it was when the word was given.
    c.sel_text = kt::selected_text(c.pane->second->body);
    std::tie(c.sel_lo, c.sel_hi) = kt::selection_range(c.pane->second->body);
  }
  std::tie(c.command, c.rest) = split_word(c.word);
  c.argument = argument ? trim(*argument) : std::string();
  c.args = !c.rest.empty() && !c.argument.empty() ? c.rest + " " + c.argument : c.rest.empty() ? c.argument : c.rest;

  const std::string& cmd = c.command;
  // A warning about unsaved changes holds only until the next other word.
  bool discard_word = cmd == "Del" || cmd == "Close" || cmd == "Quit" || cmd == "Exit";
  // Cleared before the dispatch, so a Del, a Look and another Del ask again.
  if (!discard_word) st.discard_warning.reset();

  if (cmd == "Del" || cmd == "Close") return del(c);
  if (cmd == "Quit" || cmd == "Exit") return quit(c);
  if (cmd == "Undo" || cmd == "Redo") return undo_redo(c, cmd == "Undo");
  if (cmd == "Snarf" || cmd == "Copy") {
    // Snarf, Cut and Paste work on the focused buffer, which need not belong to the context panel.
    // Copying changes no text, so it needs no busy check, unlike Cut.
    std::string t = kt::selected_text(*active_buffer_of_focus(st).buffer);
    if (!t.empty()) {
      set_snarf(st, t);
      st.status = std::format("snarf → {} bytes", t.size());
    }
    return;
  }
  if (cmd == "Cut") {
    if (is_focus_body_busy(st)) return;
    // A cut that yields nothing leaves the snarf buffer with its earlier text.
    if (auto t = kt::cut_selection(*active_buffer_of_focus(st).buffer); t && !t->empty()) {
      set_snarf(st, *t);
      st.status = std::format("cut → {} bytes", t->size());
    }
    return;
  }
  if (cmd == "Paste") return paste(c);
  if (cmd == "Look") return look(c);
  if (cmd == "Edit" && edit_cmd(c)) return;
  if (cmd == "Font") return apply_font_command(st, c.args);
  if (cmd == "Bold") return style(c, "**", "**bold**");
  if (cmd == "Italic") return style(c, "*", "*italic*");
  if (cmd == "Mono") return style(c, "`", "`mono`");
  if (cmd == "Wrap" || cmd == "+Wrap" || cmd == "LineWrap") return wrap(c);
  if (cmd == "Live" || cmd == "+Live") return live(c);
  if (cmd == "Theme") return theme(c);
  if (cmd == "Chords" || cmd == "ChordHud" || cmd == "MouseHud") return chords(c);
  if (cmd == "Consume" || cmd == "Stack" || cmd == "<Consume") return consume(c);
  if (cmd == "Expel" || cmd == "Expel>" || cmd == "Unstack") {
    if (!c.pane) return;
    // The layout refuses to expel a panel that is alone in its column, and the status then says
    // so.
    st.status = step_ws_ok(st, Layout::Action::Expel_right{c.pane->first}) ? "expelled panel into new column right"
                                                                            : "Expel: column has only 1 row";
    return;
  }
  if (cmd == "Width") {
    if (c.pane) step_ws(st, Layout::Action::Cycle_width{c.pane->first});
    return;
  }
  if (cmd == "Overview") return step_ws(st, Layout::Action::Toggle_overview{});
  if (cmd == "Return") return do_return(c);
  // Connect is broadcast first, with the words as typed, and only then is the tag rewritten, so
  // clients still receive the full endpoint. Without a context panel the root tag is the one
  // rewritten.
  other_word(c);
  if (cmd == "Connect") forget_link_tokens(c.pane ? c.pane->second->tag : st.root_tag);
}

void dispatch_plumb(SessionState& st, std::optional<Viewer_id> panel, TextBuffer* click_buffer, std::string_view token) {
  std::string t(trim(token));
  if (t.empty()) return;
  auto pane = context_pane_for(st, panel);
  if (has_subscribed_client(st)) {
    // Without a panel the click must have come from outside any body, so it counts as from a tag.
    bool from_tag = !pane || click_buffer == &pane->second->tag;
    broadcast_event(st, msg::Plumb_event{pane ? std::optional<std::int64_t>(pane->first) : std::nullopt, t, from_tag});
    return;
  }
  // The local search runs in the panel's body even if its tag was clicked; the clicked buffer
  // serves only when there is no panel, and it may be null.
  TextBuffer* b = pane ? &pane->second->body : click_buffer;
  if (!b) return;
  if (auto r = look_in(*b, t); !r) {
    st.status = "Look: " + r.error();
    return;
  }
  // Only a panel's body is scrolled to the match; a buffer outside the panels is left as it is.
  if (pane) kt::ensure_caret_visible(pane->second->body, caret_window);
  st.status = "Look → " + t;
}

}  // namespace Session_commands
