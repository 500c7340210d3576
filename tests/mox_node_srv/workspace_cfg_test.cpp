/*
 * Checks the settings store from its smallest pieces up to the file on disk. The first tests call
 * pure functions that clean up keys, aliases and values, or take a settings record and return a
 * changed one. The fixture tests then run loading, saving, updating and the JSON calls against a
 * real file in a directory of their own. The file is line based, with tabs inside host and
 * preference lines, and many of the expected values follow from that.
 */
#include "mox_node_srv/daemon/settings_json.hpp"
#include "mox_node_srv/daemon/workspace_cfg.hpp"

#include "mox_node_srv/srv_common/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "env_guard.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Workspace_cfg;

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("mox-cfg-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Nothing creates "deep" here, so a save has to make the parent directory itself.
    path_ = (dir_ / "deep" / "settings.cfg").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read() {
    std::ifstream in(*path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& text) {
    fs::create_directories(fs::path(*path_).parent_path());
    std::ofstream(*path_) << text;
  }
  fs::path dir_;
  Path path_;
  // Without MOX_THEME the default theme is dark, which the expected file text and JSON values
  // below rely on.
  Env theme_{"MOX_THEME", std::nullopt};
};

TEST(WorkspaceCfg, DefaultPathOrder) {
  Env a("MOX_SETTINGS_FILE", " /x/s.cfg "), b("XDG_CONFIG_HOME", "/xdg"), c("HOME", "/home/u");
  EXPECT_EQ(default_path(), "/x/s.cfg");
  {
    // A blank value counts as unset. Each further guard takes away one more source, so the lookup
    // falls from XDG_CONFIG_HOME to HOME and at last to a bare file name.
    Env blank("MOX_SETTINGS_FILE", "  ");
    EXPECT_EQ(default_path(), "/xdg/mox/settings.cfg");
    Env no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(default_path(), "/home/u/.config/mox/settings.cfg");
    Env no_home("HOME", "");
    EXPECT_EQ(default_path(), ".mox_settings.cfg");
  }
}

TEST(WorkspaceCfg, KeysAgentsAndAliases) {
  EXPECT_EQ(normalize_setting_key(" :Tab Key "), "Tab-Key");
  // "=" and tab separate the fields of a stored line, so neither may survive in a key: the first
  // turns into "_", the second is dropped.
  EXPECT_EQ(normalize_setting_key("a=b\tc"), "a_bc");
  EXPECT_EQ(normalize_setting_key(": "), "");
  EXPECT_EQ(normalize_default_agent(" Default "), "auto");
  EXPECT_EQ(normalize_default_agent("My\r\nAgent"), "MyAgent");
  EXPECT_EQ(normalize_default_agent(""), "auto");
  // Aliases are lower-cased, a dot becomes "-", other unusable characters go, and the length stops
  // at 24. "local" is not given out, and it ends as "remote", as does a name with no letter or
  // digit.
  struct Case {
    std::string in, out;
  } aliases[] = {
      {" @My.Host_01 ", "my-host_01"}, {"-_-", "remote"}, {"LOCAL", "remote"}, {std::string(30, 'a'), std::string(24, 'a')},
      {"a b!c", "abc"}, {"", "remote"},
  };
  for (const auto& c : aliases) EXPECT_EQ(sanitize_host_alias(c.in), c.out) << c.in;
  // A loopback endpoint is named after its port, 4433 if it gives none; a numeric address keeps
  // all its parts, and other hosts give their first label. Taken names are compared without regard
  // to case, so "GPU" pushes "gpu" to "gpu-2", and a taken "gpu-2" pushes it on to "gpu-3".
  struct Derive {
    std::vector<std::string> taken;
    std::string endpoint, alias;
  } derived[] = {
      {{}, "127.0.0.1:7001", "node-7001"},
      {{}, "localhost", "node-4433"},
      {{}, "10.1.2.3:9", "10-1-2-3"},
      {{}, "quic://gpu.lab.example:5000", "gpu"},
      {{}, "ssh://me@build.example/src", "build"},
      {{}, "ssh://-bad", "ssh"},
      {{"GPU"}, "gpu.example", "gpu-2"},
      {{"gpu", "gpu-2"}, "gpu.example", "gpu-3"},
      {{}, "local.example", "remote"},
  };
  for (const auto& d : derived) EXPECT_EQ(derive_host_alias(d.taken, d.endpoint), d.alias) << d.endpoint;
}

TEST(WorkspaceCfg, HostsAndPreferences) {
  WorkspaceSettings s = defaults();
  // New hosts go to the front: after "a" and "b" the list is b, a. Adding "c" with the endpoint of
  // "a" drops "a" and leaves c, b.
  s = upsert_saved_host(s, "a", "h1:1");
  s = upsert_saved_host(s, "b", "h2:2");
  s = upsert_saved_host(s, "c", "h1:1");  // same endpoint under another alias: replaced, and first
  EXPECT_EQ(s.saved_hosts, (std::vector<SavedHost>{{"c", "h1:1"}, {"b", "h2:2"}}));
  EXPECT_EQ(upsert_saved_host(s, "x", "  ").saved_hosts, s.saved_hosts);
  // The alias to remove is cleaned up like a stored one, so "@B" finds "b".
  EXPECT_EQ(remove_saved_host(s, "@B").saved_hosts, (std::vector<SavedHost>{{"c", "h1:1"}}));

  s = upsert_user_setting(s, "z", "1");
  s = upsert_user_setting(s, "y", "hello");
  s = upsert_user_setting(s, "z", " [1, 2] ");  // keeps its place
  // Values are stored as compact JSON: text that parses loses its spare blanks, and text that does
  // not, such as hello, becomes a JSON string.
  EXPECT_EQ(s.user_prefs, (std::vector<UserPref>{{"z", "[1,2]"}, {"y", "\"hello\""}}));
  EXPECT_EQ(find_user_setting(s, ":z"), "[1,2]");
  EXPECT_EQ(remove_user_setting(s, "z").user_prefs.size(), 1u);
  EXPECT_EQ(canonicalize_json_str("true"), "true");
  EXPECT_EQ(canonicalize_json_str("two words"), "\"two words\"");
}

TEST(WorkspaceCfg, ParsingTheFile) {
  Env theme("MOX_THEME", "light");
  WorkspaceSettings s = parse(
      "# comment\n"
      "THEME = Light\r\n"
      "font_delta=99\n"
      "mono_family=\n"
      "prose_family=Serif_X\n"
      "default_agent= Default \n"
      "pref=a\t1\n"
      "pref=b\t{\"x\": 1}\n"
      "pref=a\t2\n"
      "pref= \t3\n"
      "pref=noTab\n"
      "host=\t127.0.0.1:7001\n"
      "host=@\tbox:1\n"
      "host=gpu.example:2\n"
      "host=gpu2.example:3\n"
      "no equals\n"
      "other=1\n");
  EXPECT_EQ(s.theme, Srv_common::Theme::Light);
  EXPECT_EQ(s.font_delta, 20);
  EXPECT_EQ(s.mono_family, "IBM_Plex_Mono");
  EXPECT_EQ(s.prose_family, "Serif_X");
  EXPECT_EQ(s.default_agent, "auto");
  // A repeated key takes its last value and its last place, unlike an upsert, which keeps the
  // first place: a=1, b, a=2 ends as b, a. Lines with a blank key or no tab are skipped.
  EXPECT_EQ(s.user_prefs, (std::vector<UserPref>{{"b", "{\"x\":1}"}, {"a", "2"}}));
  // Hosts keep the order of the file here. An empty or absent alias is derived from the endpoint,
  // while a lone "@" is an alias that cleans up to nothing and so becomes "remote".
  EXPECT_EQ(s.saved_hosts, (std::vector<SavedHost>{{"node-7001", "127.0.0.1:7001"}, {"remote", "box:1"},
                                                   {"gpu", "gpu.example:2"}, {"gpu2", "gpu2.example:3"}}));
  EXPECT_EQ(parse("theme=\n").theme, Srv_common::Theme::Dark);  // even though MOX_THEME says light
  // The delta is held between -5 and 20, so -9 gives -5 and the 99 above gave 20. Text that is no
  // number gives 0, and hexadecimal is read.
  EXPECT_EQ(parse("font_delta=-9\n").font_delta, -5);
  EXPECT_EQ(parse("font_delta=x\n").font_delta, 0);
  EXPECT_EQ(parse("font_delta=0x3\n").font_delta, 3);
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndSaveCreatesA0600File) {
  WorkspaceSettings s = load(path_);
  EXPECT_EQ(s, defaults());
  s.font_delta = 3;
  s = upsert_user_setting(s, "k", "v");
  s = upsert_saved_host(s, "h", "box:1");
  ASSERT_TRUE(save_res(path_, s));
  struct stat st{};
  ASSERT_EQ(::stat(path_->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(),
            "# MOX Workspace Preferences & Saved Hosts\ntheme=dark\nfont_delta=3\nmono_family=IBM_Plex_Mono\n"
            "prose_family=IBM_Plex_Serif\nsans_family=IBM_Plex_Sans\ndefault_agent=auto\nhost=h\tbox:1\npref=k\t\"v\"\n");
  EXPECT_EQ(load(path_), s);  // a record in normal form reloads equal to itself
}

TEST_F(SettingsFile, UnwritableDirectoryReportsTheSystemMessage) {
  if (::geteuid() == 0) {
    // root writes anywhere: make the parent a file instead, which fails for everyone.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "deep") << "x";
  } else {
    fs::create_directories(dir_ / "deep");
    // Without write permission on the directory no file can be created in it.
    fs::permissions(dir_ / "deep", fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto r = save_res(path_, defaults());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  testing::internal::CaptureStderr();
  // A failed save costs only the persistence: the caller still gets the changed record, and the
  // failure goes to stderr as a warning.
  WorkspaceSettings changed = update(path_, [](WorkspaceSettings s) {
    s.font_delta = 4;
    return s;
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(changed.font_delta, 4);
  // rfind looks for the last occurrence, so a result of 0 means the output starts with the warning
  // and holds it just once.
  EXPECT_EQ(err.rfind("mox: warning: failed to save settings: ", 0), 0u) << err;
  // TearDown could not empty a directory that lacks write permission.
  fs::permissions(dir_ / "deep", fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(SettingsFile, JsonInterface) {
  auto get = [&](std::string_view k) { return get_json(path_, k); };
  EXPECT_EQ(get("theme"), Json::Value("dark"));
  EXPECT_EQ(get("missing"), std::nullopt);

  // The rows run in order on one file and build on each other: "abc" yields 7 only because the row
  // before stored 7. A fraction is cut, 2.9 to 2, and an unknown theme name falls back to dark.
  struct Case {
    std::string key;
    Json::Value value, effective;
  } cases[] = {
      {"font-delta", int64_t(99), int64_t(20)},
      {"font_delta", 2.9, int64_t(2)},
      {"font_delta", "7", int64_t(7)},
      {"font_delta", "abc", int64_t(7)},  // not a number: the current delta is kept
      {"prose_family", "", "IBM_Plex_Serif"},
      {"sans-family", int64_t(3), "3"},
      {"theme", "LIGHT", "light"},
      {"theme", "g10", "light"},
      {"theme", "sepia", "dark"},
      {"default-agent", " Default ", "auto"},
      {"myapp/zoom", 1.5, 1.5},
      {"text", "[1, 2]", "[1, 2]"},  // a JSON string stays a string
  };
  for (const auto& c : cases) {
    auto r = set_json(path_, c.key, c.value);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(*r, c.effective) << c.key;
    EXPECT_EQ(get(c.key), c.effective) << c.key;
  }
  EXPECT_EQ(set_json(path_, " : ", int64_t(1)).error().message, "empty setting key");

  ASSERT_TRUE(set_json(path_, ":my.pref", "x"));
  // Setting a preference to null removes it.
  EXPECT_EQ(*set_json(path_, ":my.pref", nullptr), Json::Value(nullptr));
  EXPECT_EQ(get("my.pref"), std::nullopt);

  // Built-in settings cannot be deleted, so the call reports false; for a preference it reports
  // whether there was one to delete.
  EXPECT_FALSE(del_json(path_, "theme"));
  EXPECT_TRUE(del_json(path_, "text"));
  EXPECT_FALSE(del_json(path_, "text"));

  ASSERT_TRUE(set_json(path_, "ui.a", int64_t(1)));
  ASSERT_TRUE(set_json(path_, "ui.b", true));
  auto all = list_json(path_, true, "");
  // Six built-in settings come first, at indexes 0 to 5, followed by the preferences, which
  // include ui.a and ui.b.
  ASSERT_GE(all.size(), 8u);
  EXPECT_EQ(all[0].first, "theme");
  EXPECT_EQ(all[5].first, "default_agent");
  auto ui = list_json(path_, false, "ui.");
  EXPECT_EQ(ui, (std::vector<std::pair<std::string, Json::Value>>{{"ui.a", int64_t(1)}, {"ui.b", true}}));
  // The filter matches the start of a key, so "font" finds font_delta and none of the family
  // settings.
  EXPECT_EQ(list_json(path_, true, "font").size(), 1u);
}

// Whatever a file holds, the first save puts it in normal form and later saves keep those bytes.
TEST_F(SettingsFile, SavingSettlesOnTheFirstSave) {
  // Each stray byte or cut sequence is replaced by U+FFFD, the bytes ef bf bd. The literals are
  // split after \xff because a hex escape would otherwise take in the following "b" as another
  // digit.
  struct Case {
    std::string line, stored;
  } cases[] = {
      {"pref=k\ta\xff" "b", "\"a\xef\xbf\xbd" "b\""},          // not UTF-8, not JSON
      {"pref=k\t\"a\xff" "b\"", "\"a\xef\xbf\xbd" "b\""},    // a JSON string with a stray byte
      {"pref=k\t[\"\xc3\"]", "[\"\xef\xbf\xbd\"]"},        // a sequence cut short
      {"pref=k\t\"\\\"x\\\"\"", "\"\\\"x\\\"\""},        // quotes inside a string
      {"pref=k\t\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // UTF-8 stays as it is
      {"pref=k\t{ \"a\" : 1 }", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    write(c.line + "\n");
    ASSERT_TRUE(save_res(path_, load(path_)));
    const std::string first = read();
    EXPECT_NE(first.find("pref=k\t" + c.stored + "\n"), std::string::npos) << c.line << "\n" << first;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_res(path_, load(path_)));
    EXPECT_EQ(read(), first) << c.line;
  }
}

TEST_F(SettingsFile, ValuesThatAreNotUtf8AreRefused) {
  ASSERT_TRUE(set_json(path_, "k", "kept"));
  const std::string before = read();
  // The bad bytes sit in a plain string, inside an array and in an object key, so the check has to
  // look through the whole value. Loading a file replaces such bytes; setting a value refuses them
  // and leaves the file untouched.
  const Json::Value bad[] = {Json::Value("a\xff" "b"), Json::Value(Json::Array{"ok", "\xc3"}),
                             Json::Value(Json::Object{{"\xfe", int64_t(1)}})};
  for (const auto& v : bad) {
    auto r = set_json(path_, "k", v);
    ASSERT_FALSE(r) << Json::to_string(v);
    EXPECT_EQ(r.error().message, not_utf8_message);
  }
  EXPECT_EQ(read(), before);
}

// A writer killed between creating its temporary file and renaming it leaves the file behind; the
// next save removes it. Names a live process may still be writing, and files that only look like
// temporary files, stay; one planted at the name this process writes next is passed over.
TEST_F(SettingsFile, SaveClearsDeadWritersTemporaryFiles) {
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  // Once the child is reaped its id no longer names a process, which is what marks its temporary
  // file as stale.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // This first save also creates the directory that the files below are written into.
  ASSERT_TRUE(save_res(path_, defaults()));
  const std::string stale = *path_ + "." + std::to_string(dead) + ".3.tmp";
  const std::string live = *path_ + "." + std::to_string(::getppid()) + ".0.tmp";
  const std::string other = *path_ + ".old.tmp";
  // Asking for an id uses it up, so the save below gets the one after it.
  const std::string planted = Srv_common::temp_name_for(*path_, ::getpid(), Srv_common::next_temp_id() + 1);
  for (const auto& f : {stale, live, other, planted}) std::ofstream(f) << "x";
  WorkspaceSettings s = defaults();
  s.font_delta = 2;
  ASSERT_TRUE(save_res(path_, s));
  EXPECT_EQ(load(path_).font_delta, 2);
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& f : {live, other, planted}) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST(WorkspaceCfg, CoercedText) {
  EXPECT_EQ(json_to_string_coerced(nullptr), "");
  EXPECT_EQ(json_to_string_coerced(true), "true");
  EXPECT_EQ(json_to_string_coerced(int64_t(-3)), "-3");
  // A whole double keeps its point, which tells it apart from the integer 2.
  EXPECT_EQ(json_to_string_coerced(2.0), "2.");
  EXPECT_EQ(json_to_string_coerced(0.5), "0.5");
  EXPECT_EQ(json_to_string_coerced(Json::Array{int64_t(1)}), "[1]");
}

}  // namespace
