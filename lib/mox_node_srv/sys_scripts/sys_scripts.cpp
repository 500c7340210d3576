/*
 * Decides which text of a built-in script is used and keeps copies of the scripts and skill texts
 * on disk. A lookup goes from the workspace copy to a script directory or the mox home and ends at
 * the built-in text. Copies the store wrote itself are known by the digest in a ".pristine"
 * record, which tells them from edited ones: in the workspace and the home, an untouched copy
 * gives way to the next source. sync_local_home joins the two halves: it loads every entry, hashes
 * the list, and writes files only when the ".manifest" digest differs or a file is gone.
 */
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <format>

#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/sys_scripts/sys_script_texts.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Sys_scripts {

namespace {

using mox_workspace::trim;

constexpr int file_mode = 0644;
constexpr int record_mode = 0600;
constexpr int dir_mode = 0755;
// Longest part of ".manifest" that read_cached_manifest hands back; a written digest is far
// shorter.
constexpr std::size_t manifest_read_cap = 128;
constexpr int digest_chars = 16;

bool blank(std::string_view s) { return trim(s).empty(); }

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

std::optional<std::string> read_text(const std::string& path) { return Srv_common::read_file_full(path); }

// lstat looks at the name itself, so a link that points nowhere still counts as existing and is
// not taken for a free place.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates base/rel's directories one by one, refusing any that is a link or not a directory.
bool make_dirs_below(const std::string& base, std::string_view rel) {
  // base itself is neither created nor checked here; write_cached_files tests it for being a link
  // before the call.
  std::string cur = base;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    // What follows the last slash is the file's own name and is left to the writer:
    // "mox/references/x.md" makes "mox" and "mox/references" only.
    if (slash == std::string_view::npos) break;
    cur = join(cur, rel.substr(start, slash - start));
    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0) {
      // Because lstat does not follow links, a link to a directory fails this test as well, which
      // keeps later writes beneath base.
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (::mkdir(cur.c_str(), dir_mode) != 0) {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// The old entry for the name goes before the new one is put in front, so a name updated here has
// one digest and the list stays newest first.
void record_pristine(Pristine& list, const std::string& name, const std::string& digest) {
  std::erase_if(list, [&](const auto& p) { return p.first == name; });
  list.insert(list.begin(), {name, digest});
}

std::optional<std::string> recorded(const Pristine& list, std::string_view name) {
  for (const auto& [n, d] : list)
    if (n == name) return d;
  return std::nullopt;
}

// Compares exactly, so callers pass a name that normalize_name has already lowered and cut.
bool is_script(std::string_view name) {
  for (const auto& s : script_table())
    if (s.name == name) return true;
  return false;
}

}  // namespace

// An empty built-in text means the script is not built in yet; lookups then fall back to the
// files on disk.
const std::vector<Script>& script_table() {
  using namespace Sys_script_texts;
  // Built once, on first use. The table holds views, so the built-in texts must live as long as
  // the program uses it.
  static const std::vector<Script> t = {
      {"agent", script_agent()},
      {"agent_providers", script_agent_providers()},
      {"agent_attachments", script_agent_attachments()},
      {"agent_models", script_agent_models()},
      {"agent_media", script_agent_media()},
      {"agent_deck", script_agent_deck()},
      {"agent_runner", script_agent_runner()},
      {"settings", script_settings()},
      {"dir", script_dir()},
      {"mux", script_mux()},
      {"atop", script_atop()},
      {"game", script_game()},
  };
  return t;
}

const std::vector<Skill_ref>& skill_table() {
  using namespace Sys_script_texts;
  // The entry name marks a skill text in a list of entries, while rel_path says where its file
  // goes below the skills directory.
  static const std::vector<Skill_ref> t = {
      {"@skill/mox/SKILL.md", "mox/SKILL.md", skill_entry()},
      {"@skill/mox/references/canvas-protocol.md", "mox/references/canvas-protocol.md", skill_canvas()},
      {"@skill/mox/references/d2-and-markdown.md", "mox/references/d2-and-markdown.md", skill_d2()},
  };
  return t;
}

const std::vector<Stored_text>& stored_texts() {
  static const std::vector<Stored_text> t = [] {
    // Looks a script's text up by name, so this order can differ from script_table's; a name
    // missing there would give an empty text.
    auto text_of = [](std::string_view name) {
      for (const auto& s : script_table())
        if (s.name == name) return s.text;
      return std::string_view();
    };
    std::vector<Stored_text> out;
    for (std::string_view n : {"agent", "agent_providers", "agent_attachments", "agent_models", "agent_media",
                               "agent_deck", "agent_runner", "game", "atop", "mux", "settings", "dir"})
      out.push_back({n, true, text_of(n)});
    for (const auto& s : skill_table()) out.push_back({s.entry, false, s.text});
    return out;
  }();
  return t;
}

const std::vector<Program_vm>& program_vms() {
  static const std::vector<Program_vm> t = {
      {"agent", Vm_naming::Per_panel, {"__agent_ui_{}", "__agent_{}"},
       {"render", "init-agent-ui", "set-agent-busy", "reset-agent-ui", "take-turn-config", "on-exec", "on-tick",
        "run-turn", "run-oneshot"}},
      {"settings", Vm_naming::Exact, {"__settings"}, {"refresh-panel", "open-panel", "on-panel-exec", "on-plumb"}},
      {"dir", Vm_naming::Per_host, {"__dir_"},
       {"open-dir", "restore-panel", "refresh-host", "on-panel-closed", "on-panel-exec", "on-panel-plumb"}},
      {"mux", Vm_naming::Per_host, {"__mux_"}, {"refresh-panel", "open-panel"}},
      {"atop", Vm_naming::Per_panel, {"__atop_{}"}, {"run-atop"}},
      {"game", Vm_naming::Per_panel, {"__game_{}"}, {"run-game"}},
  };
  return t;
}

// The extension goes before the directories do: " Sys/Agent.JANET " is trimmed and lowered to
// "sys/agent.janet", cut to "sys/agent", and ends as "agent". Both kinds of slash separate, and a
// text that ends in one gives an empty name.
std::string normalize_name(std::string_view text) {
  std::string s = mox_workspace::ascii_lower(trim(text));
  if (s.ends_with(".janet")) s.resize(s.size() - 6);
  const std::size_t sep = s.find_last_of("/\\");
  return sep == std::string::npos ? s : s.substr(sep + 1);
}

std::string rel_path(std::string_view name) { return std::format(".mox/sys/{}.janet", normalize_name(name)); }

// The whole path must match, apart from letter case and outer blanks: ".MOX/sys/Dir.janet" gives
// "dir", but "./.mox/sys/dir.janet" gives nothing.
std::optional<std::string> name_of_rel_path(std::string_view path) {
  const std::string p = mox_workspace::ascii_lower(trim(path));
  for (const auto& s : script_table())
    if (rel_path(s.name) == p) return std::string(s.name);
  return std::nullopt;
}

std::optional<std::string> skill_rel_opt(std::string_view entry) {
  for (const auto& s : skill_table())
    if (s.entry == entry) return std::string(s.rel_path);
  return std::nullopt;
}

std::string strip_trailing_sep(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return std::string(path);
}

// Only a last part named "sys", in whatever letter case, is taken off: "/h/sys/" gives "/h",
// "/sys" gives "/", and a bare "sys" gives ".". Another directory, such as "/h/cache", is its own
// home, so the skills then go inside it.
std::string mox_home_of_sys_dir(std::string_view dir) {
  const std::string d = strip_trailing_sep(trim(dir));
  const std::size_t sep = d.find_last_of("/\\");
  const std::string last = sep == std::string::npos ? d : d.substr(sep + 1);
  if (mox_workspace::ascii_lower(last) != "sys") return d;
  if (sep == std::string::npos) return ".";
  return sep == 0 ? std::string("/") : d.substr(0, sep);
}

std::string skills_dir_of_sys_dir(std::string_view dir) { return join(mox_home_of_sys_dir(dir), "skills"); }

Opt_text env_cache_dir() {
  const char* v = std::getenv("MOX_SYS_DIR");
  // A variable set to blanks counts as unset, so it cannot turn the scripts' directory into an
  // empty path.
  if (!v || blank(v)) return std::nullopt;
  return std::string(trim(v));
}

Opt_text cache_dir() {
  if (auto d = env_cache_dir()) return d;
  if (auto home = Srv_common::mox_home_dir()) return join(*home, "sys");
  return std::nullopt;
}

std::string pristine_path_of_dir(std::string_view dir) { return join(dir, ".pristine"); }
std::string pristine_path(std::string_view root) { return join(root, ".mox/sys/.pristine"); }
std::string digest16(std::string_view text) { return Srv_common::blake3_hex(digest_chars, text); }

// Reads one "name, tab, digest" record per line. A file that cannot be read gives an empty list,
// under which no copy counts as pristine, so existing files are treated as edited and kept.
Pristine load_pristine_file(const std::string& path) {
  Pristine out;
  auto text = read_text(path);
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t lf = text->find('\n', start);
    // The last line may lack its line feed; its end is then the end of the text.
    if (lf == std::string::npos) lf = text->size();
    const std::string_view line = trim(std::string_view(*text).substr(start, lf - start));
    start = lf + 1;
    const std::size_t tab = line.find('\t');
    // A line needs exactly one tab; others are passed over without giving up the rest of the file.
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) continue;
    const std::string_view name = line.substr(0, tab), digest = line.substr(tab + 1);
    if (name.empty() || digest.empty()) continue;
    out.emplace_back(std::string(name), std::string(digest));
  }
  return out;
}

void save_pristine_file(const std::string& path, const Pristine& list) {
  // An empty list is stored as no file at all, which load_pristine_file reads back as an empty
  // list.
  if (list.empty()) {
    Srv_common::remove_noerr(path);
    return;
  }
  std::string text;
  for (const auto& [n, d] : list) text += std::format("{}\t{}\n", n, d);
  Srv_common::mkdir_p(path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/')), dir_mode);
  (void)Srv_common::write_file_atomic(path, text, record_mode);
}

Pristine load_pristine_map(std::string_view root) { return load_pristine_file(pristine_path(root)); }
void save_pristine_map(std::string_view root, const Pristine& list) { save_pristine_file(pristine_path(root), list); }

// The name is compared as given, unlike in is_pristine_file: skill records are kept under their
// full entry names, and normalize_name would cut "@skill/mox/SKILL.md" down to "skill.md".
bool is_pristine_in_dir(std::string_view dir, std::string_view name, std::string_view text) {
  const auto d = recorded(load_pristine_file(pristine_path_of_dir(dir)), name);
  return d && *d == digest16(text);
}

bool is_pristine_file(std::string_view root, std::string_view name, std::string_view text) {
  const auto d = recorded(load_pristine_map(root), normalize_name(name));
  return d && *d == digest16(text);
}

// Rewrites the whole record with the text's digest under the normalized name. From then on load
// passes over the workspace copy for as long as its text still has this digest.
void mark_pristine(std::string_view root, std::string_view name, std::string_view text) {
  Pristine list = load_pristine_map(root);
  record_pristine(list, normalize_name(name), digest16(text));
  save_pristine_map(root, list);
}

void clear_pristine(std::string_view root, std::string_view name) {
  Pristine list = load_pristine_map(root);
  const std::string n = normalize_name(name);
  // When the name had no record the file is left alone; when it was the last one, saving the empty
  // list removes the file.
  if (std::erase_if(list, [&](const auto& p) { return p.first == n; }) == 0) return;
  save_pristine_map(root, list);
}

namespace {

// The pristine records one pass over the scripts consults: each is read at most once however many
// scripts it is asked about.
struct Pristine_reads {
  // An unset slot means not read yet, while an empty list means read and nothing found, so a
  // missing record file is not tried again for each script.
  std::optional<Pristine> root_list, home_list;

  static bool matches(std::optional<Pristine>& slot, const std::string& path, std::string_view name,
                      std::string_view text) {
    // Once the slot is filled, path is no longer looked at. One Pristine_reads must therefore
    // serve a single root and a single home.
    if (!slot) slot = load_pristine_file(path);
    const auto d = recorded(*slot, name);
    return d && *d == digest16(text);
  }
};

std::string load_with(Pristine_reads& reads, const Opt_text& dir, const Opt_text& root, std::string_view name) {
  const std::string n = normalize_name(name);
  // A blank file counts as absent, so an emptied copy leads on to the next source instead of
  // running as an empty script.
  auto usable = [](const std::string& path) -> std::optional<std::string> {
    auto t = read_text(path);
    if (!t || blank(*t)) return std::nullopt;
    return t;
  };
  if (root && !blank(*root)) {
    const std::string r(trim(*root));
    // A workspace copy wins only if it was changed since it was recorded; an untouched one would
    // otherwise hide newer texts further down.
    if (auto t = usable(join(r, rel_path(n))); t && !Pristine_reads::matches(reads.root_list, pristine_path(r), n, *t))
      return *t;
  }
  // A directory named by the caller or by the environment takes the place of the mox home: if the
  // script is not in it, the search goes straight to the built-in text. Its files are used without
  // asking the pristine record.
  Opt_text d = dir && !blank(*dir) ? Opt_text(std::string(trim(*dir))) : env_cache_dir();
  if (d) {
    if (auto t = usable(join(*d, n + ".janet"))) return *t;
  } else if (auto home = Srv_common::mox_home_dir()) {
    const std::string sys = join(*home, "sys");
    // An untouched home copy may come from an earlier sync, so it is skipped and the text built
    // into this program is used.
    if (auto t = usable(join(sys, n + ".janet"));
        t && !Pristine_reads::matches(reads.home_list, pristine_path_of_dir(sys), n, *t))
      return *t;
  }
  for (const auto& s : script_table())
    if (s.name == n) return std::string(s.text);
  // A name outside the table for which no file was usable ends here, with an empty text rather
  // than an error.
  return "";
}

}  // namespace

// The records are read afresh on each call, so a mark_pristine or clear_pristine in between takes
// effect.
std::string load(const Opt_text& dir, const Opt_text& root, std::string_view name) {
  Pristine_reads reads;
  return load_with(reads, dir, root, name);
}

// Repeats the workspace step of load_with, so the two must change together. Beyond that, the name
// must be in script_table and the text must differ from the built-in one; an unknown name gives
// false even if its file exists.
bool uses_workspace_copy(const Opt_text& root, std::string_view name) {
  if (!root || blank(*root)) return false;
  const std::string n = normalize_name(name), r(trim(*root));
  auto t = read_text(join(r, rel_path(n)));
  if (!t || blank(*t) || is_pristine_file(r, n, *t)) return false;
  for (const auto& s : script_table())
    if (s.name == n) return s.text != *t;
  return false;
}

std::vector<Entry> load_all(const Opt_text& root) {
  std::vector<Entry> out;
  // Shared by the whole pass, so that twelve scripts cost at most one read of each record.
  Pristine_reads reads;
  for (const auto& s : script_table()) out.emplace_back(std::string(s.name), load_with(reads, std::nullopt, root, s.name));
  return out;
}

std::vector<Entry> load_all_sync_entries(const Opt_text& root) {
  auto out = load_all(root);
  // Skill texts are taken as built in; no workspace or home copy is consulted for them.
  for (const auto& s : skill_table()) out.emplace_back(std::string(s.entry), std::string(s.text));
  return out;
}

// Each entry adds a line of name, byte count and digest, and the lines are hashed together. The
// order of the entries counts, so the same texts in another order give another hash and cause a
// new sync.
std::string manifest_hash(const std::vector<Entry>& entries) {
  std::string text;
  for (const auto& [name, body] : entries) text += std::format("{}:{}:{}\n", name, body.size(), digest16(body));
  return digest16(text);
}

void ensure_home_structure(std::string_view home_in) {
  const std::string home = strip_trailing_sep(trim(home_in));
  if (home.empty()) return;
  try {
    // The empty name stands for the home itself, which comes first.
    for (const char* sub : {"", "apps", "repos", "skills/mox/references", "sys"})
      Srv_common::mkdir_p(*sub ? join(home, sub) : home, dir_mode);
    const std::string readme = join(home, "README.md");
    // Written only where none exists, so a reader's own changes to it survive later calls.
    if (!exists(readme)) (void)Srv_common::write_file_atomic(readme, Srv_common::node_home_readme, file_mode);
  } catch (const std::exception&) {
    // The structure is a convenience: a failed step leaves the rest undone.
  }
}

// Gives the stored digest only while the files it speaks for are still there. A missing one yields
// an empty text, which a caller comparing digests sees as out of date.
std::string read_cached_manifest(const Opt_text& dir) {
  if (!dir) return "";
  const std::string d = *dir;
  if (!exists(join(d, ".manifest"))) return "";
  // A text this build does not carry is never written, so its file is not asked for.
  for (const auto& s : script_table())
    if (!s.text.empty() && !exists(join(d, std::string(s.name) + ".janet"))) return "";
  const std::string skills = skills_dir_of_sys_dir(d);
  for (const auto& s : skill_table())
    if (!s.text.empty() && !exists(join(skills, s.rel_path))) return "";
  auto text = read_text(join(d, ".manifest"));
  if (!text) return "";
  return std::string(trim(std::string_view(*text).substr(0, std::min(text->size(), manifest_read_cap))));
}

// Returns how many files were written. With preserve set, a file changed since its recorded write
// is left as it is.
int write_cached_files(bool preserve, const Opt_text& dir, std::string_view digest, const std::vector<Entry>& entries) {
  struct Target {
    std::string record_name, base, rel;
  };
  auto target_of = [&](const std::string& entry, const std::string& d) -> std::optional<Target> {
    // A skill entry must match the table exactly and goes below the skills directory; whatever
    // else is taken must be a script and goes directly into d.
    if (auto rel = skill_rel_opt(entry)) return Target{entry, skills_dir_of_sys_dir(d), *rel};
    const std::string n = normalize_name(entry);
    // Only the table's own names, never a path the entry carries.
    if (is_script(n) && (entry == n || entry == n + ".janet")) return Target{n, d, n + ".janet"};
    return std::nullopt;
  };
  // Without a directory nothing is written: the answer is how many entries have a text and a valid
  // target, and "." only fills the parameter.
  if (!dir) {
    int n = 0;
    for (const auto& [name, text] : entries)
      if (!blank(text) && target_of(name, ".")) ++n;
    return n;
  }
  const std::string d = strip_trailing_sep(trim(*dir));
  ensure_home_structure(mox_home_of_sys_dir(d));
  try {
    Srv_common::mkdir_p(d, dir_mode);
  } catch (const std::exception&) {
  }
  Pristine list = load_pristine_file(pristine_path_of_dir(d));
  int count = 0;
  for (const auto& [name, text] : entries) {
    if (blank(text)) continue;
    auto t = target_of(name, d);
    if (!t) continue;
    // Links are refused at each level below the home: the base here, the directories between in
    // make_dirs_below, and the file itself just after.
    if (is_link(t->base) || !make_dirs_below(t->base, t->rel)) continue;
    const std::string path = join(t->base, t->rel);
    if (is_link(path)) continue;
    if (preserve && exists(path)) {
      auto cur = read_text(path);
      const auto rec = recorded(list, t->record_name);
      // If the record holds digest A and the file still hashes to A, it is replaced. If it now
      // hashes to B, or has no record, it was changed or put there by someone else and stays.
      if (cur && !(rec && *rec == digest16(*cur))) continue;
    }
    if (!Srv_common::write_file_atomic(path, text, file_mode)) continue;
    // Recorded only after the write succeeded; a failed one keeps the old digest, which still
    // describes the old file.
    record_pristine(list, t->record_name, digest16(text));
    ++count;
  }
  // The record is saved before the manifest. If the run stops between the two, the old manifest
  // digest remains and the next sync does the work again.
  save_pristine_file(pristine_path_of_dir(d), list);
  (void)Srv_common::write_file_atomic(join(d, ".manifest"), std::string(digest) + "\n", record_mode);
  return count;
}

namespace {

// The directory holds what this build carries as of `digest`: a text the build does not carry is
// never written, so only the carried ones are looked for.
bool carried_texts_current(const std::string& d, std::string_view digest) {
  auto text = read_text(join(d, ".manifest"));
  // The digest is compared first, as a difference there makes the checks on the single files
  // needless.
  if (!text || trim(*text) != digest) return false;
  for (const auto& s : script_table())
    if (!blank(s.text) && !exists(join(d, std::string(s.name) + ".janet"))) return false;
  const std::string skills = skills_dir_of_sys_dir(d);
  for (const auto& s : skill_table())
    if (!blank(s.text) && !exists(join(skills, s.rel_path))) return false;
  return true;
}

}  // namespace

// Returns the number of files written, and 0 also when there is no directory to use or everything
// is current.
int sync_local_home(const Opt_text& root) {
  auto d = cache_dir();
  if (!d) return 0;
  // Done before the digest check, so a deleted directory or README comes back even when no script
  // has to be written.
  ensure_home_structure(mox_home_of_sys_dir(*d));
  // The workspace's changed copies are part of the entries, so editing one changes the digest and
  // brings its text into the home on the next sync.
  const auto entries = load_all_sync_entries(root);
  const std::string digest = manifest_hash(entries);
  if (carried_texts_current(*d, digest)) return 0;
  return write_cached_files(true, d, digest, entries);
}

}  // namespace Sys_scripts
