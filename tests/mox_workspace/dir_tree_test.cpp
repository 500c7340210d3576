/*
 * Pins down the text form of a directory tree in both directions: listings fetched through a
 * callback become indented lines, and a byte position in that text resolves back to a path or a
 * parent line. The in-memory listing counts its calls, which shows how much of a tree was visited;
 * the last test goes from real files through rendering to resolved names. Indentation carries the
 * nesting, and at least two blanks set a file's size apart from its name.
 */
#include "mox_workspace/dir_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace mox_workspace::Dir_tree;
namespace fs = std::filesystem;

namespace {

// An in-memory tree: relative directory path to its entries; counts the listings.
struct Fake_fs {
  // The root is keyed as "." and folders below it by paths without a leading "./", such as
  // ".git/objects"; a folder with no key lists as empty.
  std::map<std::string, std::vector<DirEntry>> dirs;
  mutable int listings = 0;
  // The callback keeps a pointer to this object, so the Fake_fs must outlive it.
  List_dir lister() const {
    return [this](const std::string& rel) {
      ++listings;
      auto it = dirs.find(rel);
      return it == dirs.end() ? std::vector<DirEntry>{} : it->second;
    };
  }
};

DirEntry file(std::string name, std::int64_t size = 1) { return {std::move(name), false, size}; }
DirEntry dir(std::string name) { return {std::move(name), true, 0}; }

// Renders without a focus and drops the focus offset. The default root "." gets no "../" line, so
// the expected text starts with the entries.
std::string render_text(const Fake_fs& f, std::vector<std::string> expanded = {}, std::string_view filter = "",
                        std::string_view root = ".") {
  return render(root, std::nullopt, expanded, f.lister(), filter).text;
}

}  // namespace

TEST(DirTree, FormatSizeCompact) {
  // The unit is picked from the unrounded size, so 1048575 stays in KB: 1023.999 rounds to "1024.0
  // KB". GB is the largest unit, which makes INT64_MAX 2^63 / 2^30 = 8589934592.0. A negative size
  // is printed in plain bytes.
  struct Case {
    std::int64_t n;
    std::string_view text;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},    {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {100'000'000, "95.4 MB"}, {1073741824, "1.0 GB"}, {-5, "-5 B"},
      {INT64_MAX, "8589934592.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size_compact(c.n), c.text) << c.n;
}

TEST(DirTree, SizesIgnoreTheProcessLocale) {
  // A locale with a decimal comma, compiled into a private directory: the build root ships the
  // locale sources but no compiled locales.
  const fs::path dir = fs::temp_directory_path() / ("mox_locale_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "localedef cannot build de_DE";
  }
  // glibc looks for compiled locales under LOCPATH, so it has to be set before setlocale.
  setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  EXPECT_STREQ(buf, "1,5");  // the locale is really in force
  EXPECT_EQ(format_size_compact(1536), "1.5 KB");
  // The shift is done in 64 bits because 5 << 30 does not fit a 32-bit int.
  EXPECT_EQ(format_size_compact(std::int64_t{5} << 30), "5.0 GB");
  // The locale and the environment belong to the whole process, so both are put back before other
  // tests run.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  fs::remove_all(dir);
}

TEST(DirTree, RenderLines) {
  Fake_fs f;
  // Given unsorted: folders must come out before files, and names in order without regard to case.
  // The 28-byte name is the longest that keeps the size in column 34: 4 blanks, 28 bytes and 2
  // blanks.
  f.dirs["."] = {file("b.txt", 10), dir("src"), file("A.md", 2048), dir("empty"), file(std::string(28, 'n'), 5)};
  f.dirs["src"] = {file("main.c", 1500), dir("lib")};
  // Expanded paths are normalized before they are compared, so "./src/" opens src. src/lib is not
  // in the list and stays collapsed.
  EXPECT_EQ(render_text(f, {"./src/", "empty", "."}),
            "[-] empty/\n"
            "      (empty)\n"
            "[-] src/\n"
            "  [+] lib/\n"
            "      main.c                      1.5 KB\n"
            "    A.md                          2.0 KB\n"
            "    b.txt                         10 B\n"
            "    " + std::string(28, 'n') + "  5 B\n");
  // 34 columns: a 10-byte name at depth 0 gets 20 spaces.
  Fake_fs ten;
  ten.dirs["."] = {file("0123456789", 3)};
  EXPECT_EQ(render_text(ten), "    0123456789" + std::string(20, ' ') + "3 B\n");

  Fake_fs none;
  EXPECT_EQ(render_text(none), "(empty directory)\n");
  EXPECT_EQ(render_text(none, {}, "", "/home/u/x"), "../\n(empty directory)\n");
  EXPECT_EQ(render_text(none, {}, "", "./"), "(empty directory)\n");
  EXPECT_EQ(render_text(none, {}, "", ""), "(empty directory)\n");
}

TEST(DirTree, DeepFoldersStayCollapsed) {
  Fake_fs f;
  std::vector<std::string> expanded;
  std::string rel = ".";
  for (int depth = 0; depth <= 17; ++depth) {
    const std::string child = join_rel(rel, "d" + std::to_string(depth));
    f.dirs[rel] = {dir("d" + std::to_string(depth))};
    expanded.push_back(child);
    rel = child;
  }
  const std::string text = render_text(f, expanded);
  // Each level indents by two blanks, so d16 stands at column 32. It is shown collapsed although
  // the expanded list names it, and therefore d17 does not appear.
  EXPECT_NE(text.find(std::string(32, ' ') + "[+] d16/\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("d17"), std::string::npos);
  EXPECT_EQ(f.listings, 17);  // the root and d0..d15
}

TEST(DirTree, FilterMode) {
  Fake_fs f;
  f.dirs["."] = {dir(".git"), dir("src"), dir("Docs"), file("readme.md"), dir("hit_dir")};
  f.dirs[".git"] = {dir("objects")};
  f.dirs[".git/objects"] = {file("needle.pack")};
  f.dirs["src"] = {file("needle.c"), file("other.c")};
  f.dirs["Docs"] = {file("guide.md")};
  f.dirs["hit_dir"] = {file("x")};
  f.dirs["."].push_back(dir("hit_empty"));

  // The noisy folder is not searched; a hit folder without matches is listed collapsed.
  EXPECT_EQ(render_text(f, {}, "  NEEDLE "),
            "[-] src/\n"
            "      needle.c                    1 B\n");
  // Naming .git as expanded lets the search go into it; objects is then opened by the match below
  // it, without being in the list.
  EXPECT_EQ(render_text(f, {".git"}, "needle"),
            "[-] .git/\n"
            "  [-] objects/\n"
            "        needle.pack               1 B\n"
            "[-] src/\n"
            "      needle.c                    1 B\n");
  // A hit folder without matches below it is listed with its own expanded state and no children.
  EXPECT_EQ(render_text(f, {}, "hit_e"), "[+] hit_empty/\n");
  EXPECT_EQ(render_text(f, {"hit_empty"}, "hit_e"), "[-] hit_empty/\n");
  EXPECT_EQ(render_text(f, {}, "hit_d"),
            "[-] hit_dir/\n"
            "      x                           1 B\n");
  // A match on the relative path takes every entry below a matching folder.
  EXPECT_EQ(render_text(f, {}, "docs/"),
            "[-] Docs/\n"
            "      guide.md                    1 B\n");
  // The message keeps the filter on one line: quote, backslash and LF get a backslash escape, and
  // the bytes 0x01 and 0xff become three decimal digits, \001 and \255.
  EXPECT_EQ(render_text(f, {}, "zz\"\\\n\x01\xff"), "(no entries matching \"zz\\\"\\\\\\n\\001\\255\")\n");
  // A filter of blanks only is no filter.
  EXPECT_EQ(render_text(f, {}, "   "), render_text(f));
}

TEST(DirTree, FilterModeWorkIsBounded) {
  // A wide tree: 400 folders under the root, each with one more folder.
  Fake_fs wide;
  // With the root the tree holds 801 folders, so the equality below can hold only while
  // filter_max_visits is not above that. No name matches "nothing", so no hit cuts the search
  // short.
  for (int i = 0; i < 400; ++i) {
    const std::string name = "f" + std::to_string(i);
    wide.dirs["."].push_back(dir(name));
    wide.dirs[name] = {dir("inner")};
  }
  render_text(wide, {}, "nothing");
  EXPECT_EQ(wide.listings, filter_max_visits);

  // A deep chain: folders at depth 6 and below are not searched.
  Fake_fs deep;
  std::string rel = ".";
  for (int depth = 0; depth < 10; ++depth) {
    const std::string child = join_rel(rel, "d" + std::to_string(depth));
    // needle6 lies inside d5, the last folder searched, and needle7 inside d6.
    deep.dirs[rel] = {dir("d" + std::to_string(depth)), file("needle" + std::to_string(depth))};
    rel = child;
  }
  const std::string text = render_text(deep, {}, "needle");
  EXPECT_NE(text.find("needle6"), std::string::npos);
  EXPECT_EQ(text.find("needle7"), std::string::npos);
  EXPECT_EQ(deep.listings, 7);  // the root and d0..d5
}

TEST(DirTree, FocusOffsets) {
  Fake_fs f;
  f.dirs["."] = {dir("src"), file("a.txt")};
  f.dirs["src"] = {file("m.c")};
  // The offset of a file row points at its name, past the indentation, and that of a folder row at
  // its marker. An absent or unknown focus gives offset 0, here the "../" line.
  struct Case {
    std::optional<std::string> focus;
    std::string_view at;  // the text at the focus offset
  } cases[] = {
      {"src", "[-] src/"}, {" ./src/m.c ", "m.c "}, {"a.txt", "a.txt"}, {"..", "../"}, {"nope", "../"},
      {std::nullopt, "../"},
  };
  for (const auto& c : cases) {
    auto r = render("/x", c.focus, {"src"}, f.lister());
    EXPECT_EQ(r.text.substr(r.focus_offset, c.at.size()), c.at) << c.focus.value_or("none");
  }
  EXPECT_EQ(render("/x", std::string("nope"), {}, f.lister()).focus_offset, 0u);
}

TEST(DirTree, Helpers) {
  // Blanks around the path, "." parts and surplus slashes go, and an empty result becomes "."; a
  // ".." part stays as it is.
  struct Norm {
    std::string_view in, out;
  } norms[] = {{"", "."}, {" . ", "."}, {"./a//b/./", "a/b"}, {"a/../b", "a/../b"}, {"\ta/b\n", "a/b"}};
  for (const auto& c : norms) EXPECT_EQ(normalize_rel(c.in), c.out) << c.in;
  EXPECT_EQ(join_rel("", "x"), "x");
  EXPECT_EQ(join_rel(".", "x"), "x");
  EXPECT_EQ(join_rel("a/b", "x"), "a/b/x");

  // Names compare in lower case, which puts "_" (0x5F) before "a" (0x61). Names equal that way
  // fall back to byte order, so "B" precedes "b" although it was given second.
  auto sorted = sort_entries({file("b"), file("B"), dir("z"), file("a"), dir("Y"), file("_c"), file("C")});
  std::vector<std::string> names;
  for (const auto& e : sorted) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Y", "z", "_c", "a", "B", "b", "C"}));

  for (std::string_view n : {".git", "_build", "node_modules", ".cache"}) EXPECT_TRUE(is_noisy_hidden_dir(n));
  for (std::string_view n : {".github", "build", ".Git", ""}) EXPECT_FALSE(is_noisy_hidden_dir(n));
}

TEST(DirTree, ClassifyLine) {
  // A folder gives its marker's column; a file gives its indentation less four and the byte offset
  // where its size starts. In "      a b  12 B" six blanks leave 2, and the size starts at 6 + 3 +
  // 2 = 11. Fewer than four blanks give 0, and a tab counts as four columns.
  struct Case {
    std::string_view line;
    DirLineKind kind;
  } cases[] = {
      {"   ", Line_other{}},
      {"(empty directory)", Line_other{}},
      {"      (empty)", Line_other{}},
      {"../", Line_parent{}},
      {"  ..\r", Line_parent{}},
      {"[-] src/", Line_folder{0, true, "src"}},
      {"  [+] lib/  ", Line_folder{2, false, "lib"}},
      {"\t[+] lib/", Line_folder{4, false, "lib"}},
      {"[+] /", Line_folder{0, false, "[+] "}},  // five bytes: not a marked folder line
      {"plain/", Line_folder{0, false, "plain"}},
      {"/", Line_file{0, "/", std::nullopt}},
      {"    main.c                        1.5 KB", Line_file{0, "main.c", 34}},
      {"      a b  12 B", Line_file{2, "a b", 11}},
      {"    x 12 B", Line_file{0, "x 12 B", std::nullopt}},  // one blank before the size
      {"    x  -5 B", Line_file{0, "x  -5 B", std::nullopt}},
      {"  B", Line_file{0, "B", std::nullopt}},
      {"src/main.c:12", Line_file{0, "src/main.c:12", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_line(c.line), c.kind) << c.line;
}

TEST(DirTree, ResolveAndParent) {
  const std::string text =
      "../\n"
      "[-] a/\n"
      "  [-] b/\n"
      "        deep.txt                  1 B\n"
      "  [+] c/\n"
      "      top.txt                     2 B\n"
      "(empty)\n"
      "notes.md:12:3\n"
      "    x/y.c:4\n"
      "[+] z/";
  auto at = [&](std::string_view needle) { return static_cast<std::int64_t>(text.find(needle)); };
  // The parent is the nearest folder above with a smaller indentation. top.txt has six blanks,
  // hence indentation 2, so c and b, also at 2, are passed over and a is found. Missing line and
  // column numbers count as 1.
  struct Case {
    std::int64_t pos;
    std::optional<DirTarget> target;
    std::optional<std::size_t> parent;
  } cases[] = {
      {0, Target_parent{}, std::nullopt},
      {3, Target_parent{}, std::nullopt},  // on the LF
      {at("[-] a/"), Target_folder{"a", true}, std::nullopt},
      {at("[-] b/"), Target_folder{"a/b", true}, static_cast<std::size_t>(at("[-] a/"))},
      {at("deep.txt") + 3, Target_file{"a/b/deep.txt", 1, 1}, static_cast<std::size_t>(at("[-] b/"))},
      {at("[+] c/"), Target_folder{"a/c", false}, static_cast<std::size_t>(at("[-] a/"))},
      {at("top.txt"), Target_file{"a/top.txt", 1, 1}, static_cast<std::size_t>(at("[-] a/"))},
      {at("(empty)"), std::nullopt, std::nullopt},
      {at("notes.md"), Target_file{"notes.md", 12, 3}, std::nullopt},
      {at("x/y.c"), Target_file{"x/y.c", 4, 1}, std::nullopt},
      {at("[+] z/"), Target_folder{"z", false}, std::nullopt},
      {100000, Target_folder{"z", false}, std::nullopt},  // past the end: the last line
      {-5, Target_parent{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_at_pos(text, c.pos), c.target) << c.pos;
    EXPECT_EQ(parent_dir_pos(text, c.pos), c.parent) << c.pos;
  }
  EXPECT_FALSE(resolve_at_pos("", 0));
  EXPECT_FALSE(parent_dir_pos("", 0));
  // A free-text line inside a folder takes the folder's path when it has no slash of its own.
  EXPECT_EQ(resolve_at_pos("[-] src/\n      main.c:7\n", 14), (DirTarget{Target_file{"src/main.c", 7, 1}}));
  // Four blanks are the indentation of a file at the top level, so the same name is not inside src
  // here; the six blanks in the case above place it one level down.
  EXPECT_EQ(resolve_at_pos("[-] src/\n    main.c:7\n", 14), (DirTarget{Target_file{"main.c", 7, 1}}));
}

// Renders a real directory tree with every folder expanded and resolves every line back to its path.
TEST(DirTree, RealTreeRoundTrip) {
  const fs::path root = fs::temp_directory_path() / ("mox_dir_tree_" + std::to_string(getpid()));
  fs::remove_all(root);
  std::set<std::string> expected;
  auto touch = [&](const std::string& rel, std::size_t size) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << std::string(size, 'x');
    expected.insert(rel);
  };
  auto mkdir = [&](const std::string& rel) {
    fs::create_directories(root / rel);
    expected.insert(rel);
  };
  mkdir(".git");
  mkdir(".git/refs");
  touch(".git/HEAD", 23);
  touch(".git/refs/main", 41);
  mkdir("empty folder");
  mkdir("src");
  touch("src/main.c", 2000);
  touch("src/a file with spaces.txt", 3);
  // The row is 6 + 44 bytes wide before the size, past column 34, so the size must move right and
  // still keep its two blanks.
  touch("src/" + std::string(40, 'L') + ".txt", 5);
  touch("Readme.md", 1 << 20);
  touch("(paren).txt", 7);
  // The name itself ends like a size; only the real size after it may be cut off.
  touch("sized  12 B", 9);
  std::string deep = "deep";
  mkdir(deep);
  for (int i = 0; i < 8; ++i) {
    deep += "/level" + std::to_string(i);
    mkdir(deep);
  }
  touch(deep + "/leaf.txt", 1);

  std::vector<std::string> all_dirs;
  for (const auto& p : expected) {
    if (fs::is_directory(root / p)) all_dirs.push_back(p);
  }
  int listings = 0;
  const List_dir lister = [&](const std::string& rel) {
    ++listings;
    std::vector<DirEntry> out;
    for (const auto& e : fs::directory_iterator(root / rel)) {
      // directory_iterator gives entries in no set order, so the sorting is left to render.
      out.push_back({e.path().filename().string(), e.is_directory(),
                     e.is_directory() ? 0 : static_cast<std::int64_t>(e.file_size())});
    }
    return out;
  };
  const auto r = render(root.string(), std::string("src/main.c"), all_dirs, lister);
  EXPECT_EQ(static_cast<std::size_t>(listings), all_dirs.size() + 1);
  EXPECT_EQ(r.text.substr(r.focus_offset, 6), "main.c");
  EXPECT_NE(r.text.find("    (empty)\n"), std::string::npos);

  std::set<std::string> resolved;
  std::size_t start = 0;
  int parents = 0;
  while (start < r.text.size()) {
    const std::size_t stop = r.text.find('\n', start);
    // Probes the first byte, the middle and the LF of each line. The step to the next line relies
    // on every line ending in LF.
    for (std::size_t pos : {start, (start + stop) / 2, stop}) {
      auto t = resolve_at_pos(r.text, static_cast<std::int64_t>(pos));
      if (!t) continue;
      if (std::holds_alternative<Target_parent>(*t)) {
        ++parents;
      } else if (auto* f = std::get_if<Target_folder>(&*t)) {
        EXPECT_TRUE(f->expanded) << f->rel;
        resolved.insert(f->rel);
      } else {
        const auto& file = std::get<Target_file>(*t);
        EXPECT_EQ(file.line, 1);
        resolved.insert(file.path);
      }
    }
    start = stop + 1;
  }
  // There is one "../" line, probed at three positions.
  EXPECT_EQ(parents, 3);
  // The sets must match both ways: no path is lost, and none is made up by a wrong indentation or
  // a size left on a name.
  EXPECT_EQ(resolved, expected) << r.text;

  // Every line's parent is the line of its enclosing folder.
  const auto leaf_pos = static_cast<std::int64_t>(r.text.find("leaf.txt"));
  const auto parent = parent_dir_pos(r.text, leaf_pos);
  ASSERT_TRUE(parent);
  EXPECT_EQ(resolve_at_pos(r.text, static_cast<std::int64_t>(*parent)),
            (std::optional<DirTarget>(Target_folder{deep, true})));

  // Filter mode over the same tree: every listed file contains the filter and resolves to itself.
  const auto filtered = render(root.string(), std::nullopt, {}, lister, "TXT");
  EXPECT_EQ(filtered.text.find(".git"), std::string::npos);
  std::size_t files = 0;
  for (std::size_t s = 0; s < filtered.text.size();) {
    const std::size_t e = filtered.text.find('\n', s);
    if (auto t = resolve_at_pos(filtered.text, static_cast<std::int64_t>(s)); t && std::holds_alternative<Target_file>(*t)) {
      const auto& path = std::get<Target_file>(*t).path;
      EXPECT_TRUE(expected.contains(path)) << path;
      EXPECT_NE(path.find("txt"), std::string::npos);
      ++files;
    }
    s = e + 1;
  }
  EXPECT_EQ(files, 3u);  // leaf.txt lies deeper than the search goes
  fs::remove_all(root);
}
