#pragma once
// The store of system scripts: which text of a built-in panel script runs (workspace copy,
// script directory, mox home, built-in), and the materialised copies with their record of
// untouched files (".pristine") and the manifest digest (".manifest").

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Sys_scripts {

using Opt_text = std::optional<std::string>;
using Entry = std::pair<std::string, std::string>;  // (entry name, text)
using Pristine = std::vector<std::pair<std::string, std::string>>;  // (name, digest), newest first

struct Script { std::string_view name, text; };
struct Skill_ref { std::string_view entry, rel_path, text; };
// The twelve programs in lookup order (the order users are shown) and the skill texts after them.
const std::vector<Script>& script_table();
const std::vector<Skill_ref>& skill_table();

// The fifteen built-in texts in the order the program stores them: the agent modules, then
// game, atop, mux, settings, dir, then the skill texts under their entry names.
struct Stored_text { std::string_view name; bool janet; std::string_view text; };
const std::vector<Stored_text>& stored_texts();

// How the daemon runs a program: the name of its VM (a format with the panel id for the
// per-panel ones, a prefix for the per-host families) and the entry functions it must define.
enum class Vm_naming { Exact, Per_panel, Per_host };
struct Program_vm {
  std::string_view program;
  Vm_naming naming;
  std::vector<std::string_view> vm_names;
  std::vector<std::string_view> entries;
};
const std::vector<Program_vm>& program_vms();

std::string normalize_name(std::string_view text);
std::string rel_path(std::string_view name);
std::optional<std::string> name_of_rel_path(std::string_view path);
std::optional<std::string> skill_rel_opt(std::string_view entry);
std::string strip_trailing_sep(std::string_view path);
std::string mox_home_of_sys_dir(std::string_view dir);
std::string skills_dir_of_sys_dir(std::string_view dir);
Opt_text env_cache_dir();
Opt_text cache_dir();
std::string pristine_path_of_dir(std::string_view dir);
std::string pristine_path(std::string_view root);
// The first 16 lower-case hex digits of the text's BLAKE3 digest.
std::string digest16(std::string_view text);

Pristine load_pristine_file(const std::string& path);
void save_pristine_file(const std::string& path, const Pristine& list);
Pristine load_pristine_map(std::string_view root);
void save_pristine_map(std::string_view root, const Pristine& list);
bool is_pristine_in_dir(std::string_view dir, std::string_view name, std::string_view text);
bool is_pristine_file(std::string_view root, std::string_view name, std::string_view text);
void mark_pristine(std::string_view root, std::string_view name, std::string_view text);
void clear_pristine(std::string_view root, std::string_view name);

std::string load(const Opt_text& dir, const Opt_text& root, std::string_view name);
// Whether load takes the workspace's own copy of the program, and that copy is not the built-in text.
bool uses_workspace_copy(const Opt_text& root, std::string_view name);
std::vector<Entry> load_all(const Opt_text& root);
std::vector<Entry> load_all_sync_entries(const Opt_text& root);
std::string manifest_hash(const std::vector<Entry>& entries);

void ensure_home_structure(std::string_view home);
std::string read_cached_manifest(const Opt_text& dir);
// Writes only the table's own files inside the directory; a target reached through a link is
// refused, so no entry can write outside it.
int write_cached_files(bool preserve, const Opt_text& dir, std::string_view digest, const std::vector<Entry>& entries);
int sync_local_home(const Opt_text& root);

}  // namespace Sys_scripts
