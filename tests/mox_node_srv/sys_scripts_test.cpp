// The system script store against a real temporary home: lookup order, the record of
// untouched copies, materialised files with their modes, and refused paths.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "env_guard.hpp"
#include "mox_node_srv/sys_scripts/sys_scripts.hpp"
#include "test_files.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Sys_scripts;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing. Binary mode keeps the bytes as they are on disk.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}
using Mox_test::write_file;
// Gives the nine permission bits, or -1 when the path is missing, which equals no mode the tests
// expect. stat follows links, so for a link this is the mode of its target.
int script_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}
// BLAKE3 of the file by the Debian tool, when it is there.
std::optional<std::string> b3sum16(const fs::path& p) {
  // The shell itself starts even when b3sum is not installed, so a missing tool shows up as a
  // non-zero status from pclose and not as a null pointer here.
  FILE* f = ::popen(("b3sum --no-names '" + p.string() + "' 2>/dev/null").c_str(), "r");
  if (!f) return std::nullopt;
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  // The tool prints the digest in hex, and its first 16 characters are compared with a record. A
  // failed run or shorter output gives nullopt, which lets the caller leave out the cross-check.
  if (::pclose(f) != 0 || n < 16) return std::nullopt;
  return std::string(buf, 16);
}

// Six entries of which three can be written: agent, settings and the skill file. Two have names
// that lead out of the script directory and one is blank. The counts of 3, 2 and 1 expected from
// write_cached_files all start from this split, so a change here changes them too.
std::vector<Entry> fixture_entries() {
  return {{"agent", "(def agent 1)\n"},
          {"settings", "(def settings 2)\n"},
          {"@skill/mox/SKILL.md", "# skill\n"},
          {"../../escape", "(bad)"},
          {"/etc/agent.janet", "(bad)"},
          {"dir", "   \n"}};
}

// Gives each test its own directory, named after the test, and points MOX_HOME into it, so no test
// reads or writes the real home of the user running it.
class SysScriptsTest : public ::testing::Test {
 protected:
  // Leftovers of an earlier run are removed first, since old copies and records would change which
  // text wins. The workspace is created but the home is not, so a test starts with a home that
  // does not exist yet.
  void SetUp() override {
    base_ = fs::path(MOX_BINARY_DIR) / "test-artifacts" / "sys_scripts" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(base_);
    fs::create_directories(base_);
    home_ = base_ / "home";
    root_ = base_ / "ws";
    fs::create_directories(root_);
  }
  fs::path base_, home_, root_;
  // Members are initialised before SetUp runs, when base_ and home_ are still empty, so the path
  // is built again from its parts. It has to stay equal to the home_ that SetUp computes.
  Env mox_home{"MOX_HOME", (fs::path(MOX_BINARY_DIR) / "test-artifacts" / "sys_scripts" /
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() / "home")
                               .string()};
  // Unset for the whole test, because a script directory named in the environment takes precedence
  // over both the workspace and the home.
  Env sys_dir{"MOX_SYS_DIR", std::nullopt};
};

TEST_F(SysScriptsTest, NamesAndPaths) {
  struct Case {
    std::string in, want;
  };
  // Surrounding blanks, leading directories and the .janet ending are dropped and letters are
  // lowered, so " Agent.JANET " and "agent" name the same script.
  for (const auto& c : std::vector<Case>{{" Agent.JANET ", "agent"}, {"sub/dir/Settings.janet", "settings"}})
    EXPECT_EQ(normalize_name(c.in), c.want) << c.in;
  EXPECT_EQ(rel_path("Dir.janet"), ".mox/sys/dir.janet");
  // The way back from a path ignores case too, but it answers just for scripts in the table:
  // "unknown" has the right directory and ending and still gives nullopt.
  EXPECT_EQ(name_of_rel_path(".MOX/SYS/Agent_Deck.janet"), "agent_deck");
  EXPECT_EQ(name_of_rel_path(".mox/sys/unknown.janet"), std::nullopt);
  EXPECT_EQ(name_of_rel_path("mox/SKILL.md"), std::nullopt);
  // Trailing slashes go first, then a last part equal to "sys" in any case is removed to reach the
  // home. A directory with another name, such as /h/cache, serves as its own home.
  EXPECT_EQ(mox_home_of_sys_dir("/h/.mox/SYS//"), "/h/.mox");
  EXPECT_EQ(mox_home_of_sys_dir("/h/cache"), "/h/cache");
  // A path of nothing but slashes keeps one, so the root does not turn into an empty string.
  EXPECT_EQ(strip_trailing_sep("///"), "/");
  EXPECT_EQ(manifest_hash({}), digest16(""));
  // Both the order of the entries and their texts enter the hash, so reordering the same entries
  // counts as a change.
  EXPECT_NE(manifest_hash({{"a", "x"}, {"b", "y"}}), manifest_hash({{"b", "y"}, {"a", "x"}}));
  EXPECT_NE(manifest_hash({{"a", "x"}}), manifest_hash({{"a", "y"}}));
}

TEST_F(SysScriptsTest, LookupOrder) {
  const fs::path ws_copy = root_ / ".mox/sys/agent.janet";
  const fs::path home_copy = home_ / "sys/agent.janet";
  const fs::path env_dir = base_ / "envdir";
  // The table's first entry is "agent", an order the table test below pins. Taking the text from
  // the table keeps the cases valid whatever the script says in this build.
  const std::string builtin(script_table().front().text);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> env_dir;
    std::string want;
  };
  // Each case arranges the disk from nothing and names the text that has to win. Without a script
  // directory the order is workspace, home, built-in text, where a copy that is blank or matches
  // its record is stepped over and the search goes on to the next place.
  const std::vector<Case> cases = {
      {"nothing on disk: the built-in text", [] {}, std::nullopt, builtin},
      {"home copy", [&] { write_file(home_copy, "(home)"); }, std::nullopt, "(home)"},
      {"untouched home copy is passed over",
       [&] {
         // The record is written by hand as name, tab and digest. As the digest matches the copy,
         // the copy counts as untouched and gives way to the built-in text.
         write_file(home_copy, "(home)");
         write_file(home_ / "sys/.pristine", "agent\t" + digest16("(home)") + "\n");
       },
       std::nullopt, builtin},
      {"workspace copy wins", [&] { write_file(home_copy, "(home)"), write_file(ws_copy, "(ws)"); }, std::nullopt, "(ws)"},
      {"untouched workspace copy is passed over",
       [&] {
         write_file(home_copy, "(home)");
         write_file(ws_copy, "(ws)");
         // The record covers the workspace copy alone. The home copy has no record of its own, so
         // it counts as edited and wins over the built-in text.
         mark_pristine(root_.string(), "agent", "(ws)");
       },
       std::nullopt, "(home)"},
      {"blank workspace copy is ignored", [&] { write_file(home_copy, "(home)"), write_file(ws_copy, "  \n\n"); }, std::nullopt,
       "(home)"},
      {"script directory wins even when recorded untouched",
       [&] {
         // The same kind of record that sets aside a home copy has no effect in a directory named
         // by MOX_SYS_DIR.
         write_file(env_dir / "agent.janet", "(env)");
         write_file(env_dir / ".pristine", "agent\t" + digest16("(env)") + "\n");
         write_file(home_copy, "(home)");
       },
       env_dir.string(), "(env)"},
      {"script directory without the file skips the home", [&] { write_file(home_copy, "(home)"); }, env_dir.string(),
       builtin},
  };
  for (const auto& c : cases) {
    // Cleared before arrange runs, so no file or record from the previous case is left. The script
    // directory is made again at once, because one case needs it to exist without agent.janet in
    // it.
    fs::remove_all(root_ / ".mox"), fs::remove_all(home_), fs::remove_all(env_dir);
    fs::create_directories(env_dir);
    c.arrange();
    // Lives for one turn of the loop, so the checks after the loop run with MOX_SYS_DIR unset
    // again.
    Env e("MOX_SYS_DIR", c.env_dir);
    EXPECT_EQ(load(std::nullopt, root_.string(), "agent"), c.want) << c.name;
  }
  EXPECT_EQ(load(std::nullopt, root_.string(), "not-a-script"), "");
  // Editing an untouched copy makes it win again.
  fs::remove_all(root_ / ".mox"), fs::remove_all(home_);
  // The record holds the digest of "(ws)". Writing another text leaves the record as it is, but
  // the digests no longer agree, and that alone brings the workspace copy back into use.
  write_file(ws_copy, "(ws)");
  mark_pristine(root_.string(), "agent", "(ws)");
  EXPECT_EQ(load(std::nullopt, root_.string(), "agent"), builtin);
  write_file(ws_copy, "(ws edited)");
  EXPECT_EQ(load(std::nullopt, root_.string(), "agent"), "(ws edited)");
}

TEST_F(SysScriptsTest, PristineRecords) {
  const fs::path p = base_ / "rec/.pristine";
  // Six lines of which two count: a second tab, an empty name and an empty digest each disqualify
  // a line. Blanks and the carriage return around "good\t0123" are trimmed, and the order of the
  // file is kept.
  write_file(p, "a\tx\tz\n\tq\nb\t\n  good\t0123  \r\nlast\tff\n");
  EXPECT_EQ(load_pristine_file(p.string()), (Pristine{{"good", "0123"}, {"last", "ff"}}));
  mark_pristine(root_.string(), "Agent.janet", "t1");
  mark_pristine(root_.string(), "dir", "t2");
  // The script marked last stands first: "dir" is neither the first one marked nor the first by
  // alphabet.
  EXPECT_EQ(load_pristine_map(root_.string()).front().first, "dir");
  EXPECT_EQ(script_mode(pristine_path(root_.string())), 0600);
  EXPECT_TRUE(is_pristine_file(root_.string(), "agent", "t1"));
  EXPECT_FALSE(is_pristine_file(root_.string(), "agent", "t2"));
  // An unchanged modification time shows that clearing a name without a record does not rewrite
  // the file.
  const auto before = fs::last_write_time(pristine_path(root_.string()));
  clear_pristine(root_.string(), "nothing");
  EXPECT_EQ(fs::last_write_time(pristine_path(root_.string())), before);
  // Removing one record leaves the other in place, and removing the last one deletes the file, so
  // no empty record file stays behind.
  clear_pristine(root_.string(), "agent");
  clear_pristine(root_.string(), "dir");
  EXPECT_FALSE(fs::exists(pristine_path(root_.string())));
}

TEST_F(SysScriptsTest, WriteCachedFilesKeepsEditsAndStaysInside) {
  const fs::path dir = home_ / "sys";
  const auto entries = fixture_entries();
  // The result counts the accepted entries: agent, settings and the skill file give 3. The count
  // is the same with no directory given as with an explicit one.
  EXPECT_EQ(write_cached_files(false, std::nullopt, "d", entries), 3);
  EXPECT_EQ(write_cached_files(true, dir.string(), "d1", entries), 3);
  EXPECT_EQ(read(dir / "agent.janet"), "(def agent 1)\n");
  EXPECT_EQ(read(home_ / "skills/mox/SKILL.md"), "# skill\n");
  EXPECT_FALSE(fs::exists(base_ / "escape")) << "a relative path with .. wrote outside";
  EXPECT_FALSE(fs::exists(dir / "dir.janet")) << "a blank text was written";
  struct Mode {
    fs::path p;
    int mode;
  };
  // Scripts and documents are readable by everybody, while the two bookkeeping files are for the
  // owner alone. README.md, apps and the references directory are not among the entries; the call
  // creates them beside the scripts.
  for (const auto& m : std::vector<Mode>{{dir / "agent.janet", 0644}, {home_ / "skills/mox/SKILL.md", 0644},
                                          {dir / ".pristine", 0600}, {dir / ".manifest", 0600},
                                          {home_ / "README.md", 0644}, {home_ / "apps", 0755},
                                          {home_ / "skills/mox/references", 0755}, {dir, 0755}})
    EXPECT_EQ(script_mode(m.p), m.mode) << m.p;
  EXPECT_EQ(read(dir / ".manifest"), "d1\n");
  // The record carries what b3sum says of the written file.
  const auto rec = load_pristine_file((dir / ".pristine").string());
  // The digest is compared with an independent tool, so an error shared by the writer and digest16
  // would still show. found starts as false, so a missing record fails as well as a wrong one.
  if (auto b3 = b3sum16(dir / "agent.janet")) {
    bool found = false;
    for (const auto& [n, d] : rec)
      if (n == "agent") found = (d == *b3);
    EXPECT_TRUE(found);
  }
  // A changed copy is kept with preserve on and not recorded; preserve off overwrites it.
  write_file(dir / "agent.janet", "(mine)");
  // Of the three accepted entries the edited agent is left alone, which gives 2. It also must not
  // be recorded, or the lookup would take the user's text for an untouched copy and pass it over.
  EXPECT_EQ(write_cached_files(true, dir.string(), "d2", entries), 2);
  EXPECT_EQ(read(dir / "agent.janet"), "(mine)");
  EXPECT_FALSE(is_pristine_in_dir(dir.string(), "agent", "(mine)"));
  EXPECT_EQ(write_cached_files(false, dir.string(), "d3", entries), 3);
  EXPECT_EQ(read(dir / "agent.janet"), "(def agent 1)\n");
  EXPECT_TRUE(is_pristine_in_dir(dir.string(), "agent", "(def agent 1)\n"));
  // A link in place of a target is refused, and its target is untouched.
  const fs::path outside = base_ / "outside.txt";
  // Two kinds of link are set up: settings.janet is itself a link to a file, and skills/mox is a
  // linked directory above the skill file. Both have to be refused even with preserve off, so
  // agent is the one entry written and the count is 1.
  write_file(outside, "keep");
  fs::remove(dir / "settings.janet");
  fs::create_symlink(outside, dir / "settings.janet");
  fs::remove_all(home_ / "skills/mox");
  fs::create_directories(base_ / "elsewhere");
  fs::create_symlink(base_ / "elsewhere", home_ / "skills/mox");
  EXPECT_EQ(write_cached_files(false, dir.string(), "d4", entries), 1);
  EXPECT_EQ(read(outside), "keep");
  EXPECT_FALSE(fs::exists(base_ / "elsewhere/SKILL.md"));
}

TEST_F(SysScriptsTest, SyncLocalHome) {
  // The built-in texts are whatever this build carries: a second sync writes nothing, and a
  // deleted file makes the manifest unreadable so the next sync writes again.
  const int first = sync_local_home(root_.string());
  // The count depends on how many texts the build carries, which may be none, so the test asks
  // just that the first sync did not fail.
  EXPECT_GE(first, 0);
  EXPECT_TRUE(fs::is_directory(home_ / "repos"));
  // With the same texts and the files still in place, the second sync has nothing to write.
  EXPECT_EQ(sync_local_home(root_.string()), 0);
  const fs::path dir = home_ / "sys";
  const auto entries = fixture_entries();
  // The fixture has no agent_deck, so the write below stores the manifest "x" without bringing
  // this file back. Whether the manifest then holds depends on whether the build carries a text
  // for it.
  fs::remove(dir / "agent_deck.janet");
  write_cached_files(false, dir.string(), "x", entries);
  // Works out from the tables what the manifest check should find. A script or skill with an empty
  // text is not demanded, so its absence does not matter.
  bool all_there = true;  // of the texts this build carries
  for (const auto& s : script_table())
    all_there = all_there && (s.text.empty() || fs::exists(dir / (std::string(s.name) + ".janet")));
  for (const auto& s : skill_table())
    all_there = all_there && (s.text.empty() || fs::exists(home_ / "skills" / std::string(s.rel_path)));
  EXPECT_EQ(read_cached_manifest(dir.string()), all_there ? "x" : "");
  // A script this build carries is missing: the manifest does not hold.
  for (const auto& s : script_table())
    if (!s.text.empty()) {
      // One missing script is enough to void the manifest, so the first one with a text is removed
      // and the loop ends.
      fs::remove(dir / (std::string(s.name) + ".janet"));
      EXPECT_EQ(read_cached_manifest(dir.string()), "") << s.name;
      break;
    }
  // Files are written even for empty texts, with contents unlike the built-in ones. The manifest
  // still reads "x", so the check asks whether the files exist and not what they hold. It also
  // shows that the failed reads above left the manifest file in place.
  for (const auto& s : script_table()) write_file(dir / (std::string(s.name) + ".janet"), "(s)");
  for (const auto& s : skill_table()) write_file(home_ / "skills" / std::string(s.rel_path), "#");
  EXPECT_EQ(read_cached_manifest(dir.string()), "x");
  // Only the files of texts this build carries are asked for.
  for (const auto& s : script_table()) {
    // One file is missing at a time and is put back before the next turn, so a wrong answer points
    // to that script alone.
    fs::remove(dir / (std::string(s.name) + ".janet"));
    EXPECT_EQ(read_cached_manifest(dir.string()), s.text.empty() ? "x" : "") << s.name;
    write_file(dir / (std::string(s.name) + ".janet"), "(s)");
  }
}

}  // namespace

namespace {
// The names a program text imports with (import NAME ...).
std::vector<std::string> imports_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find("(import "); at != std::string_view::npos; at = text.find("(import ", at + 1)) {
    // The name starts 8 characters on, the length of "(import ", and runs to the next blank,
    // bracket or line feed: "(import mox-sys/agent_media :as media)" gives "mox-sys/agent_media".
    // Without such an end the rest of the text is taken.
    auto from = at + 8, to = text.find_first_of(" )\n", from);
    out.emplace_back(text.substr(from, to - from));
  }
  return out;
}
}  // namespace

// The table the rest of the system leans on: two orders of the same texts, one program per VM
// family, and texts that each define their entry functions and import nothing but their siblings.
TEST(SysScriptTable, OrdersVmsEntriesAndImports) {
  std::vector<std::string> stored, looked_up;
  for (const auto& t : stored_texts()) stored.emplace_back(t.name);
  for (const auto& s : script_table()) looked_up.emplace_back(s.name);
  for (const auto& s : skill_table()) looked_up.emplace_back(s.entry);
  // The order is compared along with the names, so adding, removing or moving a text means
  // changing both lists here.
  EXPECT_EQ(stored, (std::vector<std::string>{"agent", "agent_providers", "agent_attachments", "agent_models",
                                              "agent_media", "agent_deck", "agent_runner", "game", "atop", "mux",
                                              "settings", "dir", "@skill/mox/SKILL.md",
                                              "@skill/mox/references/canvas-protocol.md",
                                              "@skill/mox/references/d2-and-markdown.md"}));
  EXPECT_EQ(looked_up, (std::vector<std::string>{"agent", "agent_providers", "agent_attachments", "agent_models",
                                                 "agent_media", "agent_deck", "agent_runner", "settings", "dir", "mux",
                                                 "atop", "game", "@skill/mox/SKILL.md",
                                                 "@skill/mox/references/canvas-protocol.md",
                                                 "@skill/mox/references/d2-and-markdown.md"}));
  std::vector<std::string> with_vm;
  for (const auto& p : program_vms()) with_vm.emplace_back(p.program);
  // The agent_ modules are in the script table but have no VM of their own; they are loaded
  // through imports.
  EXPECT_EQ(with_vm, (std::vector<std::string>{"agent", "settings", "dir", "mux", "atop", "game"}));

  for (const auto& t : stored_texts()) {
    EXPECT_EQ(t.janet, !t.name.starts_with("@skill/")) << t.name;
    // A zero byte would cut the text short wherever it is handled as a C string.
    EXPECT_EQ(t.text.find('\0'), std::string_view::npos) << t.name;
    if (!t.janet || t.text.empty()) continue;  // not built in yet: served from disk
    for (auto& imp : imports_of(t.text)) {
      // This has to stop the test, because substr(8) below skips the 8 characters of "mox-sys/"
      // and throws when the name is shorter than that.
      ASSERT_TRUE(imp.starts_with("mox-sys/")) << t.name << " imports " << imp;
      // The name is turned into a path and back. For "mox-sys/agent_media" that path is
      // .mox/sys/agent_media.janet, and since the way back knows just the scripts in the table, an
      // import of anything else gives nullopt and fails.
      EXPECT_TRUE(name_of_rel_path(rel_path(imp.substr(8)))) << t.name << " imports " << imp;
    }
    for (const auto& p : program_vms()) {
      if (p.program != t.name) continue;
      for (auto e : p.entries) {
        const std::string head = "(defn " + std::string(e);
        bool found = false;
        // Finding "(defn go" is not enough, as it also begins "(defn go-back". The character after
        // the name must be a blank or a line feed, and the length is compared first because a
        // match may end the text. Otherwise the search moves on to the next match.
        for (auto at = t.text.find(head); at != std::string_view::npos && !found; at = t.text.find(head, at + 1))
          found = at + head.size() < t.text.size() && (t.text[at + head.size()] == ' ' || t.text[at + head.size()] == '\n');
        EXPECT_TRUE(found) << t.name << " lacks its entry function " << e;
      }
    }
  }
}
