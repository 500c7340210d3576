/*
 * Reads panel text (tags, headers, agent transcripts, canvas cells) into values the daemon can act
 * on, and builds the directory tree's tag. No state is kept between calls, and malformed numbers,
 * sizes and colours give an empty result or a default. The tag builder and the filter reader are a
 * pair: what one writes after the bar, the other must find again. A canvas cell is first tried as
 * an encoded stream, then read line by line through the splitter, the key reader and the shape
 * parser.
 */
#include "mox_node_srv/daemon/daemon_text.hpp"

#include <algorithm>
#include <charconv>

#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/canvas_text.hpp"
#include "mox_workspace/kesti_text.hpp"

namespace Daemon_mjval {

namespace {

using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;
namespace cv = mox_workspace::canvas;

constexpr std::string_view prompt_marker = ">>> ";
constexpr std::string_view errors_suffix = "/+Errors";
constexpr int default_cell_w = 520, default_cell_h = 200;
constexpr mox_workspace::Colour dark_cell_bg = 0x090909ff;
constexpr mox_workspace::Colour light_cell_bg = static_cast<mox_workspace::Colour>(0xf8f9faffu);

// The whole text must be a decimal integer that fits an int: "12px", "+5" and an empty text give
// nothing.
std::optional<int> parse_int(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The tokens are views into s, so the text behind them must outlive them. Runs of blanks yield no
// empty token.
std::vector<std::string_view> blank_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Text ending in a newline gives a last empty line, and an empty text gives one empty line.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

bool is_notebook_filename(std::string_view name) {
  auto l = ascii_lower(name);
  return l.ends_with(".mox") || l.ends_with(".md") || l.ends_with(".nb");
}

std::string ensure_trailing_slash(std::string_view path) {
  if (path.empty() || path == ".") return "./";
  if (path.ends_with('/')) return std::string(path);
  return std::string(path) + "/";
}

std::string format_tree_tag(std::string_view path, std::string_view filter) {
  return Kesti_text::quote_tag_path(path) + "  Up  Get  New  Del | Filter " + std::string(filter);
}

std::string extract_tag_pipe_filter(std::string_view tag) {
  // The search starts past the path, so a bar inside the path is not taken for the one before the
  // filter.
  auto bar = tag.find('|', Kesti_text::tag_path_span(tag).end);
  if (bar == std::string_view::npos) return {};
  auto rest = tag.substr(bar + 1);
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
  rest = trim(rest);
  if (!rest.starts_with("Filter")) return {};
  return std::string(trim(rest.substr(6)));
}

std::string join_rel_clamped(std::string_view base, std::string_view path) {
  return Srv_common::join_host_path(base, path);
}

// The directory a panel's header stands for: "src/main.cpp" gives "src", "src/+Errors" gives
// "src", "/etc" gives "/", and a bare file name gives ".". The prefix and suffix cases must come
// before the general path rule, which would take them for file names.
std::string dir_of_rel_header(bool is_dir_panel, std::string_view header) {
  auto h = trim(header);
  if (h.empty() || h == "." || h == "./") return ".";
  if (h.starts_with('+') || h.starts_with("agent://")) return ".";
  if (h.ends_with(errors_suffix)) return Srv_common::normalize_host_path(h.substr(0, h.size() - errors_suffix.size()));
  if (is_dir_panel || h.ends_with('/')) return Srv_common::normalize_host_path(h);
  auto c = Srv_common::normalize_host_path(h);
  auto slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // For "C:/a.txt" the last slash is at index 2. The cut keeps it, since "C:" alone means the
  // drive's current directory, not its root.
  if (slash == 2 && Srv_common::is_win_drive_prefix(std::string_view(c).substr(0, 2))) return c.substr(0, 3);
  return c.substr(0, slash);
}

// A marker counts only at the start of the body or of a line. Positions come out ascending, so the
// last one found opens the current prompt.
std::vector<std::size_t> find_all_agent_prompt_positions(std::string_view body) {
  std::vector<std::size_t> out;
  if (body.size() < prompt_marker.size()) return out;
  for (std::size_t i = 0; i + prompt_marker.size() <= body.size(); ++i) {
    if ((i == 0 || body[i - 1] == '\n') && body.substr(i, prompt_marker.size()) == prompt_marker) out.push_back(i);
  }
  return out;
}

// The prompt is what follows the last marker; the history runs from the first marker up to the
// last, so text before the first is dropped once there are two. With no marker the whole body is
// the prompt. Media lines are left out of the history, and an overlong history loses its oldest
// bytes.
std::pair<std::string, std::string> extract_agent_history_and_prompt(std::string_view body) {
  auto marks = find_all_agent_prompt_positions(body);
  if (marks.empty()) return {"", std::string(trim(body))};
  auto last = marks.back();
  std::string prompt(trim(body.substr(last + prompt_marker.size())));
  if (marks.size() == 1) return {"", prompt};
  std::string kept;
  bool first = true;
  for (auto& line : split_lines(body.substr(marks.front(), last - marks.front()))) {
    if (trim(line).starts_with("[media #")) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  std::string history(trim(kept));
  if (history.size() > agent_history_max) history = history.substr(history.size() - agent_history_max);
  return {history, prompt};
}

// The key must be given in lower case, as only the line is lowered before comparing. The first
// match wins, and a key with nothing after its colon gives an empty string, not dflt.
std::string parse_kv_str(const std::vector<std::string>& lines, std::string_view key, std::string_view dflt) {
  std::string prefix = std::string(key) + ":";
  for (auto& line : lines) {
    auto t = trim(line);
    if (ascii_lower(t).starts_with(prefix)) return std::string(trim(t.substr(prefix.size())));
  }
  return std::string(dflt);
}

std::optional<mox_workspace::CanvasPrim> parse_circle_or_prim(std::string_view line) {
  auto t = trim(line);
  if (t.empty() || t.starts_with('#') || t.starts_with("//")) return std::nullopt;
  auto toks = blank_tokens(t);
  if (toks.size() >= 5 && ascii_lower(toks[0]) == "circle") {
    auto cx = parse_int(toks[1]), cy = parse_int(toks[2]), r = parse_int(toks[3]);
    auto fill = cv::decode_rgba_hex(toks[4]);
    if (!cx || !cy || !r || !fill) return std::nullopt;
    mox_workspace::Colour stroke = 0;
    if (toks.size() >= 6)
      if (auto s = cv::decode_rgba_hex(toks[5])) stroke = *s;
    int rr = *r < 1 ? 1 : *r;
    // A circle is a square whose corner radius is half its side: centre 50,40 with radius 10
    // becomes a 20 by 20 rectangle at 40,30.
    return cv::Rect{*cx - rr, *cy - rr, 2 * rr, 2 * rr, rr, *fill, stroke};
  }
  return cv::decode_prim(t);
}

mox_workspace::Canvas eval_declarative_canvas_cell(Srv_common::Theme theme, int canvas_id, std::string_view source) {
  auto stream = cv::decode_canvas_stream(source);
  if (!stream.canvases.empty()) return stream.canvases.front();
  auto lines = split_lines(source);
  int w = default_cell_w, h = default_cell_h;
  auto size_text = parse_kv_str(lines, "size", "");
  // The tokens point into size_text, which is why that string has a name of its own instead of
  // being a temporary.
  auto size = blank_tokens(size_text);
  if (size.size() == 2) {
    auto pw = parse_int(size[0]), ph = parse_int(size[1]);
    if (pw && ph) {
      w = std::clamp(*pw, 32, 1600);
      h = std::clamp(*ph, 32, 1200);
    }
  }
  auto bg = cv::decode_rgba_hex(parse_kv_str(lines, "bg", ""));
  if (!bg) bg = theme == Srv_common::Theme::Light ? light_cell_bg : dark_cell_bg;
  std::vector<mox_workspace::CanvasPrim> prims;
  // A line that yields no shape is skipped, so one bad line does not cost the cell its other
  // shapes.
  for (auto& line : lines)
    if (auto p = parse_circle_or_prim(line)) prims.push_back(std::move(*p));
  return cv::create(canvas_id, w, h, bg, std::move(prims));
}

bool is_reserved_action_token(std::string_view token) {
  auto t = ascii_lower(trim(token));
  for (auto p : reserved_action_prefixes)
    if (t.starts_with(p)) return true;
  return false;
}

}  // namespace Daemon_mjval
