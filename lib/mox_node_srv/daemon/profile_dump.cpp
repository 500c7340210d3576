/*
 * Reads and writes workspace profiles as line-based key=value text, and finds, lists and deletes
 * their files. encode and decode_lines mirror each other: composite values are tab-separated
 * columns, and text fields pass through escape_field so that they cannot break a line or a column.
 * Reading is lenient: unknown keys and malformed records are skipped, and bad numbers fall back to
 * defaults. Callers usually turn a user's word into a path with resolve_target, then call save or
 * load. No state is kept between calls.
 */
#include "mox_node_srv/daemon/profile_dump.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <system_error>

#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_workspace/int_literal.hpp"

namespace Workspace_cfg::Profile_dump {

namespace {

namespace fs = std::filesystem;
using Srv_common::detail::ascii_lower;
using Srv_common::detail::trim;

// The strict size test refuses a name that is nothing but the extension, which would leave an
// empty stem. Case is ignored.
bool ends_with_dump(std::string_view t) { return t.size() > extension.size() && ascii_lower(t).ends_with(extension); }

std::string join_dir(std::string_view dir, std::string_view name) { return (fs::path(std::string(dir)) / std::string(name)).string(); }

std::string file_of(const Path& settings_path, std::string_view name) {
  return join_dir(profiles_dir(settings_path), std::string(name) + std::string(extension));
}

// Empty pieces are kept, so column positions hold: "a\t\tb" gives three pieces and an empty text
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t b = 0;
  for (;;) {
    auto e = s.find(sep, b);
    if (e == std::string_view::npos) {
      out.push_back(s.substr(b));
      return out;
    }
    out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
}

// The whole text must be a number: "1.50" reads as 1.5 and "1.5px" as nothing. A leading plus is
// removed first because from_chars does not accept one.
std::optional<double> parse_float(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // Infinities and NaN would make a layout that never settles: they read as unparsable.
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::int64_t int_or_zero(std::string_view t) { return mox_workspace::parse_int_literal(t).value_or(0); }

// Two decimals are what the file keeps: 1234.567 is written as 1234.57, so a size or camera
// position may shift slightly over a save and load.
std::string fixed2(double v) { return std::format("{:.2f}", v); }

const char* flag(bool b) { return b ? "1" : "0"; }

// Unescapes first and trims after, so whitespace written as an escape at either end is removed as
// well.
std::string unescape_trim(std::string_view v) { return std::string(trim(unescape_field(v))); }

// The meaning of a, b and c depends on the word: atop takes a as its filter; dir takes a as root,
// b as filter and c as the expanded paths, one to a line. The other kinds ignore them.
DumpPanelKind kind_of(std::string_view word, std::string_view a, std::string_view b, std::string_view c) {
  if (word == "agent") return Kind::Agent{};
  if (word == "game") return Kind::Game{};
  if (word == "mux") return Kind::Mux{};
  if (word == "settings") return Kind::Settings{};
  if (word == "atop") return Kind::Atop{unescape_field(a)};
  if (word == "dir") {
    Kind::Dir d{unescape_field(a), unescape_field(b), {}};
    if (d.root.empty()) d.root = ".";
    for (auto line : split(unescape_field(c), '\n'))
      if (!line.empty()) d.expanded.emplace_back(line);
    return d;
  }
  // Any other word, "editor" included, opens as an editor, so a panel of an unknown kind is kept
  // and not dropped.
  return Kind::Editor{};
}

// Columns are read by position, 0 to 18, in the order encode writes them; a change to one side
// needs the same change to the other and to panel_columns. A wrong column count drops the panel,
// while a bad number inside it only falls back to a default.
std::optional<DumpPanel> read_panel(std::string_view value) {
  auto f = split(value, '\t');
  if (f.size() != panel_columns) return std::nullopt;
  DumpPanel p;
  p.col = int_or_zero(f[0]);
  p.row = int_or_zero(f[1]);
  p.width = parse_float(f[2]).value_or(default_width);
  p.height = parse_float(f[3]).value_or(default_height);
  p.focused = f[4] == "1";
  p.live = f[5] == "1";
  p.host = ascii_lower(unescape_trim(f[6]));
  if (p.host.empty()) p.host = "local";
  p.badge = unescape_field(f[7]);
  p.accent = accent_of_str(trim(f[8]));
  p.mode = mode_of_str(trim(f[9]));
  p.caret = int_or_zero(f[10]);
  p.dirty = f[11] == "1";
  p.body_included = f[12] == "1";
  p.kind = kind_of(f[13], f[14], f[15], f[16]);
  p.tag = unescape_field(f[17]);
  p.body = unescape_field(f[18]);
  return p;
}

// The dump together with whether a header line was seen, which decode and is_headed_dump judge in
// different ways.
struct Decoded {
  ProfileDump dump;
  bool headed = false;
};

// Never fails: it returns whatever could be read on top of the defaults, and leaves it to decode
// to say whether that amounts to a profile.
Decoded decode_lines(const std::optional<std::string>& name, std::string_view text) {
  Decoded d;
  auto& r = d.dump;
  r.name = sanitize_profile_name(name.value_or(std::string(default_name)));
  r.theme = Srv_common::default_hollin_theme();
  for (auto raw : split(text, '\n')) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The trimmed copy serves the header, blank and comment tests only. Key and value come from
    // the untrimmed line, since trimming could eat the tab before an empty last column and spoil
    // the column count.
    auto t = trim(line);
    // Tested before the '#' rule, so a header that begins with '#' is not skipped as a comment. It
    // may stand on any line.
    if (t.starts_with(header_prefix)) {
      d.headed = true;
      continue;
    }
    if (t.empty() || t.front() == '#') continue;
    // The split is at the first '=', so a value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = ascii_lower(trim(line.substr(0, eq)));
    auto value = line.substr(eq + 1);
    if (key == "name") {
      // A name in the text wins over the one the caller passed, which is only the fallback.
      if (auto n = unescape_trim(value); !n.empty()) r.name = n;
    } else if (key == "theme") {
      r.theme = Srv_common::parse_hollin_theme(trim(value));
    } else if (key == "font_delta") {
      // A number outside the range is clamped to the nearest limit; text that is no integer leaves
      // the default.
      if (auto v = mox_workspace::parse_int_literal(trim(value)))
        r.font_delta = std::clamp<std::int64_t>(*v, font_delta_min, font_delta_max);
    } else if (key == "mono_family" || key == "prose_family" || key == "sans_family") {
      auto v = unescape_trim(value);
      // encode writes the family lines even when they are empty; skipping them here keeps the
      // default family.
      if (v.empty()) continue;
      (key == "mono_family" ? r.mono_family : key == "prose_family" ? r.prose_family : r.sans_family) = v;
    } else if (key == "default_agent") {
      r.default_agent = normalize_default_agent(unescape_field(value));
    } else if (key == "sys_tag") {
      r.sys_tag = unescape_field(value);
    } else if (key == "camera_x") {
      if (auto v = parse_float(trim(value))) r.camera_x = *v;
    } else if (key == "primary_host") {
      auto v = unescape_trim(value);
      if (v.empty()) continue;
      // The desktop's own host is written as "local"; the saved-host sanitiser reserves that word
      // and would turn it into "remote", a different host.
      r.primary_host = ascii_lower(v) == "local" ? std::string("local") : sanitize_host_alias(v);
    } else if (key == "host") {
      auto f = split(value, '\t');
      if (f.size() != 2) continue;
      auto ep = unescape_trim(f[1]);
      if (!ep.empty()) r.hosts.push_back(SavedHost{sanitize_host_alias(unescape_field(f[0])), ep});
    } else if (key == "pref") {
      auto f = split(value, '\t');
      if (f.size() != 2) continue;
      auto k = normalize_setting_key(unescape_field(f[0]));
      if (k.empty()) continue;
      auto v = canonicalize_json_str(unescape_field(f[1]));
      // The last line for a key wins and takes its place at the end, so prefs holds each key once.
      // The comparison uses the normalised key, so two spellings of one key also collapse.
      std::erase_if(r.prefs, [&](const UserPref& p) { return p.key == k; });
      r.prefs.push_back(UserPref{k, v});
    } else if (key == "janet_app") {
      auto f = split(value, '\t');
      if (f.size() != 2) continue;
      auto h = ascii_lower(unescape_trim(f[0]));
      auto src = unescape_trim(f[1]);
      if (!h.empty() && !src.empty()) r.janet_apps.emplace_back(h, src);
    } else if (key == "panel") {
      if (auto p = read_panel(value)) r.panels.push_back(std::move(*p));
    }
  }
  return d;
}

}  // namespace

// A non-blank MOX_PROFILES_DIR wins over everything. Otherwise profiles live beside the settings
// file: /a/b.cfg gives /a/profiles.
std::string profiles_dir(const Path& settings_path) {
  if (auto e = Srv_common::detail::env("MOX_PROFILES_DIR"); e && !trim(*e).empty()) return std::string(trim(*e));
  std::string base = settings_path && !trim(*settings_path).empty() ? *settings_path : default_path();
  return (fs::path(base).parent_path() / "profiles").string();
}

// Makes a name usable as a single file name: spaces become dashes, and characters outside letters,
// digits, dot, underscore and dash are dropped, separators among them. "my work!" becomes
// "my-work".
std::string sanitize_profile_name(std::string_view text) {
  auto t = trim(text);
  if (ends_with_dump(t)) t.remove_suffix(extension.size());
  std::string out;
  for (char c : t) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')
      out += c;
    else if (c == ' ')
      out += '-';
  }
  // "." and ".." consist of permitted characters but name directories, so they fall back to the
  // default as an empty result does.
  if (out.empty() || out == "." || out == "..") return std::string(default_name);
  return out;
}

// A separator or the dump extension marks a path; a bare word is a profile name.
bool is_explicit_dump_path(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos || ascii_lower(text).ends_with(extension);
}

// Returns the profile name and file path. An empty target means the default profile and a bare
// word one in the profiles directory. A bare file name with the extension counts as a path, so it
// resolves against base_dir and not the profiles directory.
Target resolve_target(const Path& settings_path, std::string_view base_dir, std::string_view dflt, std::string_view target) {
  auto t = trim(target);
  if (t.empty()) {
    auto n = sanitize_profile_name(dflt);
    return {n, file_of(settings_path, n)};
  }
  if (!is_explicit_dump_path(t)) {
    auto n = sanitize_profile_name(t);
    return {n, file_of(settings_path, n)};
  }
  std::string path;
  if (t.starts_with("~/")) path = Srv_common::expand_home_path(t);
  else if (fs::path(std::string(t)).is_absolute()) path = std::string(t);
  else path = join_dir(base_dir, t);
  // The name is taken from the last path component, split at either kind of slash, and loses its
  // extension in sanitize_profile_name.
  auto last = t;
  if (auto s = last.find_last_of("/\\"); s != std::string_view::npos) last = last.substr(s + 1);
  return {sanitize_profile_name(last), path};
}

std::vector<std::pair<std::string, std::string>> list_profiles(const Path& settings_path) {
  std::vector<std::pair<std::string, std::string>> out;
  auto dir = profiles_dir(settings_path);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing or unreadable directory is an empty list, not an error.
  if (ec) return out;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    // If the walk fails midway, the profiles found so far are still returned.
    if (ec) break;
    auto n = it->path().filename().string();
    if (ends_with_dump(n)) out.emplace_back(n.substr(0, n.size() - extension.size()), join_dir(dir, n));
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

bool delete_profile(const Path& settings_path, std::string_view name) {
  auto path = file_of(settings_path, sanitize_profile_name(name));
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and can be
  // deleted; remove then takes the link and not its target.
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  return fs::remove(path, ec) && !ec;
}

// Tab and newline are the format's own separators, so they must not appear raw in a field. The
// backslash is escaped too, or a literal backslash followed by n would read back as a newline.
std::string escape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char n = text[i + 1];
    switch (n) {
      case '0': out += '\0'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps both characters, so hand-written text such as \d survives.
      default: out += c; out += n;
    }
    // Steps over the second character too; otherwise the second half of an escaped backslash would
    // start a new escape.
    ++i;
  }
  return out;
}

std::string_view accent_to_str(Panel_ipc::PanelAccent a) {
  switch (a) {
    case Panel_ipc::PanelAccent::Green: return "green";
    case Panel_ipc::PanelAccent::Cyan: return "cyan";
    case Panel_ipc::PanelAccent::Orange: return "orange";
    default: return "neutral";
  }
}

// Inverse of accent_to_str; unknown text becomes Neutral.
Panel_ipc::PanelAccent accent_of_str(std::string_view s) {
  if (s == "green") return Panel_ipc::PanelAccent::Green;
  if (s == "cyan") return Panel_ipc::PanelAccent::Cyan;
  if (s == "orange") return Panel_ipc::PanelAccent::Orange;
  return Panel_ipc::PanelAccent::Neutral;
}

std::string_view mode_to_str(Panel_ipc::PanelMode m) {
  switch (m) {
    case Panel_ipc::PanelMode::Mono: return "mono";
    case Panel_ipc::PanelMode::Dir: return "dir";
    default: return "prose";
  }
}

Panel_ipc::PanelMode mode_of_str(std::string_view s) {
  if (s == "mono") return Panel_ipc::PanelMode::Mono;
  if (s == "dir") return Panel_ipc::PanelMode::Dir;
  return Panel_ipc::PanelMode::Prose;
}

std::string_view kind_word(const DumpPanelKind& k) {
  // Indexed by the variant's alternative, so the words must stand in the order in which
  // DumpPanelKind lists its types. A new kind needs a word here and a branch in kind_of.
  static constexpr std::string_view words[] = {"editor", "game", "mux", "settings", "agent", "atop", "dir"};
  return words[k.index()];
}

// Emits the text decode reads back, one record to a line, with hosts, prefs, apps and panels in
// the order they are held.
std::string encode(const ProfileDump& p) {
  std::string out;
  out.reserve(4096);
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  out += header_line;
  out += '\n';
  line("name", escape_field(p.name));
  line("theme", Srv_common::theme_name(p.theme));
  line("font_delta", std::to_string(p.font_delta));
  line("mono_family", escape_field(p.mono_family));
  line("prose_family", escape_field(p.prose_family));
  line("sans_family", escape_field(p.sans_family));
  line("default_agent", escape_field(normalize_default_agent(p.default_agent)));
  line("sys_tag", escape_field(p.sys_tag));
  line("camera_x", fixed2(p.camera_x));
  line("primary_host", escape_field(p.primary_host));
  for (auto& h : p.hosts) line("host", escape_field(h.alias) + "\t" + escape_field(endpoint_without_token(h.endpoint)));
  for (auto& u : p.prefs) line("pref", escape_field(u.key) + "\t" + escape_field(u.value));
  for (auto& [host, src] : p.janet_apps) line("janet_app", escape_field(host) + "\t" + escape_field(src));
  for (auto& d : p.panels) {
    std::string a, b, c;
    if (auto* at = std::get_if<Kind::Atop>(&d.kind)) a = at->filter;
    if (auto* dir = std::get_if<Kind::Dir>(&d.kind)) {
      a = dir->root;
      b = dir->filter;
      // Paths are joined by raw newlines here and escaped as one column below; kind_of undoes the
      // two steps in reverse order.
      for (std::size_t i = 0; i < dir->expanded.size(); ++i) c += (i ? "\n" : "") + dir->expanded[i];
    }
    line("panel", std::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", d.col, d.row,
                              fixed2(d.width), fixed2(d.height), flag(d.focused), flag(d.live), escape_field(d.host),
                              escape_field(d.badge), accent_to_str(d.accent), mode_to_str(d.mode), d.caret,
                              flag(d.dirty), flag(d.body_included), kind_word(d.kind), escape_field(a), escape_field(b),
                              escape_field(c), escape_field(d.tag), escape_field(d.body)));
  }
  return out;
}

// Text without a header is still accepted if it yields a panel or a sys_tag; other settings alone
// do not make it a profile.
std::expected<ProfileDump, std::string> decode(const std::optional<std::string>& name, std::string_view text) {
  auto d = decode_lines(name, text);
  if (!d.headed && d.dump.panels.empty() && d.dump.sys_tag.empty()) return std::unexpected(std::string(msg_not_valid));
  return std::move(d.dump);
}

bool is_headed_dump(std::string_view text) { return decode_lines(std::nullopt, text).headed; }

std::expected<void, std::string> save(const std::string& path, const ProfileDump& p) {
  // Mode 0600 lets only the owner read or write the file, which can hold panel bodies.
  if (auto r = Srv_common::write_file_atomic(path, encode(p), 0600); !r) return std::unexpected(r.error().message);
  return {};
}

std::expected<ProfileDump, std::string> load(const std::optional<std::string>& name, const std::string& path) {
  std::error_code ec;
  // Tested first so that a missing file and an unreadable one give different messages. A failed
  // status query also reports not found.
  if (!fs::exists(path, ec)) return std::unexpected(std::string(msg_not_found) + path);
  auto text = Srv_common::read_file_full(path);
  if (!text) return std::unexpected(std::string(msg_unreadable) + path);
  return decode(name ? name : std::optional<std::string>(std::string(default_name)), *text);
}

}  // namespace Workspace_cfg::Profile_dump
