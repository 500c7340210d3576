#pragma once
// The desktop session's entry point: settings, window, session state, UI socket and markers, then
// the frame loop until the desktop closes or a frame limit is reached. Teardown runs on every way out.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "mox_node_srv/facade/workspace_daemon_fwd.hpp"
#include "mox_platform/fiber.hpp"
#include "mox_platform/fiber_watch.hpp"
#include "mox_session/session_render.hpp"
#include "mox_session/session_state.hpp"

namespace Session_run {

// The event-loop clock: every sleep and yield of the frame loop and of the daemon-pump fiber goes
// through it, suspending only the fiber that waits.
struct Clock {
  std::function<Fiber::Task<void>(std::chrono::milliseconds)> sleep;
  std::function<Fiber::Task<void>()> yield;
  // A sleep that ends early once one of the descriptors can be read, true when they were watched
  // for the whole wait (Fiber::sleep_watching). Without it idle passes sleep plainly, and every
  // pass then reads each client's socket and asks the listening socket for connections.
  std::function<Fiber::Task<bool>(std::chrono::milliseconds, std::span<Fiber::Watched>)> sleep_watching;
  // Set when the three are the scheduler's own sleep, yield and watching sleep: the frame loop then
  // awaits those directly, and an idle pass makes no coroutine frame per wait.
  bool scheduler = false;
  // The scheduler's own timers and run queue.
  static Clock system();
};

// What draws one frame. It receives the state, window width and height, font scale, palette and the
// number of busy panels, and clears `needs_redraw`.
using Render_fn = std::function<void(Session_state::SessionState&, int w, int h, const Session_theme::FontScale&,
                                     const Session_theme::Palette&, int busy)>;
// Until the panel painters exist: clears the frame to the theme's background and presents it.
void clear_frame_renderer(Session_state::SessionState& st, int w, int h, const Session_theme::FontScale& fs,
                          const Session_theme::Palette& pal, int busy);

// The connected remote node as the session needs it.
struct Remote {
  std::string endpoint;  // written into .mox_remote
  std::string badge;     // "[endpoint · host]"
  // Handed to the workspace daemon as its primary host; none for a desktop that only shows it.
  std::shared_ptr<Mox_node_srv::Workspace_daemon::Node_link> client;
};

// Seams the later parts of the desktop plug into; the defaults run a plain local desktop.
struct Hooks {
  const Mox_native::Window_ops* ops = nullptr;  // null: the real window
  Render_fn render = Session_render::render_frame;
  Session_state::Settings_store settings;  // empty: the settings file
  std::function<std::vector<Session_state::FontFamily>()> discover_fonts;  // empty: the standard font roots
  // Start the workspace daemon once the UI socket listens; it carries out the words it subscribes to.
  bool workspace_daemon = true;
};

inline constexpr std::string_view window_title = "mox — Hollin Varnok/Kesti + Canvas Workspace";
inline constexpr int window_w = 1520;
inline constexpr int window_h = 900;
inline constexpr double viewport_w = 1520.0;
inline constexpr double viewport_h = 832.0;

// Runs the desktop on a fiber scheduler of its own on the calling thread (which must not already run
// one) and returns after teardown. An exception from the frame loop reaches the caller after teardown.
// `hooks` is a seam for tests and the renderer; the defaults are the real desktop.
std::expected<void, Mox_native::Open_error> run(const Clock& clock, std::optional<Session_state::Theme> theme,
                                                std::optional<std::string> startup_profile,
                                                std::optional<Remote> remote, const std::string& root, bool headless,
                                                std::optional<int> max_frames, const Hooks& hooks = {});

int tick_panels_and_animations(Session_state::SessionState& st, int window_w);

}  // namespace Session_run
