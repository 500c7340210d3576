/*
 * Turns badge texts into kinds and back, answers per-kind questions from one table, and reads the
 * colour theme from a text or the environment. A text is trimmed and upper-cased by of_badge, and
 * row_of then finds the row that holds the kind's canonical text and flags. Kinds without a row
 * keep their own text and get fixed answers.
 */
#include "mox_node_srv/srv_common/badge.hpp"

#include <array>

#include "mox_node_srv/srv_common/text_util.hpp"

namespace Srv_common {

namespace {

struct Badge_row {
  Badge_kind kind;
  std::string_view canonical;
  bool live;
  bool default_wrap;
};

// The size is written out, so it must change with the rows: a larger number would leave blank rows
// at the end, and a smaller one does not compile. Canonical texts must be upper case, as of_badge
// compares them with upper-cased input.
constexpr std::array<Badge_row, 19> badge_rows{{
    {Badge_kind::Editor, "EDITOR", true, true},
    {Badge_kind::Notebook, "NOTEBOOK", true, true},
    {Badge_kind::Live, "LIVE", true, true},
    {Badge_kind::Janet, "JANET", true, true},
    {Badge_kind::Diagram, "DIAGRAM", false, true},
    {Badge_kind::Tree, "TREE", false, false},
    {Badge_kind::Output, "OUTPUT", false, true},
    {Badge_kind::Errors, "ERRORS", false, true},
    {Badge_kind::Ai_agent, "AI AGENT", false, true},
    {Badge_kind::Settings, "SETTINGS", false, false},
    {Badge_kind::Mux, "MUX", false, false},
    {Badge_kind::Atop, "ATOP", false, false},
    {Badge_kind::Keys, "KEYS", false, false},
    {Badge_kind::Apps, "APPS", false, false},
    {Badge_kind::Game, "GAME", false, true},
    {Badge_kind::Tracker, "TRACKER", false, true},
    {Badge_kind::Janet_ui, "JANET UI", false, true},
    {Badge_kind::Shm_client, "SHM CLIENT", false, true},
    {Badge_kind::Coach, "COACH", false, true},
}};

// Texts beyond the canonical ones that parse to a constant badge.
struct Alias {
  std::string_view text;
  Badge_kind kind;
};
constexpr std::array<Alias, 6> badge_aliases{{
    {"TEXT", Badge_kind::Editor},
    {"FILE", Badge_kind::Editor},
    {"", Badge_kind::Editor},
    {"DIR", Badge_kind::Tree},
    {"AGENT", Badge_kind::Ai_agent},
    {"AI AGENT", Badge_kind::Ai_agent},
}};

// Returns null for a kind without a row, such as Other, and callers must handle that.
const Badge_row* row_of(Badge_kind k) {
  for (const auto& r : badge_rows)
    if (r.kind == k) return &r;
  return nullptr;
}

}  // namespace

// Aliases are tried before canonical texts. " file " becomes "FILE" and gives Editor, while "my
// tool" gives Other holding "MY TOOL".
Badge of_badge(std::string_view text) {
  std::string up = detail::ascii_upper(detail::trim(text));
  for (const auto& a : badge_aliases)
    if (a.text == up) return Badge{a.kind, {}};
  for (const auto& r : badge_rows)
    if (r.canonical == up) return Badge{r.kind, {}};
  return Badge{Badge_kind::Other, std::move(up)};
}

// Aliases do not survive a round trip: "dir" parses to Tree and comes back as "TREE".
std::string to_badge(const Badge& b) {
  if (const Badge_row* r = row_of(b.kind)) return std::string(r->canonical);
  return b.other;
}

bool supports_live(const Badge& b) {
  const Badge_row* r = row_of(b.kind);
  return r && r->live;
}

bool allows_default_wrap(Panel_ipc::PanelMode mode, std::string_view badge_text) {
  if (mode == Panel_ipc::PanelMode::Dir) return false;
  const Badge_row* r = row_of(of_badge(badge_text).kind);
  // An unknown badge wraps, while "keys" follows its row and does not.
  return !r || r->default_wrap;
}

// Anything not listed as light gives Dark, misspellings included.
Theme parse_hollin_theme(std::string_view text) {
  std::string t = detail::ascii_lower(detail::trim(text));
  if (t == "light" || t == "white" || t == "g10" || t == "day") return Theme::Light;
  return Theme::Dark;
}

Theme default_hollin_theme() {
  auto v = detail::env("MOX_THEME");
  if (v && !detail::trim(*v).empty()) return parse_hollin_theme(*v);
  return Theme::Dark;
}

std::string_view theme_name(Theme t) { return t == Theme::Light ? "light" : "dark"; }

}  // namespace Srv_common
