#include "mox_workspace/kesti_text.hpp"

#include "mox_workspace/int_literal.hpp"

#include <climits>
#include <vector>

namespace Kesti_text {

namespace {

bool is_trim(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trim(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim(s.back())) s.remove_suffix(1);
  return s;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// A line or column number: at least 1, and a number too large for an int counts as the largest.
std::optional<int> position_number(std::string_view s) {
  auto v = mox_workspace::parse_int_literal(s);
  if (!v) return std::nullopt;
  if (*v < 1) return 1;
  return *v > INT_MAX ? INT_MAX : int(*v);
}

std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string strip_trailing_punct(std::string_view s) {
  while (!s.empty() && std::string_view("\"'),;]}").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  while (!s.empty() && std::string_view("\"'([{").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return std::string(s);
}

std::string parse_tag_path(std::string_view tag) {
  std::string_view before = trim(tag.substr(0, tag.find('|')));
  return std::string(before.substr(0, before.find_first_of(" \t\n")));
}

bool has_win_drive_lead(std::string_view s) {
  if (s.size() < 2 || !is_letter(s[0]) || s[1] != ':') return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\';
}

std::pair<std::string, std::string> split_leading_host_or_drive(std::string_view s) {
  size_t k = s.find(':');
  if (k == std::string_view::npos) return {"", std::string(s)};
  std::string_view prefix = s.substr(0, k), rest = s.substr(k + 1);
  const bool rest_is_path =
      (!rest.empty() && (rest[0] == '/' || rest[0] == '\\' || rest[0] == '~')) || has_win_drive_lead(rest) ||
      (!rest.empty() && rest[0] == '.' && (rest.size() == 1 || rest[1] == '/' || rest[1] == '\\' || rest[1] == '.'));
  std::string lead;
  std::string tail;
  if (!prefix.empty() && prefix[0] == '@') {
    lead = std::string(prefix) + ":";
    tail = std::string(rest);
  } else if (prefix.empty()) {
    return {"", std::string(s)};
  } else if (prefix.size() == 1 && has_win_drive_lead(s)) {
    lead = std::string(prefix) + ":";
    tail = std::string(rest);
  } else if (rest_is_path && !has_any(prefix, "/\\.")) {
    lead = std::string(prefix) + ":";
    tail = std::string(rest);
  } else {
    return {"", std::string(s)};
  }
  if (!lead.empty() && has_win_drive_lead(tail)) {
    lead += tail.substr(0, 2);
    tail = tail.substr(2);
  }
  return {lead, tail};
}

Path_addr parse_path_addr(std::string_view s) {
  std::string_view t = trim(s);
  if (t.empty() || t.starts_with("ssh://") || t.starts_with("tcp://")) return {std::string(t), std::nullopt};
  if (t.front() == ':') return {"", std::string(t.substr(1))};
  auto [lead, rest] = split_leading_host_or_drive(t);
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return {lead + strip_trailing_punct(rest), std::nullopt};
  std::string path = rest.substr(0, colon), address = rest.substr(colon + 1);
  if (path.empty() || path == "local" || address.empty()) return {strip_trailing_punct(t), std::nullopt};
  if (std::string_view("#$./?").find(address[0]) != std::string_view::npos || (address[0] >= '0' && address[0] <= '9'))
    return {lead + path, address};
  return {strip_trailing_punct(t), std::nullopt};
}

Path_loc parse_path_loc(std::string_view s) {
  const std::string t = strip_trailing_punct(trim(s));
  if (t.starts_with("ssh://") || t.starts_with("tcp://")) return {t, 1, 1};
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (true) {
    size_t c = rest.find(':');
    parts.push_back(rest.substr(0, c));
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  if (parts.size() == 1) return {t, 1, 1};
  if (parts.size() == 2) {
    std::string_view p = parts[0];
    auto a = position_number(parts[1]);
    if (a && !p.empty() && p.front() != '@' && p != "local") return {std::string(p), *a, 1};
    return {t, 1, 1};
  }
  const size_t n = parts.size();
  auto a = position_number(parts[n - 1]);
  auto b = position_number(parts[n - 2]);
  std::string p = join(parts, n - 2);
  if (a && b && !p.empty()) return {p, *b, *a};
  std::string before = join(parts, n - 1);
  if (a && !before.empty()) return {before, *a, 1};
  return {t, 1, 1};
}

}  // namespace Kesti_text
