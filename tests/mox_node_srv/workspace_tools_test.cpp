// The offline agent's file and Janet tools on real files in a temporary root and a real Janet VM:
// numbered slices and their byte budget, confined whole writes and patches, the single-match rule,
// Janet literals, fence extraction, documentation lookups, and a checker that compiles without
// ever running the code it is given.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/agent/workspace_tools.hpp"

#include "srv_common_fixture.hpp"

namespace {

using namespace Local_acp;
namespace fs = std::filesystem;
using srv_test::slurp;
using srv_test::Temp_dir;
using srv_test::write_file;

// Lets a table of cases hold plain strings for successes and err(...) for failures in the same
// Tool_result column.
auto err(std::string e) { return std::unexpected(std::move(e)); }

// Results as text, so that a failing comparison shows both sides.
std::string show(const Tool_result& r) { return r ? "ok: " + *r : "error: " + r.error(); }

// Returns -1 when stat fails, so a missing file cannot equal an expected mode. The mask keeps the
// setuid, setgid and sticky bits, so a comparison with 0755 also demands that they are clear.
int tool_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

std::string numbered(int from, int to, const std::vector<std::string>& lines) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::format("{:4} | {}\n", i, lines[std::size_t(i - 1)]);
  return out;
}

TEST(WorkspaceToolsRead, SlicesHeadersAndRefusals) {
  Temp_dir root;
  write_file(root / "three.txt", "a\nb\nc\n");
  write_file(root / "empty.txt", "");
  std::string many;
  std::vector<std::string> many_lines;
  for (int i = 1; i <= 300; ++i) {
    many_lines.push_back("line " + std::to_string(i));
    many += many_lines.back() + "\n";
  }
  // The text ends in a newline, and the tool counts the empty piece after it as a line, so 300
  // written lines read as 301.
  many_lines.emplace_back();
  write_file(root / "sub/many.txt", many);
  write_file(root / "big.bin", std::string(2097153, 'x'));
  fs::create_symlink("/etc/hostname", root / "link.txt");

  struct Case {
    std::string path;
    long long start, max;
    Tool_result want;
  };
  const std::vector<Case> cases = {
      {"three.txt", 1, 50, "[three.txt · lines 1..4 of 4]\n   1 | a\n   2 | b\n   3 | c\n   4 | \n"},
      {"three.txt", 0, 0, "[three.txt · lines 1..1 of 4]\n   1 | a\n"},
      {"three.txt", -5, 2, "[three.txt · lines 1..2 of 4]\n   1 | a\n   2 | b\n"},
      {"three.txt", 9, 3, "[three.txt · lines 9..4 of 4]\n"},
      {"empty.txt", 1, 10, "[empty.txt · lines 1..1 of 1]\n   1 | \n"},
      {"sub/./many.txt", 295, 1000,
       "[sub/./many.txt · lines 295..301 of 301]\n" + numbered(295, 301, many_lines)},
      {"sub/many.txt", 1, 1000, "[sub/many.txt · lines 1..200 of 301]\n" + numbered(1, 200, many_lines)},
      {"../three.txt", 1, 10, err("path escapes workspace root ('..')")},
      {"/etc/hostname", 1, 10, err("path escapes workspace root (absolute path denied in confined mode)")},
      {"nothere.txt", 1, 10, err("not found: nothere.txt")},
      {"link.txt", 1, 10, err("access denied: link.txt")},
      {"big.bin", 1, 10, err("file exceeds 2097152-byte limit (2097153 bytes)")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(tool_fs_read(root.path(), c.path, c.start, c.max)), show(c.want)) << c.path << " " << c.start << " " << c.max;
}

TEST(WorkspaceToolsRead, StopsAddingLinesAtTheByteBudget) {
  Temp_dir root;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(99, char('a' + i % 26)) + "\n";
  write_file(root / "wide.txt", text);

  auto out = tool_fs_read(root.path(), "wide.txt", 1, 200);
  ASSERT_TRUE(out) << out.error();
  const std::string header = "[wide.txt · lines 1..200 of 2001]\n";
  ASSERT_TRUE(out->starts_with(header));
  // Number column, " | ", text and newline: 107 bytes for every line here, as the numbers stay
  // within four digits. The header takes 35 bytes, so 107 lines reach 11484, still under the
  // budget, and the 108th ends the output at 11591.
  const std::size_t line_bytes = 4 + 3 + 99 + 1;
  const std::size_t lines = (out->size() - header.size()) / line_bytes;
  EXPECT_EQ((out->size() - header.size()) % line_bytes, 0u);
  // Lines go in while the output is under 11500 bytes, so it ends at most one line past it.
  EXPECT_GE(out->size(), 11500u);
  EXPECT_LT(out->size() - line_bytes, 11500u);
  EXPECT_GT(lines, 100u);
  EXPECT_LT(lines, 200u);
}

TEST(WorkspaceToolsWrite, WholeWritesPatchesAndRefusals) {
  Temp_dir root;
  Temp_dir outside;
  write_file(root / "notes.txt", "alpha beta gamma\n");
  write_file(root / "twice.txt", "x = 1\nx = 1\n");
  write_file(root / "dup.txt", "x = 1\nx = 1\n");
  write_file(root / "big.bin", std::string(2097153, 'x'));
  fs::create_directories(root / "adir");
  // The link points outside the root at a file that does not exist, so a write that followed it
  // would create target.txt there, which is checked at the end.
  fs::create_symlink(outside / "target.txt", root / "link.txt");
  write_file(root / ".mox/sys/dir.janet", "old\n");

  // Without old_text the content replaces the whole file; with it the call is a patch. An empty
  // old_text is still a patch, and is refused.
  struct Case {
    std::string path, content;
    std::optional<std::string> old_text;
    Tool_result want;
    std::string file;  // the file afterwards, relative to the root ("" when not checked)
    std::string after;
  };
  // "x = 1\nx" occurs once in twice.txt, so replacing it leaves "y = 2" followed by " = 1\n", 10
  // bytes. The plain "x = 1" occurs twice in dup.txt and is refused. The .mox/sys rule sees
  // through a leading "./" and compares whole path components, which is why .mox/sysnot.txt is
  // allowed.
  const std::vector<Case> cases = {
      {"deep/er/new.txt", "hello", std::nullopt, "wrote 5 bytes to deep/er/new.txt", "deep/er/new.txt", "hello"},
      {"notes.txt", "", std::nullopt, "wrote 0 bytes to notes.txt", "notes.txt", ""},
      {"twice.txt", "y = 2", "x = 1\nx", "patched twice.txt (10 bytes)", "twice.txt", "y = 2 = 1\n"},
      {"dup.txt", "z", "x = 1", err("old_text matched multiple places; supply more surrounding context"), "dup.txt",
       "x = 1\nx = 1\n"},
      {"dup.txt", "z", "nowhere", err("old_text not found in file"), "dup.txt", "x = 1\nx = 1\n"},
      {"dup.txt", "z", "", err("old_text must not be empty"), "dup.txt", "x = 1\nx = 1\n"},
      {"missing.txt", "z", "a", err("not found: missing.txt"), "", ""},
      {"newdir/missing.txt", "z", "a", err("not found: newdir"), "", ""},
      {"big.bin", "z", "x", err("file exceeds 2097152-byte limit (2097153 bytes)"), "", ""},
      {"../escape.txt", "z", std::nullopt, err("path escapes workspace root ('..')"), "", ""},
      {"/tmp/escape.txt", "z", std::nullopt,
       err("path escapes workspace root (absolute path denied in confined mode)"), "", ""},
      {"link.txt", "z", std::nullopt, err("symlink or special file denied"), "", ""},
      // What lands under .mox/sys/ becomes code the desktop runs: refused as the desktop's client refuses it.
      {".mox/sys/agent.janet", "(os/exit 1)", std::nullopt, err("writes under .mox/sys/ are refused"), "", ""},
      {"./.mox/sys/deep/x.janet", "z", std::nullopt, err("writes under .mox/sys/ are refused"), "", ""},
      {".mox/sys/dir.janet", "z", "old", err("writes under .mox/sys/ are refused"), ".mox/sys/dir.janet", "old\n"},
      {".mox/sysnot.txt", "fine", std::nullopt, "wrote 4 bytes to .mox/sysnot.txt", ".mox/sysnot.txt", "fine"},
  };
  for (const auto& c : cases) {
    // Keeps a missing old_text apart from an empty one. The view points into the case, which
    // outlives the call.
    std::optional<std::string_view> old;
    if (c.old_text) old = *c.old_text;
    EXPECT_EQ(show(tool_fs_write(root.path(), c.path, c.content, old)), show(c.want)) << c.path;
    if (!c.file.empty()) {
      EXPECT_EQ(slurp(root / c.file), c.after) << c.path;
    }
  }
  EXPECT_EQ(tool_mode(root / "deep"), 0755);
  EXPECT_EQ(tool_mode(root / "deep/er"), 0755);
  EXPECT_EQ(tool_mode(root / "deep/er/new.txt"), 0644);
  // This file was only patched, so it shows that a patch also leaves mode 0644.
  EXPECT_EQ(tool_mode(root / "twice.txt"), 0644);
  // A refused call must leave nothing behind, not even the parent directories that a successful
  // write would create.
  EXPECT_FALSE(fs::exists(root / "newdir"));
  EXPECT_FALSE(fs::exists(root / "missing.txt"));
  EXPECT_FALSE(fs::exists(fs::path(root.path()).parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(outside / "target.txt"));
  EXPECT_FALSE(fs::exists(root / ".mox/sys/agent.janet"));
  EXPECT_FALSE(fs::exists(root / ".mox/sys/deep"));
  EXPECT_EQ(slurp(root / "big.bin").size(), 2097153u);
}

TEST(WorkspaceToolsWrite, AFailedWriteKeepsTheTargetAndLeavesNoTemporary) {
  Temp_dir root;
  write_file(root / "adir/keep.txt", "kept");
  // The target is a directory that is not empty, so the write cannot replace it and has to fail.
  auto r = tool_fs_write(root.path(), "adir", "new content", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(root / "adir")) << r.error();
  EXPECT_EQ(slurp(root / "adir/keep.txt"), "kept");
  // Looks in the directory that holds the target, without descending into it.
  for (const auto& e : fs::directory_iterator(root.path())) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST(WorkspaceToolsText, ReplaceOnceQuoteAndFences) {
  // A second match is looked for after the end of the first, not inside it. In "aaa" the text "aa"
  // matches at 0, and only "a" remains, so it counts as single and gives "Xa"; "a" itself matches
  // three times and is refused.
  struct Replace {
    std::string content, old_text, new_text;
    Tool_result want;
  };
  const std::vector<Replace> replaces = {
      {"aaa", "aa", "X", "Xa"},
      {"aaa", "a", "X", err("old_text matched multiple places; supply more surrounding context")},
      {"aaa", "x", "X", err("old_text not found in file")},
      {"aaa", "", "X", err("old_text must not be empty")},
      {"head MID tail", "MID", "", "head  tail"},
      {"abab", "abab", "c", "c"},
  };
  for (const auto& c : replaces) EXPECT_EQ(show(replace_once(c.content, c.old_text, c.new_text)), show(c.want)) << c.content;

  // Quotes, backslashes, newlines, tabs and carriage returns are escaped, and other bytes pass
  // through raw, including zero and UTF-8. The third case gives explicit lengths because its
  // literals contain a zero byte: 5 bytes, or 7 with the quotes.
  struct Quote {
    std::string text, want;
  };
  const std::vector<Quote> quotes = {
      {"say \"hi\"\\\n", R"("say \"hi\"\\\n")"},
      {"a\tb\rc", R"("a\tb\rc")"},
      {std::string("\x01\0\x7f\xc3\xa9", 5), std::string("\"\x01\0\x7f\xc3\xa9\"", 7)},
      {"", "\"\""},
  };
  for (const auto& c : quotes) EXPECT_EQ(janet_quote(c.text), c.want) << c.text;

  // An opening line may be indented, have trailing blanks or use more than three backticks, but
  // its tag must be exactly janet in lower case. The body keeps its indentation, blank lines and
  // carriage returns and loses only its final newline. An empty block yields an empty string, and
  // a block that is never closed yields nothing.
  struct Fences {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Fences> fences = {
      {"intro\n```janet\n(print 1)\n  (print 2)\n````\nmid\n```janet\n(never closed)\n", {"(print 1)\n  (print 2)"}},
      {"  ```janet  \r\n(a)\r\n```\r\n````janet\n````\n```python\nx\n```\n", {"(a)\r", ""}},
      {"```\n(not janet)\n```\n```JANET\n(b)\n```", {}},
      {"```janet\n(a)\n```\n```janet\n(b)\n\n(c)\n```", {"(a)", "(b)\n\n(c)"}},
  };
  for (const auto& c : fences) EXPECT_EQ(extract_janet_fences(c.text), c.want) << c.text;
}

// The version is asked of the linked Janet, so the expected text follows an upgrade of the
// library.
std::string verified(int forms) {
  return std::format("OK ({} form(s) verified in Janet {})", forms, Mox_native_core::Janet::version());
}

TEST(WorkspaceToolsJanet, CheckParsesAndCompiles) {
  Temp_dir root;
  struct Case {
    std::string code;
    Tool_result want;  // for errors only the start is compared
  };
  // Blank code is a success with its own message. A form may use a name that a later form defines,
  // as main does with helper. After an import or use, unknown symbols are accepted, since the
  // module might supply them; without one, undefined-thing is an error. Assigning to a def fails
  // where assigning to a var passes.
  const std::vector<Case> cases = {
      {"", "empty Janet code"},
      {"  \n\t ", "empty Janet code"},
      {"(defn main [] (helper 1))\n(defn helper [x] (+ x 1))", verified(2)},
      {"(var n 0)\n(defn bump [] (++ n))\n(set n 5)", verified(3)},
      {"(import spork/json)\n(undefined-thing 1)\n(also-unknown)", verified(3)},
      {"(use ./local-mod)\n(from-mod)", verified(2)},
      {"(mox/defstate st @{:n 0})\n(mox/track-managed 3 \"t\")\n(os/time)\n(file/open \"x\")", verified(4)},
      {"(ev/spawn (print 1))\n(def f (ffi/defbind puts :int [s :string]))", verified(2)},
      {"(print \"ok\") (+ 1 2)", verified(2)},
      {"(+ 1", err("Janet syntax error: ")},
      {"(print (undefined-thing 1))", err("compile error: unknown symbol undefined-thing")},
      {"(def x 1)\n(set x 2)", err("compile error: ")},
  };
  for (const auto& c : cases) {
    auto got = check_janet_code(root.path(), c.code);
    // Successes must match exactly. An expected error may sit anywhere in the message, because the
    // checker can put "error: " in front of "compile error: ".
    if (c.want) {
      EXPECT_EQ(show(got), show(c.want)) << c.code;
    } else {
      // Has to be an assertion that stops the test, since the next line reads got.error(), which
      // is only valid on a failure.
      ASSERT_FALSE(got) << c.code << " -> " << *got;
      EXPECT_TRUE(got.error().starts_with(c.want.error()) || got.error().find(c.want.error()) != std::string::npos)
          << c.code << " -> " << got.error();
    }
  }
}

// Every form here would end the test process or create a file if any of it ran while checking.
TEST(WorkspaceToolsJanet, CheckNeverRunsTheCode) {
  Temp_dir root;
  const std::string witness = root / "witness";
  const std::string w = janet_quote(witness);
  // Janet runs macros and comptime forms while compiling, so compiling without calling the result
  // would not be enough to keep these inert. The case that begins with a quote would break out of
  // a string literal if the checker pasted the code into Janet source unescaped, and the last one
  // hides a macro definition inside upscope.
  const std::vector<std::string> codes = {
      "(comptime (os/exit 3))",
      "(def x (comptime (spit " + w + " \"y\")))",
      "(compwhen (spit " + w + " \"y\") 1)",
      "(compif (spit " + w + " \"y\") 1 2)",
      "(defmacro evil [] (spit " + w + " \"y\") nil)\n(evil)",
      "(defmacro bye [] (os/exit 3))\n(bye)",
      "(as-macro spit " + w + " \"y\")",
      "(def e (eval '(spit " + w + " \"y\")))\n(comptime (e))",
      "(mox/defstate s (comptime (os/exit 3)))",
      "\") (os/exit 3) (spit " + w + " \\\"y\\\") (\"",
      "(upscope (defmacro m [] (spit " + w + " \"y\")))\n(m)",
  };
  for (const auto& code : codes) {
    auto got = check_janet_code(root.path(), code);
    // Checked after each piece of code, so that a failure names the one that ran. Reaching this
    // line also shows that no os/exit ended the process.
    EXPECT_FALSE(fs::exists(witness)) << code;
    // Whatever the verdict, it is the checker's own text.
    const std::string& text = got ? *got : got.error();
    EXPECT_TRUE(text.starts_with("OK (") || text.find("compile error: ") != std::string::npos) << code << " -> " << text;
  }
  // The checker treats comptime as an unknown symbol, so the form inside it is never evaluated.
  EXPECT_EQ(show(check_janet_code(root.path(), "(comptime (os/exit 3))")),
            "error: error: compile error: unknown symbol comptime");
}

TEST(WorkspaceToolsJanet, DocLooksUpAndSearchesWithoutRunningTheSymbol) {
  Temp_dir root;
  // Blanks around the symbol are trimmed before the lookup.
  auto exact = tool_janet_doc(root.path(), "  array/push ");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_TRUE(exact->starts_with("(array/push arr & xs)")) << *exact;
  auto native = tool_janet_doc(root.path(), "mox/track-managed");
  ASSERT_TRUE(native) << native.error();
  EXPECT_TRUE(native->starts_with("(mox/track-managed id &opt title)")) << *native;

  EXPECT_EQ(show(tool_janet_doc(root.path(), " \t\n")), show(err("symbol must not be empty")));
  EXPECT_EQ(show(tool_janet_doc(root.path(), "zz-no-such-binding")), "ok: No matching Janet/MOX symbol for: zz-no-such-binding");
  // With no binding of exactly that name, the lookup turns into a search for the fragment that
  // ignores case.
  EXPECT_EQ(show(tool_janet_doc(root.path(), "ARRAY/PUS")), "ok: Matching symbols (1):\n  array/push — (array/push arr & xs)");

  // A fragment with more than 20 matches: the count covers all of them, 20 names are listed,
  // in order, each with the first line of its documentation.
  auto many = tool_janet_doc(root.path(), "STRING");
  ASSERT_TRUE(many) << many.error();
  std::vector<std::string> lines;
  // Splits the answer into lines. When no newline is left, substr takes the remainder and rest
  // becomes empty, which ends the loop; a final newline would not add an empty line.
  for (std::string_view rest = *many; !rest.empty();) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  // One header line plus the 20 listed names.
  ASSERT_EQ(lines.size(), 21u) << *many;
  int count = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "Matching symbols (%d):", &count), 1) << lines[0];
  EXPECT_GT(count, 20);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("  ")) << lines[i];
    EXPECT_NE(lines[i].find("string"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(" — "), std::string::npos) << lines[i];
    if (i > 1) {
      EXPECT_LT(lines[i - 1], lines[i]);
    }
  }

  // The symbol is a literal: text that would close the string and add forms is only searched for.
  const std::string witness = root / "witness";
  // Pasted unescaped between quotes, this would end the string, write the witness file and exit
  // the process. The expected answer repeats it unchanged.
  const std::string hostile = "\") (spit " + janet_quote(witness) + " \"y\") (os/exit 3) (\"";
  auto got = tool_janet_doc(root.path(), hostile);
  EXPECT_EQ(show(got), "ok: No matching Janet/MOX symbol for: " + hostile);
  // A backslash, a quote and a newline must survive the trip into Janet and back unaltered.
  EXPECT_EQ(show(tool_janet_doc(root.path(), "a\\\"b\nc")), "ok: No matching Janet/MOX symbol for: a\\\"b\nc");
  EXPECT_FALSE(fs::exists(witness));
}

}  // namespace
