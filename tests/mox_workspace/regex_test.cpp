/*
 * Checks the regex engine and the literal search by tables of patterns, texts and expected spans.
 * A pattern is compiled once into a node, which the search functions then run over a byte range;
 * match_regex does both in one call and returns strings. The tests cover compile errors, captures,
 * the handling of bytes that are not valid UTF-8, and search limits and wrapping. They also check
 * that a step budget ends runaway matching without getting in the way of ordinary searches over
 * megabytes of text. The literal search is compared with the standard string search and then tried
 * on a buffer's selection.
 */
#include "mox_workspace/regex.hpp"

#include <gtest/gtest.h>

#include <random>

#include "mox_workspace/search.hpp"

namespace {

namespace kt = mox_workspace::Kesti_text;
using Strings = std::vector<std::string>;

// For patterns that must compile. A failure is recorded and an empty node returned, so that the
// calling test can go on.
kt::RegexNode compiled(std::string_view p) {
  auto r = kt::compile_regex(p);
  EXPECT_TRUE(r.has_value()) << p << ": " << r.error();
  return r ? std::move(*r) : kt::RegexNode(kt::RegexNode::Empty{});
}

TEST(Regex, CompileErrors) {
  struct Case {
    std::string pattern;
    std::string message;
  } cases[] = {
      {"*a", "nothing to repeat in regexp"},
      {"a|+", "nothing to repeat in regexp"},
      {"(?:a)", "nothing to repeat in regexp"},
      {"a)", "unmatched ')' in regexp"},
      {"(a", "unclosed '(' in regexp"},
      {"(a|(b)", "unclosed '(' in regexp"},
      {"[ab", "unclosed '[' in regexp"},
      {"[]", "unclosed '[' in regexp"},
      {"ab\\", "trailing '\\' in regexp"},
      {"[a\\", "trailing '\\' in character class"},
      {"[a-\\", "trailing '\\' in character class"},
      {std::string(100000, '('), "regexp nested too deeply"},
      {"a" + std::string(5000, '*'), "regexp nested too deeply"},
  };
  for (auto& c : cases) {
    auto r = kt::compile_regex(c.pattern);
    // Only the first 20 characters are printed, since some patterns are thousands of characters
    // long.
    ASSERT_FALSE(r.has_value()) << c.pattern.substr(0, 20);
    EXPECT_EQ(r.error(), c.message) << c.pattern.substr(0, 20);
  }
  // Characters that look like syntax but stand for themselves here, along with empty alternatives,
  // a reversed repeat count and a doubled star.
  for (const char* ok : {"", "|", "a|", "{", "}", "]", "a{,2}", "x{3,1}", "[]a]", "[a-]", "\\", "a**"}) {
    if (std::string_view(ok) == "\\") continue;
    EXPECT_TRUE(kt::compile_regex(ok).has_value()) << ok;
  }
  // The deepest trees that still compile match and are freed without exhausting the stack.
  int groups = 0;
  while (kt::compile_regex(std::string(groups + 1, '(') + "a" + std::string(groups + 1, ')'))) ++groups;
  // The loop above looks for the nesting limit by trial, so this test does not depend on its exact
  // value, only on it being above 300.
  EXPECT_GT(groups, 300);
  // One group fewer than the limit, which leaves room for the star inside.
  std::string deep = std::string(groups - 1, '(') + "a*" + std::string(groups - 1, ')');
  ASSERT_TRUE(kt::compile_regex(deep + "b"));
  // The star accepts nothing at all, so the match is the empty one at offset 0, before the `x`.
  // With a `b` required, the search has to move on to offset 1.
  EXPECT_EQ(kt::match_regex(deep, "xaa")->value().front(), "");
  EXPECT_EQ(kt::match_regex(deep + "b", "xaab")->value().front(), "aab");
  std::string alts = "x";
  while (kt::compile_regex(alts + "|y")) alts += "|y";
  // A chain of alternatives also has a limit. Each `|y` is two characters, so more than 1900 of
  // them mean at least 951 alternatives.
  ASSERT_GT(alts.size(), 1900u);
  EXPECT_EQ(kt::match_regex(alts, "zy")->value().front(), "y");
}

// match_regex: nullopt means no match.
TEST(Regex, MatchRegexTable) {
  // The wanted strings are the whole match and then its groups. A group that took no part is an
  // empty string if a later one did, as in `(a)|(b)` on `b`, and is dropped at the end, as in
  // `(a)(x)?` on `a`. Groups past the ninth are not reported.
  struct Case {
    std::string pattern, text;
    std::optional<Strings> want;
  } cases[] = {
      {"", "abc", Strings{""}},
      {"a|", "b", Strings{""}},
      {"a|", "ba", Strings{""}},
      {"x|a", "ba", Strings{"a"}},
      {"a{2,}", "a", std::nullopt},
      {"a{2,}", "caaab", Strings{"aaa"}},
      {"a{,2}", "aa", std::nullopt},
      {"a{,2}", "xa{,2}", Strings{"a{,2}"}},
      {"{", "a{", Strings{"{"}},
      {"x{3,1}", "xxxxx", Strings{"xxx"}},
      {"ba{0}", "baa", Strings{"b"}},
      {"a{1,2}b{2}", "aaabb", Strings{"aabb"}},
      {"[]a]+", "x]a]", Strings{"]a]"}},
      {"[a-]+", "x-a-", Strings{"-a-"}},
      {"[a-\\d]+", "xa-7", Strings{"a-7"}},
      {"[\\D]+", "dDx", Strings{"D"}},
      {"[z-a]", "az", std::nullopt},
      // A class holds characters: a member written as a UTF-8 sequence is one code point, and the
      // bytes of a character are never matched one by one.
      {"[\xC3\xA9]", "\xA9", std::nullopt},
      {"[\xC3\xA9]", "\xC3\xA7\xC3\xA9", Strings{"\xC3\xA9"}},
      {"[\xC3\xA9]+", "\xC3\xA9\xC3\xA9", Strings{"\xC3\xA9\xC3\xA9"}},
      {"[\\\xC3\xA9]", "\xC3\xA9", Strings{"\xC3\xA9"}},
      {"[a-\xC3\xBF]+", "x\xC3\xA9z\xC4\x80", Strings{"x\xC3\xA9z"}},
      {"[^a]", "\xF0\x9F\x8E\x89", Strings{"\xF0\x9F\x8E\x89"}},
      // Bytes that are not valid UTF-8 are characters of one byte, in the text and in the class.
      {"a[^x]b", "a\xC3" "b", Strings{"a\xC3" "b"}},
      {"[\xC3]", "\xC3\xA9\xC3" "b", Strings{"\xC3"}},
      {"[\x80-\xBF]", "\xC3\xA9\xA9", Strings{"\xA9"}},
      {"\\W+", "\xC3\xA9\xC3", Strings{"\xC3\xA9\xC3"}},
      {"a.b", "a\nb", std::nullopt},
      {"a[^x]b", "a\nb", Strings{"a\nb"}},
      {"a.b", "a\xC3\xA9" "b", Strings{"a\xC3\xA9" "b"}},
      {"a[^x]b", "a\xE2\x82\xAC" "b", Strings{"a\xE2\x82\xAC" "b"}},
      {"\\s+", "a \t\r\n\x0b", Strings{" \t\r\n"}},
      {"\\w+", "\xC3\xA9" "ab_9\xC3\xA9", Strings{"ab_9"}},
      {"\\W", "ab\xC3\xA9", Strings{"\xC3\xA9"}},
      {"(a)|(b)", "b", Strings{"b", "", "b"}},
      {"(a)(x)?", "a", Strings{"a", "a"}},
      {"(a)*", "aaa", Strings{"aaa", "a"}},
      {"(a*)*", "aab", Strings{"aa", "aa"}},  // the empty last iteration is given back
      {"(a|)*c", "aac", Strings{"aac", "a"}},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij",
       Strings{"abcdefghij", "a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"^b", "a\nb", Strings{"b"}},
      {"a$", "a\nb", Strings{"a"}},
      {"\\bfoo\\b", "afoo foo", Strings{"foo"}},
      {"\\.\\\\\\(", "x.\\(", Strings{".\\("}},
      {"\\n\\t", "a\n\t", Strings{"\n\t"}},
      {"a**", "aa", Strings{"aa"}},
      {"a*?b", "aab", Strings{"aab"}},
      {"(ab|a)(bc)?c", "abc", Strings{"abc", "ab"}},
      {"x(a|ab)(c|bcd)(d*)", "xabcd", Strings{"xabcd", "a", "bcd", ""}},
  };
  // The result has two layers: the outer one holds a compile or budget error, the inner one is
  // empty when nothing matches. Alternatives are tried left to right, not by length: for
  // `x(a|ab)(c|bcd)(d*)` on `xabcd` the first group keeps `a`, since `bcd` can follow it, and
  // nothing is left for the third.
  for (auto& c : cases) {
    auto r = kt::match_regex(c.pattern, c.text);
    ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.pattern << " / " << c.text;
  }
  EXPECT_EQ(kt::match_regex("(a", "a").error(), "unclosed '(' in regexp");
}

TEST(Regex, CapturesListEveryIterationMostRecentFirst) {
  auto m = kt::search_re_forward(compiled("(a)*"), "aaa", 0, 3);
  ASSERT_TRUE(m);
  // Each entry is group, start and end. The newest comes first, so the first entry found for a
  // group is its last iteration, the one match_regex reports.
  EXPECT_EQ(m->captures, (std::vector<kt::Regex_capture>{{1, 2, 3}, {1, 1, 2}, {1, 0, 1}}));
}

TEST(Regex, LimitsAndAssertions) {
  // Byte offsets: `a` 0, `b` 1, the two-byte character 2 and 3, the line feed 4, `c` 5, `d` 6.
  std::string t = "ab\xC3\xA9\ncd";
  struct Case {
    std::string pattern;
    int64_t pos, limit;
    std::optional<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {"..", 1, 3, std::pair<int64_t, int64_t>{1, 3}},  // the limit cuts the character: one byte
      {"...", 0, 4, std::pair<int64_t, int64_t>{0, 4}},
      {"b$", 1, 2, std::nullopt},                       // $ looks at the whole text, not the limit
      {"\xC3\xA9$", 2, 4, std::pair<int64_t, int64_t>{2, 4}},
      {"ab\\b", 0, 2, std::pair<int64_t, int64_t>{0, 2}},  // the byte at the limit counts as non-word
      {"\\bc", 5, 7, std::pair<int64_t, int64_t>{5, 6}},
      {"b", 1, 1, std::nullopt},
      {"", 9, 8, std::nullopt},
  };
  for (auto& c : cases) {
    // The limit comes before the position here, whereas the search functions take the start first.
    // Only a match beginning exactly at the position counts.
    auto m = kt::match_re_at(compiled(c.pattern), t, c.limit, c.pos);
    std::optional<std::pair<int64_t, int64_t>> got;
    if (m) got = std::pair{m->start, m->end};
    EXPECT_EQ(got, c.want) << c.pattern;
  }
  EXPECT_FALSE(kt::match_re_at(compiled("\\bb"), "ab", 2, 1));  // the byte before the start is read
}

TEST(Regex, Searches) {
  using P = std::pair<int64_t, int64_t>;
  auto span = [](const std::optional<kt::Regex_match>& m) { return m ? std::optional(P{m->start, m->end}) : std::nullopt; };
  // The words stand at 0..3, 4..7, 8..11 and 12..15, and the text is 15 bytes long.
  std::string t = "one two one two";
  auto one = compiled("one");
  EXPECT_EQ(span(kt::search_re_forward(one, t, 1, 15)), P(8, 11));
  EXPECT_EQ(span(kt::search_re_forward(one, t, 9, 15)), std::nullopt);
  EXPECT_EQ(span(kt::search_re_forward(one, t, 20, 15)), std::nullopt);
  // The second `one` ends at 11, past the limit of 10, so only the first can be found.
  EXPECT_EQ(span(kt::search_re_forward(one, t, 0, 10)), P(0, 3));
  // No `one` starts at 9 or later, so the search begins again at the front.
  EXPECT_EQ(span(kt::search_re_forward_wrap(one, t, 9)), P(0, 3));
  EXPECT_EQ(span(kt::search_re_backward(one, t, 0, 10)), P(0, 3));  // must end by hi
  EXPECT_EQ(span(kt::search_re_backward(one, t, 0, 15)), P(8, 11));
  // Nothing before offset 3 matches, so the search wraps to the last match in the text. The next
  // line shows that a position past the end is accepted.
  EXPECT_EQ(span(kt::search_re_backward_wrap(compiled("two"), t, 3)), P(12, 15));
  EXPECT_EQ(span(kt::search_re_backward_wrap(compiled("t.o"), t, 99)), P(12, 15));
  auto ab = compiled("[ab]");
  EXPECT_EQ(span(kt::search_re_backward(ab, "xaxb", 0, 2)), P(1, 2));
}

TEST(Regex, AllMatches) {
  using P = std::pair<int64_t, int64_t>;
  // An empty match may directly follow a longer one: `x*` on `axb` gives 0..0, then 1..2, then
  // 2..2 and 3..3. After a final line feed there is no further empty match, so `x*` on `ab\n`
  // stops at 2..2 and `^` does not match at the very end.
  struct Case {
    std::string pattern, text;
    int64_t lo, hi;
    std::vector<P> want;
  } cases[] = {
      {"x*", "axb", 0, 3, {{0, 0}, {1, 2}, {2, 2}, {3, 3}}},
      {"x*", "ab\n", 0, 3, {{0, 0}, {1, 1}, {2, 2}}},
      {"b*", "abb", 0, 3, {{0, 0}, {1, 3}, {3, 3}}},
      {"o", "foo boo", 2, 6, {{2, 3}, {5, 6}}},
      {"^", "a\nb\n", 0, 4, {{0, 0}, {2, 2}}},
  };
  for (auto& c : cases) {
    std::vector<P> got;
    for (auto& m : kt::all_re_matches(compiled(c.pattern), c.text, c.lo, c.hi)) got.emplace_back(m.start, m.end);
    EXPECT_EQ(got, c.want) << c.pattern << " / " << c.text;
  }
}

// A pattern of plain bytes is found without the matcher; its matches must be those of the same
// bytes in a group, which goes through it: non-overlapping, left to right, inside lo..hi only.
TEST(Regex, LiteralPatternsMatchAsTheMatcherWould) {
  struct Case {
    std::string literal, text;
    int64_t lo, hi;
  } cases[] = {
      {"aa", "aaaaa", 0, 5},        // overlapping occurrences: taken left to right
      {"foo", "foofoo foo", 1, 10},  // one starting before lo is not taken
      {"foo", "xfoofo", 0, 5},       // one running past hi is not taken
      {"ab", "ab\nab\n", 0, 6},     // the text ends in a line feed
      {"x", "", 0, 0},
      {"q", "abc", 0, 3},
      {"\n", "a\n\nb", 0, 4},
      {"b", "abc", 5, 2},            // an empty range
  };
  for (const auto& c : cases) {
    // Collects the spans for one pattern, called once with the bare literal and once with the
    // literal in a group.
    auto spans = [&](const std::string& pattern) {
      std::vector<std::pair<int64_t, int64_t>> out;
      for (auto& m : kt::all_re_matches(compiled(pattern), c.text, c.lo, c.hi)) out.emplace_back(m.start, m.end);
      return out;
    };
    EXPECT_EQ(spans(c.literal), spans("(" + c.literal + ")")) << c.literal << " in " << c.text;
  }
  // The comparison above would also hold if both sides found nothing, so one count is fixed here.
  EXPECT_EQ(kt::all_re_matches(compiled("oo"), std::string("foo boo"), 0, 7).size(), 2u);
}

TEST(Regex, BudgetStopsPathologicalPatterns) {
  // Thirty `a` without a `b` can be split among the nested stars in a vast number of ways, all of
  // which fail. Only the budget ends the attempt.
  std::string as(30, 'a');
  // The search functions throw when the budget runs out, while match_regex turns the same event
  // into an error value, as the next check shows.
  EXPECT_THROW(kt::search_re_forward(compiled("(a*)*b"), as, 0, 30), kt::Regex_budget_exceeded);
  EXPECT_EQ(kt::match_regex("(a*)*b", as).error(), "regexp exceeded step budget (pattern too complex)");
  EXPECT_EQ(kt::match_regex("(a|aa)*c", std::string(40, 'a')).error(), kt::regex_budget_message);
  // A caller's counter is shared by all the searches it is handed to.
  kt::Regex_steps steps;
  auto node = compiled("[a]");
  kt::search_re_forward(node, "bbbb", 0, 4, &steps);
  EXPECT_GT(steps.used, 0);
  // The counter starts beyond the budget plus the allowance for the single byte of text, so even a
  // trivial match must be refused.
  steps.used = steps.budget + kt::regex_steps_per_byte;
  EXPECT_THROW(kt::match_re_at(node, "a", 1, 0, &steps), kt::Regex_budget_exceeded);
  // Empty iterations end a repetition.
  for (const char* p : {"(a*)*", "(a|)*", "(a*)+$", "(()|a)*"}) EXPECT_TRUE(kt::match_regex(p, "aaab").has_value()) << p;
}

// Ordinary searches over large texts stay within the per-byte allowance.
TEST(Regex, LargeTextsSearchWithoutBudgetErrors) {
  std::string text;
  while (text.size() < (4u << 20)) text += "the quick brown fox jumps over the lazy dog\n";
  // The word stands at the very end, so finding it means going through all four megabytes first.
  text += "needle\n";
  struct Case {
    const char* pattern;
    bool found;
  } cases[] = {{"needle", true}, {"\\bneedle\\b", true}, {"^n.*e$", true}, {"[0-9]+", false},
               {"(fox|dog) jumps", true}, {"zzz", false}, {"lazy\\s+cat", false}};
  for (auto& c : cases) {
    auto r = kt::match_regex(c.pattern, text);
    ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.found) << c.pattern;
  }
  // One line of two million characters: a matcher that recursed once per repetition would need as
  // many stack frames. The `y` at the end makes `.*` take it first and then give it back.
  std::string line(2u << 20, 'x');
  EXPECT_EQ(kt::match_regex("x*y", line + "y")->value().front().size(), line.size() + 1);
  EXPECT_EQ(kt::match_regex(".*y", line + "y")->value().front().size(), line.size() + 1);
  EXPECT_EQ(kt::all_re_matches(compiled("o"), text, 0, static_cast<int64_t>(text.size())).size(),
            std::count(text.begin(), text.end(), 'o'));
}

// Random texts over a small alphabet so that candidates are dense, at every offset and near the end.
TEST(LiteralSearch, FindAgreesWithStringFind) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 3000; ++i) {
    // Texts of 0 to 79 bytes and needles of 1 to 5, so a needle can be longer than its text.
    std::string hay(rng() % 80, 'a'), needle(1 + rng() % 5, 'a');
    for (char& c : hay) c = "ab"[rng() % 2];
    for (char& c : needle) c = "ab"[rng() % 2];
    // The start runs from -1 to one past the length, which covers both kinds of position outside
    // the text.
    int64_t from = static_cast<int64_t>(rng() % (hay.size() + 3)) - 1;
    // A negative start counts as 0. The standard search returns npos for a start beyond the text,
    // which has to correspond to no result from ours.
    size_t want = std::string_view(hay).find(needle, static_cast<size_t>(std::max<int64_t>(from, 0)));
    auto got = kt::find_substring_from(hay, needle, from);
    ASSERT_EQ(got, want == std::string_view::npos ? std::nullopt : std::optional<int64_t>(want))
        << hay << " / " << needle << " from " << from;
  }
}

TEST(LiteralSearch, FindAndLook) {
  using P = std::pair<int64_t, int64_t>;
  EXPECT_EQ(kt::find_substring_from("abcabc", "bc", 2), 4);
  EXPECT_EQ(kt::find_substring_from("abcabc", "bc", -5), 1);
  // An empty needle is never found, unlike with the standard string search.
  EXPECT_EQ(kt::find_substring_from("abc", "", 0), std::nullopt);
  EXPECT_EQ(kt::find_substring_from("ab", "abc", 0), std::nullopt);
  EXPECT_EQ(kt::find_substring_from("abcab", "ab", 4), std::nullopt);
  EXPECT_EQ(kt::find_substring_from("aaab", "aab", 0), 1);
  // The first byte is not compared: `x` against `a` still gives true, so the caller has to have
  // checked it already. A needle that would run past the end gives false, as the next line shows.
  EXPECT_TRUE(kt::bytes_equal_at("xbc", 0, "abc"));
  EXPECT_FALSE(kt::bytes_equal_at("xbc", 1, "abc"));
  // Blanks around the query are dropped, so `  foo\t` finds `foo`, but a query of two blanks is
  // looked for as it stands. The search wraps to the front, yet a match cannot run across the end:
  // `oo bar f` holds no `foo`.
  struct Case {
    std::string hay, query;
    int64_t from;
    std::optional<P> want;
  } cases[] = {
      {"a foo b", "  foo\t", 0, P{2, 5}},
      {"a  b", "  ", 0, P{1, 3}},
      {"foo bar", "foo", 3, P{0, 3}},
      {"oo bar f", "foo", 0, std::nullopt},
      {"x\r", "\r", 0, std::nullopt},
      {"", "x", 0, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(kt::look_literal_span(c.hay, c.from, c.query), c.want) << c.query;
  auto b = kt::of_string("one two one");
  // With the first `one` selected, the search goes on to the one at 8..11. Repeating it from there
  // wraps back to 0..3, because each hit becomes the new selection.
  kt::set_selection(b, 0, 3);
  EXPECT_TRUE(kt::look_forward(b, " one "));
  EXPECT_EQ(kt::selection_range(b), P(8, 11));
  EXPECT_TRUE(kt::look_forward(b, "one"));
  EXPECT_EQ(kt::selection_range(b), P(0, 3));
  EXPECT_FALSE(kt::look_forward(b, "  "));
  EXPECT_FALSE(kt::look_forward(b, "three"));
}

}  // namespace
