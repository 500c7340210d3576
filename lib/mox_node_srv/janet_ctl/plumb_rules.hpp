#pragma once
// The plumb rule table: registration by name, removal, listing in priority order and
// matching a plumbed token against every rule.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_proto/janet_ctl/wire.hpp"

namespace Janet_ctl {

class JanetCtlServer;
using Janet_ctl_wire::PlumbRule;

inline constexpr std::string_view invalid_plumb_regex_text = "invalid plumb regex: ";

struct PlumbMatch {
  PlumbRule rule;
  std::string matched;
  std::vector<std::string> captures;
};

void register_rule(JanetCtlServer& s, PlumbRule rule);
void upsert_rule_locked(JanetCtlServer& s, PlumbRule rule);
// True when a rule of that name was there.
bool remove_rule_locked(JanetCtlServer& s, std::string_view name);
// The message refusing a pattern that does not compile, or nothing.
std::optional<std::string> check_rule_pattern(std::string_view pattern);

std::optional<std::pair<std::string, std::vector<std::string>>> rule_matches(std::string_view origin_title,
                                                                             std::string_view origin_badge,
                                                                             const PlumbRule& rule,
                                                                             std::string_view token);
std::vector<PlumbMatch> match_plumb_rules(JanetCtlServer& s, std::string_view origin_title,
                                          std::string_view origin_badge, std::string_view token);

}  // namespace Janet_ctl
