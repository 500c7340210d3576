/*
 * Keeps a list of rules ordered by falling priority and finds which of them accept a token. A
 * published list is never changed in place: adding and removing build a new vector and swap the
 * shared pointer, so matching takes the pointer under the server lock and runs its regexes without
 * it. Functions ending in _locked expect the caller to hold that lock, as register_rule does.
 */
#include "mox_node_srv/janet_ctl/plumb_rules.hpp"

#include <algorithm>

#include "mox_node_srv/janet_ctl/ctl_server.hpp"
#include "mox_workspace/regex.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Janet_ctl {

void register_rule(JanetCtlServer& s, PlumbRule rule) {
  s.with_lock([&] { upsert_rule_locked(s, std::move(rule)); });
}

// A rule of the same name is left out of the copy and the new one goes to the back, so the stable
// sort places it behind others of equal priority: adding c at 5 to a at 5 and b at 1 gives a, c,
// b.
void upsert_rule_locked(JanetCtlServer& s, PlumbRule rule) {
  auto next = std::make_shared<std::vector<PlumbRule>>();
  next->reserve(s.rules->size() + 1);
  for (const auto& r : *s.rules)
    if (r.name != rule.name) next->push_back(r);
  next->push_back(std::move(rule));
  std::stable_sort(next->begin(), next->end(),
                   [](const PlumbRule& a, const PlumbRule& b) { return a.priority > b.priority; });
  s.rules = std::move(next);
}

bool remove_rule_locked(JanetCtlServer& s, std::string_view name) {
  auto next = std::make_shared<std::vector<PlumbRule>>();
  for (const auto& r : *s.rules)
    if (r.name != name) next->push_back(r);
  const bool removed = next->size() < s.rules->size();
  if (removed) s.rules = std::move(next);
  return removed;
}

std::optional<std::string> check_rule_pattern(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  // Matching against empty text is just a way to compile the pattern; finding no match is still a
  // pass.
  auto r = mox_workspace::Kesti_text::match_regex(pattern, "");
  if (!r) return std::string(invalid_plumb_regex_text) + r.error();
  return std::nullopt;
}

// An empty origin, prefix or pattern places no condition. Origin is sought in title or badge
// ignoring case, while prefix is case-sensitive. Pattern "([a-z]+):([0-9]+)" on "main:12" gives
// "main:12" with captures "main" and "12". A regex error counts as no match.
std::optional<std::pair<std::string, std::vector<std::string>>> rule_matches(std::string_view origin_title,
                                                                             std::string_view origin_badge,
                                                                             const PlumbRule& rule,
                                                                             std::string_view token) {
  using mox_workspace::contains_ci;
  if (!rule.origin.empty() && !(contains_ci(origin_title, rule.origin) || contains_ci(origin_badge, rule.origin)))
    return std::nullopt;
  if (!rule.prefix.empty() && !token.starts_with(rule.prefix)) return std::nullopt;
  if (rule.pattern.empty()) return std::pair{std::string(token), std::vector<std::string>{}};
  auto m = mox_workspace::Kesti_text::match_regex(rule.pattern, token);
  if (!m || !*m || (*m)->empty()) return std::nullopt;
  std::vector<std::string> groups = std::move(**m);
  std::string whole = std::move(groups.front());
  groups.erase(groups.begin());
  return std::pair{std::move(whole), std::move(groups)};
}

std::vector<PlumbMatch> match_plumb_rules(JanetCtlServer& s, std::string_view origin_title,
                                          std::string_view origin_badge, std::string_view token) {
  const auto snapshot = s.with_lock([&] { return s.rules; });
  std::vector<PlumbMatch> out;
  for (const auto& r : *snapshot)
    if (auto m = rule_matches(origin_title, origin_badge, r, token))
      out.push_back({r, std::move(m->first), std::move(m->second)});
  return out;
}

}  // namespace Janet_ctl
