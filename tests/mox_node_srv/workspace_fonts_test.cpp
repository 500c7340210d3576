// The font catalogue over hand-built font files (only the tables it reads) and copies of the
// system's real fonts in a temporary tree.

#include "mox_node_srv/daemon/workspace_fonts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "env_guard.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Workspace_cfg;

// Appends the low 16 bits of v with the high byte first, because sfnt files are big-endian: 0x409
// becomes 04 09. Higher bits are masked off, so a length or offset above 65535 would wrap.
void be16(std::string& b, int v) {
  b += char((v >> 8) & 0xFF);
  b += char(v & 0xFF);
}
// Written as two be16 halves, high half first, so 0x00010000 becomes 00 01 00 00.
void be32(std::string& b, uint32_t v) {
  be16(b, int(v >> 16));
  be16(b, int(v & 0xFFFF));
}

// One record of the name table. In the cases below platform 3 is Windows and 1 is Macintosh,
// language 0x409 is US English, name ids 1 and 2 are the legacy family and style, and 16 and 17
// the typographic ones.
struct Name_rec {
  int platform, encoding, language, name_id;
  std::string text;
};

// A font file holding just a name, post and OS/2 table, as a scan reads them.
struct Sfnt {
  // Tests fill this struct by position, as in Sfnt{{}, false} for a font without names, so
  // reordering the fields would silently change what they build.
  std::vector<Name_rec> names;
  bool with_name = true;
  bool fixed_pitch = false;
  int serif_style = 0;
  int proportion = 0;
  bool collection = false;

  // Builds the table bodies first, since the directory in front of them needs their sizes, then
  // writes the optional collection header, the font header, the directory and the bodies.
  // Checksums stay zero, so the result suits a reader that does not verify them.
  std::string bytes() const {
    std::vector<std::pair<std::string, std::string>> tables;
    if (with_name) {
      // t takes the table header and records, strings the text they point into. The third header
      // field is where the text starts: 6 bytes of header plus 12 per record, so 30 for the two
      // records of named().
      std::string strings, t;
      be16(t, 0);
      be16(t, int(names.size()));
      be16(t, 6 + 12 * int(names.size()));
      for (const auto& n : names) {
        std::string enc;
        // Platform 1 text is one byte per character. The others get big-endian UTF-16, made by
        // putting a zero byte before each char, which is right for the ASCII names used here.
        for (char c : n.text) {
          if (n.platform == 1) {
            enc += c;
          } else {
            enc += '\0';
            enc += c;
          }
        }
        // Length and offset count encoded bytes, and the offset is the size of strings before this
        // text joins it. For named("Foo") the family gets length 6 at offset 0 and "Regular"
        // length 14 at offset 6; appending first would point each record past its own text.
        for (int v : {n.platform, n.encoding, n.language, n.name_id, int(enc.size()), int(strings.size())}) be16(t, v);
        strings += enc;
      }
      tables.push_back({"name", t + strings});
    }
    std::string post(32, '\0');
    // The fixed-pitch flag is a big-endian 32-bit field in bytes 12 to 15, so setting its last
    // byte gives the value 1.
    post[15] = fixed_pitch ? 1 : 0;
    tables.push_back({"post", post});
    std::string os2(96, '\0');
    // The PANOSE bytes start at offset 32 of OS/2, which puts the serif style at 33 and the
    // proportion at 35.
    os2[33] = char(serif_style);
    os2[35] = char(proportion);
    tables.push_back({"OS/2", os2});

    // A collection puts 16 bytes before the font: the tag, a version, a font count of one and one
    // offset. That offset is this value, the position of the font header.
    const uint32_t face = collection ? 16 : 0;
    std::string out;
    if (collection) {
      out += "ttcf";
      be32(out, 0x00010000);
      be32(out, 1);
      be32(out, face);
    }
    be32(out, 0x00010000);
    be16(out, int(tables.size()));
    // These three fields only help a binary search of the directory, so they are left zero.
    be16(out, 0);
    be16(out, 0);
    be16(out, 0);
    // Table offsets count from the start of the file, even inside a collection, which is why face
    // is added. With three tables the first body lies at 12 + 48 = 60, or at 76 in a collection.
    uint32_t at = face + 12 + 16 * uint32_t(tables.size());
    for (const auto& [tag, body] : tables) {
      out += tag;
      be32(out, 0);
      be32(out, at);
      be32(out, uint32_t(body.size()));
      at += uint32_t(body.size());
    }
    // The bodies must follow in directory order and without padding, because the offsets above
    // advanced by exact body sizes.
    for (const auto& t : tables) out += t.second;
    return out;
  }
};

// Both records are English Windows ones with the legacy name ids, so the family passes through the
// style-word stripping that typographic names skip.
Sfnt named(std::string family, std::string style = "Regular") {
  return Sfnt{{{3, 1, 0x409, 1, std::move(family)}, {3, 1, 0x409, 2, std::move(style)}}};
}
// No name table: family and style come from the file name.
Sfnt unnamed() { return Sfnt{{}, false}; }

// Gives each test its own directory, named after the process and the test so that parallel runs do
// not share files. The destructor removes it, also after a failed assertion or a skip.
struct Tree : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("mox_fonts_" + std::to_string(getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Tree() { fs::create_directories(root); }
  ~Tree() override { fs::remove_all(root); }

  std::string put(const fs::path& rel, const Sfnt& f) { return put_bytes(rel, f.bytes()); }
  // Parent directories come first because ofstream does not create them. The stream is a
  // temporary, so the file is flushed and closed before the path is returned for a scan or a
  // comparison.
  std::string put_bytes(const fs::path& rel, const std::string& bytes) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
    return (root / rel).string();
  }
  // No arguments means the whole tree. The false keeps the standard font roots out, so fonts
  // installed on the machine cannot change a result.
  std::vector<FontFamily> scan(std::vector<std::string> extra = {}) {
    if (extra.empty()) extra = {root.string()};
    return discover_font_families(extra, false);
  }
  // The scanned families, the built-in three left out.
  std::vector<FontFamily> found(std::vector<std::string> extra = {}) {
    auto all = scan(std::move(extra));
    EXPECT_GE(all.size(), 3u);
    // Relies on the built-in families leading the list, which
    // WithoutRootsOnlyTheBuiltInsInTheirOrder checks.
    return {all.begin() + 3, all.end()};
  }
};

TEST(FontNames, SlugsFileNamesAndStyleWords) {
  struct Slug {
    // Runs of other characters become one underscore and vanish at the ends, while a hyphen stays,
    // so "A - B" gives A_-_B. A name with nothing usable gives an empty slug, and the non-ASCII
    // letter of the last case is dropped along with the space after it.
    std::string name, want;
  } slugs[] = {{"IBM Plex Sans", "IBM_Plex_Sans"}, {"  Foo  Code  ", "Foo_Code"}, {"A - B", "A_-_B"},
               {"***", ""},                        {"Foo.Bar", "Foo_Bar"},         {"É tude", "tude"}};
  for (const auto& c : slugs) EXPECT_EQ(slug_of_family_name(c.name), c.want) << c.name;

  struct File {
    // The style is what follows the last hyphen, so "Bold-Oblique" leaves "-Bold" in the family. A
    // hyphen in first place does not split, as the family would be empty. Underscores and changes
    // of case turn into spaces: IBMPlexSans reads "IBM Plex Sans".
    std::string path, family, style;
  } files[] = {{"/x/IBMPlexSans-BoldItalic.ttf", "IBM Plex Sans", "BoldItalic"},
               {"my_font.otf", "my font", "Regular"},
               {"/a.b/.hidden", ".hidden", "Regular"},  // a leading dot is not an extension
               {"-Bold.ttf", "-Bold", "Regular"},
               {"DejaVuSansMono-Bold-Oblique.ttf", "Deja Vu Sans Mono-Bold", "Oblique"}};
  for (const auto& c : files) {
    auto [family, style] = fallback_family_style_of_filename(c.path);
    EXPECT_EQ(family, c.family) << c.path;
    EXPECT_EQ(style, c.style) << c.path;
  }

  struct Strip {
    // Case is ignored, and "Bold Italic" goes as a whole, yet "Foo Text Bold" loses just its last
    // word. "Ab Bold" stays whole although "Foo Light" is cut to "Foo": the remainder must not
    // become too short.
    std::string in, want;
  } strips[] = {{"Foo Bold Italic", "Foo"}, {"Foo Light", "Foo"},  {"Ab Bold", "Ab Bold"},
                {"Foo BOLD", "Foo"},        {"Foo Text Bold", "Foo Text"}, {"Foo", "Foo"}};
  for (const auto& c : strips) EXPECT_EQ(strip_trailing_style_words(c.in), c.want) << c.in;
}

TEST(FontNames, FaceSlotsAndScores) {
  // The slot says which of a family's four faces a file competes for, the score who wins it. Book
  // (96) loses the regular face to Regular (100) but beats Medium (80). An unknown or empty style
  // still lands in the regular slot with a low score, so a family with nothing better keeps a
  // face.
  struct Case {
    std::string style;
    FaceSlot slot;
    int score;
  } cases[] = {{"Bold Italic", FaceSlot::Bold_italic, 100}, {"SemiBold Italic", FaceSlot::Bold_italic, 90},
               {"Black Oblique", FaceSlot::Bold_italic, 75},  {"Bold", FaceSlot::Bold, 100},
               {"DemiBold", FaceSlot::Bold, 90},              {"Black", FaceSlot::Bold, 70},
               {" italic ", FaceSlot::Italic, 100},           {"It", FaceSlot::Italic, 75},
               {"Text Italic", FaceSlot::Italic, 95},         {"Regular", FaceSlot::Regular, 100},
               {"Book", FaceSlot::Regular, 96},               {"Medium", FaceSlot::Regular, 80},
               {"Condensed", FaceSlot::Regular, 35},          {"Light", FaceSlot::Regular, 55},
               {"", FaceSlot::Regular, 55}};
  for (const auto& c : cases) {
    auto [slot, score] = classify_face_weight(c.style);
    EXPECT_EQ(slot, c.slot) << c.style;
    EXPECT_EQ(score, c.score) << c.style;
  }
}

TEST(FontNames, ClutterAndRoles) {
  // Symbola, accepted below, shows that "Symbol" has to match as a whole word. Noto families for
  // one script are dropped, while the Mono and Display cuts stay. Plain IBM Plex Sans is dropped
  // because a built-in family covers it.
  for (const char* f : {"", ".LastResort", "IBM Plex Sans", "Noto Color Emoji", "Font Awesome 6", "STIX Two Math",
                        "Symbol", "Symbol Neu", "Noto Sans Arabic", "Noto Serif JP"})
    EXPECT_TRUE(should_exclude_clutter_family(f)) << f;
  for (const char* f : {"Symbola", "Noto Sans Mono", "Noto Sans Display", "Noto Serif Display", "IBM Plex Sans Condensed",
                        "DejaVu Sans"})
    EXPECT_FALSE(should_exclude_clutter_family(f)) << f;

  // The three values after the names are the fixed-pitch flag, the PANOSE monospace flag and the
  // PANOSE serif style. A telling name decides first; "Foo" says nothing, so its flags and then
  // its serif style decide, and with all of them unset the role is Sans.
  struct Case {
    SfntInfo info;
    FontRole want;
  } cases[] = {
      {{"Foo Sans", "", false, false, 2}, FontRole::Sans},  // the name beats the PANOSE serif byte
      {{"Foo Mono", "", false, false, 0}, FontRole::Mono},
      {{"Foo", "", true, false, 0}, FontRole::Mono},
      {{"Foo", "", false, true, 0}, FontRole::Mono},
      {{"Foo", "", false, false, 5}, FontRole::Prose},
      {{"Foo", "", false, false, 11}, FontRole::Sans},
      {{"Old Georgia", "", false, false, 0}, FontRole::Prose},
      {{"Foo", "", false, false, 0}, FontRole::Sans},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_role(c.info), c.want) << c.info.family;
}

TEST_F(Tree, InspectReadsNamesHintsAndCollections) {
  // The whole SfntInfo is compared, so a field a case leaves out must come back with its default.
  // File names matter too, since they supply the family when no name record is usable.
  struct Case {
    std::string file;
    Sfnt font;
    std::optional<SfntInfo> want;
  } cases[] = {
      // The English Windows record wins whichever comes first; a lone German one is taken.
      {"de_first.ttf", Sfnt{{{3, 1, 0x407, 1, "Schrift"}, {3, 1, 0x409, 1, "Script"}}}, SfntInfo{"Script", "Regular"}},
      {"en_first.ttf", Sfnt{{{3, 1, 0x409, 1, "Script"}, {3, 1, 0x407, 1, "Schrift"}}}, SfntInfo{"Script", "Regular"}},
      {"de_only.ttf", Sfnt{{{3, 1, 0x407, 1, "Schrift"}}}, SfntInfo{"Schrift", "Regular"}},
      // Typographic names beat the legacy ones, which lose one trailing style word.
      {"typo.ttf",
       Sfnt{{{3, 1, 0x409, 1, "Foo Light"}, {3, 1, 0x409, 2, "Regular"}, {3, 1, 0x409, 16, "Foo"},
             {3, 1, 0x409, 17, "Light"}}},
       SfntInfo{"Foo", "Light"}},
      {"legacy.ttf", named("Foo Semibold", "Bold"), SfntInfo{"Foo", "Bold"}},
      {"mac.ttf", Sfnt{{{1, 0, 0, 1, "Mac Face"}, {1, 0, 0, 2, "Italic"}}}, SfntInfo{"Mac Face", "Italic"}},
      // Other platforms and encodings are ignored, and the file name stands in.
      {"Odd-Bold.ttf", Sfnt{{{3, 0, 0x409, 1, "Symbolic"}, {2, 1, 0, 1, "Iso"}}}, SfntInfo{"Odd", "Bold"}},
      {"CamelCase-Italic.ttf", unnamed(), SfntInfo{"Camel Case", "Italic"}},
      {"fixed.ttf", [] { auto f = named("F"); f.fixed_pitch = true; return f; }(), SfntInfo{"F", "Regular", true}},
      {"panose.ttf", [] { auto f = named("P"); f.proportion = 9; f.serif_style = 4; return f; }(),
       SfntInfo{"P", "Regular", false, true, 4}},
      {"coll.ttf", [] { auto f = named("Coll"); f.collection = true; return f; }(), SfntInfo{"Coll", "Regular"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect_sfnt_file(put(c.file, c.font)), c.want) << c.file;

  // Not a font, or a font cut short in its table directory.
  const std::string whole = named("Cut").bytes();
  // The font header takes 12 bytes and a directory record 16, so 30 bytes end two bytes into the
  // second record. The explicit length of 16 is needed because the literal contains zero bytes,
  // and a plain C string would stop at the first.
  for (const auto& [file, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"text.ttf", "hello, this is not a font"},
           {"short.ttf", "OTTO"},
           {"cut.ttf", whole.substr(0, 30)},
           {"zero_tables.ttf", std::string("\0\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)}})
    EXPECT_EQ(inspect_sfnt_file(put_bytes(file, bytes)), std::nullopt) << file;
  EXPECT_EQ(inspect_sfnt_file((root / "missing.ttf").string()), std::nullopt);
}

TEST_F(Tree, WithoutRootsOnlyTheBuiltInsInTheirOrder) {
  auto all = discover_font_families({}, false);
  ASSERT_EQ(all.size(), 3u);
  const std::pair<std::string, FontRole> want[] = {
      {"IBM_Plex_Mono", FontRole::Mono}, {"IBM_Plex_Serif", FontRole::Prose}, {"IBM_Plex_Sans", FontRole::Sans}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].id, want[i].first);
    EXPECT_EQ(all[i].role, want[i].second);
    EXPECT_TRUE(all[i].builtin);
    // A built-in face holds ":plex" where a scanned one holds a file path.
    EXPECT_EQ(all[i].regular, ":plex");
    EXPECT_EQ(all[i].bold_italic, ":plex");
  }
}

TEST_F(Tree, MissingFacesAreFilledInFromTheOnesPresent) {
  const std::string r = put("foo/Foo-Regular.ttf", unnamed()), b = put("foo/Foo-Bold.ttf", unnamed()),
                    i = put("foo/Foo-Italic.ttf", unnamed());
  const std::string only_bold = put("bar/Bar-Bold.ttf", unnamed());
  const std::string ri = put("baz/Baz-Regular.ttf", unnamed()), ii = put("baz/Baz-Italic.ttf", unnamed());
  // A lone bold file fills all four faces. Bold italic takes bold before italic, as in Foo, but
  // only a bold that was really found: Baz gets its italic there, although its bold has been
  // filled in with the regular file.
  struct Want {
    std::string id, regular, bold, italic, bold_italic;
  } want[] = {{"Bar", only_bold, only_bold, only_bold, only_bold},
              {"Baz", ri, ri, ii, ii},
              {"Foo", r, b, i, b}};
  auto fams = found();
  // The loop indexes both lists together, so the sizes must agree first; want is in name order,
  // like the result.
  ASSERT_EQ(fams.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(fams[k].id, want[k].id);
    EXPECT_EQ(fams[k].name, want[k].id);
    EXPECT_FALSE(fams[k].builtin);
    EXPECT_EQ((std::vector{fams[k].regular, fams[k].bold, fams[k].italic, fams[k].bold_italic}),
              (std::vector{want[k].regular, want[k].bold, want[k].italic, want[k].bold_italic}))
        << want[k].id;
  }
}

TEST_F(Tree, BestScoreWinsAndTiesKeepTheFirstVisited) {
  // "a-Black" sorts before "b-Bold", yet Bold (100) beats Black (70); the two 100-point regulars
  // tie, so the root walked first keeps its file.
  put("one/a-Black.ttf", named("Foo", "Black"));
  const std::string bold = put("one/b-Bold.ttf", named("Foo", "Bold"));
  const std::string first = put("one/c.ttf", named("Foo", "Regular"));
  put("two/a.ttf", named("Foo", "Regular"));
  // Files from both roots share a family name and merge into one entry. The list order is the walk
  // order, so swapping the roots would hand the regular face to two/a.ttf.
  auto fams = found({(root / "one").string(), (root / "two").string()});
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].bold, bold);
  EXPECT_EQ(fams[0].regular, first);
  // A root named twice is walked twice; the faces do not change.
  EXPECT_EQ(found({(root / "one").string(), (root / "one").string(), (root / "two").string()}), fams);
}

TEST_F(Tree, IdsAreSlugsMadeUniqueInNameOrder) {
  put("a.ttf", named("Foo_Bar"));
  put("b.ttf", named("Foo Bar"));
  put("c.ttf", named("Foo.Bar"));
  put("d.ttf", named("***"));
  put("e.ttf", named("IBM Plex Sans"));  // stands for the built-in: dropped
  put("f.ttf", named("IBM-Plex-Mono"));  // a different slug from the built-in one
  put("g.ttf", named("ibm plex mono x"));
  put("h.ttf", named("IBM_Plex_Mono"));  // slugs onto the built-in id
  // Three names slug to Foo_Bar, and in sorted order the later ones get _2 and _3. Sorting ignores
  // case, otherwise the capital IBM names would precede "ibm plex mono x". An empty slug becomes
  // "Font", and a clash with a built-in id is numbered as well.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : found()) got.push_back({f.name, f.id});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"***", "Font"},
                                                                   {"Foo Bar", "Foo_Bar"},
                                                                   {"Foo.Bar", "Foo_Bar_2"},
                                                                   {"Foo_Bar", "Foo_Bar_3"},
                                                                   {"ibm plex mono x", "ibm_plex_mono_x"},
                                                                   {"IBM-Plex-Mono", "IBM-Plex-Mono"},
                                                                   {"IBM_Plex_Mono", "IBM_Plex_Mono_2"}}));
}

TEST_F(Tree, WhichFilesAndDirectoriesAScanVisits) {
  // Extensions match in any case, but a scan passes over .ttc files even though inspect_sfnt_file
  // can read them. Hidden directories are skipped, and files are found up to four directories
  // below the root, not five.
  put("x.TTF", named("Upper"));
  put("y.ttc", named("Coll"));
  put("z.otf.bak", named("Backup"));
  put(".hidden/h.ttf", named("Hidden"));
  put("1/2/3/4/deep.otf", named("Four Down"));
  put("1/2/3/4/5/deeper.otf", named("Five Down"));
  fs::create_symlink(root / "1", root / "link");  // followed, and the faces found again change nothing
  std::vector<std::string> names;
  for (const auto& f : found()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Four Down", "Upper"}));
}

TEST_F(Tree, AScanInspectsAtMost2400Files) {
  // Files that turn out not to be fonts still count against the limit. The zero-padded digits sort
  // before "zz-last.ttf", so the one real font in junk comes just after the limit is used up.
  for (int i = 0; i < max_scanned_files; ++i) put_bytes(std::format("junk/{:04}.ttf", i), "not a font");
  put("junk/zz-last.ttf", named("Last"));
  put("other/first.ttf", named("Other"));
  EXPECT_TRUE(found({(root / "junk").string(), (root / "other").string()}).empty());
  // The limit spans all roots: other uses one place, which leaves too few for the junk files, so
  // "Last" is again not reached.
  EXPECT_EQ(found({(root / "other").string(), (root / "junk").string()}).size(), 1u);
}

TEST_F(Tree, OneFixedPitchFileMakesTheFamilyMono) {
  // On its own this file would make the family Sans, as neither its name nor its flags say
  // otherwise.
  put("a.ttf", named("Foo", "Regular"));
  auto fixed = named("Foo", "Bold");
  fixed.fixed_pitch = true;
  put("b.ttf", fixed);
  auto fams = found();
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].role, FontRole::Mono);
}

TEST_F(Tree, RealSystemFontsCopiedIntoATree) {
  const fs::path plex = "/usr/share/fonts/truetype/ibm-plex", dejavu = "/usr/share/fonts/truetype/dejavu";
  const char* files[][2] = {{"IBMPlexSans-Regular.ttf", "ibm-plex"},        {"IBMPlexSans-Bold.ttf", "ibm-plex"},
                            {"IBMPlexSansCondensed-Regular.ttf", "ibm-plex"}, {"IBMPlexSansCondensed-Bold.ttf", "ibm-plex"},
                            {"IBMPlexSansCondensed-Light.ttf", "ibm-plex"},   {"DejaVuSansMono.ttf", "dejavu"},
                            {"DejaVuSansMono-Bold.ttf", "dejavu"},            {"DejaVuSerif.ttf", "dejavu"}};
  for (const auto& [name, dir] : files) {
    // dir is a char pointer, so it is wrapped in a string_view to compare text and not addresses.
    const fs::path from = (std::string_view(dir) == "dejavu" ? dejavu : plex) / name;
    if (!fs::exists(from)) GTEST_SKIP() << from << " is not installed";
    fs::create_directories(root / dir);
    fs::copy_file(from, root / dir / name);
  }
  // The light condensed file joins its family without becoming the regular face, and DejaVu Serif,
  // copied without a bold, shows its regular file twice.
  std::vector<std::tuple<std::string, std::string, FontRole, std::string, std::string>> got;
  for (const auto& f : found())
    got.push_back({f.id, f.name, f.role, fs::path(f.regular).filename().string(), fs::path(f.bold).filename().string()});
  // IBM Plex Sans itself is the built-in family; its condensed cut is a family of its own.
  EXPECT_EQ(got, (decltype(got){
                     {"DejaVu_Sans_Mono", "DejaVu Sans Mono", FontRole::Mono, "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf"},
                     {"DejaVu_Serif", "DejaVu Serif", FontRole::Prose, "DejaVuSerif.ttf", "DejaVuSerif.ttf"},
                     {"IBM_Plex_Sans_Condensed", "IBM Plex Sans Condensed", FontRole::Sans,
                      "IBMPlexSansCondensed-Regular.ttf", "IBMPlexSansCondensed-Bold.ttf"}}));
}

TEST_F(Tree, StandardRootsComeFromTheEnvironmentThenHomeThenTheSystem) {
  // Entries are trimmed and blank ones dropped, so this value yields just /a and /b. HOME is
  // trimmed as well.
  Env dirs("MOX_FONT_DIRS", " /a : :/b:");
  Env home("HOME", " /home/u ");
  const std::vector<std::string> tail = {"/usr/local/share/fonts", "/usr/share/fonts", "/Library/Fonts",
                                         "/System/Library/Fonts/Supplemental"};
  std::vector<std::string> want = {"/a", "/b", "/home/u/.local/share/fonts", "/home/u/.fonts", "/home/u/Library/Fonts"};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(system_font_roots(), want);
  {
    // A blank HOME counts as no home, so no root such as "/.local/share/fonts" may appear.
    Env no_dirs("MOX_FONT_DIRS", std::nullopt);
    Env blank_home("HOME", "  ");
    EXPECT_EQ(system_font_roots(), tail);
  }
  // The default scan reaches a family placed in MOX_FONT_DIRS.
  put("env/Envy-Regular.ttf", unnamed());
  // This scan also walks the machine's own font directories, so the test asks only whether Envy is
  // present. MOX_FONT_DIRS comes first, so installed fonts cannot use up the file limit before it.
  Env only("MOX_FONT_DIRS", (root / "env").string());
  EXPECT_TRUE(find_font_family(discover_font_families(), std::nullopt, "Envy"));
}

TEST(FindFontFamily, IdFirstThenNameThenAnyRole) {
  std::vector<FontFamily> cat = discover_font_families({}, false);
  // The id and name of this family and the next are swapped on purpose, so a lookup shows which of
  // the two it tried first.
  cat.push_back({"Alpha", "Beta", FontRole::Mono, false, "a", "a", "a", "a"});
  cat.push_back({"Beta", "Alpha", FontRole::Mono, false, "b", "b", "b", "b"});
  cat.push_back({"Gamma", "Gamma", FontRole::Prose, false, "g", "g", "g", "g"});
  cat.push_back({"Gamma_2", "Gamma", FontRole::Sans, false, "g2", "g2", "g2", "g2"});
  // Keys are trimmed and compared without case. The role is tried before the whole catalogue:
  // "gamma" as Sans finds Gamma_2 by its name, although a Prose family has exactly that id. Only
  // when the role has no match by id or name are the other roles searched, and an empty key
  // matches nothing.
  struct Case {
    std::optional<FontRole> role;
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {FontRole::Mono, " ibm_plex_sans ", "IBM_Plex_Sans"},  // no Mono family matches: any role
      {std::nullopt, "IBM Plex Serif (Built-in)", "IBM_Plex_Serif"},
      {std::nullopt, "beta", "Beta"},  // an id match beats an earlier family's name
      {FontRole::Mono, "ALPHA", "Alpha"},
      {FontRole::Sans, "gamma", "Gamma_2"},  // the role's family, though another one comes first
      {std::nullopt, "gamma", "Gamma"},
      {FontRole::Mono, "delta", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = find_font_family(cat, c.role, c.key);
    EXPECT_EQ(f ? std::optional(f->id) : std::nullopt, c.want) << c.key;
  }
}

}  // namespace
