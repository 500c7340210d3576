// Differential test of Edit scripts against vis, which implements the same structural command
// language. vis runs for real in a terminal under tmux: it loads the file, runs the command, and
// writes the file back on ":wq". Where the two languages agree the files must match; the rows
// with `ours_by_design` set are the differences by design, each checked on both sides. (vis leaves
// a command that starts with a regex address undone when given on its command line, so no row
// starts with one.)

#include "mox_workspace/edit_exec.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace mox_workspace::Kesti_text;

// Starts vis on f.txt with cmd.txt as its command, waits for its status line, saves and quits.
constexpr const char* driver = R"sh(#!/bin/sh
cd "$1" || exit 1
export TERM=xterm
printf '#!/bin/sh\nvis "+$(cat cmd.txt)" f.txt\necho $? > status\n' > run.sh
sock="$2"
tmux -L "$sock" -f /dev/null new-session -d -x 160 -y 30 sh run.sh || exit 1
i=0
while [ $i -lt 500 ]; do
  tmux -L "$sock" capture-pane -p 2>/dev/null | grep -q 'f.txt' && break
  sleep 0.02; i=$((i + 1))
done
tmux -L "$sock" send-keys ':wq' Enter
i=0
while [ $i -lt 500 ] && [ ! -f status ]; do sleep 0.02; i=$((i + 1)); done
tmux -L "$sock" kill-server 2>/dev/null
[ -f status ]
)sh";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

class VisDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v vis >/dev/null 2>&1 && command -v tmux >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "vis or tmux is not installed";
    char tmpl[] = "/tmp/mox-vis-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write_file(dir_ / "driver.sh", driver);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::optional<std::string> run_vis(const std::string& text, const std::string& cmd) {
    fs::path d = dir_ / std::to_string(++runs_);
    fs::create_directory(d);
    write_file(d / "f.txt", text);
    write_file(d / "cmd.txt", cmd);
    std::string sock = "mox-vis-" + std::to_string(getpid()) + "-" + std::to_string(runs_);
    std::string call = "sh '" + (dir_ / "driver.sh").string() + "' '" + d.string() + "' " + sock;
    if (std::system(call.c_str()) != 0) return std::nullopt;
    return read_file(d / "f.txt");
  }

  fs::path dir_;
  int runs_ = 0;
};

std::string ours(const std::string& text, const std::string& script) {
  TextBuffer b = of_string(text);
  auto r = edit(b, script);
  if (!r) return "error: " + r.error();
  return to_string(b);
}

struct Row {
  const char* name;
  std::string text;
  std::string script;
  std::string vis_cmd;  // empty: the same script
  // Differences by design: what each side gives.
  std::optional<std::string> ours_by_design;
  std::optional<std::string> vis_by_design;
};

const std::string three = "ab\ncd\nef\n";

const Row rows[] = {
    {"x and c", three, ",x/[ace]/ c/Z/", ""},
    {"s global is x with c", three, ",s/[ace]/Z/g", ",x/[ace]/ c/Z/"},
    {"s with groups and & is x with c", three, ",s/(.)(.)/\\2\\1&/g", ",x/(.)(.)/ c/\\2\\1&/"},
    {"s over repeats", "aaa b aa\n", ",s/a+/[&]/g", ",x/a+/ c/[&]/"},
    {"x over lines without a final line feed", "ab\ncd", ",x c/Z/", ""},
    {"x over lines with i and a", three, ",x {i/>/ a/</}", ",x { i/>/ a/</ }"},
    {"y over line feeds, empty gap included", three, ",y/\\n/ c/Q/", ""},
    {"y and d", "a,b,,c\n", ",y/,/ d", ""},
    {"g in x", "ab cd ef\n", ",x/[a-z]+/ g/c/ c/Q/", ""},
    {"v in x", "ab cd ef\n", ",x/[a-z]+/ v/c/ d", ""},
    {"nested x", "a1 b22 c333\n", ",x/[a-z][0-9]+/ x/[0-9]/ c/#/", ""},
    {"group of i and a in x", three, ",x/./ {i/</ a/>/}", ",x/./ { i/</ a/>/ }"},
    {"a with escapes", three, ",x/b/ a/x\\ny\\tz/", ""},
    {"c with an escaped delimiter", three, "2c/a\\/b\\n/", ""},
    {"other delimiters", three, ",x:[bd]: c|<#>|", ""},
    {"line address d", three, "2d", ""},
    {"line range d", three, "2,3d", ""},
    {"offset range d", three, "#1,#4d", ""},
    {"end minus a line", three, "$-1d", ""},
    {"line plus a line", three, "1+1 c/Q/", ""},
    {"line to regex", three, "2,/e/d", ""},
    {"offset to regex", three, "#1,/e/d", ""},
    {"regex after the end of a line", three, "1+/e/d", ""},
    {"regex before the end", three, "$-/e/d", ""},
    {"i before a line", three, "3i/>/", ""},
    {"a after a line", three, "1a/</", ""},
    {"nothing matches", three, ",x/zz/ d", ""},
    // Differences by design.
    {"a command without an address works on dot, which starts empty", three, "a/X/", "", "Xab\ncd\nef\n",
     "aXb\ncd\nef\n"},
    {"d without an address deletes the empty dot", three, "d", "", three, "b\ncd\nef\n"},
    {"changes must be made in ascending order", three, ",x/./ {a/Y/ i/X/}", ",x/./ { a/Y/ i/X/ }",
     "error: changes out of sequence in Edit command", "XaYXbY\nXcYXdY\nXeYXfY\n"},
    {"^ matches at line starts, not at the start of the range", "ab cd\n", ",x/[a-z]+/ x/^./ c/Q/", "",
     "Qb cd\n", "Qb Qd\n"},
    {"regular-expression addresses wrap around", three, "#0,?e?d", "", "f\n", three},
    {"a ?re? offset after - searches backward like /re/", three, "$-?e?d", "", "ab\ncd\nf\n", three},
    {"& stands for the match only in s, not in a, c and i", three, ",x/b/ c/<&>/", "", "a<&>\ncd\nef\n",
     "a<b>\ncd\nef\n"},
};

TEST_F(VisDiff, SameScriptsSameFiles) {
  for (const Row& r : rows) {
    const std::string cmd = r.vis_cmd.empty() ? r.script : r.vis_cmd;
    auto theirs = run_vis(r.text, cmd);
    ASSERT_TRUE(theirs) << r.name << ": vis did not finish";
    const std::string mine = ours(r.text, r.script);
    if (!r.ours_by_design) {
      EXPECT_EQ(mine, *theirs) << r.name << ": " << r.script;
      continue;
    }
    EXPECT_EQ(mine, *r.ours_by_design) << r.name << ": " << r.script;
    EXPECT_EQ(*theirs, *r.vis_by_design) << r.name << ": " << cmd;
    EXPECT_NE(mine, *theirs) << r.name;
  }
}

}  // namespace
