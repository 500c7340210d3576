#include "mox_workspace/edit_exec.hpp"

#include <algorithm>
#include <format>
#include <optional>

#include "mox_workspace/persistent_text.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace mox_workspace::Kesti_text {

namespace {

using Status = std::expected<void, std::string>;

// State of one edit call.
struct Run {
  // The current text: the buffer's own until a statement changes it, then `owned`.
  std::string_view text;
  std::string owned;
  Addr_range dot;
  std::string report;
  int64_t changes = 0;
  std::string_view name;
};

// The changes of one top-level statement, each replacing start..end of its snapshot, applied as
// they are made: the new text is built in one pass, with no record kept per change (a large text
// has as many matches as it has lines). Each change must start at or after the end of the one
// before it; a change out of that order spoils the statement, which fails once it has run.
class Change_builder {
 public:
  explicit Change_builder(std::string_view T) : T_(T) {}

  void replace(int64_t s, int64_t e, std::string_view text) {
    if (!open(s, e)) return;
    out_ += text;
    close(e);
  }

  // A replacement built from the snapshot by fill, which appends it to the string it is handed.
  template <class Fill>
  void replace_built(int64_t s, int64_t e, Fill&& fill) {
    if (!open(s, e)) return;
    fill(out_);
    close(e);
  }

  int64_t count() const { return count_; }
  bool in_order() const { return in_order_; }
  // The new text and the span of the changes in it; the builder is spent.
  std::string finish(int64_t& first, int64_t& last) {
    out_.append(T_.substr(static_cast<size_t>(from_)));
    // A text that grew past its first reservation may hold up to twice its size.
    if (out_.capacity() - out_.size() > out_.size() / 8 + 4096) out_.shrink_to_fit();
    first = first_;
    last = last_;
    return std::move(out_);
  }

 private:
  bool open(int64_t s, int64_t e) {
    if (!in_order_) return false;
    if (s < from_ || e < s) {
      in_order_ = false;
      return false;
    }
    if (count_ == 0) out_.reserve(T_.size());
    out_.append(T_.substr(static_cast<size_t>(from_), static_cast<size_t>(s - from_)));
    if (count_ == 0) first_ = static_cast<int64_t>(out_.size());
    return true;
  }
  void close(int64_t e) {
    last_ = static_cast<int64_t>(out_.size());
    from_ = e;
    ++count_;
  }

  std::string_view T_;
  std::string out_;
  int64_t from_ = 0;
  int64_t count_ = 0;
  int64_t first_ = 0, last_ = 0;
  bool in_order_ = true;
};

// State of one top-level statement: every address and search reads the snapshot T.
struct Top {
  std::string_view T;
  Change_builder changes;
  std::optional<Addr_range> pending;
  // Built on the first `=`, so that `=` inside a loop does not rescan T from its start each time.
  std::optional<std::vector<int64_t>> line_starts;
};

bool is_whole_by_default(const EditCmd& c) {
  return std::holds_alternative<EditCmd::SubCmd>(c.kind) || std::holds_alternative<EditCmd::LoopCmd>(c.kind) ||
         std::holds_alternative<EditCmd::CondCmd>(c.kind);
}

// Before, between and after the matches, empty gaps included.
std::vector<Addr_range> gaps(const std::vector<Regex_match>& matches, Addr_range r) {
  std::vector<Addr_range> out;
  out.reserve(matches.size() + 1);
  int64_t from = r.first;
  for (const auto& m : matches) {
    out.emplace_back(from, m.start);
    from = m.end;
  }
  out.emplace_back(from, r.second);
  return out;
}

class Interp {
 public:
  Interp(Run& run, Top& top) : run_(run), top_(top) {}

  Status exec_stmt(const EditStmt& st, bool at_top, Addr_range dot) {
    Addr_range r = dot;
    if (st.address) {
      auto a = eval_plova_addr(top_.T, dot, *st.address);
      if (!a) return std::unexpected(std::move(a.error()));
      r = *a;
    } else if (default_whole_when_empty(st, at_top, dot)) {
      r = {0, static_cast<int64_t>(top_.T.size())};
    }
    return exec_cmd(st.cmd, r);
  }

 private:
  Run& run_;
  Top& top_;

  static bool default_whole_when_empty(const EditStmt& st, bool at_top, Addr_range dot) {
    return at_top && dot.first == dot.second && is_whole_by_default(st.cmd);
  }

  std::string_view slice(Addr_range r) const {
    return top_.T.substr(static_cast<size_t>(r.first), static_cast<size_t>(r.second - r.first));
  }

  void change(int64_t s, int64_t e, std::string_view text) { top_.changes.replace(s, e, text); }

  Status iter_spans(const EditStmt& body, const std::vector<Addr_range>& spans) {
    for (const auto& sp : spans) {
      if (auto st = exec_stmt(body, false, sp); !st) return st;
    }
    return {};
  }

  void iter_subs(const EditCmd::SubCmd& sub, Addr_range r) {
    // Most replacements are plain text: only `&` and backslash escapes need the match.
    const bool plain = sub.replacement.find_first_of("&\\") == std::string::npos;
    const std::string_view repl = sub.replacement;
    auto one = [&](const Regex_match& m) {
      if (plain) {
        change(m.start, m.end, repl);
        return;
      }
      top_.changes.replace_built(m.start, m.end, [&](std::string& out) {
        append_plova_repl(out, top_.T, m.start, m.end, m.captures, repl);
      });
    };
    int64_t seen = 0;
    for_each_re_match(sub.pattern, top_.T, r.first, r.second, [&](Regex_match&& m) {
      ++seen;
      if (sub.global || seen == sub.count) one(m);
    });
  }

  void report_eq(bool offsets, Addr_range r) {
    std::string prefix = run_.name.empty() ? std::string() : std::string(run_.name) + ":";
    const auto [s, e] = r;
    if (offsets) {
      run_.report += s == e ? std::format("{}#{}\n", prefix, s) : std::format("{}#{},#{}\n", prefix, s, e);
      return;
    }
    if (!top_.line_starts) top_.line_starts = build_line_starts(top_.T);
    int64_t l1 = line_index_for_pos(*top_.line_starts, s) + 1;
    int64_t last = e > s && top_.T[static_cast<size_t>(e - 1)] == '\n' ? e - 1 : e;
    int64_t l2 = line_index_for_pos(*top_.line_starts, last) + 1;
    run_.report += l1 == l2 ? std::format("{}{} (#{})\n", prefix, l1, s)
                            : std::format("{}{},{} (#{},#{})\n", prefix, l1, l2, s, e);
  }

  Status exec_cmd(const EditCmd& cmd, Addr_range r) {
    const auto [s, e] = r;
    return std::visit(
        [&](const auto& c) -> Status {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, EditCmd::SetDot>) {
            top_.pending = r;
          } else if constexpr (std::is_same_v<T, EditCmd::PrintCmd>) {
            std::string_view t = slice(r);
            run_.report += t;
            if (t.empty() || t.back() != '\n') run_.report += '\n';
            top_.pending = r;
          } else if constexpr (std::is_same_v<T, EditCmd::DeleteCmd>) {
            change(s, e, {});
          } else if constexpr (std::is_same_v<T, EditCmd::ChangeCmd>) {
            change(s, e, c.text);
          } else if constexpr (std::is_same_v<T, EditCmd::InsertCmd>) {
            change(s, s, c.text);
          } else if constexpr (std::is_same_v<T, EditCmd::AppendCmd>) {
            change(e, e, c.text);
          } else if constexpr (std::is_same_v<T, EditCmd::SubCmd>) {
            iter_subs(c, r);
          } else if constexpr (std::is_same_v<T, EditCmd::LoopCmd>) {
            if (c.complement) return iter_spans(*c.body, gaps(all_re_matches(c.pattern, top_.T, s, e), r));
            // Each match is served as it is found; after a failure the rest of the range is still
            // searched, so that a search over its budget is reported as before.
            Status done{};
            for_each_re_match(c.pattern, top_.T, s, e, [&](Regex_match&& m) {
              if (done) done = exec_stmt(*c.body, false, {m.start, m.end});
            });
            return done;
          } else if constexpr (std::is_same_v<T, EditCmd::CondCmd>) {
            bool found = search_re_forward(c.pattern, top_.T, s, e).has_value();
            if (found != c.negate) return exec_stmt(*c.body, false, r);
          } else if constexpr (std::is_same_v<T, EditCmd::GroupCmd>) {
            for (const auto& st : c.statements) {
              if (auto done = exec_stmt(st, false, r); !done) return done;
            }
          } else if constexpr (std::is_same_v<T, EditCmd::EqCmd>) {
            report_eq(c.offsets, r);
            top_.pending = r;
          }
          return {};
        },
        cmd.kind);
  }
};

Status run_one_top(Run& run, const EditStmt& st) {
  Top top{run.text, Change_builder(run.text), std::nullopt, std::nullopt};
  Interp interp(run, top);
  if (auto done = interp.exec_stmt(st, true, run.dot); !done) return done;
  if (!top.changes.in_order()) return std::unexpected(std::string(edit_sequence_message));
  if (top.changes.count() == 0) {
    if (top.pending) run.dot = *top.pending;
    return {};
  }
  int64_t first = 0, last = 0;
  run.changes += top.changes.count();
  run.owned = top.changes.finish(first, last);
  run.text = run.owned;
  run.dot = {first, last};
  return {};
}

Status run_all(Run& run, const std::vector<EditStmt>& stmts) {
  for (const auto& st : stmts) {
    if (auto done = run_one_top(run, st); !done) return done;
  }
  return {};
}

}  // namespace

std::string expand_plova_repl(std::string_view text, int64_t start, int64_t end,
                              const std::vector<Regex_capture>& captures, std::string_view replacement) {
  std::string out;
  out.reserve(replacement.size() + static_cast<size_t>(end - start));
  append_plova_repl(out, text, start, end, captures, replacement);
  return out;
}

void append_plova_repl(std::string& out, std::string_view text, int64_t start, int64_t end,
                       const std::vector<Regex_capture>& captures, std::string_view replacement) {
  auto span = [&](int64_t a, int64_t b) { return text.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)); };
  for (size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c == '&') {
      out += span(start, end);
      continue;
    }
    if (c != '\\' || i + 1 == replacement.size()) {
      out += c;
      continue;
    }
    const char d = replacement[++i];
    if (d >= '0' && d <= '9') {
      if (d == '0') {
        out += span(start, end);
      } else {
        for (const auto& cap : captures) {
          if (cap.group == d - '0') {
            out += span(cap.start, cap.end);
            break;
          }
        }
      }
      continue;
    }
    out += d == 'n' ? '\n' : d == 'r' ? '\r' : d == 't' ? '\t' : d;
  }
}

std::expected<Edit_result, std::string> edit(TextBuffer& b, std::string_view script, std::string_view name) {
  const std::string trimmed = strip_cr(trim(script));
  auto stmts = parse_plova_script(trimmed);
  if (!stmts) return std::unexpected(std::move(stmts.error()));
  const std::string& old_text = to_string(b);
  Run run{old_text, {}, selection_range(b), {}, 0, name};
  run.report.reserve(64);
  const int64_t anchor_before = b.anchor, caret_before = b.caret;
  try {
    if (auto done = run_all(run, *stmts); !done) return std::unexpected(std::move(done.error()));
  } catch (const Regex_budget_exceeded&) {
    return std::unexpected(std::string(regex_budget_message));
  }
  const int64_t len = static_cast<int64_t>(run.text.size());
  const int64_t d0 = clamp(0, run.dot.first, len), d1 = clamp(0, run.dot.second, len);
  if (run.text.data() != old_text.data() && run.text != old_text) {
    // The buffer's text is replaced below: its storage can go into the undo entry, and the new
    // text's storage becomes the table's without a copy.
    std::string old_storage = b.text_rev == b.rev ? std::move(b.text_cache) : b.table.release();
    std::string().swap(b.text_cache);
    String_delta delta = compute_string_delta_moving(std::move(old_storage), run.text);
    record_delta(b, delta.pos, std::move(delta.removed), delta.inserted_len, anchor_before, caret_before, d0, d1);
    b.table = Piece_table::of_string(std::move(run.owned));
    b.rev += 1;
    b.dirty = true;
  }
  b.anchor = d0;
  b.caret = d1;
  return Edit_result{run.changes, std::move(run.report), {d0, d1}};
}

std::string edit_moved_status(std::string_view text, std::string_view script, Addr_range dot) {
  const int64_t line = pos_to_line_col(text, std::min(dot.first, dot.second)).first + 1;
  const std::string_view s = trim(script);
  if (auto asked = read_digits(s, 0); asked && asked->second == s.size()) {
    const auto feeds = static_cast<int64_t>(std::ranges::count(text, '\n'));
    const int64_t lines = feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
    if (asked->first > lines)
      return std::format("Edit → end of the text: line {} is past its last line ({})", asked->first, lines);
  }
  return std::format("Edit → line {}", line);
}

}  // namespace mox_workspace::Kesti_text
