/*
 * Reduces terminal output to plain lines, and writes and reads back the note about lines that were
 * not kept. plain_output_line first settles carriage returns and then copies byte by byte, jumping
 * over the sequences that dropped_sequence_len recognizes. The two note functions are inverses for
 * counts and job ids that are not negative.
 */
#include "mox_workspace/output_text.hpp"

#include <charconv>
#include <system_error>
#include <format>

namespace mox_workspace {

namespace {

constexpr char esc = '\x1b';
// Writer and parser share these pieces, so they change together: {3, 7} reads "[mox] 3 earlier
// line(s) of job #7 not kept".
constexpr std::string_view note_head = "[mox] ";
constexpr std::string_view note_mid = " earlier line(s) of job #";
constexpr std::string_view note_tail = " not kept";

// The length of a colour or erase-in-line sequence starting at s[0] == ESC, 0 for anything else.
std::size_t dropped_sequence_len(std::string_view s) {
  // The shortest sequence is ESC [ m. One cut off by the end of the line also yields 0 and is
  // kept.
  if (s.size() < 3 || s[1] != '[') return 0;
  std::size_t i = 2;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';' || s[i] == ':')) ++i;
  if (i < s.size() && (s[i] == 'm' || s[i] == 'K')) return i + 1;
  return 0;
}

std::optional<std::int64_t> whole_number(std::string_view s) {
  std::int64_t v = 0;
  // from_chars would accept a leading minus, so the first byte must be a digit. Trailing bytes and
  // overflow are refused below.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string plain_output_line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == esc)
      if (auto n = dropped_sequence_len(line.substr(i))) {
        i += n;
        continue;
      }
    out.push_back(line[i++]);
  }
  return out;
}

std::string earlier_lines_note(Earlier_lines n) {
  return std::format("{}{}{}{}{}", note_head, n.lines, note_mid, n.job_id, note_tail);
}

std::optional<Earlier_lines> parse_earlier_lines_note(std::string_view line) {
  if (!line.starts_with(note_head) || !line.ends_with(note_tail)) return std::nullopt;
  line.remove_prefix(note_head.size());
  line.remove_suffix(note_tail.size());
  auto mid = line.find(note_mid);
  if (mid == std::string_view::npos) return std::nullopt;
  auto lines = whole_number(line.substr(0, mid));
  auto job = whole_number(line.substr(mid + note_mid.size()));
  if (!lines || !job) return std::nullopt;
  return Earlier_lines{*lines, *job};
}

}  // namespace mox_workspace
