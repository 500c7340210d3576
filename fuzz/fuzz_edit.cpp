// Edit scripts, addresses and Look queries on arbitrary bytes: the input up to its first NUL is
// the script, the rest (at most 256 bytes) the buffer's text, whose first two bytes also place
// the selection. Nothing may crash or read outside the text; a failing script must leave the
// buffer exactly as it was, and a successful one must be undone by a single undo.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "mox_workspace/address.hpp"
#include "mox_workspace/edit_exec.hpp"
#include "mox_workspace/edit_parse.hpp"
#include "mox_workspace/kesti_text.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace kt = mox_workspace::Kesti_text;

namespace {

// Loops run their body once per match, and a body's address can widen the range back to the
// whole text, so nested loops multiply. Scripts that could run more statements than this are
// only parsed, to keep every input fast.
constexpr double max_runs = 2000;

double runs(const kt::EditStmt& st, double n) {
  return std::visit(
      [&](const auto& c) -> double {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, kt::EditCmd::LoopCmd>) return 1 + (n + 2) * runs(*c.body, n);
        if constexpr (std::is_same_v<T, kt::EditCmd::CondCmd>) return 1 + runs(*c.body, n);
        if constexpr (std::is_same_v<T, kt::EditCmd::GroupCmd>) {
          double sum = 1;
          for (const auto& s : c.statements) sum += runs(s, n);
          return sum;
        }
        return 1;
      },
      st.cmd.kind);
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view script = in.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  if (text.size() > 256) text = text.substr(0, 256);
  const int64_t n = static_cast<int64_t>(text.size());
  const int64_t a = n ? static_cast<unsigned char>(text[0]) % (n + 1) : 0;
  const int64_t c = n > 1 ? static_cast<unsigned char>(text[1]) % (n + 1) : 0;

  (void)kt::is_edit_script(script);
  if (auto r = kt::eval_addr(text, {std::min(a, c), std::max(a, c)}, script))
    check(r->first >= 0 && r->first <= r->second && r->second <= n);

  kt::TextBuffer look_buf = kt::of_string(std::string(text));
  kt::set_selection(look_buf, a, c);
  if (auto r = kt::look(look_buf, script)) check(r->first >= 0 && r->first <= r->second && r->second <= n);
  (void)kt::extract_span_or_token(look_buf, a, a, kt::Token_mode::Plumb);
  (void)kt::extract_span_or_token(look_buf, c, c, kt::Token_mode::Command);

  auto parsed = kt::parse_plova_script(mox_workspace::trim(script));
  if (!parsed) return 0;
  double total = 0;
  for (const auto& st : *parsed) total += runs(st, static_cast<double>(n));
  if (total > max_runs) return 0;

  kt::TextBuffer b = kt::of_string(std::string(text));
  kt::set_selection(b, a, c);
  const kt::TextBuffer before = b;
  auto r = kt::edit(b, script, "f");
  if (!r) {
    check(kt::to_string(b) == kt::to_string(before) && b.anchor == before.anchor && b.caret == before.caret &&
          b.undo == before.undo && b.rev == before.rev && b.dirty == before.dirty);
    return 0;
  }
  const int64_t len = kt::length(b);
  check(r->dot.first >= 0 && r->dot.first <= r->dot.second && r->dot.second <= len);
  if (kt::to_string(b) != text) {
    check(b.undo.size() == 1 && b.dirty);
    check(kt::undo(b) && kt::to_string(b) == text);
  }
  return 0;
}
