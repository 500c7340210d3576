#include "mox_session/session_run.hpp"

#include "mox_node_srv/facade/badge.hpp"
#include "mox_node_srv/facade/workspace_daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

#include "mox_native_core/mox_local_ipc.hpp"
#include "mox_native_core/shm_chan.hpp"
#include "mox_proto/panel_ipc/canvas_bin.hpp"
#include "mox_session/session_commands.hpp"
#include "mox_session/session_input.hpp"
#include "mox_session/session_ipc.hpp"
#include "mox_workspace/canvas_text.hpp"

namespace Session_run {

using namespace Session_state;
namespace kt = mox_workspace::Kesti_text;

namespace {

constexpr double edge_scroll_px = 14.0;
constexpr int edge_zone_px = 48;
// Selection edge autoscroll: the pointer within this many pixels of a body's top or bottom edge
// scrolls it, faster the further out it is.
constexpr int autoscroll_margin_px = 8;
constexpr double autoscroll_lines_per_px = 0.24, autoscroll_max_speed = 28.0, autoscroll_base_speed = 5.0;
constexpr double camera_glide_step = 0.016;
constexpr double anim_lo = 0.005, anim_hi = 0.995;
constexpr std::int64_t widget_prune_every = 180;
constexpr std::int64_t widget_stale_frames = 240;
constexpr int daemon_seed_polls = 500;
// Only a daemon that hangs before it subscribes takes this long; until then a word sent to the
// desktop would reach no one.
constexpr auto daemon_subscribe_wait = std::chrono::seconds(60);

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// A headless desktop has no window system to turn SIGTERM and SIGINT into a quit, as SDL does for a
// window: the signal only raises this flag, and the frame loop ends the way Quit does.
std::atomic<int> g_quit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_quit_signal(int sig) { g_quit_signal.store(sig); }

class Quit_on_signals {
 public:
  Quit_on_signals() {
    g_quit_signal.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &sa, &old_[i]);
  }
  Quit_on_signals(const Quit_on_signals&) = delete;
  Quit_on_signals& operator=(const Quit_on_signals&) = delete;
  ~Quit_on_signals() {
    for (size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &old_[i], nullptr);
  }

 private:
  static constexpr int signals_[] = {SIGTERM, SIGINT};
  struct sigaction old_[std::size(signals_)] {};
};

bool is_dir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool all_quick_cells(const std::vector<mox_workspace::NotebookCell>& cells) {
  if (cells.empty()) return false;
  for (const auto& c : cells)
    if (c.lang != "canvas" && c.lang != "plot" && c.lang != "bitmap") return false;
  return true;
}

void tick_live(SessionState& st, Viewer_id v, Pane& p) {
  std::int64_t rev = kt::rev(p.body);
  if (!p.live || p.busy || rev == p.live_rev || !has_subscribed_client(st)) return;
  st.needs_redraw = true;
  auto cells = mox_workspace::Cells::parse_cells(kt::to_string(p.body));
  std::int64_t debounce = all_quick_cells(cells) ? 2 : 10;
  if (st.frame_no - p.changed_frame + 1 >= debounce) {
    p.live_rev = rev;
    broadcast_event(st, Panel_ipc::msg::Exec_event{static_cast<std::int64_t>(v), "LiveRun", "", "", 0, 0});
  }
}

void tick_shm(SessionState& st, Pane& p) {
  if (!p.shm) return;
  auto frame = Mox_native_core::Shm_chan::acquire(*p.shm);
  if (!frame) return;
  st.needs_redraw = true;
  std::uint64_t seq = Mox_native_core::Shm_chan::last_seen_seq(*p.shm);
  std::optional<mox_workspace::Canvas> canvas = Panel_ipc::decode_canvas_bin(frame->payload);
  if (!canvas) {
    auto stream = mox_workspace::canvas::decode_canvas_stream(frame->payload);
    if (!stream.canvases.empty()) canvas = stream.canvases.front();
  }
  if (canvas) {
    p.shm_frame = std::move(*canvas);
    p.shm_seq = seq;
  }
}

bool animating(const SessionState& st) {
  auto moving = [](double v) { return v > anim_lo && v < anim_hi; };
  for (const auto& [k, v] : st.frame.hover_anims)
    if (moving(v)) return true;
  if (st.frame.widget_anims.any([&](const Session_canvas::WidgetAnim& a) {
        return a.seen >= st.frame_no - 2 &&
               (a.pulse > anim_lo || moving(a.hover) || moving(a.press) || moving(a.state));
      }))
    return true;
  for (const auto& [k, o] : st.frame.overlays)
    if (moving(o.t)) return true;
  return false;
}

struct Window_closer {
  SessionState& st;
  ~Window_closer() {
    shutdown_runtime(st);
    if (st.ops->close_window) st.ops->close_window(st.win);
  }
};

Session_theme::Theme palette_theme(Theme t) {
  return t == Theme::Light ? Session_theme::Theme::Light : Session_theme::Theme::Dark;
}

}  // namespace

Clock Clock::system() {
  return Clock{[](std::chrono::milliseconds d) -> Fiber::Task<void> { co_await Fiber::sleep(d); },
               []() -> Fiber::Task<void> { co_await Fiber::yield(); },
               [](std::chrono::milliseconds d, std::span<Fiber::Watched> fds) -> Fiber::Task<bool> {
                 co_return co_await Fiber::sleep_watching(d, fds);
               },
               true};
}

void clear_frame_renderer(SessionState& st, int, int, const Session_theme::FontScale&,
                          const Session_theme::Palette& pal, int) {
  if (st.ops->clear) st.ops->clear(st.win, pal[Session_theme::Token::bg_app] & 0xffffff);
  if (st.ops->present) st.ops->present(st.win);
  st.needs_redraw = false;
}

namespace {

// A button-1 sweep held above or below its body scrolls the body; the next frame carries the sweep to
// the text then under the pointer.
void tick_edge_autoscroll(SessionState& st) {
  if (!st.sweep_region || !(st.body_button_down & 1)) return;
  const auto& r = *st.sweep_region;
  if (!std::holds_alternative<Session_state::BodyOf>(r.owner) || !Session_input::region_alive(st, r)) return;
  const int y = st.mouse_y;
  int d = 0, dir = 0;
  if (y < r.y + autoscroll_margin_px) d = r.y + autoscroll_margin_px - y, dir = -1;
  else if (y > r.y + r.h - autoscroll_margin_px) d = y - (r.y + r.h - autoscroll_margin_px), dir = 1;
  if (d == 0) {
    st.autoscroll_acc = 0.0;
    return;
  }
  st.needs_redraw = true;
  const double speed = std::min(autoscroll_lines_per_px * d, autoscroll_max_speed);
  st.autoscroll_acc += (speed + autoscroll_base_speed) * st.frame_dt;
  const auto n = static_cast<std::int64_t>(st.autoscroll_acc);
  if (n < 1) return;
  st.autoscroll_acc -= double(n);
  auto& body = *r.buffer;
  const std::int64_t last = std::max<std::int64_t>(kt::line_count(body) - 1, 0);
  const std::int64_t from = kt::scroll_line(body);
  const std::int64_t to = std::clamp<std::int64_t>(from + dir * n, 0, last);
  if (to == from) return;
  kt::set_scroll_line(body, to);
  st.autoscrolled = true;
}

}  // namespace

namespace {

// The layout lets the camera go on until the strip has left the view; the desktop stops it where
// the strip's end meets the window's right edge (at 0 when the columns fit), so a column closed
// at the end, a pan past the last column or a wider window never leaves a panel cut off at the
// left beside empty space.
void keep_strip_in_view(SessionState& st) {
  const double end = std::max(0.0, Layout::strip_content_width(st.ws) - st.ws.viewport_w);
  if (st.ws.camera.target_x > end) step_ws(st, Layout::Action::Pan_camera{end - st.ws.camera.target_x});
}

}  // namespace

int tick_panels_and_animations(SessionState& st, int window_w) {
  int busy = 0;
  for (auto& [v, p] : st.panes) {
    if (p.busy) {
      busy += 1;
      st.needs_redraw = true;
    }
    if (std::int64_t rev = kt::rev(p.body); rev != p.seen_rev) {
      p.seen_rev = rev;
      p.changed_frame = st.frame_no;
      st.needs_redraw = true;
    }
    tick_live(st, v, p);
    tick_shm(st, p);
  }
  if (auto* d = st.panel_drag ? std::get_if<drag::Box_drag>(&*st.panel_drag) : nullptr) {
    st.needs_redraw = true;
    if (d->moved && st.mouse_x < edge_zone_px)
      step_ws(st, Layout::Action::Pan_camera{-edge_scroll_px});
    else if (d->moved && st.mouse_x > window_w - edge_zone_px)
      step_ws(st, Layout::Action::Pan_camera{edge_scroll_px});
  } else if (!st.panel_drag) {
    tick_edge_autoscroll(st);
  }
  keep_strip_in_view(st);
  const auto& cam = st.ws.camera;
  if (std::abs(cam.target_x - cam.x) > 0.25 || std::abs(cam.velocity) > 0.25) {
    step_ws(st, Layout::Action::Tick_camera{camera_glide_step});
    st.needs_redraw = true;
  }
  if (st.sticky_overlay) st.needs_redraw = true;
  if (!st.needs_redraw && animating(st)) st.needs_redraw = true;
  double now = now_s();
  st.frame_dt = std::clamp(now - st.last_tick, 0.004, 0.05);
  st.last_tick = now;
  if (st.frame_no % widget_prune_every == 0) st.frame.widget_anims.drop_unseen(st.frame_no, widget_stale_frames);
  return busy;
}

namespace {

// Font scale and palette change only with a command or request between passes: an idle pass
// reuses the last ones.
struct Frame_style {
  std::optional<std::tuple<int, Theme, std::vector<std::pair<std::string, Session_theme::Colour>>>> key;
  Session_theme::FontScale fs{};
  Session_theme::Palette pal{};
  void refresh(const SessionState& st) {
    if (key && std::get<0>(*key) == st.font_delta && std::get<1>(*key) == st.theme &&
        std::get<2>(*key) == st.palette_overrides)
      return;
    fs = font_scale_of(st, st.font_delta);
    pal = Session_theme::apply_palette_overrides(Session_theme::palette_of(palette_theme(st.theme)),
                                                 st.palette_overrides);
    key.emplace(st.font_delta, st.theme, st.palette_overrides);
  }
};

// A reply larger than a peer's socket takes one pass for each socketful: the peer is reading it,
// so the next pass comes sooner, as soon as the socket has room again (sleep_watching_ipc). So it
// does after a pass that answered a request: a word of the workspace daemon is a run of calls,
// each sent once the last one's reply is in.
bool output_pending(const SessionState& st) {
  return std::ranges::any_of(st.peers, [](const IpcPeer& p) { return !p.dropped && !p.out_queue.empty(); });
}

// An idle pass's sleep ends as soon as a client writes or connects, or the socket of one with
// output still queued takes more, so that a request to an idle desktop is served at once and a
// large reply goes out at the pace its reader takes it; and since the wait watched every socket,
// the next pass reads only those that have something. After a drawn frame the sleep runs its full
// length, which keeps drawing at its pace however fast requests come. `watch_ipc` lists the
// sockets before the wait, `note_idle_ipc` marks those the wait found idle.
// `listener_fd` is the listening socket's, taken once: it stays until the teardown drops the listener.
std::size_t watch_ipc(const SessionState& st, int listener_fd, std::vector<Fiber::Watched>& fds) {
  fds.clear();
  if (st.ipc_listener && listener_fd >= 0) fds.push_back({listener_fd});
  for (const IpcPeer& p : st.peers)
    fds.push_back({.fd = mox_ipc_conn_fd(p.conn.raw()), .writable = !p.out_queue.empty(), .key = p.serial});
  return st.peers.size();
}

void note_idle_ipc(SessionState& st, const std::vector<Fiber::Watched>& fds, std::size_t peers, bool watched) {
  if (!watched || st.peers.size() != peers) return;
  std::size_t i = 0;
  if (fds.size() > peers) st.listener_idle = !fds[i++].ready;  // the listener comes first
  for (IpcPeer& p : st.peers) {
    const Fiber::Watched& f = fds[i++];
    p.input_idle = f.fd >= 0 && !f.ready;
  }
}

Fiber::Task<void> frame_loop(SessionState& st, const Clock& clock, const Mox_native::Window_ops& ops,
                             const Hooks& hooks, bool headless, std::optional<int> max_frames) {
  Frame_style style;
  std::vector<Fiber::Watched> watched;
  const int listener_fd = st.ipc_listener ? Mox_native_core::Ipc::server_fd(st.ipc_listener->first) : -1;
  for (;;) {
    if (g_quit_signal.load() != 0) st.running = false;
    if (!st.running || (max_frames && st.frame_no >= *max_frames)) break;
    st.frame_no += 1;
    auto [w, h] = ops.window_size(st.win);
    style.refresh(st);
    const auto& fs = style.fs;
    const auto& pal = style.pal;
    const bool answered = Session_ipc::pump_ipc(st);
    // Pumped with each pass rather than on a timer of its own, which would wake an idle desktop
    // between its passes for nothing.
    if (st.daemon) Mox_node_srv::Workspace_daemon::pump_workspace_daemon(*st.daemon);
    if (clock.scheduler) co_await Fiber::yield();
    else co_await clock.yield();
    int busy = tick_panels_and_animations(st, w);
    // While the GPU still draws the last frame a new one waits, as it would for a display: the
    // changes made meanwhile go into one frame, and requests go on being answered.
    bool drawn = st.needs_redraw && !(ops.frame_pending && ops.frame_pending(st.win));
    if (drawn) hooks.render(st, w, h, fs, pal, busy);
    Session_input::drain_events(st, w, h, fs, st.ws.camera.zoom);
    using std::chrono::milliseconds;
    const bool conversing = answered || output_pending(st);
    if (!headless && drawn) {
      if (clock.scheduler) co_await Fiber::yield();
      else co_await clock.yield();
      continue;
    }
    const milliseconds pause = !headless ? milliseconds(conversing ? 1 : 8)
                               : max_frames ? milliseconds(drawn ? 1 : 2)
                                            : milliseconds(conversing ? 1 : 4);
    if (!drawn && clock.sleep_watching) {
      const std::size_t peers = watch_ipc(st, listener_fd, watched);
      const bool all_watched = clock.scheduler ? co_await Fiber::sleep_watching(pause, watched)
                                               : co_await clock.sleep_watching(pause, watched);
      note_idle_ipc(st, watched, peers, all_watched);
    } else if (clock.scheduler) {
      co_await Fiber::sleep(pause);
    } else {
      co_await clock.sleep(pause);
    }
  }
  shutdown_runtime(st);
}

Fiber::Task<std::expected<void, Mox_native::Open_error>> run_desktop(
    const Clock& clock, std::optional<Theme> theme, std::optional<Remote> remote, const std::string& root,
    bool headless, std::optional<int> max_frames, const Hooks& hooks,
    const std::optional<std::string>& startup_profile) {
  const Mox_native::Window_ops& ops = hooks.ops ? *hooks.ops : Mox_native::native_ops();
  Settings_store store = hooks.settings.load ? hooks.settings : workspace_cfg_store();
  Settings settings = store.load();

  std::string title(window_title);
  if (remote) title += " " + remote->badge;
  auto win = ops.open_window(title, window_w, window_h, headless);
  if (!win) co_return std::unexpected(win.error());

  auto layout = Layout::create(viewport_w, viewport_h);
  if (!layout) {
    ops.close_window(*win);
    throw std::invalid_argument("result is Error _");
  }

  SessionState st;
  st.ops = &ops;
  st.win = *win;
  Window_closer closer{st};
  st.headless = headless;
  st.root = root;
  st.ipc_listener = Mox_native_core::Ipc::listen();
  if (is_dir(root)) {
    st.sock_marker = (std::filesystem::path(root) / ".mox_sock").string();
    if (remote) st.remote_marker = (std::filesystem::path(root) / ".mox_remote").string();
  }
  if (remote) {
    st.remote_endpoint = remote->endpoint;
    st.host_label = remote->badge;
    st.node_id = 2;
  }
  // Used by waits that run outside the fibers as well (the teardown's), so it blocks the thread.
  st.sleep_2ms = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  st.settings_store = store;
  st.discover_fonts = hooks.discover_fonts;
  st.theme = theme ? *theme : settings.theme.value_or(Mox_node_srv::default_hollin_theme());
  st.font_delta = std::clamp(settings.font_delta, Session_theme::font_step_min, Session_theme::font_step_max);
  st.mono_family = settings.mono_family;
  st.prose_family = settings.prose_family;
  st.sans_family = settings.sans_family;
  auto pref = [&](const char* k) { auto it = settings.user.find(k); return it == settings.user.end() ? std::string() : it->second; };
  st.wrap_default = pref("ui/wrap-lines") != "false";
  st.show_chord_hud = pref("ui/show-chord-hud") == "true";
  st.hostname = host_name();
  st.ws = *layout;
  st.root_tag = kt::of_string(std::string(root_tag_text), false, true);
  if (st.ipc_listener) {
    st.status = "ready · $MOX_SOCK=" + st.ipc_listener->second;
    // Programs started from the desktop find it through the environment.
    setenv("MOX_SOCK", st.ipc_listener->second.c_str(), 1);
  } else {
    st.status = "ready · local IPC unavailable";
  }
  st.last_tick = now_s();

  apply_configured_fonts(st, true, settings);
  if (const char* fp = std::getenv("MOX_FONT_PATH"); fp && *fp) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(fp, ec)) ops.load_font_file(st.win, Mox_native::FontSlot::SERIF, fp);
  }
  st.exec_hook = [&st](std::optional<Viewer_id> v, std::string_view word, Panel_ipc::WordOrigin origin) {
    Session_commands::execute_cmd(st, v, word, std::nullopt, origin);
  };

  // Installed before the markers go out: whoever finds a marker may signal the desktop at once,
  // and that signal must reach the teardown, not the default action.
  std::optional<Quit_on_signals> quit_on_signals;
  if (headless) quit_on_signals.emplace();

  Session_ipc::pump_ipc(st);
  if (st.ipc_listener && hooks.workspace_daemon) {
    st.daemon = Mox_node_srv::Workspace_daemon::start_workspace_daemon(Mox_node_srv::Workspace_daemon::Start_options{
        .theme = st.theme, .startup_profile = startup_profile, .ui_addr = st.ipc_listener->second, .root = root,
        .primary_remote = remote ? remote->client : nullptr});
    // The daemon subscribes over the socket this thread serves: serve it until it has seeded.
    // The markers tell programs that their words reach it, so a daemon slow to subscribe (a
    // loaded machine) is waited for; a profile it loads after that is not.
    const auto subscribe_by = std::chrono::steady_clock::now() + daemon_subscribe_wait;
    for (int i = 0; !Mox_node_srv::Workspace_daemon::is_daemon_seeded(*st.daemon); ++i) {
      // A Quit or a signal meanwhile is for the loop below, which ends at once. A daemon that has
      // ended reads as seeded: it will never subscribe.
      if (!st.running || g_quit_signal.load() != 0) break;
      if (has_subscribed_client(st) ? i >= daemon_seed_polls : std::chrono::steady_clock::now() >= subscribe_by) break;
      Session_ipc::pump_ipc(st);
      st.sleep_2ms();
    }
  }
  if (st.ipc_listener) write_marker(st.sock_marker, st.ipc_listener->second);
  write_marker(st.remote_marker, st.remote_endpoint);
  co_await Fiber::Switch::run([&](Fiber::Switch&) -> Fiber::Task<void> {
    return frame_loop(st, clock, ops, hooks, headless, max_frames);
  });
  co_return std::expected<void, Mox_native::Open_error>{};
}

}  // namespace

std::expected<void, Mox_native::Open_error> run(const Clock& clock, std::optional<Theme> theme,
                                                std::optional<std::string> startup_profile,
                                                std::optional<Remote> remote, const std::string& root, bool headless,
                                                std::optional<int> max_frames, const Hooks& hooks) {
  return Fiber::run(run_desktop(clock, theme, std::move(remote), root, headless, max_frames, hooks, startup_profile));
}

}  // namespace Session_run
