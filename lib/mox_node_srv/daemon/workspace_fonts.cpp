/*
 * Turns font files on disk into a sorted list of families with one path per face. A scan visits
 * the roots in order, reads a few headers and tables of each candidate file, and files it under
 * its lower-cased family name, where the best-scoring file for each face slot wins. When the roots
 * are done, the gathered families are flattened behind the built-in ones, gaps in their faces are
 * filled from the faces they have, and each gets an id not yet taken. Roots and directory entries
 * are visited in a fixed order because ties in score go to the file met first. Lookup by id or
 * name works on the finished list alone.
 */
#include "mox_node_srv/daemon/workspace_fonts.hpp"

#include "mox_native_core/fd.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <format>
#include <iterator>
#include <map>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Workspace_cfg {
namespace {

using mox_workspace::ascii_lower;
using mox_workspace::contains_ci;
using mox_workspace::trim;
using Mox_native_core::Fd;

// How much of each file a scan reads.
constexpr long long header_bytes = 16;
constexpr long long face_header_bytes = 12;
constexpr int max_tables = 128;
// Just enough of the table to reach the 32-bit fixed-pitch field at byte 12.
constexpr long long post_bytes = 16;
constexpr long long os2_bytes = 42;
// A longer name table is cut here, not refused; a record whose text lies past the cut decodes to
// an empty string and is passed over.
constexpr long long max_name_bytes = 32768;
constexpr int last_name_record = 256;  // records 0..256: 257 in all

std::vector<FontFamily> builtin_families() {
  const std::string m(builtin_faces);
  return {{std::string(default_mono_family), "IBM Plex Mono (Built-in)", FontRole::Mono, true, m, m, m, m},
          {std::string(default_prose_family), "IBM Plex Serif (Built-in)", FontRole::Prose, true, m, m, m, m},
          {std::string(default_sans_family), "IBM Plex Sans (Built-in)", FontRole::Sans, true, m, m, m, m}};
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return contains_ci(s, w); });
}

// Compares whole strings with case, so callers pass text they have already lower-cased.
bool is_any(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, s) != words.end();
}

// Plain ASCII ranges, independent of the locale: a byte of a multi-byte UTF-8 character is neither
// letter nor digit, so it counts as a separator in a slug.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Where a table lies, counted from the start of the file even for a face inside a collection.
struct Table_ref {
  bool present = false;
  int offset = 0;
  int length = 0;
};

// The texts of name ids 1, 2, 16 and 17 (family, subfamily, typographic family and subfamily).
struct Name_slots {
  std::string family, subfamily, typo_family, typo_subfamily;
  // The pointer leads into this object and is valid only while it lives; ids that are not
  // collected give null.
  std::string* of(int name_id) {
    switch (name_id) {
      case 1: return &family;
      case 2: return &subfamily;
      case 16: return &typo_family;
      case 17: return &typo_subfamily;
      default: return nullptr;
    }
  }
};

// Walks the name records and keeps one text for each slot. Records in encodings it cannot decode
// are skipped, and a table too short for its 6-byte header gives four empty slots.
Name_slots read_name_table(std::string_view t) {
  Name_slots slots;
  if (t.size() < 6) return slots;
  const int count = u16be(t, 2);
  const int strings = u16be(t, 4);
  // A count of 0 makes this -1, so the loop does not run.
  const int last = std::min(count - 1, last_name_record);
  for (int i = 0; i <= last; ++i) {
    const size_t rec = 6 + 12 * size_t(i);
    if (rec + 12 > t.size()) continue;
    const int platform = u16be(t, rec), encoding = u16be(t, rec + 2), language = u16be(t, rec + 4);
    std::string* slot = slots.of(u16be(t, rec + 6));
    if (!slot) continue;
    // Text offsets are relative to the string area, whose own start is relative to the table. The
    // sum is not checked here, since both decoders return an empty string for a range outside the
    // table.
    const long long len = u16be(t, rec + 8), at = (long long)strings + u16be(t, rec + 10);
    std::string text;
    bool preferred = false;
    if (platform == 3 && (encoding == 1 || encoding == 10)) {
      text = decode_utf16be_ascii(t, at, len);
      preferred = language == 0x409 || (language & 0xFF) == 9;  // an English record
    } else if (platform == 0) {
      text = decode_utf16be_ascii(t, at, len);
      preferred = true;
    } else if (platform == 1 && encoding == 0 && language == 0) {
      text = decode_mac_ascii(t, at, len);
      preferred = true;
    } else {
      continue;
    }
    // A preferred text replaces whatever is there, while another only fills an empty slot. With a
    // French and an English Windows record for the same id, the English text remains in either
    // order; among several preferred records the last one wins.
    if (!text.empty() && (slot->empty() || preferred)) *slot = std::move(text);
  }
  return slots;
}

// One family while a scan gathers its files.
struct Accumulator {
  std::string name;
  FontRole role = FontRole::Sans;
  // Indexed by FaceSlot; each filled entry holds the score and path of the best file so far.
  std::array<std::optional<std::pair<int, std::string>>, 4> slots;
};

// The state of one discovery run, shared by all its roots, so the file limit applies to the run as
// a whole and one family may draw its faces from several directories.
struct Scan {
  std::map<std::string, Accumulator> families;  // keyed by the lower-cased family name
  int files = 0;

  bool full() const { return files >= max_scanned_files; }

  // The strict comparison leaves the earlier file in place on equal scores, so a font in an
  // earlier root outranks an equally good copy in a later one.
  void update_slot(Accumulator& acc, FaceSlot slot, int score, const std::string& path) {
    auto& s = acc.slots[size_t(slot)];
    if (!s || s->first < score) s = std::pair{score, path};
  }

  void consider_file(const std::string& path) {
    if (full()) return;
    const std::string lower = ascii_lower(path);
    if (!lower.ends_with(".ttf") && !lower.ends_with(".otf")) return;
    // Counted before the file is opened, so unreadable and excluded fonts use up the limit too and
    // the number of files opened stays bounded.
    ++files;
    auto info = inspect_sfnt_file(path);
    if (!info || should_exclude_clutter_family(info->family)) return;
    const std::string display(trim(info->family));
    const FontRole role = classify_role(*info);
    // Names that differ only in case share one entry, which keeps the spelling of the first file
    // seen.
    auto [it, fresh] = families.try_emplace(ascii_lower(display));
    Accumulator& acc = it->second;
    if (fresh) {
      acc.name = display;
      acc.role = role;
    } else if (role == FontRole::Mono) {
      acc.role = FontRole::Mono;  // one fixed-pitch file makes the whole family monospaced
    }
    auto [slot, score] = classify_face_weight(info->style);
    update_slot(acc, slot, score, path);
  }

  // The root has depth 0, so with a limit of 4 its files and those up to four directories below it
  // are considered.
  void walk(int depth, const std::string& dir) {
    if (depth > max_scan_depth || full()) return;
    // All names are read and the directory closed before any recursion, so only one directory
    // stream is open at a time, however deep the walk goes.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
      closedir(d);
    } else {
      return;
    }
    // readdir promises no order; sorting makes both the winners of ties and the files reached
    // before the limit repeatable.
    std::ranges::sort(names);
    for (const std::string& name : names) {
      if (full()) return;
      // Besides hidden entries this drops "." and "..", which would otherwise send the walk back
      // into itself and its parent.
      if (name.empty() || name[0] == '.') continue;
      const std::string path = dir.ends_with('/') ? dir + name : dir + "/" + name;
      struct stat st{};
      // stat follows symbolic links, so linked fonts and directories are included; a link that
      // loops back is stopped by the depth limit. Dangling links fail here and are skipped.
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        walk(depth + 1, path);
      else if (S_ISREG(st.st_mode))
        consider_file(path);
    }
  }
};

// Called when id itself is taken: tries id_2, id_3 and so on until one is free.
std::string pick(const std::set<std::string>& taken, const std::string& id) {
  for (int n = 2;; ++n) {
    std::string candidate = std::format("{}_{}", id, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

bool role_ok(const FontFamily& f, std::optional<FontRole> role) { return !role || f.role == *role; }

// The first family of the role whose id matches, else the first whose name does.
const FontFamily* by_exact(const std::vector<FontFamily>& families, std::optional<FontRole> role,
                           const std::string& key) {
  // Two full passes, so that an id match late in the list still beats a name match early in it.
  // The key must already be lower-case.
  for (const auto& f : families)
    if (role_ok(f, role) && ascii_lower(f.id) == key) return &f;
  for (const auto& f : families)
    if (role_ok(f, role) && ascii_lower(f.name) == key) return &f;
  return nullptr;
}

}  // namespace

std::string slug_of_family_name(std::string_view name) {
  std::string out;
  // Starting as if a separator had just been written suppresses a leading '_'. For "Foo (Bar)" the
  // space writes '_', the '(' adds nothing, and the ')' writes a last '_' that is removed after
  // the loop, leaving "Foo_Bar".
  bool after_separator = true;
  for (char c : trim(name)) {
    if (is_alnum(c) || c == '-') {
      out += c;
      after_separator = false;
    } else if (!after_separator) {
      out += '_';
      after_separator = true;
    }
  }
  if (out.ends_with('_')) out.pop_back();
  return out;
}

int u16be(std::string_view b, size_t o) {
  // Testing o against the size first keeps the unsigned subtraction from wrapping, and o + 2 is
  // never formed because it could overflow.
  if (o > b.size() || b.size() - o < 2) return 0;
  return (uint8_t(b[o]) << 8) | uint8_t(b[o + 1]);
}

int u32be_int(std::string_view b, size_t o) {
  if (o > b.size() || b.size() - o < 4) return 0;
  // The mask keeps the result a non-negative int. A larger value is altered, not refused:
  // 0x40000010 reads as 16.
  return ((uint8_t(b[o]) & 0x3F) << 24) | (uint8_t(b[o + 1]) << 16) | (uint8_t(b[o + 2]) << 8) | uint8_t(b[o + 3]);
}

std::optional<std::string> read_at_fd(int fd, long long offset, long long length) {
  if (offset < 0 || length <= 0) return std::nullopt;
  std::string out(size_t(length), '\0');
  size_t got = 0;
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped, retries
  // after a signal, and ends early only at end of file. It leaves the descriptor's own position
  // alone.
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(offset) + off_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  if (got != out.size()) return std::nullopt;
  return out;
}

std::string decode_utf16be_ascii(std::string_view b, long long offset, long long length) {
  // The length is compared with what remains after offset, which avoids adding two values that
  // could overflow.
  if (offset < 0 || length <= 0 || offset > (long long)b.size() || length > (long long)b.size() - offset) return {};
  std::string out;
  // Takes whole two-byte units and ignores an odd last byte. Units outside printable ASCII are
  // dropped, not replaced, so "Café" becomes "Caf".
  for (long long i = 0; i + 1 < length; i += 2) {
    const unsigned char hi = uint8_t(b[size_t(offset + i)]), lo = uint8_t(b[size_t(offset + i + 1)]);
    if (hi == 0 && lo >= 32 && lo <= 126) out += char(lo);
  }
  return std::string(trim(out));
}

std::string decode_mac_ascii(std::string_view b, long long offset, long long length) {
  if (offset < 0 || length <= 0 || offset > (long long)b.size() || length > (long long)b.size() - offset) return {};
  std::string out;
  for (char c : b.substr(size_t(offset), size_t(length)))
    if (uint8_t(c) >= 32 && uint8_t(c) <= 126) out += c;
  return std::string(trim(out));
}

std::pair<std::string, std::string> fallback_family_style_of_filename(std::string_view path) {
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // A dot in first position is part of the name, not the start of an extension.
  if (auto dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  std::string_view family = base, style = "Regular";
  // Splits at the last dash, so "NotoSans-Mono-Bold" gives "NotoSans-Mono" and "Bold"; without a
  // dash the style stays "Regular".
  if (auto dash = base.rfind('-'); dash != std::string_view::npos && dash > 0) {
    family = base.substr(0, dash);
    style = base.substr(dash + 1);
  }
  // Split camel case: "IBMPlexSans" reads "IBM Plex Sans".
  std::string spaced;
  for (size_t i = 0; i < family.size(); ++i) {
    const char c = family[i];
    if (c == '_') {
      spaced += ' ';
      continue;
    }
    if (is_upper(c) && i > 0) {
      const char before = family[i - 1];
      const bool next_lower = i + 1 < family.size() && is_lower(family[i + 1]);
      // A capital starts a word after a small letter, or when it ends a run of capitals and a
      // small letter follows. In "IBMPlexSans" the B and M get no space, the P does because 'l'
      // follows, and the S does because 'x' precedes.
      if (is_lower(before) || (next_lower && is_upper(before))) spaced += ' ';
    }
    spaced += c;
  }
  return {std::string(trim(spaced)), std::string(trim(style))};
}

std::string strip_trailing_style_words(std::string_view family) {
  static constexpr std::string_view words[] = {
      " Bold Italic", " Bold Oblique", " SemiBold Italic", " Medium Italic", " Regular", " Text", " Book", " Roman",
      " Bold",        " SemiBold",     " Demibold",        " Italic",        " Oblique", " Medium", " Light"};
  const std::string lower = ascii_lower(family);
  // The first match ends the search, so " Bold Italic" has to stand before " Italic", or "Foo Bold
  // Italic" would become "Foo Bold". At least three characters must precede the suffix: "Abc Bold"
  // is cut to "Abc", "Ab Bold" is left whole.
  for (std::string_view w : words)
    if (family.size() > w.size() + 2 && lower.ends_with(ascii_lower(w)))
      return std::string(trim(family.substr(0, family.size() - w.size())));
  return std::string(family);
}

// Checks the signature, finds the three tables in the directory, then reads hints and names. A bad
// header or directory refuses the file, but a missing or unreadable table merely leaves its
// defaults, and the file name stands in for missing names.
std::optional<SfntInfo> inspect_sfnt_file(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::nullopt;

  auto head = read_at_fd(f.get(), 0, header_bytes);
  if (!head) return std::nullopt;
  const std::string_view tag = std::string_view(*head).substr(0, 4);
  long long face = 0;
  if (tag == "ttcf") {
    if (u32be_int(*head, 8) < 1) return std::nullopt;
    face = u32be_int(*head, 12);  // only the first face of a collection is read
  } else if (tag != std::string_view("\0\1\0\0", 4) && tag != "OTTO" && tag != "true") {
    return std::nullopt;
  }

  auto face_head = read_at_fd(f.get(), face, face_header_bytes);
  if (!face_head) return std::nullopt;
  const int num_tables = u16be(*face_head, 4);
  // Bounds the directory read that follows to 128 entries of 16 bytes, 2048 bytes in all.
  if (num_tables < 1 || num_tables > max_tables) return std::nullopt;
  auto dir = read_at_fd(f.get(), face + face_header_bytes, num_tables * 16LL);
  if (!dir) return std::nullopt;
  Table_ref name, post, os2;
  for (int i = 0; i < num_tables; ++i) {
    const size_t r = 16 * size_t(i);
    const std::string_view t = std::string_view(*dir).substr(r, 4);
    Table_ref ref{true, u32be_int(*dir, r + 8), u32be_int(*dir, r + 12)};
    if (t == "name") name = ref;
    else if (t == "post") post = ref;
    else if (t == "OS/2") os2 = ref;
  }

  SfntInfo info;
  if (post.present && post.length >= post_bytes)
    if (auto p = read_at_fd(f.get(), post.offset, post_bytes)) info.fixed_pitch = u32be_int(*p, 12) != 0;
  if (os2.present && os2.length >= os2_bytes)
    if (auto o = read_at_fd(f.get(), os2.offset, os2_bytes)) {
      // The 10-byte PANOSE block starts at 32: bSerifStyle at 33, bProportion at 35.
      info.panose_serif_style = uint8_t((*o)[33]);
      info.panose_monospaced = uint8_t((*o)[35]) == 9;
    }
  Name_slots names;
  if (name.present && name.length >= 6)
    if (auto n = read_at_fd(f.get(), name.offset, std::min<long long>(name.length, max_name_bytes)))
      names = read_name_table(*n);

  auto fallback = fallback_family_style_of_filename(path);
  // The typographic family name is taken as it is, while the legacy one often carries the style
  // and is stripped. Family and style are chosen separately, so one may come from the table and
  // the other from the file name.
  info.family = !names.typo_family.empty() ? names.typo_family
                : !names.family.empty()    ? strip_trailing_style_words(names.family)
                                           : fallback.first;
  info.style = !names.typo_subfamily.empty() ? names.typo_subfamily
               : !names.subfamily.empty()    ? names.subfamily
                                             : fallback.second;
  if (info.family.empty()) return std::nullopt;
  return info;
}

bool should_exclude_clutter_family(std::string_view family) {
  const std::string f = ascii_lower(trim(family));
  if (f.empty() || f.starts_with('.')) return true;
  if (is_any(f, {"ibm plex mono", "ibm plex sans", "ibm plex serif"})) return true;
  if (contains_any(f, {"emoji",         "dingbat",      "wingding",    "webding",       "marlett",      "mdl2",
                       "fluent icons",  "fontawesome",  "font awesome", "braille",      "kacst",        "mathjax",
                       "stix",          "asana math",   "cambria math", "latin modern math", "symbols nerd",
                       "powerline",     "noto kufi",    "noto naskh",  "noto nastaliq", "noto music",   "noto looped",
                       "noto rashi",    "noto fangsong"}))
    return true;
  // Matches the whole word only, so a family such as "Symbola" is kept.
  if (f == "symbol" || f.starts_with("symbol ")) return true;
  // The trailing space in the prefix spares plain "Noto Sans", while "Noto Sans Arabic" and its
  // like are dropped.
  if (f.starts_with("noto sans ") && !is_any(f, {"noto sans mono", "noto sans display"})) return true;
  if (f.starts_with("noto serif ") && f != "noto serif display") return true;
  return false;
}

// The order of the tests decides. Any sign of fixed pitch wins, then "sans" in the name is tried
// before the PANOSE serif range and before the word "serif", so that a "Sans Serif" family is not
// taken for prose.
FontRole classify_role(const SfntInfo& info) {
  const std::string f = ascii_lower(info.family);
  if (info.fixed_pitch || info.panose_monospaced ||
      contains_any(f, {"mono", "code", "console", "courier", "iosevka", "hack", "menlo", "monaco", "consolas",
                       "inconsolata", "terminus", "cascadia", "pragmata", "jetbrains", "fantasque", "berkeley",
                       "fixed"}))
    return FontRole::Mono;
  if (contains_ci(f, "sans")) return FontRole::Sans;
  if (info.panose_serif_style >= 2 && info.panose_serif_style <= 10) return FontRole::Prose;
  if (contains_any(f, {"serif", "times", "georgia", "garamond", "palatino", "baskerville", "cambria", "charter",
                       "merriweather", "lora", "crimson", "century", "minion", "caslon", "roman", "bookman"}))
    return FontRole::Prose;
  return FontRole::Sans;
}

// The scores only rank files competing for the same slot. "SemiBold Italic" gives Bold_italic with
// 90 and yields to "Bold Italic" with 100; "Light" falls through to Regular with 55, so it serves
// as the regular face only when nothing better turns up.
std::pair<FaceSlot, int> classify_face_weight(std::string_view style) {
  const std::string s = ascii_lower(trim(style));
  const bool italic = contains_ci(s, "italic") || contains_ci(s, "oblique") || s == "it";
  const bool bold = contains_any(s, {"bold", "semibold", "demibold", "heavy", "black"});
  if (bold && italic)
    return {FaceSlot::Bold_italic, is_any(s, {"bold italic", "bolditalic"}) ? 100 : contains_ci(s, "semibold") ? 90 : 75};
  if (bold) return {FaceSlot::Bold, s == "bold" ? 100 : contains_any(s, {"semibold", "demibold"}) ? 90 : 70};
  if (italic)
    return {FaceSlot::Italic, is_any(s, {"italic", "oblique"}) ? 100 : contains_any(s, {"text", "regular"}) ? 95 : 75};
  if (is_any(s, {"regular", "normal"})) return {FaceSlot::Regular, 100};
  if (is_any(s, {"text", "book", "roman"})) return {FaceSlot::Regular, 96};
  if (s == "medium") return {FaceSlot::Regular, 80};
  return {FaceSlot::Regular, contains_any(s, {"condensed", "narrow"}) ? 35 : 55};
}

std::vector<std::string> system_font_roots() {
  std::vector<std::string> roots;
  if (const char* dirs = std::getenv("MOX_FONT_DIRS")) {
    std::string_view rest = dirs;
    while (true) {
      const size_t colon = rest.find(':');
      // For the last entry colon is npos and substr takes the rest. Empty entries vanish: "/a::/b"
      // gives "/a" and "/b".
      std::string_view entry = trim(rest.substr(0, colon));
      if (!entry.empty()) roots.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home_env = std::getenv("HOME")) {
    const std::string home(trim(home_env));
    if (!home.empty())
      for (const char* sub : {"/.local/share/fonts", "/.fonts", "/Library/Fonts"}) roots.push_back(home + sub);
  }
  for (const char* dir : {"/usr/local/share/fonts", "/usr/share/fonts", "/Library/Fonts", "/System/Library/Fonts/Supplemental"})
    roots.emplace_back(dir);
  return roots;
}

// Roots that overlap do no harm to the result, since a file met again ties with itself, but each
// visit counts towards the file limit.
std::vector<FontFamily> discover_font_families(const std::vector<std::string>& extra_roots, bool standard_roots) {
  std::vector<std::string> roots = extra_roots;
  if (standard_roots) std::ranges::copy(system_font_roots(), std::back_inserter(roots));
  Scan scan;
  for (const std::string& root : roots) {
    struct stat st{};
    if (root.empty() || ::stat(root.c_str(), &st) != 0) continue;
    scan.walk(0, root);
  }

  std::vector<FontFamily> out = builtin_families();
  std::set<std::string> taken;
  for (const auto& b : out) taken.insert(b.id);
  // The map's key order is the lower-cased display names in byte order.
  for (auto& [key, acc] : scan.families) {
    auto path = [&](FaceSlot s) -> const std::string* {
      const auto& slot = acc.slots[size_t(s)];
      return slot ? &slot->second : nullptr;
    };
    const std::string *r = path(FaceSlot::Regular), *b = path(FaceSlot::Bold), *i = path(FaceSlot::Italic),
                      *bi = path(FaceSlot::Bold_italic);
    // A family without a regular face borrows bold, then italic, then bold italic, so every family
    // listed has a usable path for all four faces.
    const std::string* regular = r ? r : b ? b : i ? i : bi;
    if (!regular) continue;
    FontFamily f;
    f.regular = *regular;
    f.bold = b ? *b : *regular;
    f.italic = i ? *i : *regular;
    f.bold_italic = bi ? *bi : b ? *b : i ? *i : *regular;
    f.id = slug_of_family_name(acc.name);
    if (f.id.empty()) f.id = "Font";
    // Different names can share a slug: "Foo Bar" and "Foo_Bar" both give "Foo_Bar", and the
    // second becomes "Foo_Bar_2". The built-in ids are already in the set, so a scanned family
    // cannot take one.
    if (taken.contains(f.id)) f.id = pick(taken, f.id);
    taken.insert(f.id);
    f.name = acc.name;
    f.role = acc.role;
    f.builtin = false;
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<FontFamily> find_font_family(const std::vector<FontFamily>& families, std::optional<FontRole> role,
                                           std::string_view key) {
  const std::string k = ascii_lower(trim(key));
  const FontFamily* f = by_exact(families, role, k);
  // The role is a preference, not a filter: a key found only under another role still succeeds, so
  // the family returned may have a different role from the one asked for.
  if (!f && role) f = by_exact(families, std::nullopt, k);
  if (!f) return std::nullopt;
  return *f;
}

}  // namespace Workspace_cfg
