/*
 * Turns directory listings into indented panel text and reads that text back into paths. Rendering
 * normalises the expanded and focus paths, then either writes the tree while walking it or, with a
 * filter, collects the matches first and writes them afterwards. Reading classifies lines from the
 * top down to the wanted position, keeping a stack of enclosing folders from which the path is
 * rebuilt. Both halves depend on the same layout: two spaces per depth, four-character markers,
 * and at least two spaces before a size, so a change to one needs the matching change in the
 * other.
 */
#include "mox_workspace/dir_tree.hpp"

#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <set>

namespace mox_workspace::Dir_tree {

namespace {

constexpr std::string_view parent_link = "../";
constexpr std::string_view marker_collapsed = "[+] ";
constexpr std::string_view marker_expanded = "[-] ";
// As wide as the expand markers, so file and folder names at one depth line up; classify_line
// takes these four columns off again.
constexpr std::string_view file_lead = "    ";
constexpr std::string_view empty_root = "(empty directory)";
constexpr std::string_view empty_folder = "(empty)";
constexpr int min_size_padding = 2;


using mox_workspace::trim;

// Folds ASCII letters only, so the sort order does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string indent_of(int depth) { return std::string(static_cast<std::size_t>(2 * depth), ' '); }

// ---- rendering ----

struct Writer {
  std::string out;
  std::optional<std::string> focus;
  std::size_t focus_offset = 0;

  // Must run before the line is appended, because the offset is the current length of out plus the
  // shift into the coming line.
  void mark(std::string_view path, std::size_t shift) {
    if (focus && *focus == path) focus_offset = out.size() + shift;
  }
  void folder(int depth, std::string_view rel, std::string_view name, bool open) {
    mark(rel, static_cast<std::size_t>(2 * depth));
    out += indent_of(depth);
    out += open ? marker_expanded : marker_collapsed;
    out += name;
    out += "/\n";
  }
  void file(int depth, std::string_view rel, const DirEntry& e) {
    const int indent = 2 * depth;
    // Focus lands on a file's name, past the lead, but on a folder's marker.
    mark(rel, static_cast<std::size_t>(indent) + file_lead.size());
    out += indent_of(depth);
    out += file_lead;
    out += e.name;
    const auto used = static_cast<std::int64_t>(indent) + static_cast<std::int64_t>(file_lead.size()) +
                      static_cast<std::int64_t>(e.name.size());
    // Pads the size to size_column. At depth 1, main.cpp uses 2 + 4 + 8 = 14 columns and gets 20
    // spaces; a name too long for the column still gets two, which split_file_and_size needs to
    // find the size.
    out.append(static_cast<std::size_t>(std::max<std::int64_t>(min_size_padding, size_column - used)), ' ');
    out += e.kind.empty() ? format_size_compact(e.size) : e.kind;
    out += '\n';
  }
};

struct Walk {
  const std::set<std::string>& expanded;
  const List_dir& list_dir;
  Writer& w;

  void walk(int depth, const std::string& cur) {
    const auto entries = sort_entries(list_dir(cur));
    if (entries.empty()) {
      if (depth == 0) {
        w.out += empty_root;
      } else {
        w.out += indent_of(depth);
        // The note is indented like a file of this depth, which lets parent_dir_pos work out its
        // depth from the leading spaces.
        w.out += file_lead;
        w.out += empty_folder;
      }
      w.out += '\n';
      return;
    }
    for (const auto& e : entries) {
      const std::string rel = join_rel(cur, e.name);
      if (!e.is_dir) {
        w.file(depth, rel, e);
        continue;
      }
      // Recursion needs both a path in the expanded set and a depth under the limit, so a lister
      // that reports a cycle cannot make the walk endless.
      const bool open = depth < max_open_depth && expanded.contains(rel);
      w.folder(depth, rel, e.name, open);
      if (open) walk(depth + 1, rel);
    }
  }
};

// A match kept in memory, since a folder's line can be written only once it is known whether
// anything below it matched.
struct Found {
  DirEntry entry;
  std::string rel;
  int depth = 0;
  bool expanded = false;
  std::vector<Found> children;
};

struct Filter_walk {
  const std::set<std::string>& expanded;
  const List_dir& list_dir;
  std::string_view filter;
  // Shared by the whole recursion, so the limit covers the entire search and not each branch.
  int visits = 0;

  std::vector<Found> collect(int depth, const std::string& cur) {
    if (++visits > filter_max_visits) return {};
    std::vector<Found> found;
    for (auto& e : sort_entries(list_dir(cur))) {
      std::string rel = join_rel(cur, e.name);
      // Testing the path as well means that a filter of src also matches src/a.c, and that a
      // filter may span a slash.
      const bool hit = contains_ci(e.name, filter) || contains_ci(rel, filter);
      if (!e.is_dir) {
        if (hit) found.push_back({std::move(e), std::move(rel), depth, false, {}});
        continue;
      }
      const bool in_expanded = expanded.contains(rel);
      std::vector<Found> children;
      // Noisy folders are skipped unless the user expanded them or they match themselves;
      // otherwise they could use up the visit budget.
      if (depth < filter_max_depth && (!is_noisy_hidden_dir(e.name) || in_expanded || hit)) {
        children = collect(depth + 1, rel);
      }
      // A folder with matches below is shown open even if it is not in the expanded set, or its
      // matches would stay hidden. One that matches only by itself keeps its own expanded state
      // and has no lines beneath it.
      if (!children.empty()) {
        found.push_back({std::move(e), std::move(rel), depth, true, std::move(children)});
      } else if (hit) {
        found.push_back({std::move(e), std::move(rel), depth, in_expanded, {}});
      }
    }
    return found;
  }

  static void write(Writer& w, const std::vector<Found>& nodes) {
    for (const auto& n : nodes) {
      if (!n.entry.is_dir) {
        w.file(n.depth, n.rel, n.entry);
        continue;
      }
      w.folder(n.depth, n.rel, n.entry.name, n.expanded);
      if (n.expanded) write(w, n.children);
    }
  }
};

// ---- parsing ----

struct Split {
  std::size_t name_len;
  std::size_t size_start;
};

// Finds a trailing size set off by at least two spaces; the offsets are relative to t. For
// "notes.txt  1.5 KB" the digits start at 11 and the name ends at 9. In "report 5 B" the single
// space makes the whole text a name.
std::optional<Split> split_file_and_size(std::string_view t) {
  for (std::string_view suffix : {" GB", " MB", " KB", " B"}) {
    if (t.size() <= suffix.size() + 2 || !t.ends_with(suffix)) continue;
    std::size_t start = t.size() - suffix.size();
    while (start > 0 && ((t[start - 1] >= '0' && t[start - 1] <= '9') || t[start - 1] == '.')) --start;
    if (start == t.size() - suffix.size() || start < 2 || t[start - 1] != ' ' || t[start - 2] != ' ') continue;
    std::size_t j = start;
    while (j > 0 && t[j - 1] == ' ') --j;
    if (j == 0) continue;
    return Split{j, start};
  }
  return std::nullopt;
}

struct Ancestor {
  int depth = 0;
  std::string name;
  std::size_t header_pos = 0;  // the folder line's marker
};

struct Row {
  std::vector<Ancestor> stack;
  std::string text;
  DirLineKind kind;
};

// Returns the line holding pos with the folders seen above it. A pos out of range is clamped, and
// the last line also takes positions past its stop.
std::optional<Row> find_row_with_ancestors(std::string_view text, std::int64_t pos) {
  if (text.empty()) return std::nullopt;
  const auto p = std::clamp<std::int64_t>(pos, 0, static_cast<std::int64_t>(text.size()));
  std::vector<Ancestor> stack;
  const auto lines = split_lines_bounds(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    DirLineKind kind = classify_line(l.text);
    if ((l.start <= p && p <= l.stop) || (i + 1 == lines.size() && p >= l.start)) {
      return Row{std::move(stack), l.text, std::move(kind)};
    }
    if (auto* f = std::get_if<Line_folder>(&kind)) {
      const int d = f->indent / 2;
      // A folder closes earlier ones at its own depth or deeper, so the stack holds one chain of
      // rising depths.
      std::erase_if(stack, [&](const Ancestor& a) { return a.depth >= d; });
      // The indent counts expanded tabs and can exceed the bytes in the line, hence the cap at its
      // end.
      const auto marker = std::min<std::int64_t>(l.start + f->indent, l.stop);
      stack.push_back({d, std::move(f->name), static_cast<std::size_t>(marker)});
    }
  }
  return std::nullopt;
}

std::string build_rel_with_ancestors(std::vector<Ancestor> stack, int d, std::string_view name) {
  // The stack may still hold a sibling folder. For a file at depth 1 after src at 0 and lib at 1,
  // lib is dropped and the path starts with src/.
  std::erase_if(stack, [&](const Ancestor& a) { return a.depth >= d; });
  std::ranges::stable_sort(stack, {}, &Ancestor::depth);
  std::string out;
  for (const auto& a : stack) {
    out += a.name;
    out += '/';
  }
  out += name;
  return out;
}

std::size_t leading_spaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

}  // namespace

std::string format_size_compact(std::int64_t n) {
  constexpr std::int64_t kib = 1024;
  constexpr std::int64_t mib = kib * 1024;
  constexpr std::int64_t gib = mib * 1024;
  if (n < kib) return std::to_string(n) + " B";
  // The unit is chosen before rounding: 1536 gives 1.5 KB, and 1048575 gives 1024.0 KB rather than
  // 1.0 MB.
  const auto [unit, suffix] = n < mib   ? std::pair{kib, " KB"}
                              : n < gib ? std::pair{mib, " MB"}
                                        : std::pair{gib, " GB"};
  // to_chars is locale-independent, so the decimal point is always '.'.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(n) / static_cast<double>(unit),
                               std::chars_format::fixed, 1);
  return std::string(buf, r.ptr) + suffix;
}

// Drops empty and "." segments but keeps "..": "./src//lib/" becomes "src/lib", and blank input
// becomes ".".
std::string normalize_rel(std::string_view path) {
  const std::string_view t = trim(path);
  std::string out;
  for (std::size_t start = 0; start <= t.size();) {
    std::size_t slash = t.find('/', start);
    if (slash == std::string_view::npos) slash = t.size();
    const std::string_view seg = t.substr(start, slash - start);
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = slash + 1;
  }
  return out.empty() ? "." : out;
}

std::string join_rel(std::string_view base, std::string_view name) {
  // Leaving out the root's "." gives paths the form normalize_rel produces, so lookups in the
  // expanded set and the focus comparison can match.
  if (base.empty() || base == ".") return std::string(name);
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

std::vector<DirEntry> sort_entries(std::vector<DirEntry> entries) {
  auto key_less = [](std::string_view a, std::string_view b) {
    const bool lower_less = std::ranges::lexicographical_compare(a, b, {}, lower, lower);
    const bool lower_greater = std::ranges::lexicographical_compare(b, a, {}, lower, lower);
    // Equal results mean the names differ at most in case; the byte comparison then settles the
    // order, putting Makefile before makefile.
    if (lower_less != lower_greater) return lower_less;
    return a < b;
  };
  std::ranges::stable_sort(entries, [&](const DirEntry& a, const DirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return key_less(a.name, b.name);
  });
  return entries;
}

bool is_noisy_hidden_dir(std::string_view name) {
  return name == ".git" || name == "_build" || name == "node_modules" || name == ".cache";
}

Rendered render(std::string_view root, const std::optional<std::string>& focus,
                const std::vector<std::string>& expanded, const List_dir& list_dir, std::string_view filter) {
  std::set<std::string> open;
  for (const auto& p : expanded) {
    auto n = normalize_rel(p);
    if (n != ".") open.insert(std::move(n));
  }
  Writer w;
  if (focus) w.focus = normalize_rel(*focus);
  const std::string_view f = trim(filter);
  // The root only decides whether a parent link is written; the listing itself starts at "."
  // either way.
  if (!root.empty() && root != "." && root != "./") {
    w.mark("..", 0);
    w.out += parent_link;
    w.out += '\n';
  }
  if (f.empty()) {
    Walk{open, list_dir, w}.walk(0, ".");
  } else {
    Filter_walk fw{open, list_dir, f};
    const auto found = fw.collect(0, ".");
    if (found.empty()) {
      // The parentheses make classify_line read this note as Line_other, not as a file.
      w.out += "(no entries matching " + quoted_literal(f) + ")\n";
    } else {
      Filter_walk::write(w, found);
    }
  }
  return {std::move(w.out), w.focus_offset};
}

DirLineKind classify_line(std::string_view line) {
  std::string s = expand_tabs_4(line);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  const std::size_t lead = leading_spaces(s);
  const std::string_view t = std::string_view(s).substr(lead);
  const int indent = static_cast<int>(std::min<std::size_t>(lead, INT_MAX));
  if (t.empty()) return Line_other{};
  if (t == "../" || t == "..") return Line_parent{};
  if (t.starts_with('(') && t.ends_with(')')) return Line_other{};
  if ((t.starts_with(marker_collapsed) || t.starts_with(marker_expanded)) && t.ends_with('/') && t.size() > 5) {
    // Cuts the four-character marker and the final slash: "[-] src/" has 8 characters, so 3 are
    // taken from offset 4. The size test above rules out an empty name.
    return Line_folder{indent, t[1] == '-', std::string(t.substr(4, t.size() - 5))};
  }
  // A folder line without a marker is accepted too and counts as collapsed.
  if (t.ends_with('/') && t.size() > 1) return Line_folder{indent, false, std::string(t.substr(0, t.size() - 1))};
  const int file_indent = lead >= 4 ? indent - 4 : 0;
  if (auto split = split_file_and_size(t)) {
    return Line_file{file_indent, std::string(t.substr(0, split->name_len)),
                     static_cast<int>(std::min<std::size_t>(lead + split->size_start, INT_MAX))};
  }
  return Line_file{file_indent, std::string(t), std::nullopt};
}

std::optional<DirTarget> resolve_at_pos(std::string_view text, std::int64_t pos) {
  auto row = find_row_with_ancestors(text, pos);
  if (!row) return std::nullopt;
  struct V {
    Row& row;
    std::optional<DirTarget> operator()(const Line_parent&) const { return Target_parent{}; }
    std::optional<DirTarget> operator()(const Line_other&) const { return std::nullopt; }
    std::optional<DirTarget> operator()(const Line_folder& f) const {
      return Target_folder{build_rel_with_ancestors(row.stack, f.indent / 2, f.name), f.expanded};
    }
    std::optional<DirTarget> operator()(const Line_file& f) const {
      const int d = f.indent / 2;
      // A line with a size column names a file as it stands; only lines without one are parsed for
      // a line and column.
      if (f.size_col) return Target_file{build_rel_with_ancestors(row.stack, d, f.name), 1, 1};
      auto loc = ::Kesti_text::parse_path_loc(f.name);
      // A path that contains a slash is used as written, without the enclosing folders in front.
      std::string path = loc.path.find('/') != std::string::npos ? loc.path
                                                                 : build_rel_with_ancestors(row.stack, d, loc.path);
      if (loc.path.empty()) return std::nullopt;
      return Target_file{std::move(path), loc.line, loc.column};
    }
  };
  return std::visit(V{*row}, row->kind);
}

std::optional<std::size_t> parent_dir_pos(std::string_view text, std::int64_t pos) {
  auto row = find_row_with_ancestors(text, pos);
  if (!row) return std::nullopt;
  struct V {
    const std::string& text;
    int operator()(const Line_parent&) const { return 0; }
    int operator()(const Line_other&) const {
      const auto n = static_cast<int>(std::min<std::size_t>(leading_spaces(expand_tabs_4(text)), INT_MAX));
      // Six leading spaces, as on the note in an empty folder at depth 0, give (6 - 4) / 2 = 1, so
      // that folder is found as the parent.
      return n >= 4 ? (n - 4) / 2 : 0;
    }
    int operator()(const Line_folder& f) const { return f.indent / 2; }
    int operator()(const Line_file& f) const { return f.indent / 2; }
  };
  const int depth = std::visit(V{row->text}, row->kind);
  // Searching from the innermost folder outwards finds the nearest one of smaller depth; a line at
  // depth 0 has none and yields nullopt.
  for (auto it = row->stack.rbegin(); it != row->stack.rend(); ++it) {
    if (it->depth < depth) return it->header_pos;
  }
  return std::nullopt;
}

}  // namespace mox_workspace::Dir_tree
