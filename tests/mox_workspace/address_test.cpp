/*
 * Checks an address parser and evaluator from the outside. The parsing tests walk the returned
 * expression tree with the small accessors below and compare the offset at which parsing stopped.
 * The evaluation tests pass a text, a starting range and an address, and expect either a byte
 * range whose end is exclusive or an error value.
 */
#include "mox_workspace/address.hpp"
#include "mox_workspace/regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mox_workspace::Kesti_text;

// Falls through to std::get, which throws on an expression that is neither compound, so a wrong
// tree fails the test. The reference points into the tree, so the parse result must outlive it.
const AddrExpr& left_of(const AddrExpr& e) {
  if (auto* c = std::get_if<AddrExpr::Comma>(&e.kind)) return *c->left;
  return *std::get<AddrExpr::Semi>(e.kind).left;
}
const AddrExpr& right_of(const AddrExpr& e) {
  if (auto* c = std::get_if<AddrExpr::Comma>(&e.kind)) return *c->right;
  return *std::get<AddrExpr::Semi>(e.kind).right;
}
SimpleAddr simple(const AddrExpr& e) { return std::get<AddrExpr::Simple>(e.kind).addr; }

TEST(Address, ChainsAssociateLeftCompoundsRight) {
  // The outermost node is the last operator: (3+2)-1. Offset 5 means the whole input was read.
  auto chain = parse_plova_addr("3+2-1", 0);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->second, 5u);
  const auto& outer = std::get<AddrExpr::Rel>(chain->first.kind);
  EXPECT_EQ(outer.direction, Addr_direction::Minus);
  EXPECT_EQ(outer.offset, SimpleAddr(LineAddr{1}));
  const auto& inner = std::get<AddrExpr::Rel>(outer.base->kind);
  EXPECT_EQ(inner.direction, Addr_direction::Plus);
  EXPECT_EQ(inner.offset, SimpleAddr(LineAddr{2}));
  EXPECT_EQ(simple(*inner.base), SimpleAddr(LineAddr{3}));

  // Compounds nest the other way, as 1,(2;3).
  auto compound = parse_plova_addr("1,2;3", 0);
  ASSERT_TRUE(compound);
  ASSERT_TRUE(std::holds_alternative<AddrExpr::Comma>(compound->first.kind));
  EXPECT_EQ(simple(left_of(compound->first)), SimpleAddr(LineAddr{1}));
  const AddrExpr& rest = right_of(compound->first);
  ASSERT_TRUE(std::holds_alternative<AddrExpr::Semi>(rest.kind));
  EXPECT_EQ(simple(left_of(rest)), SimpleAddr(LineAddr{2}));
  EXPECT_EQ(simple(right_of(rest)), SimpleAddr(LineAddr{3}));
}

TEST(Address, DefaultsOfBareOperators) {
  struct Case {
    std::string in;
    size_t next;
  } cases[] = {{",", 1}, {";", 1}, {"+", 1}, {"-", 1}, {"2,", 2}, {",2", 2}, {"  -  3 x", 6}, {"/a\\/b/c", 6}};
  // The offset stops right after the address: in "  -  3 x" the digit sits at 5, so 6 is returned
  // and the blank before x is left unread.
  for (const auto& c : cases) {
    auto a = parse_plova_addr(c.in, 0);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->second, c.next) << c.in;
  }
  auto bare = parse_plova_addr(",", 0);
  EXPECT_EQ(simple(left_of(bare->first)), SimpleAddr(LineAddr{0}));
  EXPECT_EQ(simple(right_of(bare->first)), SimpleAddr(EndAddr{}));
  auto minus = parse_addr_chain("-", 0);
  const auto& rel = std::get<AddrExpr::Rel>(minus->first.kind);
  EXPECT_EQ(simple(*rel.base), SimpleAddr(DotAddr{}));
  EXPECT_EQ(rel.offset, SimpleAddr(LineAddr{1}));
  // Blanks and tabs are skipped before an address but a line feed is not, so "\n1" holds none.
  EXPECT_FALSE(parse_plova_addr("", 0));
  EXPECT_FALSE(parse_plova_addr(" \tx", 0));
  EXPECT_FALSE(parse_plova_addr("\n1", 0));
}

TEST(Address, DelimitedText) {
  struct Case {
    std::string in;
    char delim;
    std::string text;
    size_t next;
    bool closed;
  } cases[] = {
      {"a\\/b/x", '/', "a/b", 5, true}, {"a\\.b/", '/', "a\\.b", 5, true}, {"ab\ncd/", '/', "ab", 2, false},
      {"ab", '/', "ab", 2, false},       {"ab\\", '/', "ab\\", 3, false},   {"a?b", '?', "a", 2, true},
  };
  // The backslash is dropped only before the delimiter. A line feed ends the scan unread and
  // unclosed, hence offset 2 for "ab\ncd/".
  for (const auto& c : cases) {
    Delimited d = scan_delimited(c.in, 0, c.delim);
    EXPECT_EQ(d.text, c.text) << c.in;
    EXPECT_EQ(d.next, c.next) << c.in;
    EXPECT_EQ(d.closed, c.closed) << c.in;
  }
}

TEST(Address, LineSpans) {
  // A span includes its line feed. A line past the last gives an empty range at the end of the
  // text.
  EXPECT_EQ(full_line_span("ab\ncd", 2), (Addr_range{3, 5}));
  EXPECT_EQ(full_line_span("ab\ncd", 3), (Addr_range{5, 5}));
  EXPECT_EQ(full_line_span("", 1), (Addr_range{0, 0}));
  EXPECT_EQ(full_line_span("\n\n", 2), (Addr_range{1, 2}));
  EXPECT_EQ(full_line_span("ab", -3), (Addr_range{0, 0}));
}

// A hostile address of any length parses, evaluates and is freed without deep recursion.
TEST(Address, VeryLongAddresses) {
  std::string text = "ab\ncd\nef\n";
  std::string chain = "1";
  for (int i = 0; i < 200000; ++i) chain += "+1-1";
  EXPECT_EQ(eval_addr(text, {0, 0}, chain), (Addr_range{0, 3}));
  std::string commas = "1";
  for (int i = 0; i < 200000; ++i) commas += i % 2 ? ",2" : ";1";
  EXPECT_EQ(eval_addr(text, {0, 0}, commas), (Addr_range{0, 6}));
  std::string regexes;
  for (int i = 0; i < 5000; ++i) regexes += "/d/,";
  // The first match is the d at 4, and the trailing comma extends the range to the end, 9.
  EXPECT_EQ(eval_addr(text, {0, 0}, regexes), (Addr_range{4, 9}));
}

TEST(Address, BudgetIsAnError) {
  std::string text(60, 'a');
  EXPECT_EQ(eval_addr(text, {0, 0}, "/(a*)*b/"), std::unexpected(std::string(regex_budget_message)));
  auto b = of_string(text);
  set_selection(b, 3, 4);
  // A failed look must leave the selection as it was.
  EXPECT_EQ(look(b, "/(a*)*b/"), std::unexpected(std::string(regex_budget_message)));
  EXPECT_EQ(selection_range(b), (Addr_range{3, 4}));
}

}  // namespace
