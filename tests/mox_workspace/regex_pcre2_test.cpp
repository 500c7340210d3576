// Differential test of the regex engine against PCRE2 on generated patterns of the dialect that
// both share. Left out by construction, because the two dialects differ there: bytes of 0x80 and
// above (`.` and negated classes step whole UTF-8 characters here), `{,n}` (a literal here),
// stacked quantifiers and `?` after a quantifier (lazy in PCRE2), quantifiers on subpatterns that
// can match empty (an empty iteration is given back here), vertical tab and form feed (not `\s`
// here), upper-case shorthands inside classes (literal letters here) and groups past the ninth.
// PCRE2 runs with MULTILINE and ALT_CIRCUMFLEX so that `^` and `$` mean line start and line end.
// A second run puts characters beyond ASCII into the texts and into classes (members and ranges)
// and compares with PCRE2's UTF mode, where a class, `.` and a negated class take whole code points:
// so do ours. Characters beyond ASCII are left out of literals there, since a quantifier after one
// repeats its last byte here.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <random>

#include "mox_workspace/regex.hpp"

namespace {

namespace kt = mox_workspace::Kesti_text;

class Generator {
 public:
  explicit Generator(uint64_t seed, bool utf8 = false) : rng_(seed), utf8_(utf8) {}

  std::string pattern() {
    groups_ = 0;
    return alt(0).text;
  }

  std::string text() {
    static constexpr char alphabet[] = "aabbc \n_1.";
    static const char* const wide[] = {"\u00e9", "\u00e7", "\u0436", "\u0301", "\u65e5", "\U0001F389"};
    std::string t;
    for (size_t n = pick(12); n > 0; --n) {
      if (utf8_ && pick(3) == 0) t += wide[pick(std::size(wide))];
      else t += alphabet[pick(sizeof alphabet - 1)];
    }
    return t;
  }

  size_t pick(size_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  struct Part {
    std::string text;
    bool nullable;
  };

  Part alt(int depth) {
    Part p = seq(depth);
    while (depth < 3 && pick(6) == 0) {
      Part q = seq(depth);
      p = {p.text + "|" + q.text, p.nullable || q.nullable};
    }
    return p;
  }

  Part seq(int depth) {
    Part p{"", true};
    size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; ++i) {
      Part a = quant(depth);
      p = {p.text + a.text, p.nullable && a.nullable};
    }
    return p;
  }

  Part quant(int depth) {
    Part a = atom(depth);
    if (a.nullable || pick(3) != 0) return a;
    switch (pick(6)) {
      case 0: return {a.text + "*", true};
      case 1: return {a.text + "+", false};
      case 2: return {a.text + "?", true};
      case 3: {
        int m = static_cast<int>(pick(3));
        return {a.text + "{" + std::to_string(m) + "}", m == 0};
      }
      case 4: {
        int m = static_cast<int>(pick(3));
        return {a.text + "{" + std::to_string(m) + ",}", m == 0};
      }
      default: {
        int m = static_cast<int>(pick(3));
        return {a.text + "{" + std::to_string(m) + "," + std::to_string(m + static_cast<int>(pick(3))) + "}", m == 0};
      }
    }
  }

  Part atom(int depth) {
    switch (pick(depth < 3 ? 14 : 11)) {
      case 0: return {"a", false};
      case 1: return {"b", false};
      case 2: return {" ", false};
      case 3: return {".", false};
      case 4: return {"^", true};
      case 5: return {"$", true};
      case 6: return {"\\b", true};
      case 7: {
        static const char* shorthands[] = {"\\d", "\\s", "\\w", "\\D", "\\S", "\\W", "\\n", "\\.", "\\\\"};
        return {shorthands[pick(std::size(shorthands))], false};
      }
      case 8:
      case 9: return {cls(), false};
      case 10: return {"c", false};
      default: {
        if (groups_ >= 9) return {"a", false};
        ++groups_;
        Part inner = alt(depth + 1);
        return {"(" + inner.text + ")", inner.nullable};
      }
    }
  }

  std::string cls() {
    static const char* members[] = {"a", "b", "c", " ", "\\n", "\\d", "\\s", "\\w", "a-c", "0-9", "_", "\\."};
    static const char* wide[] = {"\u00e9", "\u0436", "\u0430-\u044f", "\u4e00-\u9fa5", "a-\u00ff", "\u0301",
                                 "\U0001F389", "\u00e7-\u0436"};
    std::string s = pick(3) == 0 ? "[^" : "[";
    size_t n = 1 + pick(3);
    for (size_t i = 0; i < n; ++i)
      s += utf8_ && pick(2) == 0 ? wide[pick(std::size(wide))] : members[pick(std::size(members))];
    return s + "]";
  }

  std::mt19937_64 rng_;
  bool utf8_;
  int groups_ = 0;
};

struct Pcre {
  pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  explicit Pcre(const std::string& p, uint32_t extra = 0) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                         PCRE2_MULTILINE | PCRE2_ALT_CIRCUMFLEX | extra, &err, &off, nullptr);
    if (code) md = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  ~Pcre() {
    pcre2_match_data_free(md);
    pcre2_code_free(code);
  }
};

using Span = std::optional<std::pair<int64_t, int64_t>>;

struct Agreement {
  int compared = 0, matched = 0;
};

// Runs generated patterns over generated texts through both engines and stops at the first
// difference; the start offset is always the start of a character.
void compare_generated(Generator& gen, uint32_t pcre_flags, Agreement& out) {
  int& compared = out.compared;
  int& matched = out.matched;
  for (int i = 0; i < 10000; ++i) {
    std::string pattern = gen.pattern();
    auto node = kt::compile_regex(pattern);
    ASSERT_TRUE(node.has_value()) << pattern << ": " << node.error();
    Pcre pcre(pattern, pcre_flags);
    ASSERT_NE(pcre.code, nullptr) << pattern;
    uint32_t groups = 0;
    pcre2_pattern_info(pcre.code, PCRE2_INFO_CAPTURECOUNT, &groups);
    for (int j = 0; j < 8; ++j) {
      std::string text = gen.text();
      int64_t start = static_cast<int64_t>(gen.pick(text.size() + 1));
      auto inside = [&](int64_t i) {
        return i > 0 && i < static_cast<int64_t>(text.size()) && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
      };
      while (inside(start)) --start;
      std::optional<kt::Regex_match> ours;
      try {
        ours = kt::search_re_forward(*node, text, start, static_cast<int64_t>(text.size()));
      } catch (const kt::Regex_budget_exceeded&) {
        continue;
      }
      int rc = pcre2_match(pcre.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                           static_cast<PCRE2_SIZE>(start), 0, pcre.md, nullptr);
      ASSERT_TRUE(rc > 0 || rc == PCRE2_ERROR_NOMATCH) << pattern << " rc " << rc;
      ++compared;
      ASSERT_EQ(ours.has_value(), rc > 0) << "pattern " << pattern << " text [" << text << "] from " << start;
      if (!ours) continue;
      ++matched;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(pcre.md);
      ASSERT_EQ(ours->start, static_cast<int64_t>(ov[0])) << pattern << " [" << text << "]";
      ASSERT_EQ(ours->end, static_cast<int64_t>(ov[1])) << pattern << " [" << text << "]";
      for (uint32_t g = 1; g <= groups; ++g) {
        Span theirs;
        if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
          theirs = std::pair<int64_t, int64_t>(ov[2 * g], ov[2 * g + 1]);
        Span mine;
        for (const auto& c : ours->captures) {
          if (c.group == static_cast<int>(g)) {
            mine = std::pair{c.start, c.end};
            break;
          }
        }
        ASSERT_EQ(mine, theirs) << "group " << g << " of " << pattern << " [" << text << "]";
      }
    }
  }
}

TEST(RegexPcre2, GeneratedPatternsAgree) {
  Generator gen(20261215);
  Agreement a;
  ASSERT_NO_FATAL_FAILURE(compare_generated(gen, 0, a));
  EXPECT_GT(a.compared, 50000);
  EXPECT_GT(a.matched, 12000);
}

TEST(RegexPcre2, GeneratedPatternsOverUtf8TextAgreeWithUtfMode) {
  Generator gen(20261219, true);
  Agreement a;
  ASSERT_NO_FATAL_FAILURE(compare_generated(gen, PCRE2_UTF, a));
  EXPECT_GT(a.compared, 50000);
  EXPECT_GT(a.matched, 12000);
}

}  // namespace
