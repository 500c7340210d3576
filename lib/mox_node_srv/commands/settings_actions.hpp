#pragma once
// The workspace actions the built-in panel scripts ask for by word (host operation 8): panels,
// documents, apps and games to open, hosts to connect, open, mark, upgrade, disconnect, forget and
// refresh, the theme, fonts, wrapping, the chord overlay, the default agent and profiles. Each
// runs on the daemon thread, in the order the requests came.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace Daemon_host_ops {
class DaemonHostOps;
}

namespace Settings_actions {

inline constexpr int prose_px = 17;
inline constexpr int mono_px = 14;
inline constexpr int min_prose_px = 11;
inline constexpr int min_mono_px = 10;
inline constexpr int font_delta_min = -5;
inline constexpr int font_delta_max = 20;
// Stepping down stops one short of the smallest delta an absolute size may reach.
inline constexpr int font_step_down_min = -4;
inline constexpr std::string_view pref_wrap_lines = "ui/wrap-lines";
inline constexpr std::string_view pref_chord_hud = "ui/show-chord-hud";

// The monospace size the desktop draws with at a delta: it grows by four fifths of the delta.
constexpr int mono_px_at(int delta) { return std::max(min_mono_px, mono_px + (4 * delta) / 5); }

// The 33 words, in the order of their table.
extern const std::array<std::string_view, 33> action_words;

// The font delta after the font-size argument b, from the delta d.
int next_font_delta(int d, std::string_view b);
// Whether the wrap argument turns wrapping on: every text but "false", "off" and "0" does.
bool wrap_on(std::string_view b);
// Whether the chord-hud argument shows the overlay: only "on", "true", "show" and "1" do.
bool chord_hud_on(std::string_view b);

// Performs the action word with its argument; an unknown word does nothing. Daemon thread.
void run_settings_action(Daemon_host_ops::DaemonHostOps& ops, std::string_view word, std::string_view arg);

}  // namespace Settings_actions
