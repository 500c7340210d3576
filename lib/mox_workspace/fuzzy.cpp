// Fuzzy search over the viewers' titles and tags for the omni bar.

#include "mox_workspace/layout.hpp"

#include <algorithm>

namespace mox_workspace::Layout {

namespace {

constexpr int boundary_bonus = 15;  // the match starts the text or follows '/' or ' '
constexpr int inner_bonus = 5;
constexpr int run_bonus = 4;  // per byte already matched in the current run

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Greedy: each query byte takes the first fitting text byte; no better alignment is searched.
std::optional<int> fuzzy_score(std::string_view query, std::string_view text) {
  if (query.empty()) return 1;
  std::size_t qi = 0;
  int run = 0;
  int score = 0;
  for (std::size_t ti = 0; ti < text.size(); ++ti) {
    if (fold(text[ti]) == fold(query[qi])) {
      const bool boundary = ti == 0 || text[ti - 1] == '/' || text[ti - 1] == ' ';
      score += (boundary ? boundary_bonus : inner_bonus) + run_bonus * run;
      ++run;
      if (++qi == query.size()) return score;
    } else {
      run = 0;
    }
  }
  return std::nullopt;
}

std::vector<OmniHit> omni_search(const WorkspaceLayout& l, std::string_view query) {
  std::vector<OmniHit> hits;
  for (const auto& t : l.tracks) {
    for (const auto& e : t.viewers) {
      if (auto s = fuzzy_score(query, e.title + " " + e.tag)) hits.push_back({e.id, e.title, *s});
    }
  }
  std::ranges::stable_sort(hits, std::ranges::greater{}, &OmniHit::score);
  return hits;
}

}  // namespace mox_workspace::Layout
