// The directory program's path forms, row resolution and rendering, evaluated by the real Janet
// host (`mox janet eval`) over the built-in text, with listings seeded into the tree state so no
// host is asked; and the program loaded into a VM as the daemon runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <variant>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/sys_scripts/sys_script_texts.hpp"
#include "srv_common_fixture.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace Janet = Mox_native_core::Janet;

struct Expr_case {
  std::string expr, want;
};

// Evaluates each expression after importing the program; one printed line per expression.
std::vector<std::string> eval_lines(const std::vector<Expr_case>& cases, const std::string& prelude,
                                    const std::vector<std::string>& files) {
  srv_test::Temp_dir dir;
  fs::create_directories(dir / "eval");
  for (auto& f : files) {
    if (f.ends_with('/')) fs::create_directories(dir / ("eval/" + f));
    else std::ofstream(dir / ("eval/" + f)) << "x";
  }
  std::string code = "(import mox-sys/dir :as d)\n" + prelude + "\n";
  for (auto& c : cases) code += "(print (string/replace-all \"\\n\" \"|\" (string " + c.expr + ")))\n";
  auto src = dir / "cases.janet";
  std::ofstream(src) << code;
  auto cmd = std::string("cd '") + dir.path() + "/eval' && '" + MOX_BINARY_DIR + "/bin/mox' janet eval --quiet --stdin < '" +
             src + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void expect_all(const std::vector<Expr_case>& cases, const std::string& prelude = "",
                const std::vector<std::string>& files = {}) {
  auto got = eval_lines(cases, prelude, files);
  ASSERT_EQ(got.size(), cases.size()) << [&] {
    std::string s;
    for (auto& l : got) s += l + "\n";
    return s;
  }();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].expr;
}

class DirProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(MOX_BINARY_DIR + "/bin/mox")) GTEST_SKIP() << "mox is not built";
  }
};

TEST_F(DirProgram, PathsNormaliseJoinAndRelate) {
  expect_all({
      {R"((d/norm-path "a/../../b"))", "../b"},
      {R"((d/norm-path "/a/../../b"))", "/b"},
      {R"((d/norm-path "~/x/.."))", "~"},
      {R"((d/norm-path "C:\\x\\..\\y"))", "C:/y"},
      {R"((d/norm-path "C:"))", "C:/"},
      {R"((d/norm-path "  ./a//b/./c/ "))", "a/b/c"},
      {R"((d/norm-path ""))", "."},
      {R"((d/norm-path "./"))", "."},
      {R"((d/norm-path "/.."))", "/"},
      {R"((d/norm-path "../.."))", "../.."},
      {R"((d/norm-path "~/../a"))", "~/../a"},
      {R"((d/join-path "." "a"))", "a"},
      {R"((d/join-path "/" "a"))", "/a"},
      {R"((d/join-path "C:/" "a"))", "C:/a"},
      {R"((d/join-path "src" "/etc"))", "/etc"},
      {R"((d/join-path "src" "~/x"))", "~/x"},
      {R"((d/join-path "src" ".."))", "."},
      {R"((d/join-path "a/b" "../c"))", "a/c"},
      {R"((d/join-path "src" ""))", "src"},
      {R"((d/beneath "." "src/x"))", "src/x"},
      {R"((d/beneath "." "../x"))", ""},
      {R"((d/beneath "." "/etc"))", ""},
      {R"((d/beneath "/" "/etc/x"))", "etc/x"},
      {R"((d/beneath "src" "src"))", "."},
      {R"((d/beneath "src" "src/a/b"))", "a/b"},
      {R"((d/beneath "src" "srcx/a"))", ""},
      {R"((d/beneath "C:/" "C:/x"))", "x"},
      // Canonical forms against a host root (a host that is not local keeps "~").
      {R"((d/canon "box" "/srv/ws/a" "/srv/ws"))", "a"},
      {R"((d/canon "box" "/srv/ws" "/srv/ws"))", "."},
      {R"((d/canon "box" "/srv/wsx" "/srv/ws"))", "/srv/wsx"},
      {R"((d/canon "box" "/etc" "/srv/ws"))", "/etc"},
      {R"((d/canon "box" "~/x" "/srv/ws"))", "~/x"},
      {R"((d/canon "box" "/x" "/"))", "/x"},
      {R"((d/canon "box" "rel/../b" ""))", "b"},
      {R"((d/format-size 1023))", "1023 B"},
      {R"((d/format-size 1536))", "1.5 KB"},
      {R"((d/format-size 3145728))", "3.0 MB"},
      {R"((d/format-size 5368709120))", "5.0 GB"},
  });
}

TEST_F(DirProgram, RowsResolveFromBodyOffsets) {
  const std::string prelude = R"J(
(def body (string/join ["../" "[-] src/" "  [-] lib/" "        a.txt                     2.0 KB" "  [+] docs/"
                        "      main.c                      29 B" "    notes.md                      8 B"
                        "(no entries)"] "\n"))
(defn row [at] (if-let [r (d/resolve-row body at)]
                 (string (r :kind) " " (or (r :path) "") (if (r :open) " open" ""))
                 "none"))
(defn at [s] (string/find s body)))J";
  expect_all({
                 {R"((row 0))", "parent "},
                 {R"((row (at "[-] src")))", "dir src open"},
                 {R"((row (+ 3 (at "lib/"))))", "dir src/lib open"},
                 {R"((row (at "a.txt")))", "file src/lib/a.txt"},
                 {R"((row (at "2.0 KB")))", "file src/lib/a.txt"},
                 {R"((row (at "docs")))", "dir src/docs"},
                 {R"((row (at "main.c")))", "file src/main.c"},
                 {R"((row (at "notes.md")))", "file notes.md"},
                 {R"J((row (at "(no")))J", "none"},
                 {R"((row 100000))", "none"},
             },
             prelude);
}

TEST_F(DirProgram, RenderingOfSeededTrees) {
  // Listings are seeded into the state's cache: rendering asks no host for them.
  const std::string prelude = R"(
(defn e [name &opt dir size] @{:name name :dir dir :size (or size 0)})
(defn tree [root filter expanded cache]
  @{:host "local" :root root :filter filter :expanded expanded :cache cache})
(def noisy @{"." @[(e "lib" true) (e "node_modules" true)]
             "lib" @[(e "src" true)] "lib/src" @[(e "x.c" false 3)]
             "node_modules" @[(e "src" true)] "node_modules/src" @[(e "y.js" false 4)]})
(defn body [st &opt focus] (first (d/render-tree st focus)))
(defn focus [st path] (get (d/render-tree st path) 1)))";
  expect_all({
                 // A file-system root has no "../" row; an empty root and an empty directory say so.
                 {R"((body (tree "/" "" @{} @{"." @[]})))", "(empty directory)"},
                 {R"((body (tree "/" "" @{"a" true} @{"." @[(e "a" true)] "a" @[]})))", "[-] a/|      (empty)"},
                 // The filter finds lib/src at once, node_modules/src only while node_modules is open.
                 {R"((body (tree "/" "src" @{} noisy)))",
                  "[-] lib/|  [-] src/|        x.c                       3 B"},
                 {R"((body (tree "/" "src" @{"node_modules" true} noisy)))",
                  "[-] lib/|  [-] src/|        x.c                       3 B|[-] node_modules/|  [-] src/|        y.js        "
                  "              4 B"},
                 {R"((body (tree "/" "zzz" @{} noisy)))", "(no entries matching \"zzz\")"},
                 // The focus is the row's name: after the marker's indent for a directory, after
                 // the four spaces for a file.
                 {R"((focus (tree "/" "" @{"lib" true "lib/src" true} noisy) "lib/src"))", "11"},
                 {R"((focus (tree "/" "" @{"lib" true "lib/src" true} noisy) "lib/src/x.c"))", "28"},
                 {R"((focus (tree "/" "" @{} noisy) "gone"))", "0"},
             },
             prelude);
}

TEST_F(DirProgram, AFreshListingSortsDirectoriesFirstThenByNameInAnyCase) {
  // The eval's workspace is the directory it runs in; the listing comes through the host operation.
  expect_all({{R"((first (d/render-tree @{:host "local" :root "." :filter "" :expanded @{} :cache @{}})))",
               "../|[+] Z/|    a                             1 B|    B                             1 B|    b     "
               "                        1 B"}},
             "", {"b", "B", "a", "Z/"});
}

// After an entry call that drew nothing, and after a reload such as a node's mount brings, the VM
// calls the program's `render`, when it has one, with the program's first state: here the store
// of all trees, which is no tree. Closing a tree panel or a listing that failed must end cleanly.
TEST(DirProgramVm, EntryCallsThatDrawNothingAndReloadsEndWithoutAnError) {
  auto s = Janet::Session::start({.name = "__dir_box"});
  const auto first = s->reload(Sys_script_texts::script_dir(), false, ".mox/sys/dir.janet");
  ASSERT_TRUE(first.ok) << first.stderr;
  EXPECT_EQ(s->hook_mask(), 0) << "the program defines a hook the VM calls on its own";

  struct Call {
    std::string hook;
    std::vector<std::string> args;
  };
  const std::vector<Call> calls = {
      {"on-panel-closed", {"7"}},
      {"restore-panel", {"0", "box", ".", "", "", "0"}},
      {"refresh-host", {"box"}},
      {"on-panel-exec", {"0", "Up"}},
      {"on-panel-plumb", {"0", "src"}},
  };
  for (const auto& c : calls) {
    const auto answer = s->call_hook(c.hook, c.args);
    const auto* called = std::get_if<Janet::Called>(&answer);
    ASSERT_TRUE(called) << c.hook << " is not an entry of the program";
    EXPECT_TRUE(called->result.ok) << c.hook << ": " << called->result.stderr;
  }
  const auto again = s->reload(Sys_script_texts::script_dir(), true, ".mox/sys/dir.janet");
  EXPECT_TRUE(again.ok) << again.stderr;
  s->close();
}

}  // namespace
