/*
 * Turns command-line words and flags into requests to the running desktop and prints what comes
 * back. The parse helpers map free text to protocol values and fall back to a default instead of
 * refusing an unknown word. Each action passes with_panel_ipc a lambda that resolves the panel,
 * sends its requests in order and prints the result. A return inside that lambda leaves only the
 * lambda, so an action that can fail there carries its exit status out in a captured variable.
 */
#include "mox_node_cli/panel_cmds.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_node_cli/cli_common.hpp"
#include "mox_node_cli/desktop_client.hpp"
#include "mox_node_srv/facade/srv_common.hpp"
#include "mox_node_srv/facade/workspace_daemon.hpp"
#include "mox_workspace/canvas_text.hpp"
#include "mox_native_core/panel_file_text.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <thread>

namespace Mox_node_cli {

namespace req = Panel_ipc::req;
namespace msg = Panel_ipc::msg;

namespace {

using mox_workspace::trim;

// Trims and lowers ASCII letters only, leaving other bytes as they are, so " Cyan " matches "cyan"
// whatever the locale.
std::string word(std::string_view s) {
  std::string out(trim(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The whole trimmed text must be a number. from_chars stops at the first character that does not
// fit, so the check on end is what refuses "12px"; a leading plus sign is refused too.
std::optional<double> number(std::string_view s) {
  s = trim(s);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// Pieces of the body split at every newline; an empty body counts one.
int64_t line_count(std::string_view body) { return int64_t(std::count(body.begin(), body.end(), '\n')) + 1; }

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

// An unknown word is not reported: it gives Prose, the same as leaving the mode out.
Panel_ipc::PanelMode parse_panel_mode(std::string_view w) {
  std::string k = word(w);
  if (k == "mono" || k == "code" || k == "file") return Panel_ipc::PanelMode::Mono;
  if (k == "dir" || k == "tree") return Panel_ipc::PanelMode::Dir;
  return Panel_ipc::PanelMode::Prose;
}

// "tree" is an accent here as well as a mode in parse_panel_mode; the two lists are separate and a
// word added to one does not reach the other.
Panel_ipc::PanelAccent parse_panel_accent(std::string_view w) {
  std::string k = word(w);
  if (k == "cyan" || k == "blue" || k == "live") return Panel_ipc::PanelAccent::Cyan;
  if (k == "orange" || k == "agent") return Panel_ipc::PanelAccent::Orange;
  if (k == "green" || k == "tree") return Panel_ipc::PanelAccent::Green;
  return Panel_ipc::PanelAccent::Neutral;
}

// Only the four words for stacking are looked for; anything else, a misspelling included, places
// the panel to the right.
Panel_ipc::PanelPlace parse_panel_place(std::string_view w) {
  std::string k = word(w);
  if (k == "stack" || k == "below" || k == "split" || k == "row") return Panel_ipc::PanelPlace::Stack;
  return Panel_ipc::PanelPlace::Right;
}

// The named widths are tried before the number, so "1" means full width and not a custom width of
// 1. A number counts from 120 up: "400" gives Custom{400}, while "80" falls through to Half like
// an unknown word.
Panel_ipc::TrackWidth parse_panel_width(std::string_view w) {
  namespace L = mox_workspace::Layout;
  std::string k = word(w);
  if (k == "third" || k == "1/3") return L::Third{};
  if (k == "two-thirds" || k == "2/3" || k == "wide") return L::TwoThirds{};
  if (k == "full" || k == "1") return L::Full{};
  if (auto n = number(k); n && *n >= 120) return L::Custom{*n};
  return L::Half{};
}

// Prose is answered after the switch, which has no default, so a compiler that warns about
// unhandled enumerators can point here when a mode is added.
std::string_view mode_label(Panel_ipc::PanelMode mode) {
  switch (mode) {
    case Panel_ipc::PanelMode::Mono: return "mono";
    case Panel_ipc::PanelMode::Dir: return "dir";
    case Panel_ipc::PanelMode::Prose: break;
  }
  return "prose";
}

// The lower bound keeps the divisor away from zero and the delay under ten seconds. "10" gives
// 0.1, "240" is capped to 1/120, and "0", "fast" or no text gives 0.05, which is 20 frames a
// second.
double canvas_frame_delay(std::optional<std::string_view> fps) {
  if (fps)
    if (auto f = number(*fps); f && *f > 0.1) return 1.0 / std::min(*f, 120.0);
  return 0.05;
}

int panel_sock_action(const Cli::Args& a) {
  with_panel_ipc(a, [&](Desktop& d) { out(std::format("{} ({} panels)\n", d.address, list_panels_exn(d).size())); });
  std::fflush(stdout);
  return 0;
}

// The two layouts differ in more than spacing: the tab-separated one has no header row and writes
// dirty as true or false, while the table writes dirty or clean.
int panel_list_action(const Cli::Args& a) {
  const bool tsv = a.flag("tsv");
  with_panel_ipc(a, [&](Desktop& d) {
    auto panels = resolved_list_exn(d);
    if (!tsv) out(std::format("{:<4}  {:<10}  {:<6}  {:<5}  {:<6}  {:<22}  {}\n", "ID", "BADGE", "MODE", "DIRTY", "LINES", "TITLE", "TAG"));
    for (const auto& [p, too_large] : panels) {
      // Of a panel too large to fetch only the id, badge and title are known.
      const std::string mode(too_large ? "?" : mode_label(p.mode));
      const std::string lines = too_large ? "?" : std::to_string(line_count(p.body));
      if (tsv) {
        out(std::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.panel_id, p.badge, mode, too_large ? "?" : yes_no(p.dirty),
                        lines, p.title, p.tag));
      } else {
        out(std::format("{:<4}  {:<10}  {:<6}  {:<5}  {:<6}  {:<22}  {}\n", p.panel_id, p.badge, mode,
                        too_large ? "?" : p.dirty ? "dirty" : "clean", lines, p.title, p.tag));
      }
    }
  });
  std::fflush(stdout);
  return 0;
}

// With --meta the fields come first and a line of three dashes ends them, so a reader can split
// the body off at the first such line after the tag.
int panel_get_action(const Cli::Args& a) {
  with_panel_ipc(a, [&](Desktop& d) {
    auto p = resolve_whole_panel_exn(d, a.text_or("PANEL", ""));
    if (a.flag("meta"))
      out(std::format("panel_id: {}\ntitle: {}\nbadge: {}\nmode: {}\ndirty: {}\ncaret: {}\ntag: {}\n---\n", p.panel_id,
                      p.title, p.badge, mode_label(p.mode), yes_no(p.dirty), p.caret, p.tag));
    out(p.body);
    // The output ends in a newline even when the body does not, so it can be one byte longer than
    // the body; an empty body adds nothing.
    if (!p.body.empty() && p.body.back() != '\n') out("\n");
  });
  std::fflush(stdout);
  return 0;
}

// The body is settled before the connection opens, with --file winning over --body and --body over
// --stdin. With none of them the panel starts empty.
int panel_open_action(const Cli::Args& a) {
  const auto mode = parse_panel_mode(a.text_or("mode", "prose"));
  const bool live = a.flag("live");
  std::string badge = a.text_or("badge", "");
  if (badge.empty())
    badge = live ? "LIVE" : mode == Panel_ipc::PanelMode::Prose ? "NOTEBOOK" : mode == Panel_ipc::PanelMode::Dir ? "TREE" : "FILE";
  // An accent given by the user wins, then --live chooses cyan, and otherwise the panel is
  // neutral.
  const auto accent = a.text("accent") ? parse_panel_accent(*a.text("accent"))
                      : live           ? Panel_ipc::PanelAccent::Cyan
                                       : Panel_ipc::PanelAccent::Neutral;
  std::string body;
  if (auto f = a.text("file")) body = read_file_exn(*f);
  else if (auto b = a.text("body")) body = *b;
  else if (a.flag("stdin")) body = read_all_channel(stdin);
  std::string tag = a.text_or("tag", "");
  // An empty --tag counts as none. The title becomes the first word of the tag built here:
  // "notes.md" with --live gives "notes.md  Put  Run  +Live  Del | ".
  if (tag.empty()) tag = std::format("{}  Put  Run  {}Del | ", a.text_or("title", "notebook.mox"), live ? "+Live  " : "");
  int status = 0;
  with_panel_ipc(a, [&](Desktop& d) {
    auto reply = ipc_call_exn(d, req::Open_panel{parse_panel_place(a.text_or("place", "right")),
                                                 parse_panel_width(a.text_or("width", "half")), badge, accent, mode, tag,
                                                 body, a.flag("cursor-end")});
    // Any other kind of reply carries no panel id to go on with, so nothing is printed and the
    // status is 1.
    auto* opened = std::get_if<msg::Opened>(&reply);
    if (!opened) {
      status = 1;
      return;
    }
    // A panel that holds the text of the file its tag names is that file's: changes to the body
    // since are unsaved, as they are for a panel plumbed from the file.
    if (auto digest = Mox_native_core::file_text_digest(tag, body))
      ipc_call_exn(d, req::Mark_saved{opened->panel_id, *digest});
    if (a.flag("run-all")) ipc_call_exn(d, req::Trigger_exec{opened->panel_id, "RunAll"});
    // The id is the only thing printed, for a script to capture, and it comes after the other
    // requests have been made.
    out(std::format("{}\n", opened->panel_id));
  });
  std::fflush(stdout);
  return status;
}

// Only the first input given is used, in the order --file, --body, --append, --append-stdin,
// --stdin, so at most one of replace and append is set.
int panel_update_action(const Cli::Args& a) {
  // Local inputs are read before the connection opens.
  std::optional<std::string> replace, append;
  if (auto f = a.text("file")) replace = read_file_exn(*f);
  else if (auto b = a.text("body")) replace = *b;
  else if (auto t = a.text("append")) append = *t;
  else if (a.flag("append-stdin")) append = read_all_channel(stdin);
  else if (a.flag("stdin")) replace = read_all_channel(stdin);
  with_panel_ipc(a, [&](Desktop& d) {
    // Replacing the body of a panel too large to fetch needs only its id; the rest reads its state.
    const bool reads_state = a.has("badge") || a.has("mode") || a.has("accent") || append;
    auto p = reads_state ? resolve_whole_panel_exn(d, a.text_or("PANEL", "")) : resolve_panel_exn(d, a.text_or("PANEL", ""));
    // Set_meta carries badge, accent and mode together. Those not given are filled in from the
    // panel's present state, which is why changing one of them needs the whole panel read first.
    if (a.has("badge") || a.has("mode") || a.has("accent"))
      ipc_call_exn(d, req::Set_meta{p.panel_id, a.text_or("badge", p.badge),
                                    a.text("accent") ? parse_panel_accent(*a.text("accent")) : p.accent,
                                    a.text("mode") ? parse_panel_mode(*a.text("mode")) : p.mode});
    if (auto tag = a.text("tag")) ipc_call_exn(d, req::Set_tag{p.panel_id, *tag});
    if (replace) {
      // The caret stays where it was unless the new body is shorter: a caret at 50 in a body of 20
      // bytes moves to 20.
      const int64_t caret = std::clamp<int64_t>(p.caret, 0, int64_t(replace->size()));
      ipc_call_exn(d, req::Set_body{p.panel_id, *replace, false, caret});
    } else if (append) {
      // The request replaces the whole body, so appending means sending the old text with the new
      // at its end. A newline is put between them when the old text lacks one: "a" and "b" become
      // "a\nb" with the caret at 3.
      std::string body = p.body;
      if (!body.empty() && body.back() != '\n') body += '\n';
      body += *append;
      const int64_t end = int64_t(body.size());
      ipc_call_exn(d, req::Set_body{p.panel_id, std::move(body), false, end});
    }
    if (auto status = a.text("status")) ipc_call_exn(d, req::Set_status{*status});
    if (a.flag("focus")) ipc_call_exn(d, req::Focus_panel{p.panel_id});
    // Sent after the body and tag requests, so what runs is the panel as just updated.
    if (a.flag("run-all")) ipc_call_exn(d, req::Trigger_exec{p.panel_id, "RunAll"});
    out(std::format("updated panel {} ({})\n", p.panel_id, p.title));
  });
  std::fflush(stdout);
  return 0;
}

// Without --panel the request carries no panel id, and the word is sent with none attached.
int panel_exec_action(const Cli::Args& a) {
  const std::string cmd = a.text_or("CMD", "");
  with_panel_ipc(a, [&](Desktop& d) {
    std::optional<int64_t> panel;
    if (auto q = a.text("panel")) panel = resolve_panel_exn(d, *q).panel_id;
    // The desktop answers once it has taken the word: a word it runs itself has failed by then
    // (an error reply, status 1), while one the workspace runs is done after the answer.
    ipc_call_exn(d, req::Trigger_exec{panel, cmd});
    out("exec sent: " + cmd + "\n");
  });
  std::fflush(stdout);
  return 0;
}

// The panel is resolved first so that its title is still at hand for the message once it has been
// closed.
int panel_close_action(const Cli::Args& a) {
  with_panel_ipc(a, [&](Desktop& d) {
    auto p = resolve_panel_exn(d, a.text_or("PANEL", ""));
    ipc_call_exn(d, req::Close_panel{p.panel_id});
    out(std::format("closed panel {} ({})\n", p.panel_id, p.title));
  });
  std::fflush(stdout);
  return 0;
}

// The input is read and decoded in full before the connection opens, so frames are paced by the
// delay and not by how fast the input arrives. An endless stream on standard input would never get
// as far as publishing.
int panel_canvas_action(const Cli::Args& a) {
  const std::string text = a.text("file") ? read_file_exn(*a.text("file")) : read_all_channel(stdin);
  auto stream = mox_workspace::canvas::decode_canvas_stream(text);
  if (stream.canvases.empty()) {
    std::fprintf(stderr, "Error: no @canvas ... @endcanvas blocks found in input.\n");
    return 1;
  }
  const double delay = canvas_frame_delay(a.text("fps"));
  // A panel's canvas anchor travels in 32 bits.
  const auto anchor_arg = ranged_integer<std::int32_t>(a, "anchor", "--anchor", 1);
  if (!anchor_arg) return 2;
  const int64_t anchor = *anchor_arg;
  with_panel_ipc(a, [&](Desktop& d) {
    auto p = resolve_panel_exn(d, a.text_or("PANEL", ""));
    for (size_t i = 0; i < stream.canvases.size(); ++i) {
      ipc_call_exn(d, req::Put_canvas{p.panel_id, anchor, stream.canvases[i]});
      // The pause falls between frames and not after the last: three frames at the default delay
      // take two pauses, 0.1 seconds.
      if (i + 1 < stream.canvases.size()) sleep_seconds(delay);
    }
    out(std::format("published {} canvas frame(s) to panel {} anchor {}\n", stream.canvases.size(), p.panel_id, anchor));
  });
  std::fflush(stdout);
  return 0;
}

// Works in two ways. With --anchor it only puts the canvas at that anchor; without it, it picks an
// anchor and also writes a marker line naming it into the body, which is why the whole panel is
// fetched.
int panel_image_action(const Cli::Args& a) {
  const auto given_anchor = ranged_integer<std::int32_t>(a, "anchor", "--anchor");
  const auto max_width = ranged_integer<int>(a, "max-width", "--max-width", 520);
  const auto max_height = ranged_integer<int>(a, "max-height", "--max-height", 360);
  if (!given_anchor || !max_width || !max_height) return 2;
  const std::string file = a.text_or("FILE", "");
  const std::string bytes = read_file_exn(file);
  std::string caption(trim(a.text_or("caption", "")));
  if (caption.empty()) caption = std::filesystem::path(file).filename().string();
  std::optional<Mox_node_srv::Theme> theme;
  if (auto t = a.text("theme")) theme = Mox_node_srv::parse_hollin_theme(*t);
  int status = 0;
  with_panel_ipc(a, [&](Desktop& d) {
    auto p = resolve_whole_panel_exn(d, a.text_or("PANEL", ""));
    const bool inline_media = !a.has("anchor");
    int64_t anchor = 0;
    if (inline_media) {
      const auto now = std::chrono::system_clock::now().time_since_epoch().count();
      // File name, time and process id are hashed together so that showing the same file twice is
      // unlikely to give the same anchor. The low 16 bits are kept, so anchors run from 2000 to
      // 67535 and fit the 32 bits they travel in.
      const size_t h = std::hash<std::string>{}(file + ":" + std::to_string(now) + ":" + std::to_string(::getpid()));
      anchor = 2000 + int64_t(h & 0xffff);
    } else {
      anchor = *given_anchor;
    }
    auto canvas = Mox_node_srv::Workspace_daemon::build_image_canvas(theme, int(anchor), *max_width, *max_height,
                                                                     caption, bytes);
    // Decoding fails before any request has changed the panel, so a bad image leaves it as it was.
    if (!canvas) {
      std::fprintf(stderr,
                   "Error: unsupported or corrupt image file %s (expected PNG, baseline JPEG, BMP, TGA, PPM, or PGM)\n",
                   file.c_str());
      status = 1;
      return;
    }
    ipc_call_exn(d, req::Put_canvas{p.panel_id, anchor, *canvas});
    if (inline_media) {
      const std::string marker = std::format("[media #{} · {}]", anchor, caption);
      std::string body = p.body;
      // A body that ends in an open prompt gets the marker above a fresh prompt: the five bytes of
      // newline and prompt are cut off and written again after it. "a\n>>> " becomes "a", the
      // marker, an empty line and the prompt, with the caret after it.
      if (body.ends_with("\n>>> ")) {
        body.resize(body.size() - 5);
        body += "\n" + marker + "\n\n>>> ";
      } else {
        if (!body.empty() && body.back() != '\n') body += '\n';
        body += marker + "\n";
      }
      const int64_t end = int64_t(body.size());
      // The panel's own dirty flag is passed back, so inserting the marker neither marks the panel
      // as changed nor hides earlier changes.
      ipc_call_exn(d, req::Set_body{p.panel_id, std::move(body), p.dirty, end});
    }
    out(std::format("rendered {} inline in panel {} ({}) at anchor #{}\n", file, p.panel_id, p.title, anchor));
  });
  std::fflush(stdout);
  return status;
}

int panel_watch_action(const Cli::Args& a) {
  const double timeout = number(a.text_or("timeout", "60.0")).value_or(60.0);
  const double interval = std::max(0.03, number(a.text_or("interval", "0.15")).value_or(0.15));
  int status = 124;
  with_panel_ipc(a, [&](Desktop& d) {
    auto p = resolve_whole_panel_exn(d, a.text_or("PANEL", ""));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // The deadline is looked at only before each pause, so the wait can overrun by one interval
    // and one call; a timeout of 0 ends without polling.
    while (std::chrono::steady_clock::now() < deadline) {
      sleep_seconds(interval);
      auto reply = ipc_call_exn(d, req::Get_panel{p.panel_id});
      // The comparison is with the first body and not the previous poll, so a change undone
      // between two polls goes unnoticed. A reply of another kind is passed over and the next poll
      // tries again.
      if (auto* got = std::get_if<msg::Panel>(&reply); got && got->panel.body != p.body) {
        out(got->panel.body);
        if (got->panel.body.empty() || got->panel.body.back() != '\n') out("\n");
        status = 0;
        return;
      }
    }
  });
  std::fflush(stdout);
  return status;
}

}  // namespace Mox_node_cli
