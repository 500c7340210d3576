// Profile dump files: names and targets, field escaping, the writer and the line reader with its
// defaults and skipped lines, and saving, listing, deleting and loading real files.
#include "mox_node_srv/daemon/profile_dump.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "srv_common_fixture.hpp"

namespace {

using namespace Workspace_cfg::Profile_dump;
namespace fs = std::filesystem;
using srv_test::Env_guard;
using srv_test::Temp_dir;
using srv_test::write_file;

// A header with nothing after it is already a valid dump, so the reader tests can add just the one
// line they are about and still have decode accept the text.
const std::string hdr = std::string(header_line) + "\n";

// Nineteen tab-separated columns after "panel=", with the chosen ones replaced.
std::string panel_line(std::vector<std::pair<int, std::string>> set, std::size_t columns = panel_columns) {
  // In order: col, row, width, height, focused, live, host, badge, accent, mode, caret, dirty,
  // body_included, kind, three columns for the kind's own data, tag and body.
  std::vector<std::string> c = {"0", "0", "680.00", "780.00", "0", "0", "local", "EDIT", "neutral", "mono",
                                "0", "0", "0", "editor", "", "", "", "a.txt  Put", ""};
  // The row is cut or padded before the replacements: 18 drops the body and 20 adds an empty
  // column. Positions in `set` count from 1 and must not exceed `columns`, as nothing checks the
  // index.
  c.resize(columns);
  for (auto& [i, v] : set) c[std::size_t(i - 1)] = v;
  std::string out = "panel=";
  for (std::size_t i = 0; i < c.size(); ++i) out += (i ? "\t" : "") + c[i];
  return out + "\n";
}

TEST(ProfileDump, NamesExplicitPathsAndTargets) {
  struct Name {
    std::string in, out;
  };
  // "Work Notes!.dump" loses its suffix, its space becomes a hyphen and the "!" is dropped. A name
  // with nothing usable left becomes "default", yet a bare ".dump" is kept whole.
  for (auto& c : std::vector<Name>{{"Work Notes!.dump", "Work-Notes"},
                                   {"   ", "default"},
                                   {"..", "default"},
                                   {"a/b", "ab"},
                                   {".dump", ".dump"},
                                   {"x.DUMP", "x"},
                                   {"caf\xc3\xa9", "caf"},
                                   {" spaced name ", "spaced-name"}})
    EXPECT_EQ(sanitize_profile_name(c.in), c.out) << c.in;

  Temp_dir t;
  Env_guard env;
  // With no override the profiles directory is the one beside the settings file, and HOME points
  // into the temporary directory so that "~/y.dump" has a known answer.
  env.set("MOX_PROFILES_DIR", std::nullopt).set("HOME", t.path());
  const std::string settings = t / "cfg/settings.cfg";
  EXPECT_EQ(profiles_dir(settings), t / "cfg/profiles");
  struct Tgt {
    std::string target, dflt, name, path;
  };
  // A bare word goes to the profiles directory and gains ".dump". A slash, a backslash or a
  // ".dump" ending makes the target a path, taken from the workspace unless absolute or under "~",
  // and nothing is appended: "notes/work" stays without a suffix. An empty target takes the
  // default name.
  for (auto& c : std::vector<Tgt>{
           {"", "work", "work", t / "cfg/profiles/work.dump"},
           {"  x ", "d", "x", t / "cfg/profiles/x.dump"},
           {"x.dump", "d", "x", "/ws/x.dump"},
           {"notes/work", "d", "work", "/ws/notes/work"},
           {"~/y.dump", "d", "y", t / "y.dump"},
           {"/abs/z.Dump", "d", "z", "/abs/z.Dump"},
           {"dir\\w", "d", "w", "/ws/dir\\w"},
       }) {
    auto r = resolve_target(settings, "/ws", c.dflt, c.target);
    EXPECT_EQ(r.name, c.name) << c.target;
    EXPECT_EQ(r.path, c.path) << c.target;
  }
  env.set("MOX_PROFILES_DIR", "  " + (t / "elsewhere") + " ");
  EXPECT_EQ(profiles_dir(settings), t / "elsewhere");
}

TEST(ProfileDump, EscapingRoundTripsEveryControlByte) {
  struct Case {
    std::string raw, escaped;
  };
  // The zero byte is added as a char because a string literal passed to std::string would end at
  // it.
  const std::vector<Case> cases = {
      {std::string("a\tb\nc\rd\\e") + '\0' + "f", "a\\tb\\nc\\rd\\\\e\\0f"},
      {"plain", "plain"},
      {"\\", "\\\\"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(escape_field(c.raw), c.escaped);
    EXPECT_EQ(unescape_field(c.escaped), c.raw);
  }
  // A backslash before an ordinary byte, or at the very end, stays as written.
  EXPECT_EQ(unescape_field("C:\\path\\x"), "C:\\path\\x");
  EXPECT_EQ(unescape_field("end\\"), "end\\");
}

// The values must already be in the form the reader produces, or the round trip's strict equality
// fails: a host "Box" would come back as "box", and a font_delta of 30 as 20.
ProfileDump rich_profile() {
  ProfileDump p;
  p.name = "tricky\tname\\";
  p.theme = Srv_common::Theme::Light;
  p.font_delta = -3;
  p.mono_family = "Mono\nFam";
  p.sys_tag = "  sys\ttag  ";
  p.camera_x = -120.5;
  p.primary_host = "box";
  p.hosts = {{"box", "tcp://box:4433"}, {"other", "ssh://me@other"}};
  // Pref values are JSON text. The reader turns anything else into a JSON string, so a bare word
  // here would come back with quotes around it.
  p.prefs = {{"editor.tabs", "4"}, {"ui.name", "\"a\\tb\""}};
  p.janet_apps = {{"local", "apps/clock.janet"}};
  DumpPanel e;
  e.col = 0;
  e.row = 1;
  e.width = 512.25;
  e.height = 300;
  e.focused = true;
  e.badge = "EDIT";
  e.accent = Panel_ipc::PanelAccent::Orange;
  e.mode = Panel_ipc::PanelMode::Mono;
  e.tag = "notes.txt  Put\tDel";
  e.caret = 7;
  e.dirty = true;
  e.body_included = true;
  // This holds a real line break and also a backslash followed by "n". They must stay distinct,
  // which works only because the writer doubles the backslash.
  e.body = std::string("line1\r\nline2\\n") + '\0' + "\tend\n";
  DumpPanel d;
  d.col = 1;
  d.host = "box";
  d.badge = "TREE";
  d.mode = Panel_ipc::PanelMode::Dir;
  d.kind = Kind::Dir{"src", "*.cpp", {"a", "b/c"}};
  DumpPanel a;
  a.col = 2;
  a.live = true;
  a.badge = "ATOP";
  a.accent = Panel_ipc::PanelAccent::Green;
  a.kind = Kind::Atop{"| grep x"};
  p.panels = {e, d, a};
  // These kinds carry no data of their own. The row is the number of panels so far, which gives
  // rows 3 to 6 in column 3 and seven panels in all.
  for (auto k : {DumpPanelKind{Kind::Game{}}, DumpPanelKind{Kind::Mux{}}, DumpPanelKind{Kind::Settings{}},
                 DumpPanelKind{Kind::Agent{}}}) {
    DumpPanel x;
    x.col = 3;
    x.row = std::int64_t(p.panels.size());
    x.accent = Panel_ipc::PanelAccent::Cyan;
    x.kind = k;
    p.panels.push_back(x);
  }
  return p;
}

// With two hosts, two prefs, one app and seven panels the text has 11 + 2 + 2 + 1 + 7 = 23 lines.
// An unescaped line break in any field would raise that count.
TEST(ProfileDump, EncodeThenDecodeGivesTheRecordBack) {
  auto p = rich_profile();
  auto text = encode(p);
  EXPECT_TRUE(text.starts_with(hdr));
  // Escaping keeps every record on its own line: one per field line plus one per list entry.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11 + 2 + 2 + 1 + std::ptrdiff_t(p.panels.size()));
  // Fractions are written with two decimals. The profile's numbers are exact at that precision, so
  // they can be compared without a tolerance.
  EXPECT_NE(text.find("camera_x=-120.50\n"), std::string::npos);
  EXPECT_NE(text.find("panel=0\t1\t512.25\t300.00\t1\t0\tlocal\tEDIT\torange\tmono\t7\t1\t1\teditor\t\t\t\t"),
            std::string::npos);
  // The open folders share one column: they are joined by line breaks, which are then escaped like
  // those in any other field.
  EXPECT_NE(text.find("\tdir\tsrc\t*.cpp\ta\\nb/c\t"), std::string::npos);
  auto back = decode(std::nullopt, text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(encode(*back), text) << "a second round gives the same bytes";
}

TEST(ProfileDump, PrimaryLocalReadsBackAsLocal) {
  // The desktop's own host must not come back as a host aliased "remote".
  struct Case {
    std::string written, read;
  };
  // The alias is trimmed and lower-cased, a leading "@" is dropped and a dot becomes a hyphen, so
  // "@Box.Lan" reads as "box-lan". An empty value means local.
  for (auto& c : std::vector<Case>{{"local", "local"}, {"LOCAL ", "local"}, {"@Box.Lan", "box-lan"}, {"", "local"}}) {
    auto r = decode(std::nullopt, hdr + "primary_host=" + c.written + "\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->primary_host, c.read) << c.written;
  }
  ProfileDump p;
  auto r = decode(std::nullopt, encode(p));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->primary_host, "local");
}

TEST(ProfileDump, BearerTokensNeverReachTheFile) {
  struct Case {
    std::string endpoint, written;
  };
  // Only tcp and quic endpoints, in either case, carry a token before the "@". In the ssh and
  // plain forms that part is the user name, which is needed to connect and stays.
  for (auto& c : std::vector<Case>{{"tcp://s3cret@box:4433", "tcp://box:4433"},
                                   {"QUIC://tok@[::1]:9", "QUIC://[::1]:9"},
                                   {"ssh://me@box", "ssh://me@box"},
                                   {"me@box", "me@box"},
                                   {"tcp://box:1", "tcp://box:1"}})
    EXPECT_EQ(endpoint_without_token(c.endpoint), c.written) << c.endpoint;
  ProfileDump p;
  p.hosts = {{"box", "tcp://s3cret@box:4433"}};
  auto text = encode(p);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("host=box\ttcp://box:4433\n"), std::string::npos);
}

TEST(ProfileDump, TheReaderAppliesDefaultsAndSkipsMalformedLines) {
  Env_guard env;
  // A theme set in the surroundings must not decide the result: the defaults case compares the
  // whole record, theme included, with a fresh one.
  env.set("MOX_THEME", std::nullopt);
  struct Case {
    std::string label, text;
    std::function<void(const ProfileDump&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", hdr,
       [](const ProfileDump& r) {
         // The name passed to decode fills in when the dump has no name line; the last case shows
         // that such a line wins over it.
         EXPECT_EQ(r, (ProfileDump{.name = "given"}));
       }},
      {"font_delta clamps", hdr + "font_delta=99\n",
       [](const ProfileDump& r) { EXPECT_EQ(r.font_delta, 20); }},
      {"font_delta low", hdr + "font_delta=-9\n", [](const ProfileDump& r) { EXPECT_EQ(r.font_delta, -5); }},
      {"font_delta junk", hdr + "font_delta=abc\n", [](const ProfileDump& r) { EXPECT_EQ(r.font_delta, 0); }},
      {"font_delta hex", hdr + "font_delta= 0x0_3 \n", [](const ProfileDump& r) { EXPECT_EQ(r.font_delta, 3); }},
      {"other header version, CRLF", "# MOX Desktop Profile Dump v7\r\ntheme= day \r\ncamera_x=1e2\r\n",
       [](const ProfileDump& r) {
         // The version in the header is not compared, and the carriage return at each line's end
         // is not taken as part of the value.
         EXPECT_EQ(r.theme, Srv_common::Theme::Light);
         EXPECT_EQ(r.camera_x, 100.0);
       }},
      {"panel columns", hdr + panel_line({{1, "x"}, {3, "abc"}, {5, "yes"}, {7, " BOX "}, {9, " green "}, {10, "dir"}}),
       [](const ProfileDump& r) {
         // A bad number or flag costs only its own column: "x" gives col 0 and "abc" the default
         // width of 680, while the row is kept. Mode and kind are separate columns, so mode "dir"
         // leaves the kind an editor.
         ASSERT_EQ(r.panels.size(), 1u);
         auto& p = r.panels[0];
         EXPECT_EQ(p.col, 0);
         EXPECT_EQ(p.width, 680.0);
         EXPECT_FALSE(p.focused);
         EXPECT_EQ(p.host, "box");
         EXPECT_EQ(p.accent, Panel_ipc::PanelAccent::Green);
         EXPECT_EQ(p.mode, Panel_ipc::PanelMode::Dir);
         EXPECT_EQ(p.kind, DumpPanelKind(Kind::Editor{}));
       }},
      {"wrong column counts", hdr + panel_line({}, 18) + panel_line({}, 20) + panel_line({{2, "4"}}),
       [](const ProfileDump& r) {
         // Rows of 18 and 20 columns are dropped whole; row 4 identifies the survivor as the one
         // with 19.
         ASSERT_EQ(r.panels.size(), 1u);
         EXPECT_EQ(r.panels[0].row, 4);
       }},
      {"dir kind", hdr + panel_line({{14, "dir"}, {15, ""}, {17, "a\\n\\nb"}, {7, ""}, {9, "Green"}}),
       [](const ProfileDump& r) {
         // An empty path becomes ".", and the blank entry between "a" and "b" is dropped.
         ASSERT_EQ(r.panels.size(), 1u);
         EXPECT_EQ(r.panels[0].kind, DumpPanelKind(Kind::Dir{".", "", {"a", "b"}}));
         EXPECT_EQ(r.panels[0].host, "local");
         EXPECT_EQ(r.panels[0].accent, Panel_ipc::PanelAccent::Neutral) << "accent words are case-sensitive";
       }},
      {"repeated pref", hdr + "pref=a\t1\npref=b\t2\npref=a\tnot json\npref=c\n",
       [](const ProfileDump& r) {
         // A repeated key takes the later value and the later place, hence "b" before "a". The
         // line for "c" has no tab and is skipped.
         EXPECT_EQ(r.prefs, (std::vector<Workspace_cfg::UserPref>{{"b", "2"}, {"a", "\"not json\""}}));
       }},
      {"hosts and apps", hdr + "host=@Box\t tcp://box:1 \nhost=x\t\nhost=a\tb\tc\njanet_app= LOCAL \t a.janet \njanet_app=\tb\n",
       [](const ProfileDump& r) {
         // An entry with an empty part or a third column is skipped, which leaves one host and one
         // app.
         EXPECT_EQ(r.hosts, (std::vector<Workspace_cfg::SavedHost>{{"box", "tcp://box:1"}}));
         EXPECT_EQ(r.janet_apps, (std::vector<std::pair<std::string, std::string>>{{"local", "a.janet"}}));
       }},
      {"keys and junk", hdr + "garbage line\n # comment=1\n NAME = spaced\nsys_tag=  keep  \nunknown=1\n",
       [](const ProfileDump& r) {
         EXPECT_EQ(r.name, "spaced");
         // Unlike other values, the tag keeps its outer blanks, since they are part of the text.
         EXPECT_EQ(r.sys_tag, "  keep  ");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = decode("given", c.text);
    ASSERT_TRUE(r) << r.error();
    c.check(*r);
  }
}

TEST(ProfileDump, WhatIsNotAProfileDump) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Without a header, a panel or a non-empty sys_tag is enough to accept the text; a name alone is
  // not, as many other files could hold such a line.
  for (auto& c : std::vector<Case>{{"name=x\n", false},
                                   {"", false},
                                   {panel_line({}), true},
                                   {"sys_tag=t\n", true},
                                   {"sys_tag=\n", false},
                                   {"   # MOX Desktop Profile Dump\n", true}}) {
    auto r = decode(std::nullopt, c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), msg_not_valid);
    }
  }
  // This check is narrower than decode: a lone panel line decodes but does not count as headed.
  EXPECT_TRUE(is_headed_dump(hdr));
  EXPECT_FALSE(is_headed_dump(panel_line({})));
}

TEST(ProfileDump, SaveListDeleteAndLoadRealFiles) {
  Temp_dir t;
  Env_guard env;
  env.set("MOX_PROFILES_DIR", std::nullopt);
  const std::string settings = t / "cfg/settings.cfg";
  const auto dir = profiles_dir(settings);
  EXPECT_TRUE(list_profiles(settings).empty()) << "a missing directory lists nothing";

  auto p = rich_profile();
  auto path = resolve_target(settings, t.path(), "d", "work").path;
  // The profiles directory does not exist yet, so save has to create it; both it and the file must
  // be open to their owner only.
  ASSERT_TRUE(save(path, p));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = load("work", path);
  ASSERT_TRUE(back) << back.error();
  // The record's own name comes back, not the "work" given to load.
  EXPECT_EQ(*back, p);

  write_file(dir + "/Report.DUMP", hdr);
  write_file(dir + "/.dump", hdr);
  write_file(dir + "/notes.txt", hdr);
  auto listed = list_profiles(settings);
  // The suffix matches in any case, but a bare ".dump" and other file types are left out.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (std::pair<std::string, std::string>{"Report", dir + "/Report.DUMP"}));
  EXPECT_EQ(listed[1].first, "work");

  EXPECT_TRUE(delete_profile(settings, "work.dump"));
  EXPECT_FALSE(delete_profile(settings, "work"));
  EXPECT_FALSE(fs::exists(path));

  // The file just deleted serves as the missing one.
  auto missing = load(std::nullopt, path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::string(msg_not_found) + path);
  // A directory exists but cannot be read as a file, so it must give a different message from a
  // missing path.
  fs::create_directories(t / "adir.dump");
  auto unreadable = load(std::nullopt, t / "adir.dump");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), std::string(msg_unreadable) + (t / "adir.dump"));
  auto nameless = load(std::nullopt, dir + "/Report.DUMP");
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->name, "default");

  // A failed write keeps the old file and says why.
  ASSERT_TRUE(save(t / "ro/keep.dump", p));
  ::chmod((t / "ro").c_str(), 0500);
  // The old file itself is still writable; only its directory is not. The save is expected to fail
  // all the same, so it must need to change the directory rather than write over the file in
  // place.
  ProfileDump other;
  auto failed = save(t / "ro/keep.dump", other);
  ::chmod((t / "ro").c_str(), 0700);
  // Root ignores the permission bits, so the save would succeed there and these checks do not
  // apply.
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("ro/keep.dump"), std::string::npos);
    EXPECT_EQ(*load(std::nullopt, t / "ro/keep.dump"), p);
  }
}

}  // namespace
